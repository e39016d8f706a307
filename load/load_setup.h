// fltLoad's work: request check, record walk, descriptor set-up, depth
// conversion, buffers, then the row decoder.
#ifndef WPGFLT_LOAD_LOAD_SETUP_H
#define WPGFLT_LOAD_LOAD_SETUP_H

#include "host/wpgflt.h"

int32_t wpgLoadImage(FltLoadParams* params);

#endif
