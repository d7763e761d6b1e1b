// The many file types recognised by a magic number alone. Each type is one or
// more records (TFileSignature): a MIME type, an extension and one or two
// byte strings at fixed offsets. 199 records are built in; the user's
// signature file appends more. A detection fixes only the start: the file
// runs to the byte before the next detection. Only a tar archive, whose
// member headers give its end, ends there (tarwalk.h), and a PDF, HTML or
// XML document one line end after its end mark (documentend.h).
//
// The signature file is outside input. A record is taken only when it is
// safe to use everywhere the program uses it:
// - its parts lie in the carving analyser's window (offsets from 0, the part
//   ending at or before byte 600), so both matchers can hold it;
// - its MIME type is "major/minor", each half a run of letters, digits and
//   ". _ + -" that starts with a letter or digit: the halves become folder
//   names of the result tree and the type is an operand of MIME filters;
// - its extension is empty or a run of letters, digits and ". _ -" without
//   "..", at most 16 characters: it becomes part of saved file names.
// Records past index 255 are refused (the matchers answer analyser numbers
// up to 255). Lengths that the file cannot hold end the reading, as does a
// record cut short; records read before stay.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "carving/analysers/documentblocks.h"
#include "carving/analysers/documentend.h"
#include "carving/analysers/tarwalk.h"
#include "carving/sigmatcher.h"
#include "carving/streamanalyser.h"

namespace kv {

class TStream;

// One built-in record; offset 2 is -1 when there is no second part.
struct TBulkSignatureRow {
    std::string_view mimeType;
    std::string_view extension;
    std::string_view signature1;
    int16_t offset1;
    std::string_view signature2;
    int16_t offset2;
};

// The 199 built-in records in index order.
std::span<const TBulkSignatureRow> builtinFileSignatures();

class TFileSignature {
public:
    static constexpr uint8_t SyncByte = 0xCC;
    // Flags bit 0: written back by SaveToStream.
    static constexpr uint16_t FlagSave = 0x0001;

    TFileSignature() = default;
    TFileSignature(std::string mimeType, std::string extension, std::string signature1,
                   int16_t offset1, std::string signature2, int16_t offset2);
    virtual ~TFileSignature() = default;

    // Writes the record in the file's layout when a stream is given and the
    // record's save flag is set.
    virtual void SaveToStream(TStream* stream) const;
    // False (logged, unless logSyncError is false) when the next byte is not
    // the sync byte; the position is then one byte further. A record cut
    // short, or a length the rest of the stream cannot hold, raises
    // EReadError. False at once for no stream.
    virtual bool LoadFromStream(TStream* stream, bool logSyncError = true);

    // Why the record cannot be used, or "" when it can (see the file's
    // head).
    std::string Problem() const;
    bool hasSecondPart() const { return offset2_ != -1; }

    // "       ofs <offset>: " and the bytes, 0x20 to 0x7D as characters,
    // others as "#x" and two hex digits.
    static std::string ToText(int32_t offset, std::string_view bytes);

    const std::string& getExtension() const { return extension_; }
    const std::string& getMimeType() const { return mimeType_; }
    const std::string& getSignature1() const { return signature1_; }
    const std::string& getSignature2() const { return signature2_; }
    int16_t getOffset1() const { return offset1_; }
    int16_t getOffset2() const { return offset2_; }
    uint16_t getFlags() const { return flags_; }

private:
    std::string extension_;
    std::string mimeType_;
    std::string signature1_;
    std::string signature2_;
    int16_t offset1_ = 0;
    int16_t offset2_ = -1;
    uint16_t flags_ = 0;
};

class TBulkStreamAnalyser : public TStreamAnalyser {
public:
    // The window Analyse matches.
    static constexpr int32_t WindowSize = 1024;
    // Record indexes the matchers can answer.
    static constexpr size_t MaxSignatures = 256;
    // Bigger signature files are not read.
    static constexpr int64_t MaxFileSize = 4 << 20;
    // Failed records logged one by one; the rest are counted.
    static constexpr int64_t LoggedFailures = 16;

    // Adds the built-in records, then those of the signature file (none for
    // an empty name), and one MIME entry per record.
    explicit TBulkStreamAnalyser(const std::string& signatureFileName);
    ~TBulkStreamAnalyser() override;

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    // A sound file (.au) whose header states a length shorter than the
    // room before the next detection ends after that length. (One whose
    // header is a sound file's in full ends at its stated length from its
    // detection on.)
    bool CompleteStream(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Forgets the tar members of the last scan.
    void ScanBegin() override { tarMembers_.clear(); }
    // Inside a tar archive, a member's header that the archive's walk read
    // (it looks like an archive's first header) continues the archive. A
    // tar header elsewhere inside it begins a tar of its own: one stored as
    // a member's data, or one written where the archive's blocks of zeros
    // were left out (ext2/3 leaves them as holes, so the next file's blocks
    // follow).
    bool ContinuesOwnFile(const std::string& outerMime, const uint8_t* window,
                          int64_t offset) const override;
    // A PDF, HTML or XML document whose end mark Analyse did not find goes
    // on until its end mark (documentend.h); other types end at any
    // detection.
    bool StillInside(TComfortDataStream& stream, const TAnalyseResult& open,
                     int64_t offset) override;

    // A type whose end is not known (all but tar, the documents of
    // documentend.h and a sound file whose header states its length):
    // alone, its signature inside a file saved whole is that file's data.
    bool WeakDetection(const TAnalyseResult& result) const override;
    // A document's end mark and cross-reference, and a tar archive's
    // headers, are found in the bytes the file holds.
    bool WalksItsBytes() const override { return true; }
    // A PDF whose cross-reference does not lead to its objects (pdfxref.h),
    // or a sound file whose samples hold text or zeros that are no sound of
    // its encoding (soundsamples.h), holds bytes that are not its own.
    std::string DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result) override;
    // A sound file of a stated length waits for the files found inside it:
    // whole ones show it cut short or in pieces (its samples are never read
    // around them: any bytes would do for them), and it is named.
    TPieces JoinsPiecesOf(const TAnalyseResult& result) const override;

    // Appends the record and registers it with the own matcher under its
    // index; false (logged) when the matchers cannot answer that index or
    // the matcher refused it.
    bool AddFileSignature(std::unique_ptr<TFileSignature> record);
    // Reads the signature file named at creation.
    void LoadExtFileSignatures();

    // Leaves a record out of the detections (or takes it back), for scans
    // where its signature is too common to mean a file.
    void setSkipped(size_t index, bool skipped) { skipped_.set(index % MaxSignatures, skipped); }
    bool isSkipped(size_t index) const { return skipped_.test(index % MaxSignatures); }
    // The "toc" record whose signature is 0x30 and seven zero bytes: NTFS
    // volumes hold many such blocks that are no file.
    static constexpr size_t ShortTocRecord = 128;
    size_t getSignatureCount() const { return signatures_.size(); }
    const TFileSignature& getSignature(size_t index) const { return *signatures_.at(index); }
    // Bytes that were not a record's sync byte, over every load.
    int64_t getSyncErrorCount() const { return syncErrors_; }
    const std::string& getSignatureFileName() const { return signatureFileName_; }

private:
    // The record as the matchers take it: one or two parts.
    static bool registerRecord(TSigMatcher& matcher, uint8_t index, const TFileSignature& record);
    // Reads records from the stream's position to its end.
    void LoadExtFileSignatures(TStream& stream);
    void logRecord(TLogLevel level, const char* format, const TFileSignature& record);
    // Whether the record found at index in the window begins a file: an
    // SVG without a declaration must declare its namespace, a document
    // type that names an SVG picture is no HTML page's, and comments at a
    // page's head must be followed by its document type or html element.
    bool startsFile(size_t index, const uint8_t* window) const;
    // Fills the result for the file of the record at index found at start,
    // ending it where its type tells.
    void takeDetection(TComfortDataStream& stream, TAnalyseResult& result, size_t index,
                       int64_t start);
    static bool isTextDocument(TDocumentKind kind);
    // Ends the HTML or XML document of the result where its end mark, and
    // its blocks, tell.
    void endTextDocument(TComfortDataStream& stream, TAnalyseResult& result, TDocumentKind kind);
    // An HTML or XML document ends before the first block that cannot be
    // its text (stop: its blocks up to its end mark, one past it at end,
    // when found; else up to MaxStreamSize bytes on), named, where its end mark lies
    // beyond that block or was not found. An HTML page ends where its text
    // stops before zeros, ahead of an end mark found further on; named
    // unless an end tag closes it there. An XML document whose end mark was
    // not found ends, named, where its text stops before zeros.
    void endTextBeforeOtherBytes(TComfortDataStream& stream, TAnalyseResult& result, int64_t end,
                                 const TTextDocumentStop& stop);
    // Reads one record at the stream's position and adds it; false when no
    // further record can be taken.
    bool loadOneRecord(TStream& stream, int64_t& failures);

    std::vector<std::unique_ptr<TFileSignature>> signatures_;
    TSigMatcher matcher_;
    TAnalyserSet skipped_;
    TTarWalk tarWalk_;
    // Places on the disk of the member headers that tar walks read, ahead
    // of the scan, ascending; at most MaxTarMembers.
    std::vector<int64_t> tarMembers_;
    static constexpr size_t MaxTarMembers = size_t{1} << 16;
    // Keeps the member headers of the walk of the tar at start.
    void rememberTarMembers(TComfortDataStream& stream, int64_t start);
    // The record of a page that opens with comments (its start is read past
    // the window when they run on).
    size_t commentPage_ = MaxSignatures;
    std::string signatureFileName_;
    int64_t syncErrors_ = 0;
};

const TStreamAnalyserRow& bulkStreamAnalyserRow();

}  // namespace kv
