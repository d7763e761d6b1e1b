// Disk bytes a carving scan that saves has passed, kept past its read cache
// in an unnamed file of the save destination, for the saves and checks that
// want them after the cache let them go: read from there, not from the
// medium a second time, through the same save (names, reasons and checks
// unchanged). The file is made without a name (O_TMPFILE), so nothing of it
// outlives the scan; the bytes no longer wanted are given back to the
// destination as the scan goes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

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
    // The bytes kept, and read back, since it was made.
    int64_t bytesKept() const { return kept_; }
    int64_t bytesReadBack() const { return readBack_; }

private:
    explicit TScanSpool(int fd) : fd_(fd) {}
    // Gives back [from, to) of the stretch kept at place.
    void release(int64_t place, int64_t from, int64_t to);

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
};

}  // namespace kv
