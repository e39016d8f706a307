// The second half of a load: rebuilds the run-length-encoded rows of the first
// bitmap one at a time and hands each to the host's row callback.
#ifndef WPGFLT_LOAD_ROW_DECODER_H
#define WPGFLT_LOAD_ROW_DECODER_H

#include <stdint.h>

#include "host/wpgflt.h"

// Everything one decoding run works with.  The caller obtained both blocks with
// kernAlloc and opened the file; the decoder releases them on every exit.
struct WpgDecodeJob {
    int32_t handle;          // positioned at the first encoded byte
    uint8_t* readBuffer;     // readBufferSize bytes, not yet filled
    int32_t readBufferSize;  // byte count of every read; at least 1
    uint8_t* rowBuffer;      // rowBufferSize bytes
    int32_t rowBufferSize;   // capacity of the row buffer; at least packedRowLength
    int32_t packedRowLength;
    int32_t height;
    ImageDescriptor* image;  // only passed on to the callback
    FltRowCallback rowCallback;
    uintptr_t callbackData;
};

// Decodes job->height rows and returns the load's result:
//   FLT_OK         every row delivered (also for height 0);
//   FLT_STOPPED    a row other than the last ran past the packed row length;
//   FLT_ERR_FORMAT the file ended before the last row was complete: a fill that
//                  returns fewer bytes than asked marks the end of the data, and
//                  asking for a byte beyond it ends the load;
//   FLT_ERR_NOMEM  the job's sizes are unusable (see WpgDecodeJob); no read made;
//   anything else  the callback's own stop value, unchanged.
// Rows delivered before an early end stay delivered.  The row buffer is cleared
// once before the first fill, so no row ever shows memory nothing wrote.  A
// packet writes its whole count from the output position but nothing beyond
// rowBufferSize: the cut-off bytes are dropped while the position still advances
// by the full count, so the row-end rule sees the overrun as it is.  On every
// exit the read buffer is freed, then the row buffer, then the file is closed.
int32_t wpgDecodeRows(const WpgDecodeJob* job);

#endif
