// The signature matcher: the cases of its definition, refused signatures, and
// a differential check against a plain byte-by-byte matcher.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "carving/support_carving.h"

using namespace kv;
using namespace kvtest;

namespace test_sigmatcher {

namespace {

constexpr int32_t kWindow = TSigMatcher::DefaultWindowSize;

std::vector<uint8_t> Window(const std::vector<std::pair<int32_t, std::string>>& parts) {
    std::vector<uint8_t> window(kWindow, 0x20);
    for (const auto& [offset, bytes] : parts) {
        std::memcpy(window.data() + offset, bytes.data(), bytes.size());
    }
    return window;
}

TAnalyserSet Set(std::initializer_list<int> indexes) {
    TAnalyserSet set;
    for (int i : indexes) {
        set.set(static_cast<size_t>(i));
    }
    return set;
}

// A signature as the plain definition reads it.
struct TPlainSignature {
    uint8_t analyser;
    std::vector<std::pair<int32_t, std::string>> parts;
};

// The plain matcher's signatures as one array of parts, each signature's
// last part marked: the differential check below asks it for 100,000
// windows, and the walk over nested containers, unoptimised, cost more than
// the matcher under test.
class TPlainMatcher {
public:
    explicit TPlainMatcher(const std::vector<TPlainSignature>& signatures) {
        for (const TPlainSignature& s : signatures) {
            for (size_t k = 0; k < s.parts.size(); ++k) {
                const auto& [offset, bytes] = s.parts[k];
                parts_.push_back({s.analyser, k + 1 == s.parts.size(), offset,
                                  reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
            }
        }
    }
    TAnalyserSet Match(const uint8_t* window) const {
        TAnalyserSet result;
        bool all = true;
        for (const TPart *part = parts_.data(), *end = part + parts_.size(); part != end; ++part) {
            all = all && part->size != 0 && Same(window + part->offset, part->bytes, part->size);
            if (part->last) {
                if (all) {
                    result.set(part->analyser);
                }
                all = true;
            }
        }
        return result;
    }

private:
    struct TPart {
        uint8_t analyser;
        bool last;
        int32_t offset;
        const uint8_t* bytes;
        size_t size;
    };
    static bool Same(const uint8_t* a, const uint8_t* b, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    }
    std::vector<TPart> parts_;
};

TAnalyserSet PlainMatch(const std::vector<TPlainSignature>& signatures, const uint8_t* window) {
    return TPlainMatcher(signatures).Match(window);
}

void Register(TSigMatcher& matcher, const TPlainSignature& s) {
    std::vector<std::string> parts;
    std::vector<int32_t> offsets;
    for (const auto& [offset, bytes] : s.parts) {
        offsets.push_back(offset);
        parts.push_back(bytes);
    }
    ASSERT_TRUE(matcher.AddSignatureParts(s.analyser, parts, offsets));
}

}  // namespace

TEST(SigMatcher, DefinitionCases) {
    TSigMatcher matcher;
    matcher.AddSignature(5, "GIF87a", 0);
    matcher.AddSignature(3, "RIFF", 0);
    matcher.AddSignature(3, "RIFX", 0);
    const std::vector<std::string> heap = {"HEAP", "II"};
    const std::vector<int32_t> heapAt = {6, 0};
    matcher.AddSignatureParts(7, heap, heapAt);
    matcher.AddSignature(9, "ftyp", 4);
    matcher.AddSignature(12, "OggS", 0);
    const std::vector<std::vector<uint8_t>> same = {{0xCA, 0xFE}};
    const std::vector<int32_t> at0 = {0};
    matcher.AddSignatureByteParts(20, same, at0);
    matcher.AddSignatureByteParts(21, same, at0);
    const std::vector<std::string> withEmpty = {"ZZ", ""};
    const std::vector<int32_t> withEmptyAt = {0, 10};
    matcher.AddSignatureParts(30, withEmpty, withEmptyAt);
    matcher.Build();

    struct Case {
        const char* what;
        std::vector<uint8_t> window;
        TAnalyserSet expected;
    };
    const Case cases[] = {
        {"GIF87a", Window({{0, "GIF87a"}}), Set({5})},
        {"GIF88a", Window({{0, "GIF88a"}}), Set({})},
        {"RIFX", Window({{0, "RIFX"}}), Set({3})},
        {"both parts", Window({{0, "II"}, {6, "HEAP"}}), Set({7})},
        {"one part only", Window({{0, "II"}}), Set({})},
        {"offset 4 behind an offset-0 miss", Window({{0, "Oxx"}, {4, "ftyp"}}), Set({9})},
        {"same bytes, two analysers", Window({{0, "\xCA\xFE"}}), Set({20, 21})},
        {"an empty part never matches", Window({{0, "ZZ"}}), Set({})},
        {"nothing", Window({}), Set({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(matcher.MatchSignatures(c.window.data()), c.expected);
    }
    EXPECT_TRUE(matcher.MatchSignatures(nullptr).none());
}

TEST(SigMatcher, PartsOutsideTheWindowAreRefused) {
    TLogCapture log;
    TSigMatcher matcher;
    EXPECT_FALSE(matcher.AddSignature(1, "AB", -1));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "lies outside the 600-byte window"));
    EXPECT_FALSE(matcher.AddSignature(2, "ABC", kWindow - 2));
    EXPECT_TRUE(matcher.AddSignature(3, "AB", kWindow - 2));
    const std::vector<std::string> parts = {"AB", "CD"};
    const std::vector<int32_t> oneBad = {0, kWindow};
    EXPECT_FALSE(matcher.AddSignatureParts(4, parts, oneBad));
    const std::vector<int32_t> tooFew = {0};
    EXPECT_FALSE(matcher.AddSignatureParts(4, parts, tooFew));
    EXPECT_EQ(matcher.getSignatureCount(), 1);
    EXPECT_EQ(log.sink().Count(TLogLevel::ERROR, "refused"), 4);

    matcher.Build();
    const std::vector<uint8_t> window = Window({{kWindow - 2, "AB"}});
    EXPECT_EQ(matcher.MatchSignatures(window.data()), Set({3}));

    // A matcher for a larger window takes what the small one refuses.
    TSigMatcher large(1024);
    EXPECT_TRUE(large.AddSignature(2, "ABC", kWindow - 2));
}

// Every signature present in a window is reported, whatever other
// signatures share its bytes or lie on the walk of another offset. The
// windows come from a small alphabet so that partial matches are common, and
// have registered signatures planted in them, often two at a time.
TEST(SigMatcher, EqualsAPlainMatcher) {
    std::mt19937 random(20240611);
    const std::string alphabet = std::string("\x00\xFF", 2) + "abMust";
    // Made in place at its length: grown a byte at a time, the 100,000
    // windows below took most of the test's time unoptimised.
    auto fill = [&](char* out, size_t length) {
        const char* letters = alphabet.data();
        const size_t count = alphabet.size();
        for (size_t i = 0; i < length; ++i) {
            out[i] = letters[random() % count];
        }
    };
    auto text = [&](size_t length) {
        std::string s(length, '\0');
        fill(s.data(), length);
        return s;
    };

    std::vector<TPlainSignature> signatures;
    // Long shared paths at offset 0 and a far signature that a walk along
    // them must not hide: a tar header after a "Microsoft ..." name.
    signatures.push_back({63, {{0, "Microsoft Office"}}});
    signatures.push_back({64, {{0, "Microsoft C/C++ "}}});
    signatures.push_back({65, {{0, "Microsoft Visual"}}});
    signatures.push_back({36, {{257, std::string("ustar\0", 6)}}});
    signatures.push_back({0, {{0, "\xFF\xD8\xFF"}}});
    signatures.push_back({7, {{0, "II"}, {8, "CR"}}});
    signatures.push_back({7, {{0, "MM"}}});
    // Signatures of zeros, which a window of zeros holds, and one that needs
    // a byte more.
    signatures.push_back({70, {{0, std::string(4, '\0')}}});
    signatures.push_back({71, {{100, std::string(2, '\0')}, {kWindow - 1, std::string(1, '\0')}}});
    signatures.push_back({72, {{0, std::string(3, '\0') + "\x01"}}});
    for (int i = 0; i < 240; ++i) {
        TPlainSignature s;
        s.analyser = static_cast<uint8_t>(random() % 256);
        const int parts = random() % 5 == 0 ? 2 + static_cast<int>(random() % 2) : 1;
        for (int k = 0; k < parts; ++k) {
            const size_t length = 1 + random() % 10;
            int32_t offset = 0;
            switch (random() % 4) {
                case 0:
                case 1:
                    offset = 0;
                    break;
                case 2:
                    offset = static_cast<int32_t>(random() % 16);
                    break;
                default:
                    offset = static_cast<int32_t>(random() % (kWindow - length + 1));
                    break;
            }
            s.parts.emplace_back(offset, text(length));
        }
        signatures.push_back(s);
    }

    TSigMatcher matcher;
    for (const TPlainSignature& s : signatures) {
        Register(matcher, s);
    }
    matcher.Build();

    int nonEmpty = 0;
    const TPlainMatcher plain(signatures);
    auto check = [&](const std::vector<uint8_t>& window) {
        const TAnalyserSet expected = plain.Match(window.data());
        const TAnalyserSet actual = matcher.MatchSignatures(window.data());
        EXPECT_EQ(actual, expected);
        nonEmpty += expected.any() ? 1 : 0;
        return actual == expected;
    };

    // The tar header behind a long "Microsoft" name holds both.
    std::vector<uint8_t> both =
        Window({{0, "Microsoft Office/Word document"}, {257, std::string("ustar\0", 6)}});
    EXPECT_TRUE(check(both));
    EXPECT_TRUE(matcher.MatchSignatures(both.data()).test(63));
    EXPECT_TRUE(matcher.MatchSignatures(both.data()).test(36));

    // Windows of zeros, the commonest of a disk, are answered without a
    // walk: as the walk would, also where a window differs from zeros in its
    // last byte only.
    const std::vector<uint8_t> zeros(kWindow, 0x00);
    EXPECT_TRUE(check(zeros));
    EXPECT_EQ(matcher.MatchSignatures(zeros.data()) & Set({70, 71, 72}), Set({70, 71}));
    for (const int32_t at : {0, 3, 100, kWindow - 1}) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> almost(zeros);
        almost[static_cast<size_t>(at)] = 0x01;
        EXPECT_TRUE(check(almost));
    }

    int failures = 0;
    for (int n = 0; n < 100000 && failures < 5; ++n) {
        std::vector<uint8_t> window(kWindow);
        fill(reinterpret_cast<char*>(window.data()), window.size());
        const int planted = static_cast<int>(random() % 3);
        for (int p = 0; p < planted; ++p) {
            const TPlainSignature& s = signatures[random() % signatures.size()];
            for (const auto& [offset, part] : s.parts) {
                std::memcpy(window.data() + offset, part.data(), part.size());
            }
        }
        if (!check(window)) {
            ++failures;
        }
    }
    // Every signature planted alone is found.
    for (const TPlainSignature& s : signatures) {
        std::vector<uint8_t> window(kWindow, 0x20);
        for (const auto& [offset, part] : s.parts) {
            std::memcpy(window.data() + offset, part.data(), part.size());
        }
        const bool plantedIntact = PlainMatch({s}, window.data()).any();
        if (plantedIntact) {
            EXPECT_TRUE(matcher.MatchSignatures(window.data()).test(s.analyser));
        }
        check(window);
    }
    // The windows really exercised the matcher.
    EXPECT_GT(nonEmpty, 50000);
}

}  // namespace test_sigmatcher
