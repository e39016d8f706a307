// wpgtool's own PNG writer on zlib: palette images at 1, 4 or 8 bits a pixel,
// written as the rows come. The rows are deflated in segments, each with a
// stream of its own ending on a byte boundary, and the segments joined into
// one zlib stream, so that the segments of a large image can be deflated on
// several cores at once. The bytes written do not depend on how many threads
// ran.
#ifndef WPGTOOL_PNG_WRITER_H
#define WPGTOOL_PNG_WRITER_H

#include <cstddef>
#include <cstdio>
#include <memory>

#include "image_io.h"

namespace wpgtool
{

// Filtered row bytes (a filter byte and the packed row) per segment.
constexpr size_t PNG_SEGMENT_BYTES = 1024 * 1024;
// Larger segments would make IDAT chunks past what a chunk length holds.
constexpr size_t PNG_MAX_SEGMENT_BYTES = 64 * 1024 * 1024;

struct PngWriterSettings {
    // A segment is closed at the first row boundary at or past this many
    // bytes (clamped to 1 .. PNG_MAX_SEGMENT_BYTES).
    size_t segmentBytes = PNG_SEGMENT_BYTES;
    // Segments this writer deflates on threads of their own at once. Every
    // such thread also takes a place of a budget that the whole process
    // shares (one fewer than the processors it may run on, at most 8), so
    // parallel jobs do not ask for more threads than there are cores; a
    // segment that finds no place waits for this writer's oldest helper, or
    // is deflated on the calling thread when this writer has none running.
    unsigned maxHelpers = ~0u;
};

std::unique_ptr<RowWriter> makePngWriter(std::FILE* file, const PngWriterSettings& settings);

}  // namespace wpgtool

#endif
