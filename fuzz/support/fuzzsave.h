// The save as the program runs it, on a tree a reader or a scan made from a
// hostile disk, with what it wrote checked afterwards. The items are saved
// whole (folders with everything below them) into a fresh folder of the
// process's scratch folder, with automatic renaming of clashing names, and
// then:
//   - nothing appears beside that folder;
//   - it holds only plain files and folders (no link, device, pipe, socket);
//   - it holds at least as many files as the save counted saved;
//   - each count is a file the save gave its name whole (or one a reader
//     writes in another form), and each such file holds, under the name it
//     got, exactly the bytes its item reads (a side file written over a
//     saved file, say, breaks this).
// A breach is reported on stderr and aborts, so that the fuzzer keeps the
// input. Trees too large for one quick input are not saved, and files are
// saved cut to a small size (their user size), so that a size claimed by the
// medium cannot fill the scratch folder.
#pragma once

#include <cstdint>
#include <vector>

namespace kv {
class TVolumeItem;
}  // namespace kv

namespace kvfuzz {

struct TSaveLimits {
    int64_t maxItems = 3000;
    int32_t maxDepth = 48;
    int64_t maxBytesPerFile = 128 << 10;
    int64_t maxBytesTotal = 4 << 20;
};

// Saves the items and checks the result (see above); the folder is emptied
// again afterwards. Returns the number of files the save counted.
int64_t SaveAndCheck(const std::vector<kv::TVolumeItem*>& items, const TSaveLimits& limits = {});

}  // namespace kvfuzz
