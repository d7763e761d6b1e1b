// The entropy-coded data of a JPEG, walked from its first start of scan to
// its end-of-image marker. In that data a byte FF is followed only by 00 (a
// stuffed FF), by a restart marker D0 to D7 in their cyclic order, or by the
// end marker D9; fill bytes FF may stand before a marker; and the marker
// segments that may stand between the scans of a progressive picture (DHT,
// DQT, DRI, COM, APPn, DNL, and the next SOS) are skipped by their length.
// Any other byte after an FF means the picture's data broke off there, as
// where a cluster of another file follows a JPEG in pieces.
//
// The walk remembers, at every 64 KiB boundary of the disk it crossed inside
// entropy data, where it ended: a later walk that crosses the same boundary
// in the same restart state ends there too, so many picture starts over one
// long stretch (zeros after a lost picture, a picture's own data) cost one
// pass over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv {

class TComfortDataStream;

struct TJpegScanEnd {
    enum Kind {
        EndOfImage,  // at: the FF of FF D9
        Breaks,      // at: the first byte that is not the picture's (the FF of a wrong marker)
        NotFound,    // no end within the limit or before the disk's end; at: where reading stopped
    };
    Kind kind = NotFound;
    int64_t at = 0;
};

class TJpegScanWalk {
public:
    // Remembered crossings; beyond it the memory starts again.
    static constexpr size_t MaxRemembered = 16384;
    static constexpr int64_t Stride = 65536;

    // Walks from sos (the FF of the first start-of-scan marker) within limit
    // bytes of it.
    TJpegScanEnd walk(TComfortDataStream& stream, int64_t sos, int64_t limit);
    // Forgets every walk (a new scan, or another disk).
    void reset();

private:
    struct TCrossing {
        uint8_t restart = 0;  // the restart marker expected next
        size_t end = 0;       // index in ends_
    };
    class TReader;

    TJpegScanEnd walkFrom(TReader& reader, int64_t sos, int64_t limitEnd);
    // The end remembered for a walk crossing boundary in that restart state.
    const TJpegScanEnd* remembered(int64_t boundary, uint8_t restart) const;
    void remember(const TJpegScanEnd& end);

    std::unordered_map<int64_t, TCrossing> crossings_;
    std::vector<TJpegScanEnd> ends_;
    // The crossings of the walk under way.
    std::vector<std::pair<int64_t, uint8_t>> current_;
    const TComfortDataStream* stream_ = nullptr;
};

}  // namespace kv
