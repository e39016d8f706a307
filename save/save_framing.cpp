#include "save/save_framing.h"

// Placeholder until saving lands.
int32_t wpgSaveImage(FltSaveParams*)
{
    return FLT_ERR_CREATE;
}
