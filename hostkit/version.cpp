// The layer's version as the library was built, for hosts that compare it
// with the header they were compiled against.
#include "hostkit/wpghost.h"

extern "C" uint32_t wpgHostVersion(void)
{
    return WPG_HOST_VERSION_NUMBER;
}
