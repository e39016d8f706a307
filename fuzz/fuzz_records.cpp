// The host layer's record lister on arbitrary bytes.  It must read only the
// bytes given, list records in file order, call a record complete exactly
// when its content lies in the bytes, agree with a plain walk of the records
// on the first bitmap, and list of any prefix what it lists of the whole.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_kernel.h"
#include "fuzz/fuzz_support.h"
#include "hostkit/wpghost.h"

namespace
{

void check(bool ok, const char* what)
{
    if (!ok) {
        fuzzkernel::fail(what);
    }
}

struct Listing {
    WpgHostListing l{};
    Listing(const uint8_t* data, size_t size)
    {
        // A block of exactly the bytes, so that a read past them shows.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
        if (size != 0) {
            std::memcpy(copy.get(), data, size);
        }
        check(wpgHostListRecords(copy.get(), size, 0, &l, nullptr) == WPG_HOST_OK,
              "listing failed");
    }
    ~Listing()
    {
        wpgHostFreeListing(&l);
    }
};

void checkListing(const WpgHostListing& l, size_t size)
{
    check(l.storedCount == l.recordCount, "records lost without a bound");
    check(l.endOffset <= size, "end offset past the bytes");
    uint64_t previous = 0;
    for (uint64_t i = 0; i < l.storedCount; ++i) {
        const WpgHostRecord& r = l.records[i];
        check(r.offset >= 16 && (i == 0 || r.offset > previous), "records out of order");
        check(r.contentOffset > r.offset && r.contentOffset <= size, "content before its record");
        check(r.complete == (r.contentOffset + r.length <= size ? 1 : 0), "completeness wrong");
        check(r.complete || i + 1 == l.storedCount, "an incomplete record before the last");
        previous = r.offset;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Listing whole(data, size);
    checkListing(whole.l, size);

    const fuzzsupport::PlainWalk walk = fuzzsupport::plainWalk(data, size);
    if (walk.ok) {
        check(whole.l.bitmapIndex >= 0, "the walk found a bitmap the lister did not");
        check(whole.l.width == walk.width && whole.l.height == walk.height &&
                  whole.l.depth == walk.depth,
              "the bitmap's size differs from the walk's");
    }

    // A prefix lists the same records, as far as their heads lie in it.
    const size_t cut = size == 0 ? 0 : data[0] * size / 256;
    const Listing part(data, cut);
    checkListing(part.l, cut);
    check(part.l.recordCount <= whole.l.recordCount, "a prefix has more records");
    for (uint64_t i = 0; i < part.l.storedCount; ++i) {
        const WpgHostRecord& a = part.l.records[i];
        const WpgHostRecord& b = whole.l.records[i];
        check(a.type == b.type && a.offset == b.offset && a.length == b.length,
              "a prefix lists another record");
    }
    if (cut < size && whole.l.headerComplete && (whole.l.problems & WPG_HOST_LIST_NOT_WPG) == 0 &&
        part.l.endOffset < whole.l.endOffset) {
        check((part.l.problems & WPG_HOST_LIST_TRUNCATED) != 0, "a cut file not called truncated");
    }
    return 0;
}
