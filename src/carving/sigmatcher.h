// TSigMatcher answers, for a window of bytes, which analysers have a
// signature there, so that the carving analyser calls only those analysers at
// a block. A signature is one or more parts, each a byte string at a fixed
// offset from the window's start; it matches when every part matches.
//
// The answer is exactly that definition: every registered signature whose
// parts are all present is reported. One byte trie per distinct offset holds
// the first part of every signature; the tries are walked independently, so
// no walk can hide another offset's signature, and the further parts of a
// signature whose first part matched are compared directly.
//
// Every part must lie inside the window the matcher is made for: a part at a
// negative offset or reaching past the window's end is refused at
// registration (logged), so a match never reads outside the window.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/common.h"

namespace kv {

// A set of analyser indexes.
using TAnalyserSet = std::bitset<256>;

class TSigMatcher : public TBaseObject {
public:
    // The window the carving analyser hands over at each block.
    static constexpr int32_t DefaultWindowSize = 600;

    explicit TSigMatcher(int32_t windowSize = DefaultWindowSize);
    ~TSigMatcher() override;

    // Register a signature for the analyser. False (logged at ERROR) when the
    // signature is refused: no parts, parts and offsets of different counts,
    // or a part outside the window. A signature with an empty part is kept
    // but never matches.
    bool AddSignature(uint8_t analyserIndex, std::string_view bytes, int32_t offset);
    bool AddSignatureParts(uint8_t analyserIndex, std::span<const std::string> parts,
                           std::span<const int32_t> offsets);
    bool AddSignatureByteParts(uint8_t analyserIndex, std::span<const std::vector<uint8_t>> parts,
                               std::span<const int32_t> offsets);

    // Prepares the tries; called after the last signature is added and
    // before the first match (again after further additions).
    void Build();

    // The analysers with a signature in the window of getWindowSize() bytes;
    // empty for nil.
    TAnalyserSet MatchSignatures(const uint8_t* data) const;

    int32_t getWindowSize() const { return windowSize_; }
    int32_t getSignatureCount() const { return static_cast<int32_t>(signatures_.size()); }

private:
    struct Part {
        int32_t offset;
        std::string bytes;
    };
    struct Signature {
        uint8_t analyser;
        std::vector<Part> parts;
    };
    // A trie node; its children are the edges [firstEdge, firstEdge +
    // edgeCount) sorted by byte, the signatures its path completes the ends
    // [firstEnd, firstEnd + endCount).
    struct Node {
        uint32_t firstEdge = 0;
        uint32_t edgeCount = 0;
        uint32_t firstEnd = 0;
        uint32_t endCount = 0;
    };
    struct Edge {
        uint8_t byte;
        uint32_t node;
    };
    // The first parts that start at one offset: the root's children are a
    // table by byte (0 = none), so most walks end after one lookup.
    struct Group {
        int32_t offset;
        uint32_t firstRootChild;  // index of the group's table in rootChild_
    };

    bool addSignature(uint8_t analyserIndex, std::vector<Part> parts);
    // addSignature for parts paired by pairParts; logs the refusal of
    // lists of different lengths.
    bool addPairedParts(uint8_t analyserIndex, std::optional<std::vector<Part>> list,
                        size_t partCount, size_t offsetCount);
    // Whether the further parts of a signature are present.
    bool restMatches(const Signature& signature, const uint8_t* data) const;
    // Walks group g's trie over the window, adding the analysers of every
    // signature completed on the way.
    void walkGroup(size_t g, const uint8_t* data, TAnalyserSet& result) const;
    // Every group whose first byte fits, walked.
    TAnalyserSet walkGroups(const uint8_t* data) const;

    const int32_t windowSize_;
    std::vector<Signature> signatures_;
    bool built_ = false;
    std::vector<Group> groups_;
    // The test that decides whether a group is walked at all, so that a
    // window that holds no signature costs one table lookup per group:
    // parallel to groups_, each group's offset and 256 flags by the byte at
    // that offset, set for the bytes that begin one of its first parts. Flag
    // bytes rather than bits: the lookup needs no shifting, and the table
    // stays small enough for the processor's first-level cache.
    std::vector<int32_t> groupOffset_;
    std::vector<uint8_t> firstByte_;
    std::vector<uint32_t> rootChild_;  // 256 node numbers per group
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::vector<uint32_t> ends_;  // signature numbers
    // The answer for a window of zeros, the commonest window of a disk (free
    // space, sparse images), which would walk every trie that begins with a
    // zero byte; a window is compared with zeros_ before it is walked.
    std::vector<uint8_t> zeros_;
    TAnalyserSet zerosMatch_;
};

}  // namespace kv
