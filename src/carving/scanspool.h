// Disk bytes a carving scan that saves has passed, kept past its read cache
// in an unnamed file of the save destination, for the saves and checks that
// want them after the cache let them go: read from there, not from the
// medium a second time, through the same save (names, reasons and checks
// unchanged). The file is made without a name (O_TMPFILE), so nothing of it
// outlives the scan; the bytes no longer wanted are given back to the
// destination as the scan goes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class TScanSpool {
public:
    // An empty spool in folder; nil where the folder's file system makes no
    // unnamed file.
    static std::unique_ptr<TScanSpool> open(const std::string& folder);
    ~TScanSpool();
    TScanSpool(const TScanSpool&) = delete;
    TScanSpool& operator=(const TScanSpool&) = delete;

    // Keeps the disk's bytes at place (none of them kept yet); false when
    // the destination took them not.
    bool keep(int64_t place, const uint8_t* bytes, int64_t count);
    // Gives back the bytes kept in [from, to).
    void forget(int64_t from, int64_t to);
    // The bytes kept from place on in one stretch (0: place is not kept).
    int64_t keptAt(int64_t place) const;
    // The first kept place past place (-1: none).
    int64_t nextKept(int64_t place) const;
    // count bytes of the disk at place, kept in one stretch; false when they
    // are not or could not be read back.
    bool read(int64_t place, int64_t count, uint8_t* out) const;
    // The free bytes of the destination it lies on (0 when unknown).
    int64_t room() const;
    // The bytes kept, and read back, since it was made.
    int64_t bytesKept() const { return kept_; }
    int64_t bytesReadBack() const { return readBack_; }

private:
    explicit TScanSpool(int fd) : fd_(fd) {}
    // Gives back [from, to) of the stretch kept at place.
    void release(int64_t place, int64_t from, int64_t to);
    // count bytes of the file at at.
    bool readFile(int64_t at, int64_t count, uint8_t* out) const;

    int fd_ = -1;
    // The stretches kept, by their place on the disk: their length and
    // where they lie in the file.
    struct TStretch {
        int64_t length = 0;
        int64_t at = 0;
    };
    std::map<int64_t, TStretch> stretches_;
    // The file's end: new bytes are written there.
    int64_t end_ = 0;
    int64_t kept_ = 0;
    mutable int64_t readBack_ = 0;
    // The disk's bytes [first, end) of a stretch, read for a small read
    // (scanspool.cpp tells why).
    static constexpr int64_t kWindow = int64_t{16} << 10;
    struct TWindow {
        int64_t first = -1;
        int64_t end = -1;
        std::vector<uint8_t> bytes;
    };
    mutable TWindow window_;
};

// When a scan's spool is worth its writes. On most volumes a save finds
// its bytes in the read cache, or reads a few far behind the scan; on one
// whose files' later blocks lie in holes the scan passed long before their
// start (the kernel filling the room deleted files left) the saves read
// hundreds of MB far behind it. The spool starts when the volume shows
// that layout, or once the reads far behind the scan within a stretch of
// the scan pass a mark; it stops (its bytes given back) once little of what
// it kept is read back, and then starts again only on the reads.
// The layout: the kernel keeps a file's blocks in its block group where it
// can, so its pieces lie apart by up to a group; a volume whose groups are
// longer than the read cache, and whose block maps mostly do not list the
// block right after their own (a file written in order has its map just
// before the blocks it lists), has its files in pieces further apart than
// the cache reaches. Saves read those pieces far behind the scan only once
// the scan finds the files' starts, long after it passed the pieces.
class TSpoolSwitch {
public:
    // Measured in the scan's read cache, whose half is what lies far from
    // the scan: the reads that start the spool are a quarter of it within
    // four caches of the scan (16 MiB in 256 MiB for 64 MiB); what it kept
    // is weighed over eight.
    struct TRule {
        // Reads far behind the scan, within farWindow of the scan, that
        // start the spool.
        int64_t farReads = 0;
        int64_t farWindow = 0;
        // The stretch of the scan over which what it kept is weighed
        // against what was read back, and the least share (1/n) read back
        // that keeps it on.
        int64_t backWindow = 0;
        int64_t backShare = 8;
        // The block maps seen on volumes of long groups that tell their
        // layout, and the least share (1/n) of them listing the block after
        // their own that tells files written in order.
        int64_t layoutMaps = 64;
        int64_t inOrderShare = 4;

        static TRule forCache(int64_t cacheBytes) {
            return TRule{cacheBytes / 4, 4 * cacheBytes, 8 * cacheBytes};
        }
    };
    explicit TSpoolSwitch(TRule rule = TRule::forCache(int64_t{64} << 20)) : rule_(rule) {}

    // A block map the scan passed on a volume whose block groups are
    // longer than the read cache, and whether it lists the block right
    // after its own first.
    void noteMap(bool listsNext);
    // At a place of the scan, with the bytes read far behind it since the
    // scan began: whether the spool should start now.
    bool starts(int64_t offset, int64_t farReads);
    // At a place of the scan while the spool keeps, with the bytes it kept
    // and read back since it was made: whether it should stop now.
    bool stops(int64_t offset, int64_t kept, int64_t readBack);
    // Forgets what was seen (a new scan).
    void reset() { *this = TSpoolSwitch(rule_); }

private:
    struct TSample {
        int64_t offset = 0;
        int64_t a = 0;
        int64_t b = 0;
    };
    // Drops the samples that lie further than window before offset but
    // one, and adds the new one; the oldest left is the window's start.
    static void sample(std::deque<TSample>& samples, int64_t window, TSample now);

    TRule rule_;
    std::deque<TSample> far_;
    std::deque<TSample> kept_;
    // Where the spool started, while it keeps; -1 while it watches.
    int64_t startedAt_ = -1;
    // The maps noted, those listing their next block, and whether the
    // layout may still start the spool (once: a spool it started that
    // was little read back says it misread the volume).
    int64_t maps_ = 0;
    int64_t mapsInOrder_ = 0;
    bool byLayout_ = true;
};

}  // namespace kv
