/*
 * Gives the carving analysers their common base: resetting and copying a detection, the list of
 * file types an analyser produces, and default answers for the hooks a file type need not
 * override. An analyser adds its types through AddMimeEntries, which hands each row to
 * AddMimeEntry; that method keeps the entry list and the ready-made text of types in step. The
 * default hooks here read no bytes of the stream or file, so they add no checks of their own.
 */
#include "carving/streamanalyser.h"

#include <utility>

namespace kv {

TMimeEntry::TMimeEntry(std::string mimeType, std::string extension, std::string icon,
                       std::string description)
    : TBaseObject("TMimeEntry"),
      MimeType(std::move(mimeType)),
      Extension(std::move(extension)),
      Icon(std::move(icon)),
      Description(std::move(description)) {}

TAnalyseResult::TAnalyseResult() : TBaseObject("TAnalyseResult") {}

// Each field is set by hand to the value its declaration gives it, so a field added to the class
// needs a line here and in copyFrom. FirstOwnStart goes back to -1 because 0 is a valid start on
// the disk.
void TAnalyseResult::clear() {
    MimeType.clear();
    start = 0;
    stop = 0;
    IsMinimumStop = false;
    analyser = nullptr;
    Broken.clear();
    OwnStartsInside = 0;
    FirstOwnStart = -1;
    Postponed = 0;
    WalkedThroughMap = false;
}

void TAnalyseResult::copyFrom(const TAnalyseResult& other) {
    MimeType = other.MimeType;
    start = other.start;
    stop = other.stop;
    IsMinimumStop = other.IsMinimumStop;
    // Only the pointer is copied: both results then name the same analyser.
    analyser = other.analyser;
    Broken = other.Broken;
    OwnStartsInside = other.OwnStartsInside;
    FirstOwnStart = other.FirstOwnStart;
    Postponed = other.Postponed;
    WalkedThroughMap = other.WalkedThroughMap;
}

TStreamAnalyser::TStreamAnalyser(const char* className)
    : TBaseObject(className), mimeTypesText_(std::string(className) + " [ ]") {
    mimeEntries_.reserve(16);
}

TStreamAnalyser::~TStreamAnalyser() = default;

bool TStreamAnalyser::CompleteStream(TComfortDataStream& /*stream*/, TAnalyseResult& /*result*/) {
    return true;
}

void TStreamAnalyser::RegisterSignatures(TSigMatcher& /*matcher*/, uint8_t /*analyserIndex*/) {}

bool TStreamAnalyser::ContinuesOwnFile(const std::string& /*outerMime*/, const uint8_t* /*window*/,
                                       int64_t /*offset*/) const {
    return false;
}

bool TStreamAnalyser::StillInside(TComfortDataStream& /*stream*/, const TAnalyseResult& /*open*/,
                                  int64_t /*offset*/) {
    return false;
}

int32_t TStreamAnalyser::OwnStartsDoubtingLength() const {
    return 0;
}

bool TStreamAnalyser::StructureHolds(TFileBytes& /*bytes*/, const TAnalyseResult& /*result*/) {
    return false;
}

bool TStreamAnalyser::HoldsFilesAt(TFileBytes& /*bytes*/, const TAnalyseResult& result,
                                   const std::vector<int64_t>& /*offsets*/) {
    // Goes through the virtual HoldsNoFiles, so a type that overrides only that method gets the
    // matching answer here.
    return !HoldsNoFiles(result.MimeType);
}

std::string TStreamAnalyser::DataEndsEarly(TFileBytes& /*bytes*/,
                                           const TAnalyseResult& /*result*/) {
    return {};
}

TStreamAnalyser::TBytesCheck TStreamAnalyser::CheckBytes(TFileBytes& /*bytes*/,
                                                         const TAnalyseResult& /*result*/,
                                                         int64_t /*from*/, int64_t /*to*/) {
    // An empty failed text with held at 0: nothing found wrong, and nothing confirmed either.
    return {};
}

void TStreamAnalyser::AddMimeEntry(const std::string& mimeType, const std::string& extension,
                                   const std::string& icon, const std::string& description) {
    mimeEntries_.push_back(std::make_unique<TMimeEntry>(mimeType, extension, icon, description));
    // The text ends in "]", so the type goes in before the last character: "T [ ]" has 5
    // characters, and "image/jpeg " inserted at 4 gives "T [ image/jpeg ]". A type added twice is
    // listed twice.
    mimeTypesText_.insert(mimeTypesText_.size() - 1, mimeEntries_.back()->MimeType + " ");
}

void TStreamAnalyser::AddMimeEntries(const std::vector<TMimeEntryRow>& entries) {
    for (const TMimeEntryRow& entry : entries) {
        // The row's C strings become std::string here, so none of the four may be null.
        AddMimeEntry(entry.mimeType, entry.extension, entry.icon, entry.description);
    }
}

void TStreamAnalyser::dump() const {
    Log(TLogLevel::INFO, "--------------------- %s, max stream size:%d ----------------------",
        ClassName(), MaxStreamSize);
    for (const auto& entry : mimeEntries_) {
        Log(TLogLevel::INFO, "Mime=%s, Ext=%s, Icon=%s, Descr=%s", entry->MimeType,
            entry->Extension, entry->Icon, entry->Description);
    }
}

}  // namespace kv
