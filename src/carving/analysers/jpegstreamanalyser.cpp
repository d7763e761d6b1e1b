#include "carving/analysers/jpegstreamanalyser.h"

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/format.h"

namespace kv {

namespace {

constexpr char kStartOfImage[] = "\xFF\xD8\xFF";
constexpr uint8_t kJpegStartOfScan = 0xDA;
// A second picture of a stereo file follows its first this closely.
constexpr int64_t kNextPictureWindow = 256;
constexpr int64_t kJpegSectorSize = 512;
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

void TJPEGStreamAnalyser::ScanBegin() {
    walk_.reset();
}

int64_t TJPEGStreamAnalyser::startOfScan(TComfortDataStream& stream, int64_t soi) {
    if (stream.Seek(soi + 2, TSeekOrigin::soBeginning) != soi + 2) {
        return 0;
    }
    const bool littleEndian = stream.isLittleEndian();
    stream.setLittleEndian(false);
    int64_t sos = 0;
    // Marker segments up to the start of scan: FF, code, 16-bit length that
    // counts its own two bytes.
    for (;;) {
        const uint32_t value = stream.readDWord();
        if ((value >> 24) != 0xFF) {
            break;
        }
        const auto code = static_cast<uint8_t>(value >> 16);
        if (code == kJpegStartOfScan) {
            sos = stream.Position() - 4;
            break;
        }
        const uint32_t length = value & 0xFFFF;
        if (length == 0) {
            break;
        }
        stream.Seek(static_cast<int64_t>(length) - 2, TSeekOrigin::soCurrent);
    }
    stream.setLittleEndian(littleEndian);
    return sos;
}

int64_t TJPEGStreamAnalyser::lastByte(TComfortDataStream& stream, int64_t soi, TJpegScanEnd* how) {
    const int64_t sos = startOfScan(stream, soi);
    if (sos == 0) {
        return -1;
    }
    // The end lies within the longest file a carved JPEG may be.
    const TJpegScanEnd end = walk_.walk(stream, sos, soi + MaxStreamSize - sos);
    if (how != nullptr) {
        *how = end;
    }
    switch (end.kind) {
        case TJpegScanEnd::EndOfImage:
            return end.at + 1;
        case TJpegScanEnd::Breaks:
            return end.at - 1;
        case TJpegScanEnd::NotFound:
            break;
    }
    return end.at - 1;
}

bool TJPEGStreamAnalyser::CompleteStream(TComfortDataStream& stream, TAnalyseResult& result) {
    if (stream.Seek(result.start + 2, TSeekOrigin::soBeginning) != result.start + 2) {
        return false;
    }
    int64_t soi = result.start;
    bool multi = false;
    for (;;) {
        TJpegScanEnd end;
        const int64_t last = lastByte(stream, soi, &end);
        if (last < 0) {
            if (!multi) {
                result.Broken = kNoEndOfImage;
            }
            break;
        }
        Log(TLogLevel::DEBUG, "SOS marker found at %d", startOfScan(stream, soi));
        if (end.kind == TJpegScanEnd::NotFound) {
            Log(TLogLevel::WARNING, "EOI marker not found, wrong JPEG format, exiting");
            if (!multi) {
                result.Broken = kNoEndOfImage;
            }
            break;
        }
        if (end.kind == TJpegScanEnd::Breaks) {
            // A byte that no scan's data holds (another file's, where the
            // picture's next cluster should be): it ends before it. The
            // second picture of a stereo file that breaks leaves the first.
            Log(TLogLevel::DEBUG, "JPEG data breaks at %d", end.at);
            if (!multi) {
                // The other file's bytes begin on a sector boundary: the
                // picture's piece ends at the last one before the break, when
                // that lies in its scan data.
                const int64_t boundary = end.at / kJpegSectorSize * kJpegSectorSize;
                result.stop = boundary > startOfScan(stream, soi) ? boundary - 1 : last;
                result.Broken = Format("its data breaks at byte %d: the rest is likely elsewhere",
                                       end.at - result.start);
            }
            break;
        }
        Log(TLogLevel::DEBUG, "EOI marker found at %d", end.at);
        result.stop = last;
        if (multi) {
            result.MimeType = "image/mpo";
            break;
        }
        stream.Seek(end.at + 2, TSeekOrigin::soBeginning);
        if (!stream.findBytes(kStartOfImage, kNextPictureWindow)) {
            break;
        }
        const int64_t next = stream.Position();
        // A picture on a sector boundary is a file of its own.
        if (next % kJpegSectorSize == 0) {
            break;
        }
        multi = true;
        Log(TLogLevel::DEBUG, "MPO 3D jpeg file start found at %d", next);
        soi = next;
    }
    stream.setLittleEndian(true);
    return false;
}

}  // namespace kv
