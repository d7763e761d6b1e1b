// gzip files: the header is checked, then the compressed data is inflated
// (each byte once) to find where the member's data and trailer end. A small
// member that lies whole in its first chunk is inflated in one call by
// libdeflate, about twice as fast as zlib; any other, or one whose trailer
// does not match there, takes zlib's chunked inflate, which tells where a
// broken member stops. A member
// that inflates to far more than its size is walked by its symbols instead
// (deflatewalk.h), its trailer's length compared, its check value not. A member
// header right after a trailer continues the file (a multi-member gzip),
// unless it begins at a sector boundary, where another file may begin as well.
// A member that breaks off ends before a whole gzip found at a sector boundary
// in the bytes it inflated on into.
// The file ends at the end of its last member, or where its data could not
// be inflated further, or at the largest stream size; a signature inside the
// compressed bytes does not end it.
#pragma once

#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "carving/analysers/deflatewalk.h"
#include "carving/streamanalyser.h"

namespace kv {

class TGZStreamAnalyser : public TStreamAnalyser {
public:
    TGZStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // A member header inside a gzip file is its next member or bytes of its
    // compressed data: read already.
    bool ContinuesOwnFile(const std::string& outerMime, const uint8_t* window,
                          int64_t offset) const override;
    // Its compressed data is inflated from the bytes the file holds.
    bool WalksItsBytes() const override { return true; }

private:
    // The header at the stream's position; false when it is none. flags:
    // its flag byte, when given.
    static bool readHeader(TComfortDataStream& stream, uint8_t* flags = nullptr);
    // Where the file that starts at start ends (one past its last byte):
    // its members one after another, within MaxStreamSize; whole: its last
    // member's data and trailer were read.
    int64_t fileEnd(TComfortDataStream& stream, int64_t start, bool& whole);
    // Where a file that starts at start and breaks off before stop ends:
    // before the first whole gzip that begins at a sector boundary within
    // it, else at stop.
    int64_t endBeforeWholeFile(TComfortDataStream& stream, int64_t start, int64_t stop);
    // Where the member that starts at start ends (one past its last byte),
    // reading no further than limit; whole: its data and trailer were read.
    int64_t memberEnd(TComfortDataStream& stream, int64_t start, int64_t limit, bool& whole);
    // The same for a member whose data from dataStart on is walked by its
    // symbols: whole when its trailer's length is what the data inflates to
    // (its check value is not compared, the output not being made).
    int64_t walkedMemberEnd(TComfortDataStream& stream, int64_t start, int64_t dataStart,
                            int64_t limit, bool& whole);
    // The end of a member (as memberEnd) whose compressed data from
    // dataStart lies in its first chunk and inflates in one call to output
    // that its trailer's check value and length confirm; nothing when it
    // does not, and memberEnd's chunked inflate decides.
    std::optional<int64_t> quickMemberEnd(TComfortDataStream& stream, int64_t dataStart,
                                          int64_t limit);
    // Whether the trailer at offset holds the check value and length of
    // what the data inflated to.
    static bool trailerMatches(TComfortDataStream& stream, int64_t offset, uint32_t crc,
                               uint32_t length);
    // Reads up to and including a 0 byte; false at the stream's end.
    static bool skipZeroTerminated(TComfortDataStream& stream);

    // The inflater and its output, kept from member to member: a card holds
    // thousands of gzip files, and a state made and freed for each had the
    // allocator hand its memory back to the system and fault it in again.
    class TInflater {
    public:
        TInflater();
        ~TInflater();
        TInflater(const TInflater&) = delete;
        TInflater& operator=(const TInflater&) = delete;
        // The state for a new raw deflate stream; nil when zlib has none.
        z_stream* fresh();

    private:
        z_stream stream_{};
        bool ready_ = false;
    };

    // libdeflate's state for the one-call inflate, kept as zlib's is.
    struct TDecompressorFree {
        void operator()(libdeflate_decompressor* decompressor) const;
    };

    TDeflateWalk walker_;
    std::unique_ptr<TInflater> inflater_;
    std::unique_ptr<libdeflate_decompressor, TDecompressorFree> decompressor_;
    std::vector<uint8_t> output_;
    std::vector<uint8_t> wholeOutput_;
};

const TStreamAnalyserRow& gzStreamAnalyserRow();

}  // namespace kv
