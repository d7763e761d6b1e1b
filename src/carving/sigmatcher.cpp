#include "carving/sigmatcher.h"

#include <optional>

#include <algorithm>
#include <cstring>
#include <map>

namespace kv {

TSigMatcher::TSigMatcher(int32_t windowSize)
    : TBaseObject("TSigMatcher"), windowSize_(std::max<int32_t>(windowSize, 0)) {
    signatures_.reserve(16);
}

TSigMatcher::~TSigMatcher() = default;

bool TSigMatcher::AddSignature(uint8_t analyserIndex, std::string_view bytes, int32_t offset) {
    return addSignature(analyserIndex, {Part{offset, std::string(bytes)}});
}

namespace {

// The parts of a signature paired with their offsets; nothing when the two
// lists differ in length.
template <typename Bytes, typename Part>
std::optional<std::vector<Part>> pairParts(std::span<const Bytes> parts,
                                           std::span<const int32_t> offsets) {
    if (parts.size() != offsets.size()) {
        return std::nullopt;
    }
    std::vector<Part> list;
    list.reserve(parts.size());
    for (size_t k = 0; k < parts.size(); ++k) {
        list.push_back(Part{offsets[k], std::string(parts[k].begin(), parts[k].end())});
    }
    return list;
}

}  // namespace

bool TSigMatcher::addPairedParts(uint8_t analyserIndex, std::optional<std::vector<Part>> list,
                                 size_t partCount, size_t offsetCount) {
    if (!list) {
        Log(TLogLevel::ERROR, "signature of analyser %d refused: %d parts but %d offsets",
            analyserIndex, static_cast<int64_t>(partCount), static_cast<int64_t>(offsetCount));
        return false;
    }
    return addSignature(analyserIndex, std::move(*list));
}

bool TSigMatcher::AddSignatureParts(uint8_t analyserIndex, std::span<const std::string> parts,
                                    std::span<const int32_t> offsets) {
    return addPairedParts(analyserIndex, pairParts<std::string, Part>(parts, offsets), parts.size(),
                          offsets.size());
}

bool TSigMatcher::AddSignatureByteParts(uint8_t analyserIndex,
                                        std::span<const std::vector<uint8_t>> parts,
                                        std::span<const int32_t> offsets) {
    return addPairedParts(analyserIndex, pairParts<std::vector<uint8_t>, Part>(parts, offsets),
                          parts.size(), offsets.size());
}

bool TSigMatcher::addSignature(uint8_t analyserIndex, std::vector<Part> parts) {
    if (parts.empty()) {
        Log(TLogLevel::ERROR, "signature of analyser %d refused: no parts", analyserIndex);
        return false;
    }
    for (size_t k = 0; k < parts.size(); ++k) {
        const Part& part = parts[k];
        const auto length = static_cast<int64_t>(part.bytes.size());
        if (part.offset < 0 || part.offset + length > windowSize_) {
            Log(TLogLevel::ERROR,
                "signature of analyser %d refused: part %d (%d bytes at offset %d) lies outside "
                "the %d-byte window",
                analyserIndex, static_cast<int64_t>(k), length, part.offset, windowSize_);
            return false;
        }
    }
    signatures_.push_back(Signature{analyserIndex, std::move(parts)});
    built_ = false;
    return true;
}

void TSigMatcher::Build() {
    // A trie per offset while building: each node's children a list by
    // byte (first child, next sibling), its ends in one list for all nodes.
    // Flat arrays, not a map and a list per node: a matcher of the shipped
    // signatures is built for each carving analyser, and thousands of small
    // allocations made that cost more than a small disk's scan.
    struct BuildNode {
        uint32_t firstChild = 0;
        uint32_t nextSibling = 0;
        uint32_t childCount = 0;
        uint8_t byte = 0;
    };
    std::vector<BuildNode> tree(1);                   // node 0 stands for "none"
    std::vector<std::pair<uint32_t, uint32_t>> ends;  // (node, signature)
    std::map<int32_t, std::vector<uint32_t>> rootsByOffset;
    const auto childOf = [&tree](uint32_t node, uint8_t b) {
        uint32_t before = 0;
        uint32_t at = tree[node].firstChild;
        while (at != 0 && tree[at].byte < b) {
            before = at;
            at = tree[at].nextSibling;
        }
        if (at != 0 && tree[at].byte == b) {
            return at;
        }
        const auto made = static_cast<uint32_t>(tree.size());
        tree.push_back(BuildNode{0, at, 0, b});
        (before == 0 ? tree[node].firstChild : tree[before].nextSibling) = made;
        ++tree[node].childCount;
        return made;
    };

    for (uint32_t s = 0; s < signatures_.size(); ++s) {
        const Signature& signature = signatures_[s];
        const bool hasEmptyPart = std::any_of(signature.parts.begin(), signature.parts.end(),
                                              [](const Part& part) { return part.bytes.empty(); });
        if (hasEmptyPart) {
            continue;  // can never match
        }
        const Part& first = signature.parts.front();
        std::vector<uint32_t>& roots = rootsByOffset[first.offset];
        if (roots.empty()) {
            roots.assign(256, 0);
        }
        const auto b0 = static_cast<uint8_t>(first.bytes[0]);
        if (roots[b0] == 0) {
            roots[b0] = static_cast<uint32_t>(tree.size());
            tree.emplace_back();
        }
        uint32_t node = roots[b0];
        for (size_t i = 1; i < first.bytes.size(); ++i) {
            node = childOf(node, static_cast<uint8_t>(first.bytes[i]));
        }
        ends.emplace_back(node, s);
    }
    // Each node's ends in signature order, as they were added.
    std::stable_sort(ends.begin(), ends.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    nodes_.assign(tree.size(), Node{});
    edges_.clear();
    ends_.clear();
    size_t nextEnd = 0;
    for (size_t n = 1; n < tree.size(); ++n) {
        Node& node = nodes_[n];
        node.firstEdge = static_cast<uint32_t>(edges_.size());
        node.edgeCount = tree[n].childCount;
        for (uint32_t c = tree[n].firstChild; c != 0; c = tree[c].nextSibling) {
            edges_.push_back(Edge{tree[c].byte, c});
        }
        node.firstEnd = static_cast<uint32_t>(ends_.size());
        while (nextEnd < ends.size() && ends[nextEnd].first == n) {
            ends_.push_back(ends[nextEnd++].second);
        }
        node.endCount = static_cast<uint32_t>(ends_.size()) - node.firstEnd;
    }
    groups_.clear();
    groupOffset_.clear();
    firstByte_.clear();
    rootChild_.clear();
    for (const auto& [offset, roots] : rootsByOffset) {
        groups_.push_back(Group{offset, static_cast<uint32_t>(rootChild_.size())});
        rootChild_.insert(rootChild_.end(), roots.begin(), roots.end());
        groupOffset_.push_back(offset);
        for (const uint32_t child : roots) {
            firstByte_.push_back(child != 0 ? 1 : 0);
        }
    }
    built_ = true;
    zeros_.assign(static_cast<size_t>(windowSize_), 0);
    zerosMatch_ = walkGroups(zeros_.data());
}

bool TSigMatcher::restMatches(const Signature& signature, const uint8_t* data) const {
    for (size_t k = 1; k < signature.parts.size(); ++k) {
        const Part& part = signature.parts[k];
        if (std::memcmp(data + part.offset, part.bytes.data(), part.bytes.size()) != 0) {
            return false;
        }
    }
    return true;
}

void TSigMatcher::walkGroup(size_t g, const uint8_t* data, TAnalyserSet& result) const {
    // Plain pointers and a binary search of its own: the walk runs at every
    // block where a first byte fits, and in an unoptimised build each
    // container access and each layer of the standard search is a call.
    const Node* const nodes = nodes_.data();
    const Edge* const edges = edges_.data();
    const uint8_t* p = data + groups_[g].offset;
    uint32_t n = rootChild_.data()[groups_[g].firstRootChild + p[0]];
    // A node at depth d has children only when some part is longer than d,
    // so p[d] lies inside that part and therefore inside the window.
    size_t depth = 1;
    while (n != 0) {
        const Node& node = nodes[n];
        for (uint32_t e = 0; e < node.endCount; ++e) {
            const Signature& signature = signatures_[ends_[node.firstEnd + e]];
            if (!result.test(signature.analyser) &&
                (signature.parts.size() == 1 || restMatches(signature, data))) {
                result.set(signature.analyser);
            }
        }
        if (node.edgeCount == 0) {
            break;
        }
        const uint8_t b = p[depth++];
        const Edge* const first = edges + node.firstEdge;
        uint32_t low = 0;
        uint32_t high = node.edgeCount;
        while (low < high) {
            const uint32_t mid = (low + high) / 2;
            if (first[mid].byte < b) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        n = (low < node.edgeCount && first[low].byte == b) ? first[low].node : 0;
    }
}

TAnalyserSet TSigMatcher::MatchSignatures(const uint8_t* data) const {
    if (data == nullptr || !built_) {
        return {};
    }
    if (!zeros_.empty() && std::memcmp(data, zeros_.data(), zeros_.size()) == 0) {
        return zerosMatch_;
    }
    return walkGroups(data);
}

TAnalyserSet TSigMatcher::walkGroups(const uint8_t* data) const {
    TAnalyserSet result;
    // Most windows hold no signature: a group is walked only when the byte
    // at its offset begins one of its first parts.
    const size_t count = groupOffset_.size();
    const int32_t* offsets = groupOffset_.data();
    const uint8_t* flags = firstByte_.data();
    for (size_t g = 0; g < count; ++g) {
        if (flags[g * 256 + data[offsets[g]]] != 0) {
            walkGroup(g, data, result);
        }
    }
    return result;
}

}  // namespace kv
