// The byte streams the file-type analysers read through. They never touch the
// disk themselves: the carving analyser opens one TDiskDataStream over the
// scanned disk at scan begin and wraps it in one TComfortDataStream, which
// every analyser shares for the whole scan.
//
// Errors are logged at ERROR through the global logger (no class prefix) and
// answered with 0 or nil; nothing here raises. Reads are bounded to
// TDataStream::MaxReadCount bytes per call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disks/disks.h"
#include "foundation/datablock.h"
#include "foundation/stream.h"

namespace kv {

// Abstract stream with a checked read and a zero-copy view of the next bytes.
class TScanSpool;

class TDataStream {
public:
    static constexpr int32_t MaxReadCount = 100000;

    virtual ~TDataStream() = default;
    TDataStream(const TDataStream&) = delete;
    TDataStream& operator=(const TDataStream&) = delete;

    virtual int64_t Position() = 0;
    virtual int64_t Size() = 0;
    // The new position, or -1 (position unchanged) for a target outside
    // 0 .. size. From the end the target is size minus offset.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    int64_t SetPosition(int64_t position) { return Seek(position, TSeekOrigin::soBeginning); }

    // Copies up to count bytes at the position and advances it; a read that
    // would pass the end is shortened to the end.
    int32_t Read(int32_t count, void* buffer);
    // The next count bytes without copying, advancing the position; nil (the
    // position unchanged) when they are not all there. The pointer is valid
    // until the next read or getData on the same disk stream.
    const uint8_t* getData(int32_t count) { return doGetData(count); }
    // The next count bytes when the stream holds them at hand (nothing to
    // read, nothing to log), advancing the position; nil (the position
    // unchanged) otherwise. A reader of a few bytes tries this first: the
    // analysers read every block's first bytes.
    virtual const uint8_t* takeAtHand(int32_t /*count*/) { return nullptr; }
    // Whether a position is a place on the disk (false where a file's runs
    // are read as one stream): what is remembered of the disk's places holds
    // only then.
    virtual bool placesOnDisk() const { return true; }
    // The place on the disk of a position of the stream: the position
    // itself, unless a file's runs are read as one stream.
    virtual int64_t diskPlace(int64_t position) const { return position; }
    // The number of the file system's block that holds a place on the disk
    // (a deleted file's block is taken by another file whole); -1 when the
    // stream does not know its blocks.
    virtual int64_t diskBlock(int64_t /*place*/) const { return -1; }
    // How many of the stream's last bytes are a hole: zeros nothing was
    // read for (the end of a file's block map, which lists no blocks).
    virtual int64_t holeAtEnd() const { return 0; }

    // Set while the reader takes a few bytes here and there (the headers
    // of an archive's members, stepping over their data): where those lie
    // far from the scan's place, each is read alone, in a small piece,
    // instead of through a whole line of the disk's cache
    // (TCachedDisk::farFromSequential). TSparseReads sets it for a scope.
    virtual void setSparseReads(bool /*sparse*/) {}
    // The count bytes at position, for a few bytes looked at far from where
    // the scan reads: a stream of a file's runs reads them apart from the
    // read cache there, where a whole cache line read for them would push
    // out one the scan still wants. False when they are not all there; the
    // position is then anywhere.
    virtual bool readApart(int64_t position, int32_t count, std::vector<uint8_t>& bytes);

    virtual int32_t doRead(int32_t count, void* buffer) = 0;
    virtual const uint8_t* doGetData(int32_t count) = 0;
    virtual bool doOpen(bool writeAccess) = 0;
    virtual void doClose() = 0;

protected:
    TDataStream() = default;
    // Where a seek from position in a stream of size lands; -1 outside
    // 0 .. size.
    static int64_t SeekTarget(int64_t position, int64_t size, int64_t offset, TSeekOrigin origin);
};

// Sets a stream's sparse reads for its life.
class TSparseReads {
public:
    explicit TSparseReads(TDataStream& stream) : stream_(stream) { stream_.setSparseReads(true); }
    ~TSparseReads() { stream_.setSparseReads(false); }
    TSparseReads(const TSparseReads&) = delete;
    TSparseReads& operator=(const TSparseReads&) = delete;

private:
    TDataStream& stream_;
};

// The bytes of a disk, read through its read cache.
class TDiskDataStream : public TDataStream {
public:
    // The disk stays its owner's.
    explicit TDiskDataStream(TCachedDisk* disk);

    int64_t Position() override { return position_; }
    int64_t Size() override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int32_t doRead(int32_t count, void* buffer) override;
    const uint8_t* doGetData(int32_t count) override;
    const uint8_t* takeAtHand(int32_t count) override;
    bool doOpen(bool writeAccess) override;
    void doClose() override;
    void setSparseReads(bool sparse) override { sparse_ = sparse; }
    // While set, small reads of bytes it keeps that the cache does not hold
    // come from it.
    void setSpool(const TScanSpool* spool) { spool_ = spool; }

private:
    // count bytes at the position from the spool; nil when it does not
    // keep them, or the cache holds them.
    const uint8_t* fromSpool(int32_t count);
    // count bytes at the position from the cache line the last request was
    // answered from, while the cache would answer them from it still; nil
    // when the request must go to the cache (another line, a line the source
    // could not read, the disk's end, a changed cache).
    const uint8_t* fromLentLine(int32_t count);
    // Notes the line the cache lent for the request just answered.
    void keepLentLine();
    // count bytes at the position read aside, in sparse reads where they
    // lie far from the scan's place: a small piece around them, taken
    // without a cache line, grown while the reads go on where the last
    // ended. Nil when the request is near, or the piece does not read (the
    // cache's own read then answers it).
    const uint8_t* fromAside(int32_t count);

    TCachedDisk* disk_;
    TDataBlock buffer_;
    int64_t position_ = 0;
    // The analysers read byte by byte: those reads are served from the lent
    // line without asking the cache again.
    TCachedDisk::TLentLine line_;
    // The piece read aside: the disk's bytes from asideFirst_ on.
    std::vector<uint8_t> aside_;
    int64_t asideFirst_ = -1;
    const TScanSpool* spool_ = nullptr;
    std::vector<uint8_t> spooled_;
    static constexpr int32_t MaxSpooledRead = 64 << 10;
    static constexpr int64_t MinAside = 4096;
    static constexpr int64_t MaxAside = 256 << 10;
    bool sparse_ = false;
};

// Wraps another stream (not owned) and adds typed readers in a selectable
// byte order, byte comparisons, a pattern search and a stack of positions.
// Position and size are always the wrapped stream's.
class TComfortDataStream : public TDataStream {
public:
    static constexpr int32_t MaxPatternLength = 1024;

    explicit TComfortDataStream(TDataStream* source);

    int64_t Position() override { return source_->Position(); }
    int64_t Size() override { return source_->Size(); }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        return source_->Seek(offset, origin);
    }
    int32_t doRead(int32_t count, void* buffer) override { return source_->doRead(count, buffer); }
    const uint8_t* doGetData(int32_t count) override { return source_->doGetData(count); }
    const uint8_t* takeAtHand(int32_t count) override { return source_->takeAtHand(count); }
    void setSparseReads(bool sparse) override { source_->setSparseReads(sparse); }
    bool placesOnDisk() const override { return source_->placesOnDisk(); }
    int64_t diskPlace(int64_t position) const override { return source_->diskPlace(position); }
    int64_t diskBlock(int64_t place) const override { return source_->diskBlock(place); }
    int64_t holeAtEnd() const override { return source_->holeAtEnd(); }
    bool readApart(int64_t position, int32_t count, std::vector<uint8_t>& bytes) override {
        return source_->readApart(position, count, bytes);
    }
    bool doOpen(bool writeAccess) override { return source_->doOpen(writeAccess); }
    void doClose() override { source_->doClose(); }

    void setLittleEndian(bool littleEndian) { littleEndian_ = littleEndian; }
    bool isLittleEndian() const { return littleEndian_; }

    // Past the end the readers give zeros (the source has logged why).
    uint8_t readByte();
    uint16_t readWord();
    uint32_t readDWord();
    uint64_t readQWord();
    // Size 1, 2, 4 or 8: one value of that size, zero-extended; any other size
    // reads nothing and gives 0.
    uint64_t readValue(uint8_t size);
    // One 4-byte field holding its element first: size 1 and 2 give the first
    // byte or word and consume all 4 bytes, size 4 the double word; any other
    // size reads nothing and gives 0.
    uint32_t readFieldValue(uint8_t size);
    // count bytes; empty when fewer were there.
    void readString(uint16_t count, std::string& text);

    // Compare the next bytes, consuming those compared (up to the first
    // difference). An empty text matches without reading.
    bool matchString(std::string_view text);
    bool matchBytes(std::span<const uint8_t> bytes);

    // Searches forward for the pattern within limit bytes. Found: the
    // position is on its first byte. Not found: the position is where the
    // search stopped reading.
    //
    // Each pattern's last search is remembered (where it began, how far it
    // read, what it found), and a search that begins inside those bytes
    // reads only what lies beyond them, one that begins in front of them
    // only what lies in front: many starts of files whose end marker never
    // comes cost one pass over the disk, not one per start.
    // The answers are those of a search that reads every byte.
    bool findBytes(std::string_view pattern, int64_t limit) {
        return findEither(pattern, {}, limit);
    }
    // The same for the first place where either of two patterns of one
    // length begins (a mark in lower and in upper case): one pass over the
    // bytes for both, where a search for each would read them twice.
    bool findEither(std::string_view pattern, std::string_view other, int64_t limit);

    // Saves the position; the index of the new top entry.
    int32_t pushPosition();
    // Returns to the last saved position and answers the seek's result; -1
    // (not moving) when the stack is empty.
    int64_t popPosition();

private:
    // What one search of a pattern learnt: no occurrence lies wholly in
    // [from, to) except the one at found (-1: none), which is then the first
    // one at or after from.
    struct TSearchMemo {
        std::string pattern;
        std::string other;
        int64_t from = 0;
        int64_t to = 0;
        int64_t found = -1;
    };

    // The search that reads every byte from the position on.
    bool scanForBytes(std::string_view pattern, std::string_view other, int64_t limit);
    TSearchMemo& memoOf(std::string_view pattern, std::string_view other);

    TDataStream* source_;
    std::vector<uint64_t> positions_;
    std::vector<TSearchMemo> searches_;
    bool littleEndian_ = true;
};

}  // namespace kv
