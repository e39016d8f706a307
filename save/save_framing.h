// fltSave's work: the host's prepare/fetch/cleanup protocol, the file head,
// the row walk, the end record and the length patch.
#ifndef WPGFLT_SAVE_SAVE_FRAMING_H
#define WPGFLT_SAVE_SAVE_FRAMING_H

#include "host/wpgflt.h"

int32_t wpgSaveImage(FltSaveParams* params);

#endif
