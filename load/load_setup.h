// fltLoad's work: request check, record walk, descriptor set-up, depth
// conversion, buffers, then the row decoder.
#ifndef WPGFLT_LOAD_LOAD_SETUP_H
#define WPGFLT_LOAD_LOAD_SETUP_H

#include "host/wpgflt.h"

// Loads the first bitmap of params->fileName into params->image, handing each
// row, packed at the file's depth, to params->rowCallback.  In this order: the
// requested depth is checked, the file opened and walked to its first bitmap
// with its colour maps collected, the descriptor marked and initialised, its
// colour table and bitmap header written, the kernel's depth conversion run
// when the request calls for one, the read buffer and then the row buffer
// obtained, and the row decoder started, which from then on owns every exit.
//
// Where the records and the kernel leave the choice to the load:
//  - the walk's palette starts zeroed, so palette indexes no colour map
//    supplies are black, and a 1-bit file without a colour map for index 0
//    has black as pixel value 0 and white as 1;
//  - a readBufferSize below 1 is a read buffer that cannot be had: no kernAlloc
//    is made for it, and the load ends as when kernAlloc returns null (file
//    closed, FLT_ERR_NOMEM, the descriptor fully prepared);
//  - the row-buffer size and bytesPerRow are computed in 64 bits; a row buffer
//    above INT32_MAX bytes is a block that cannot be had (file closed, read
//    buffer freed, FLT_ERR_NOMEM), and a bytesPerRow outside 32 bits ends the
//    conversion after kernConvPalette, before the requested depth and
//    bytesPerRow are written and kernConvTarget is called (file closed,
//    FLT_ERR_NOMEM).
// The decoder then clears the row buffer once, cuts a packet off at the row
// buffer's end, and ends the load with FLT_ERR_FORMAT when the data runs out
// before the last row (load/row_decoder.h).
int32_t wpgLoadImage(FltLoadParams* params);

#endif
