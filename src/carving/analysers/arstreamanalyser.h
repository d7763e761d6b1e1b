// Unix "ar" archives, with Debian packages and static libraries told apart
// by their first member: a walk over the member headers to the end of the
// last complete member.
//
// An archive has no end mark: it ends with its last member, and a file
// system leaves the rest of that sector zeros. A member compressed with xz
// (a Debian package's) has one: where its stream does not end at its
// stated size, the archive was cut inside it and ends before the next file
// found, named; so with gzip (its deflate data's end and trailer) and zstd
// (its frame's last block and checksum). A zstd member is decoded as well:
// one whose content does not match its frame's checksum holds other bytes
// (the archive is named, its length kept). A walk that breaks off
// elsewhere, where a member's stated size runs on into other bytes or past
// the disk's end, keeps what it read but names the archive as cut there.
#pragma once

#include <cstdint>
#include <string>

#include "carving/analysers/deflatewalk.h"
#include "carving/streamanalyser.h"

namespace kv {

class TARStreamAnalyser : public TStreamAnalyser {
public:
    TARStreamAnalyser();

    // Without a complete member the result is open-ended, unless the
    // magic is followed by the archive's end (an empty archive).
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its members are stepped over by their sizes.
    bool WalksItsBytes() const override { return true; }

private:
    enum class TMemberRead {
        Read,        // header and data passed
        NoMember,    // the header breaks off or is not one
        PastTheEnd,  // a header whose stated size runs past the stream's end
        DataCut,     // compressed data whose own end is not at its stated end
    };

    // Reads one member header and skips its data (size: the stated size,
    // name: without its blanks). The first member may name the kind.
    TMemberRead readMember(TComfortDataStream& stream, bool first, const char*& mimeType,
                           int64_t& size, std::string& name) const;
    // Whether a member's data of size bytes at data, when compressed in a
    // format with an end of its own (xz, gzip, zstd), ends there; the
    // position is kept. When it does not, cutFormat_ names what has no end
    // there.
    bool compressedDataEnds(TComfortDataStream& stream, int64_t data, int64_t size);
    // The offset of the last member a static library's symbol table (its
    // first member) names; -1 when it names none or cannot be read.
    static int64_t lastMemberNamed(TComfortDataStream& stream, int64_t start);
    // Whether what follows the stop is an archive's end.
    static bool endsAt(TComfortDataStream& stream, int64_t stop);
    // Why the walk, which ended after the member at member (its stated size
    // size) with the stop, broke off before the archive's end; empty when
    // what follows the stop is the archive's end.
    static std::string brokenOff(TComfortDataStream& stream, int64_t start, int64_t stop,
                                 int64_t member, int64_t size);

    TDeflateWalk walker_;
    const char* cutFormat_ = "";
    // Set by compressedDataEnds: the member's zstd frames end there, but
    // their content does not match their checksum.
    bool contentDiffers_ = false;
};

const TStreamAnalyserRow& arStreamAnalyserRow();

}  // namespace kv
