/*
 * Keeps each mime type once, in a vector whose index is the type's id, with a map by name that
 * points at the same objects. Add fills both together and nothing here removes an entry, so ids
 * and pointers handed out hold as long as the registry. Filtering walks the vector, which is why
 * the ids come out in order.
 */
#include "carving/mimetypes.h"

#include <utility>

#include "carving/mimematcher.h"

namespace kv {

TMimeType::TMimeType(std::string mimeType, std::string extension, std::string icon, uint16_t id,
                     TStreamAnalyser* analyser)
    : TBaseObject("TMimeType"),
      MimeType(std::move(mimeType)),
      Extension(std::move(extension)),
      Icon(std::move(icon)),
      Id(id),
      Analyser(analyser) {}

TMimeTypes::TMimeTypes() : TBaseObject("TMimeTypes") {
    types_.reserve(16);
}

TMimeTypes::~TMimeTypes() = default;

void TMimeTypes::Add(const std::string& mimeType, const std::string& extension,
                     const std::string& icon, TStreamAnalyser* analyser) {
    if (TMimeType* known = findByMime(mimeType)) {
        known->Analyser = analyser;
        return;
    }
    // The last type accepted gets id 65535, so the cast to 16 bits below loses nothing.
    if (types_.size() >= MaxTypes) {
        Log(TLogLevel::ERROR, "too many mime types, %s not registered", mimeType);
        return;
    }
    const auto id = static_cast<uint16_t>(types_.size());
    types_.push_back(std::make_unique<TMimeType>(mimeType, extension, icon, id, analyser));
    // The map points at the object on the heap, not at the vector's slot, so growing past the
    // reserved 16 leaves it valid.
    byMime_.emplace(mimeType, types_.back().get());
}

TMimeType* TMimeTypes::findByMime(const std::string& mimeType) const {
    const auto found = byMime_.find(mimeType);
    return found != byMime_.end() ? found->second : nullptr;
}

std::string TMimeTypes::getExtension(const std::string& mimeType) const {
    const TMimeType* type = findByMime(mimeType);
    return type != nullptr ? type->Extension : std::string();
}

TMimeType* TMimeTypes::getById(uint16_t id) const {
    return id < types_.size() ? types_[id].get() : nullptr;
}

void TMimeTypes::getFilteredIds(const std::string& expression, std::vector<uint16_t>* ids) const {
    if (types_.empty() || ids == nullptr) {
        // This comes before parsing, so without types even a malformed expression raises nothing.
        return;
    }
    // Parsed before the ids are touched, so a malformed filter keeps the
    // selection the caller had.
    const TExprWildcardMimeMatcher matcher(expression.empty() ? std::string("*") : expression);
    ids->clear();
    for (const auto& type : types_) {
        if (matcher.Matches(type->MimeType)) {
            ids->push_back(type->Id);
        }
    }
}

}  // namespace kv
