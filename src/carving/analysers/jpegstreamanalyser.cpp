#include "carving/analysers/jpegstreamanalyser.h"

#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

namespace {

constexpr char kStartOfImage[] = "\xFF\xD8\xFF";
constexpr char kEndOfImage[] = "\xFF\xD9";
constexpr uint8_t kStartOfScan = 0xDA;
// A second picture of a stereo file follows its first this closely.
constexpr int64_t kNextPictureWindow = 256;
constexpr int64_t kSectorSize = 512;
constexpr char kNoEndOfImage[] = "no end-of-image marker: the picture breaks off before its end";

}  // namespace

const TStreamAnalyserRow& jpegStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TJPEGStreamAnalyser",
        {{"image/jpeg", "jpg", "ico_photoicon", "JPEG image"},
         {"image/mpo", "mpo", "ico_photoicon", "Fuji stereo image"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TJPEGStreamAnalyser>(); }};
    return row;
}

TJPEGStreamAnalyser::TJPEGStreamAnalyser() : TStreamAnalyser("TJPEGStreamAnalyser") {
    AddMimeEntries(jpegStreamAnalyserRow().mimeEntries);
}

void TJPEGStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, kStartOfImage, 0);
}

bool TJPEGStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    const uint8_t b0 = stream.readByte();
    const uint8_t b1 = stream.readByte();
    const uint8_t b2 = stream.readByte();
    if (b0 != 0xFF || b1 != 0xD8 || b2 != 0xFF) {
        return false;
    }
    result.MimeType = "image/jpeg";
    result.start = start;
    result.analyser = this;
    // The end is searched only when the detection is completed; until then
    // the file runs to the next detection.
    result.IsMinimumStop = true;
    return true;
}

bool TJPEGStreamAnalyser::CompleteStream(TComfortDataStream& stream, TAnalyseResult& result) {
    if (stream.Seek(result.start + 2, TSeekOrigin::soBeginning) != result.start + 2) {
        return false;
    }
    stream.setLittleEndian(false);
    int64_t sos = 0;
    bool multi = false;
    for (;;) {
        // Marker segments up to the start of scan: FF, code, 16-bit length
        // that counts its own two bytes.
        for (;;) {
            const uint32_t value = stream.readDWord();
            if ((value >> 24) != 0xFF) {
                break;
            }
            const auto code = static_cast<uint8_t>(value >> 16);
            if (code == kStartOfScan) {
                sos = stream.Position() - 4;
                Log(TLogLevel::DEBUG, "SOS marker found at %d", sos);
                break;
            }
            const uint32_t length = value & 0xFFFF;
            if (length == 0) {
                break;
            }
            stream.Seek(static_cast<int64_t>(length) - 2, TSeekOrigin::soCurrent);
        }
        if (sos == 0) {
            if (!multi) {
                result.Broken = kNoEndOfImage;
            }
            break;
        }
        // The end lies within the longest file a carved JPEG may be.
        const int64_t scanData = stream.Position();
        const int64_t searchLimit = result.start + MaxStreamSize - stream.Position();
        if (!stream.findBytes(kEndOfImage, searchLimit)) {
            Log(TLogLevel::WARNING, "EOI marker not found, wrong JPEG format, exiting");
            if (!multi) {
                result.Broken = kNoEndOfImage;
            }
            break;
        }
        const int64_t eoi = stream.Position();
        // No start of image belongs between a start of scan and its end
        // marker (the scan's data stuffs every FF byte): one there is a
        // picture of its own, written over this one's data, and this one
        // ends before it instead of running through it (and through every
        // later start) to an end marker found by chance. A thumbnail lies in
        // a segment before the scan and is never met here.
        stream.Seek(scanData, TSeekOrigin::soBeginning);
        if (stream.findBytes(kStartOfImage, eoi + 2 - scanData)) {
            result.stop = stream.Position() - 1;
            Log(TLogLevel::DEBUG, "JPEG start at %d before the EOI marker: the picture ends there",
                stream.Position());
            if (!multi) {
                result.Broken = kNoEndOfImage;
            }
            break;
        }
        Log(TLogLevel::DEBUG, "EOI marker found at %d", eoi);
        result.stop = eoi + 1;
        if (multi) {
            result.MimeType = "image/mpo";
            break;
        }
        stream.Seek(eoi + 2, TSeekOrigin::soBeginning);
        if (!stream.findBytes(kStartOfImage, kNextPictureWindow)) {
            break;
        }
        const int64_t next = stream.Position();
        // A picture on a sector boundary is a file of its own.
        if (next % kSectorSize == 0) {
            break;
        }
        multi = true;
        Log(TLogLevel::DEBUG, "MPO 3D jpeg file start found at %d", next);
        stream.Seek(next + 2, TSeekOrigin::soBeginning);
    }
    stream.setLittleEndian(true);
    return false;
}

}  // namespace kv
