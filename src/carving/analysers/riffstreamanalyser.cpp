#include "carving/analysers/riffstreamanalyser.h"

#include <array>
#include <cstring>
#include <string>

#include "carving/analysers/soundsamples.h"
#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// The header's size plus its 8 bytes, smaller than this, cannot even hold
// the form type: a writer that did not know the length (a stream written to
// a pipe leaves 0xFFFFFFFF, some leave 0) and not a length to trust.
constexpr uint32_t kSmallestRiffSize = 12;

struct TFormType {
    const char* form;
    size_t length;  // how many of its bytes are compared
    const char* mimeType;
};

constexpr std::array<TFormType, 12> kFormTypes = {{
    {"AVI ", 4, "video/avi"},
    {"WAVE", 4, "audio/wav"},
    {"RMID", 4, "audio/rmid"},
    {"CDR", 3, "image/cdr"},
    {"CDT", 3, "image/cdt"},
    {"CMX", 3, "image/cmx"},
    {"ACON", 4, "image/ani"},
    {"PAL ", 4, "application/x-pal"},
    {"RMMP", 4, "video/mmm"},
    {"cdr6", 4, "image/pat"},
    {"FGDM", 4, "application/x-dcr"},
    {"MV93", 4, "application/x-dxr"},
}};

const char* mimeTypeOfForm(const std::array<char, 4>& form) {
    for (const TFormType& row : kFormTypes) {
        if (std::memcmp(form.data(), row.form, row.length) == 0) {
            return row.mimeType;
        }
    }
    // Not a registered type: the carving analyser ignores the detection.
    return "riff/riff";
}

bool isRiffAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A four-character code: an ASCII letter or digit first, then letters,
// digits or the blanks that pad short codes ("fmt ", "AVI ").
bool isFourCC(const std::array<char, 4>& id) {
    if (!isRiffAlnum(id[0])) {
        return false;
    }
    for (size_t i = 1; i < id.size(); ++i) {
        if (!isRiffAlnum(id[i]) && id[i] != ' ') {
            return false;
        }
    }
    return true;
}

// The next four bytes as a code; false when they are not all there or are
// no code.
bool readFourCC(TComfortDataStream& stream, std::array<char, 4>& id) {
    id.fill(' ');
    return stream.Read(4, id.data()) == 4 && isFourCC(id);
}

uint64_t paddedToEven(uint32_t size) {
    return static_cast<uint64_t>(size) + (size & 1u);
}

}  // namespace

const TStreamAnalyserRow& riffStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TRIFFStreamAnalyser",
        {{"images/riff", "riff", "ico_bmp", "RIFF container"},
         {"video/avi", "avi", "ico_avi", "AVI container"},
         {"audio/wav", "wav", "ico_audio", "WAV file"},
         {"audio/rmid", "mid", "ico_audio", "MIDI file"},
         {"image/cdr", "cdr", "ico_bmp", "Corel file"},
         {"image/cdt", "cdt", "ico_bmp", "Corel file"},
         {"image/cmx", "cmx", "ico_bmp", "Corel file"},
         {"image/ani", "ani", "ico_bmp", "Microsoft Animation file"},
         {"application/x-pal", "pal", "ico_bmp", "Palette file"},
         {"video/mmm", "mmm", "ico_avi", "Macromedia movie"},
         {"image/pat", "pat", "ico_bmp", "Corel file"},
         {"application/x-dcr", "dcr", "ico_avi", "Shockwave Director file"},
         {"application/x-dxr", "dxr", "ico_avi", "Macromedia Protected Movie file"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TRIFFStreamAnalyser>(); }};
    return row;
}

TRIFFStreamAnalyser::TRIFFStreamAnalyser() : TStreamAnalyser("TRIFFStreamAnalyser") {
    AddMimeEntries(riffStreamAnalyserRow().mimeEntries);
}

void TRIFFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, "RIFF", 0);
    matcher.AddSignature(analyserIndex, "RIFX", 0);
}

bool TRIFFStreamAnalyser::CompleteStream(TComfortDataStream& /*stream*/,
                                         TAnalyseResult& /*result*/) {
    return true;
}

std::string TRIFFStreamAnalyser::DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result) {
    return result.MimeType == "audio/wav" ? wavSamplesDoubt(bytes) : std::string();
}

bool TRIFFStreamAnalyser::StructureHolds(TFileBytes& bytes, const TAnalyseResult& /*result*/) {
    static constexpr int64_t kHeader = 12;
    static constexpr int64_t kChunkHead = 8;
    static constexpr int32_t kMostChunks = 1 << 20;
    uint8_t head[kHeader];
    if (!bytes.read(0, head, kHeader) || (head[3] != 'F' && head[3] != 'X')) {
        return false;
    }
    const bool little = head[3] == 'F';
    const auto value = [little](const uint8_t* at) { return little ? GetLE32(at) : GetBE32(at); };
    const int64_t size = bytes.size();
    if (int64_t{value(head + 4)} + 8 != size) {
        return false;
    }
    // The chunks one after another (those of a LIST among them) reach the
    // stated end exactly.
    int64_t at = kHeader;
    for (int32_t chunks = 0; at + kChunkHead <= size && chunks < kMostChunks; ++chunks) {
        uint8_t chunk[kChunkHead];
        std::array<char, 4> id{};
        if (!bytes.read(at, chunk, kChunkHead)) {
            return false;
        }
        std::memcpy(id.data(), chunk, id.size());
        if (!isFourCC(id)) {
            return false;
        }
        at += std::memcmp(id.data(), "LIST", 4) == 0
                  ? kHeader
                  : kChunkHead + static_cast<int64_t>(paddedToEven(value(chunk + 4)));
    }
    // A last chunk of odd length may end without its pad byte.
    return at == size || at == size + 1;
}

bool TRIFFStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    const uint8_t r = stream.readByte();
    const uint8_t i = stream.readByte();
    const uint8_t f = stream.readByte();
    const uint8_t v = stream.readByte();
    if (r != 'R' || i != 'I' || f != 'F' || (v != 'F' && v != 'X')) {
        return false;
    }
    stream.setLittleEndian(v == 'F');
    globalLogger().LogFmt(TLogLevel::DEBUG, "RIFF found, v=$%x ($46=Intel, $49=Motorola)", v);
    result.MimeType = "riff/riff";
    result.start = start;
    result.analyser = this;

    const uint32_t riffSize = stream.readDWord() + 8u;
    const bool bounded = riffSize >= kSmallestRiffSize;
    if (bounded) {
        result.stop = start + riffSize - 1;
    }
    std::array<char, 4> form{};
    form.fill(' ');
    stream.Read(4, form.data());
    result.MimeType = mimeTypeOfForm(form);

    // Chunk after chunk; the chunks of a LIST are walked as part of the same
    // chain.
    bool error = false;
    bool endReached = false;
    bool cutByDiskEnd = false;
    int64_t lastPos = 0;
    std::array<char, 4> id{};
    while (!error && !endReached) {
        if (!readFourCC(stream, id)) {
            error = true;
            break;
        }
        lastPos = stream.Position();
        const uint64_t chunkSize = paddedToEven(stream.readDWord());
        if (std::memcmp(id.data(), "LIST", 4) == 0) {
            lastPos = stream.Position();
            if (!readFourCC(stream, id)) {
                error = true;
                break;
            }
            lastPos = stream.Position();
            continue;
        }
        if (!bounded) {
            stream.Seek(static_cast<int64_t>(chunkSize), TSeekOrigin::soCurrent);
            // Without a declared size only broken chunks end the walk: keep
            // it within the longest file the scan carves.
            error = stream.Position() - start > MaxStreamSize;
            continue;
        }
        const auto remaining = paddedToEven(static_cast<uint32_t>(result.stop - stream.Position()));
        if (chunkSize > remaining) {
            error = true;
            break;
        }
        // A chunk the disk's end cuts: the file's bytes end there, not
        // where the chunk starts.
        if (stream.Position() + static_cast<int64_t>(chunkSize) > stream.Size()) {
            cutByDiskEnd = true;
            break;
        }
        stream.Seek(static_cast<int64_t>(chunkSize), TSeekOrigin::soCurrent);
        endReached = stream.Position() >= result.stop;
    }
    if (error) {
        result.stop = lastPos;
        // Its end is a guess from here: the user hears why.
        if (bounded) {
            result.Broken =
                Format("its header states %d bytes, but its chunks break off at byte %d", riffSize,
                       lastPos - start);
        }
    }
    if (cutByDiskEnd) {
        result.Broken = Format("its header states %d bytes, but the disk ends at byte %d of it",
                               riffSize, stream.Size() - start);
    }
    result.IsMinimumStop = !endReached;
    Log(TLogLevel::INFO,
        "Riff parsing finished at filePos=%d, header RiffFileSize=%d, startPos=%d, error=%d, "
        "endReached=%d, isMinEnd=%d",
        stream.Position() - start, riffSize, start, static_cast<int>(error),
        static_cast<int>(endReached), static_cast<int>(result.IsMinimumStop));
    stream.setLittleEndian(true);
    return true;
}

}  // namespace kv
