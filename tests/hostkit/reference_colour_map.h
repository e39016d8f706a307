// The host layer's earlier whole-picture colour mapping, for comparison.
#ifndef WPGHOST_TESTS_REFERENCE_COLOUR_MAP_H
#define WPGHOST_TESTS_REFERENCE_COLOUR_MAP_H

#include "hostkit/wpghost.h"

// Maps like wpgHostMapColours, the indexes released with wpgHostFreeMapped.
int32_t referenceMapColours(const WpgHostPicture* picture, const WpgHostMapRequest* request,
                            WpgHostMapped* mapped, WpgHostError* error);

#endif
