// What a save tells of an item's file written whole once its piece has its
// name (savepublisher.h): counted as saved or listed with its doubt, its
// rename noted, and the item's own caller told; or, when the piece could
// not be named, listed as not saved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/savepublisher.h"
#include "engine/savesteps.h"

namespace kv {

class TSaveParams;

// What few files of a save have, kept only for them.
struct TSavedFileRarities {
    // What speaks against the file's bytes.
    std::string doubt;
    // The path the file was written for, and the name chosen for it in
    // its folder: the path is kept only where it is not the folder's path
    // and that name.
    std::string target;
    std::string chosen;
    // Told the path the file got, and whether nothing speaks against it.
    std::function<void(const std::string& path, bool clean)> named;
};

// The teller of a file written whole into the save's current folder (its
// paths taken now, shared with the other files of the folder): facts are
// the item's; the piece's bytes are those its save counted. The log lines
// name className.
std::unique_ptr<TPieceTeller> MakeSavedFileTeller(TSaveParams& params, const char* className,
                                                  TSavedNameFacts facts, TSavedFileRarities rare);

// Two reasons against a saved file, either of which may be "".
std::string JoinedDoubts(const std::string& first, const std::string& second);

}  // namespace kv
