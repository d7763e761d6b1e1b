// The item search: walks the result tree and collects the items whose name
// matches the search text in a results folder below the root.
#include "engine/itemsearch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "engine/volumes.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// Only the letters A to Z: names in other encodings are compared as bytes.
std::string asciiLower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

}  // namespace

int32_t EditDistance(std::string_view pattern, std::string_view text) {
    pattern = pattern.substr(0, EditDistanceMaxLength);
    text = text.substr(0, EditDistanceMaxLength);
    const size_t n = pattern.size();
    const size_t m = text.size();
    if (m == 0) {
        return NoEditMatch;
    }
    if (n == 1) {
        return text.find(pattern[0]) != std::string_view::npos ? 0 : NoEditMatch;
    }
    // A match may begin anywhere in the text: the first row is all zeros.
    std::array<int32_t, EditDistanceMaxLength + 1> rowA{};
    std::array<int32_t, EditDistanceMaxLength + 1> rowB{};
    int32_t* oldRow = rowA.data();
    int32_t* newRow = rowB.data();
    for (size_t i = 1; i <= n; ++i) {
        newRow[0] = static_cast<int32_t>(i);
        for (size_t j = 1; j <= m; ++j) {
            const int32_t substitute = oldRow[j - 1] + (pattern[i - 1] == text[j - 1] ? 0 : 1);
            newRow[j] = std::min({oldRow[j] + 1, newRow[j - 1] + 1, substitute});
        }
        std::swap(oldRow, newRow);
    }
    // ... and end anywhere.
    return *std::min_element(oldRow, oldRow + m + 1);
}

int32_t FuzzySearchThreshold(size_t textLength) {
    // The nearest integer to 30 % of the length, a half going to the even one.
    const auto nearest =
        static_cast<int32_t>(std::nearbyint(0.3 * static_cast<double>(textLength)));
    return std::min(2, nearest);
}

TRecoveryThread* TRecovery::startSearchItems(const std::string& searchText) {
    return startRecoveryThread(
        [this, &searchText] { return TSearchItemsThread::create(this, searchText); });
}

void TRecovery::doSearchItems(const std::string& searchText) {
    TVolumeItem* root = getRootItem();
    Log(TLogLevel::INFO, "doSearchItems - searchItems name: %s", searchText);
    Log(TLogLevel::INFO, "searchItems start: %s", root != nullptr ? root->getName() : "");
    SearchText = searchText;
    if (root == nullptr) {
        return;
    }
    SearchResultsFolder = root->getOrAddChildFolder(translate("SearchResults"));
    if (SearchResultsFolder == nullptr) {
        return;
    }
    SearchResultsFolder->setOwnsChildren(false);
    SearchResultsFolder->clearChildren();
    if (!SearchText.empty()) {
        FScanStopWatch.Start();
        // The results folder is passed over, not an end of the walk: once the
        // views have sorted the root's children it no longer stands last, and
        // ending there would leave every item after it unsearched. Walked into,
        // it would give each earlier hit a second time.
        struct TPassOver {
            TVolumeItem* folder;
            bool wasMarked;
            ~TPassOver() { folder->setStatus(SKIPFOREACH, wasMarked); }
        } passOver{SearchResultsFolder, SearchResultsFolder->hasStatus(SKIPFOREACH)};
        SearchResultsFolder->setStatus(SKIPFOREACH, true);
        bool anyKept = false;
        root->forEachItem([this](TVolumeItem* item, bool& stop,
                                 bool& keep) { matchSearchItem(item, stop, keep); },
                          true, anyKept, 0, true);
    }
    Log(TLogLevel::INFO, "searchItems done");
}

void TRecovery::matchSearchItem(TVolumeItem* item, bool& stop, bool& keep) {
    if (item == SearchResultsFolder) {
        return;
    }
    const std::string name = asciiLower(item->getName());
    const std::string text = asciiLower(SearchText);
    bool match = false;
    if (hasOption(ropt_FuzzySearch)) {
        match = EditDistance(text, name) <=
                FuzzySearchThreshold(std::min(text.size(), EditDistanceMaxLength));
    } else {
        match = name.find(text) != std::string::npos;
    }
    if (match && SearchResultsFolder != nullptr && SearchResultsFolder->addChild(item)) {
        keep = true;
    }
    FScanStopWatch.Stop();
    if (FScanStopWatch.ElapsedMilliSeconds() >= ProgressIntervalMs) {
        fireRecoveryItemAdded(SearchResultsFolder);
        stop = !fireProgress(-1.0);
        FScanStopWatch.Start();
    }
}

}  // namespace kv
