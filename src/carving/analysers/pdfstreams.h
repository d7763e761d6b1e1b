// Where a PDF's streams lie, walked forward through its bytes. A stream's
// data follows the keyword "stream" after its dictionary and runs for the
// dictionary's /Length (when the number is written there) up to
// "endstream"; it may hold any bytes, "%%EOF" lines and "endstream" among
// them (an embedded font, character map or attached file), which are the
// data's, not the file's.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kv {

class TComfortDataStream;

class TPdfStreamWalk {
public:
    // A stream holds the offset asked about and its end does not lie
    // before the bound.
    static constexpr int64_t NoStreamEnd = -1;

    // Walks the streams of the PDF from from; nothing at or past bound is
    // read.
    TPdfStreamWalk(TComfortDataStream& stream, int64_t from, int64_t bound);

    // One past the "endstream" of the stream whose data holds offset;
    // offset itself when no stream holds it; NoStreamEnd when one does but
    // its end is not found. Offsets asked about must not decrease: the walk
    // goes on from the streams it passed before.
    int64_t endOfStreamHolding(int64_t offset);
    // The walk goes on from offset: the bytes before it are no stream's
    // (an update begins there).
    void skipTo(int64_t offset) { walked_ = std::max(walked_, offset); }

private:
    // The place of the data after the "stream" keyword at keyword; -1 when
    // the word there is no keyword after a dictionary.
    int64_t dataAfter(int64_t keyword);
    // The place of the "endstream" that ends the data at data; -1 when it
    // is not found before the bound.
    int64_t endstreamAfter(int64_t keyword, int64_t data);

    TComfortDataStream& stream_;
    int64_t from_;
    int64_t walked_;
    int64_t bound_;
};

}  // namespace kv
