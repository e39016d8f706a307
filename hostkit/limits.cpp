// The limits every call that sizes an image checks first, and the sentences
// of their refusals.
#include <string>

#include "hostkit/internal.h"

namespace wpghost
{

// A null pointer selects the default limits, so entry points can pass their optional argument
// straight through. The result is a copy.
WpgHostLimits limitsOf(const WpgHostLimits* limits)
{
    return limits != nullptr ? *limits : wpgHostDefaultLimits();
}

std::string groupedNumber(uint64_t value)
{
    std::string digits = std::to_string(value);
    // Works from the right, so an inserted comma never shifts a position still to be visited:
    // 1234567 becomes 1234,567 and then 1,234,567, while 999 stays as it is.
    for (size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, 1, ',');
    }
    return digits;
}

int32_t checkPixels(const WpgHostLimits& limits, uint64_t width, uint64_t height, int32_t operation,
                    WpgHostError* error)
{
    // Both sides are at most 2^32, so the product cannot wrap.
    if (limits.maxPixels != 0 && width * height > limits.maxPixels) {
        return fail(error, WPG_HOST_ERR_LIMIT, operation,
                    "the image is " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels, more than the limit of " + groupedNumber(limits.maxPixels));
    }
    return WPG_HOST_OK;
}

int32_t checkBytes(const WpgHostLimits& limits, uint64_t bytes, int32_t operation,
                   WpgHostError* error)
{
    // As in checkPixels, a limit of 0 turns the check off, and a need exactly equal to the limit
    // passes.
    if (limits.maxBytes != 0 && bytes > limits.maxBytes) {
        return fail(error, WPG_HOST_ERR_LIMIT, operation,
                    "the image needs " + groupedNumber(bytes) +
                        " bytes of memory, more than the limit of " +
                        groupedNumber(limits.maxBytes) + " bytes");
    }
    return WPG_HOST_OK;
}

}  // namespace wpghost

extern "C" WpgHostLimits wpgHostDefaultLimits(void)
{
    // Both fields must be set here, since the local record starts out uninitialised.
    WpgHostLimits limits;
    limits.maxPixels = WPG_HOST_DEFAULT_MAX_PIXELS;
    limits.maxBytes = WPG_HOST_DEFAULT_MAX_BYTES;
    return limits;
}
