/*
 * Checks that every byte equals one value; an empty range gives true.
 */
#include "fuzz/fuzz_support.h"

namespace fuzzsupport
{
bool allBytes(const uint8_t* p, size_t n, uint8_t value)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != value) {
            return false;
        }
    }
    return true;
}

}  // namespace fuzzsupport
