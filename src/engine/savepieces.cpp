// What a save's publisher keeps of each piece while it waits for its batch
// (savepublisher.h): the piece's rarer names, the waiting names' hashes and
// the ends of a batch's pieces, each small, as a batch holds thousands.
#include "engine/savepublisher.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kv {

const std::string& TWrittenPiece::part() const {
    static const std::string none;
    return apart_ ? apart_->part : none;
}

void TWrittenPiece::setPart(std::string part) {
    // An empty part allocates nothing, but once the apart record exists it must still replace the
    // part kept there.
    if (!part.empty() || apart_) {
        apart().part = std::move(part);
    }
}

const std::string& TWrittenPiece::base() const {
    // An empty base kept apart reads as the chosen name, so a piece given only a part needs no
    // copy of it.
    return apart_ && !apart_->base.empty() ? apart_->base : chosen;
}

void TWrittenPiece::setBase(std::string base) {
    if (base != chosen || apart_) {
        apart().base = std::move(base);
    }
}

int64_t TWrittenPiece::wholeSize() const {
    // -1 tells writeRecords to leave the piece out of its folder's record.
    return apart_ && !apart_->part.empty() ? apart_->wholeSize : -1;
}

void TWrittenPiece::setWholeSize(int64_t size) {
    // Without an apart record the size is dropped, so the part has to be set first.
    if (apart_) {
        apart_->wholeSize = size;
    }
}

TWrittenPiece::TApart& TWrittenPiece::apart() {
    if (!apart_) {
        apart_ = std::make_unique<TApart>();
    }
    return *apart_;
}

void TSavePublisher::TNames::insert(uint64_t hash) {
    // Kept at most half full; 0 marks a free slot.
    if (2 * (count_ + 1) > slots_.size()) {
        std::vector<uint64_t> old =
            std::exchange(slots_, std::vector<uint64_t>(std::max<size_t>(64, 2 * slots_.size())));
        // Each reinsertion below counts its hash again.
        count_ = 0;
        for (const uint64_t kept : old) {
            if (kept != 0) {
                insert(kept);
            }
        }
    }
    // Hashes 0 and 1 become one here and in contains; holds() settles such a match by comparing
    // folder and name.
    hash = hash != 0 ? hash : 1;
    const size_t mask = slots_.size() - 1;
    size_t at = static_cast<size_t>(hash) & mask;
    // Ends because at least half the slots are free.
    while (slots_[at] != 0) {
        at = (at + 1) & mask;
    }
    slots_[at] = hash;
    ++count_;
}

bool TSavePublisher::TNames::contains(uint64_t hash) const {
    // With no slots the mask would wrap and the probe read past the end.
    if (slots_.empty()) {
        return false;
    }
    hash = hash != 0 ? hash : 1;
    const size_t mask = slots_.size() - 1;
    for (size_t at = static_cast<size_t>(hash) & mask; slots_[at] != 0; at = (at + 1) & mask) {
        if (slots_[at] == hash) {
            return true;
        }
    }
    return false;
}

void TSavePublisher::TNames::clear() {
    slots_ = std::vector<uint64_t>();
    count_ = 0;
}

void TSavePublisher::TEnds::add(const TWrittenPiece& piece, TPieceEnd end,
                                const std::string& name) {
    if (end.named && name != piece.chosen) {
        // Before the push below, the size of ends_ is this piece's index.
        names_.emplace_back(ends_.size(), name);
    }
    ends_.push_back(end);
}

const std::string& TSavePublisher::TEnds::name(const TWrittenPiece& piece, size_t at) const {
    // Added in order: the names kept are sorted by their pieces.
    const auto kept = std::lower_bound(
        names_.begin(), names_.end(), at,
        [](const std::pair<size_t, std::string>& n, size_t wanted) { return n.first < wanted; });
    // With names kept for pieces 3 and 7, asking for 5 finds 7, so the chosen name is returned.
    return kept != names_.end() && kept->first == at ? kept->second : piece.chosen;
}

void TSavePublisher::TEnds::setDoubt(size_t at, const std::string& doubt) {
    auto known = std::find(doubts_.begin(), doubts_.end(), doubt);
    if (known == doubts_.end()) {
        known = doubts_.insert(doubts_.end(), doubt);
    }
    // Pieces with the same doubt share one string; the index is stored plus one, as 0 means no
    // doubt.
    ends_[at].doubt = static_cast<uint32_t>(known - doubts_.begin() + 1);
}

const std::string& TSavePublisher::TEnds::doubt(size_t at) const {
    static const std::string none;
    return ends_[at].doubt != 0 ? doubts_[ends_[at].doubt - 1u] : none;
}

}  // namespace kv
