#include "load/load_setup.h"

// Placeholder until loading lands.
int32_t wpgLoadImage(FltLoadParams*)
{
    return FLT_ERR_FORMAT;
}
