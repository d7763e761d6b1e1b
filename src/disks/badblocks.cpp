// The bad-block list of a disk and its file.
#include "disks/disks.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "foundation/textreader.h"
#include "foundation/unicodestream.h"

namespace kv {

// ---- Bad-block list ---------------------------------------------------------

namespace {

// True when a range ending at to overlaps or directly precedes one starting
// at from (to >= from - 1, without overflow).
bool reaches(int64_t to, int64_t from) {
    return to >= from || (to != std::numeric_limits<int64_t>::max() && to + 1 == from);
}

// One line of the list file: "from;to;" (blanks before a number allowed).
// False for anything that is not two numbers forming a valid range.
bool parseEntryLine(const std::string& line, int64_t& from, int64_t& to) {
    const char* p = line.data();
    const char* const end = p + line.size();
    auto number = [&](int64_t& value) {
        while (p < end && *p == ' ') {
            ++p;
        }
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc()) {
            return false;
        }
        p = next;
        return true;
    };
    if (!number(from) || p >= end || *p != ';') {
        return false;
    }
    ++p;
    if (!number(to)) {
        return false;
    }
    return from >= 0 && from <= to;
}

}  // namespace

TBadBlockMan::TBadBlockMan(TDisk* disk) : TBaseObject("TBadBlockMan"), disk_(disk) {}

TBadBlockEntry* TBadBlockMan::getEntry(int index) const {
    if (index < 0 || index >= getCount()) {
        return nullptr;
    }
    return entries_[static_cast<size_t>(index)].get();
}

void TBadBlockMan::addRange(int64_t fromBlock, int64_t toBlock) {
    if (fromBlock > toBlock) {
        return;
    }
    sorted = false;
    changed = true;
    // The first entry that overlaps or adjoins the new range, if any.
    auto it = std::partition_point(entries_.begin(), entries_.end(),
                                   [&](const auto& e) { return !reaches(e->toBlock, fromBlock); });
    if (it == entries_.end() || !reaches(toBlock, (*it)->fromBlock)) {
        entries_.insert(it, std::make_unique<TBadBlockEntry>(fromBlock, toBlock));
        return;
    }
    TBadBlockEntry& e = **it;
    if (e.fromBlock <= fromBlock && e.toBlock >= toBlock) {
        changed = false;  // already listed whole
        return;
    }
    e.fromBlock = std::min(e.fromBlock, fromBlock);
    e.toBlock = std::max(e.toBlock, toBlock);
    // Entries that the grown one now reaches are absorbed.
    auto next = it + 1;
    auto stop = next;
    while (stop != entries_.end() && reaches(e.toBlock, (*stop)->fromBlock)) {
        e.toBlock = std::max(e.toBlock, (*stop)->toBlock);
        ++stop;
    }
    entries_.erase(next, stop);
}

void TBadBlockMan::removeRange(int64_t fromBlock, int64_t toBlock) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) {
        return e->fromBlock == fromBlock && e->toBlock == toBlock;
    });
    if (it == entries_.end()) {
        return;
    }
    entries_.erase(it);
    sorted = false;
    changed = true;
}

void TBadBlockMan::sort() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const auto& a, const auto& b) { return a->fromBlock < b->fromBlock; });
    sorted = true;
}

void TBadBlockMan::clear() {
    entries_.clear();
}

bool TBadBlockMan::isBadBlock(int64_t block) const {
    if (entries_.empty() || entries_.back()->toBlock < block ||
        entries_.front()->fromBlock > block) {
        return false;
    }
    auto it = std::upper_bound(entries_.begin(), entries_.end(), block,
                               [](int64_t b, const auto& e) { return b < e->fromBlock; });
    return it != entries_.begin() && (*(it - 1))->toBlock >= block;
}

bool TBadBlockMan::splitAtBadRanges(int64_t& start, int64_t& stop, int64_t /*requestStart*/,
                                    int64_t requestEnd) const {
    if (entries_.empty() || entries_.back()->toBlock < start ||
        entries_.front()->fromBlock > stop) {
        return true;
    }
    // The first entry that begins after start; the one before it may hold start.
    auto it = std::upper_bound(entries_.begin(), entries_.end(), start,
                               [](int64_t b, const auto& e) { return b < e->fromBlock; });
    if (it != entries_.begin() && (*(it - 1))->toBlock >= start) {
        stop = std::min((*(it - 1))->toBlock, requestEnd);
        return false;
    }
    if (it != entries_.end() && (*it)->fromBlock <= stop) {
        stop = std::max<int64_t>(std::min((*it)->fromBlock - 1, requestEnd), 0);
    }
    return true;
}

std::string TBadBlockMan::getAsText() const {
    if (entries_.empty()) {
        return {};
    }
    std::string text = std::string(kHeaderLine) + "\r\n" + kColumnsLine + "\r\n";
    for (const auto& e : entries_) {
        text += Format("%d;%d;", e->fromBlock, e->toBlock) + "\r\n";
    }
    return text;
}

void TBadBlockMan::saveToFile(const std::string& fileName) const {
    TTextReaderWriter writer(fileName, fmCreate);
    if (writer.OpenFailed()) {
        Log(TLogLevel::ERROR, "Could not create file %s", fileName);
        return;
    }
    try {
        writer.WriteLine(kHeaderLine);
        writer.WriteLine(kColumnsLine);
        for (const auto& e : entries_) {
            writer.Write(Format("%d;%d;", e->fromBlock, e->toBlock) + "\r\n");
        }
    } catch (const std::exception& e) {
        LogCaught(e);
    }
}

void TBadBlockMan::loadFromFile(const std::string& fileName) {
    TTextReaderWriter reader(fileName, fmOpenRead | fmShareDenyWrite);
    if (reader.OpenFailed()) {
        Log(TLogLevel::ERROR, "Could not open file %s", fileName);
        return;
    }
    const bool wasSorted = sorted;
    const bool wasChanged = changed;
    entries_.clear();
    try {
        std::string line;
        reader.ReadLine(line);  // the two header lines are not checked
        reader.ReadLine(line);
        while (!reader.Eof()) {
            reader.ReadLine(line);
            int64_t from = 0;
            int64_t to = 0;
            // A blank or garbled line (a hand-edited file) would otherwise
            // become 0..0 and hide block 0 behind zeros.
            if (parseEntryLine(line, from, to)) {
                addRange(from, to);
            }
        }
    } catch (const std::exception& e) {
        LogCaught(e);
    }
    sorted = wasSorted;
    changed = wasChanged;
}

}  // namespace kv
