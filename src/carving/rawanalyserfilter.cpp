// Which of the registered analysers a scan asks: those that make a type the
// user's filter of types lets through.
#include <string>
#include <utility>
#include <vector>

#include "carving/mimematcher.h"
#include "carving/rawanalyser.h"

namespace kv {

void TRawAnalyser::resetMimeFilter() {
    Log(TLogLevel::INFO, "resetMimeFilter");
    MimeTypes.getFilteredIds("*", &ActiveMimeIds);
    activeById_.assign(static_cast<size_t>(MimeTypes.getCount()), false);
    for (const uint16_t id : ActiveMimeIds) {
        activeById_[id] = true;
    }
    AllowedAnalysers.reset();
    for (size_t i = 0; i < analysers_.size(); ++i) {
        AllowedAnalysers.set(i);
    }
    noteAllowedAnalysers();
}

void TRawAnalyser::setMimeFilter(const std::string& filter) {
    Log(TLogLevel::INFO, "setMimeFilter Filter=%s", filter);
    std::vector<uint16_t> ids = ActiveMimeIds;
    try {
        MimeTypes.getFilteredIds(filter, &ids);
    } catch (const WildcardException& e) {
        Log(TLogLevel::ERROR, "setMimeFilter: %s; the previous filter stays in force", e.Message());
        throw;
    }
    ActiveMimeIds = std::move(ids);
    activeById_.assign(static_cast<size_t>(MimeTypes.getCount()), false);
    for (const uint16_t id : ActiveMimeIds) {
        activeById_[id] = true;
    }
}

bool TRawAnalyser::isActive(const std::string& mimeType) const {
    const TMimeType* type = MimeTypes.findByMime(mimeType);
    return type != nullptr && type->Id < activeById_.size() && activeById_[type->Id];
}

void TRawAnalyser::updateAllowedAnalysers() {
    AllowedAnalysers.reset();
    // Every analyser that produces a selected type, also one whose type a
    // later analyser owns in the registry.
    for (size_t i = 0; i < analysers_.size(); ++i) {
        const TStreamAnalyser& analyser = *analysers_[i];
        for (size_t e = 0; e < analyser.getMimeEntryCount(); ++e) {
            if (isActive(analyser.getMimeEntry(e).MimeType)) {
                AllowedAnalysers.set(i);
                break;
            }
        }
    }
    noteAllowedAnalysers();
}

void TRawAnalyser::noteAllowedAnalysers() {
    allowedWithoutSignatures_ = withoutSignatures_ & AllowedAnalysers;
    allowedNotAtZeros_ = (notAtZeros_ & AllowedAnalysers).any();
}

}  // namespace kv
