// TMimeTypes: the registry of every file type the carving analysers produce.
// A type's id is its place in registration order; the registry names the
// analyser that produces the type and the extension carved files get, and
// selects ids with a filter expression (see mimematcher.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/common.h"

namespace kv {

class TStreamAnalyser;

class TMimeType : public TBaseObject {
public:
    TMimeType(std::string mimeType, std::string extension, std::string icon, uint16_t id,
              TStreamAnalyser* analyser);

    std::string MimeType;
    std::string Extension;  // without the dot
    std::string Icon;
    uint16_t Id;
    TStreamAnalyser* Analyser;  // not owned
};

class TMimeTypes : public TBaseObject {
public:
    static constexpr size_t MaxTypes = 65536;

    TMimeTypes();
    ~TMimeTypes() override;

    // A type registered already only gets the new analyser (extension, icon
    // and id stay); a new one gets the next id. Types beyond the 16-bit ids
    // are refused (logged).
    void Add(const std::string& mimeType, const std::string& extension, const std::string& icon,
             TStreamAnalyser* analyser);
    TMimeType* findByMime(const std::string& mimeType) const;
    // "" for an unknown type.
    std::string getExtension(const std::string& mimeType) const;
    // nil when the id is not below the count.
    TMimeType* getById(uint16_t id) const;
    int32_t getCount() const { return static_cast<int32_t>(types_.size()); }

    // Replaces ids with the ids, in id order, of the types the expression
    // selects; an empty expression selects every type. A malformed
    // expression raises WildcardException and leaves ids as they were.
    // Nothing happens without types or without an id vector.
    void getFilteredIds(const std::string& expression, std::vector<uint16_t>* ids) const;

private:
    std::vector<std::unique_ptr<TMimeType>> types_;
    std::map<std::string, TMimeType*> byMime_;
};

}  // namespace kv
