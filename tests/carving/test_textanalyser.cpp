// The text analyser: its run of equally classified blocks and the keyword
// filter on a fake classifier, the mapping of libmagic's answers, and texts
// of every charset carved by a scan of an engine made with the text option.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "carving/analysers/textfilestarts.h"
#include "carving/analysers/textstreamanalyser.h"
#include "carving/support_carving.h"
#include "carving/support_scandisks.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Classifies a buffer by its first byte: 'a' ASCII, 'u' UTF-8, 'l' ISO-8859-1,
// 'e' EBCDIC, 0xFF UTF-16, 'c' C program, 'p' Pascal program; anything else is
// no text. Counts its calls and remembers the sizes it was given.
class TFakeClassifier : public TTextClassifier {
public:
    std::vector<size_t>* sizes = nullptr;

protected:
    TTextClass classifyBytes(const uint8_t* data, size_t size) override {
        if (sizes != nullptr) {
            sizes->push_back(size);
        }
        switch (data[0]) {
            case 'a':
                return {true, "us-ascii", ""};
            case 'u':
                return {true, "utf-8", ""};
            case 'l':
                return {true, "iso-8859-1", ""};
            case 'e':
                return {true, "ebcdic", ""};
            case 0xFF:
                return {true, "utf-16", ""};
            case 'c':
                return {true, "us-ascii", "text/c"};
            case 'p':
                return {true, "us-ascii", "text/pascal"};
            default:
                return {};
        }
    }
};

// A block of text whose last line ends at the block's end.
Bytes Block(char first, const std::string& text = "") {
    Bytes b(512, ' ');
    b[0] = static_cast<uint8_t>(first);
    std::copy(text.begin(), text.end(), b.begin() + 100);
    b.back() = '\n';
    return b;
}

class TextTest : public ::testing::Test {
protected:
    TextTest() {
        engine_.setOption(true, ropt_TextAnalyser);
        auto classifier = std::make_unique<TFakeClassifier>();
        classifier->sizes = &sizes_;
        text_ = std::make_unique<TTextStreamAnalyser>(&engine_, std::move(classifier));
    }
    void SetUp() override {
        cache_ = std::make_unique<TCachedDisk>(&disk_, 65536, 0);
        ASSERT_TRUE(cache_->open(false));
        diskStream_ = std::make_unique<TDiskDataStream>(cache_.get());
        stream_ = std::make_unique<TComfortDataStream>(diskStream_.get());
    }
    void Put(int64_t block, const std::vector<Bytes>& blocks) {
        for (const Bytes& b : blocks) {
            std::memcpy(disk_.data.data() + block++ * 512, b.data(), b.size());
        }
        cache_->invalidate();
    }
    // "<MIME type> <size>" of the text at the block, and " named" when it is
    // named as possibly cut; "" for none.
    std::string Run(int64_t block) {
        stream_->SetPosition(block * 512);
        TAnalyseResult result;
        if (!text_->Analyse(*stream_, result)) {
            return "";
        }
        EXPECT_EQ(result.start, block * 512);
        EXPECT_FALSE(result.IsMinimumStop);
        return result.MimeType + " " + std::to_string(result.getSize()) +
               (result.Broken.empty() ? "" : " named");
    }

    TLogCapture log_{TLogLevel::INFO};
    TFileSystemRegistrySnapshot keep_;
    TRecovery engine_;
    std::vector<size_t> sizes_;
    std::unique_ptr<TTextStreamAnalyser> text_;
    TMemDisk disk_{64};
    std::unique_ptr<TCachedDisk> cache_;
    std::unique_ptr<TDiskDataStream> diskStream_;
    std::unique_ptr<TComfortDataStream> stream_;
};

}  // namespace

// A block whose bytes were classified lately (a text read again through its
// block map, its later blocks met again by the scan) is not given to the
// classifier again; a block whose bytes differ now is classified anew.
TEST_F(TextTest, ABlockClassifiedBeforeIsClassifiedAgainOnlyWhereItsBytesDiffer) {
    Put(0, {Block('a', "one"), Block('a', "two"), Block('a', "three"), Bytes(512, 0)});
    EXPECT_EQ(Run(0), "text/plain; charset=us-ascii 1536");
    EXPECT_EQ(sizes_.size(), 3u);
    EXPECT_EQ(Run(0), "text/plain; charset=us-ascii 1536");
    EXPECT_EQ(Run(1), "text/plain; charset=us-ascii 1024");
    EXPECT_EQ(sizes_.size(), 3u);
    Put(1, {Block('x')});
    EXPECT_EQ(Run(0), "text/plain; charset=us-ascii 1024 named");
    EXPECT_EQ(sizes_.size(), 4u);
}

// A text runs on over every block of text of its first block's family of
// character sets (ASCII, UTF-8, ISO-8859-1 and extended ASCII one family),
// whatever kind the later blocks get: it keeps its first block's kind, and a
// plain text takes the widest set of its blocks. It ends with zeros, or with
// a block of no text or of another family, which it takes as its last and is
// then named.
TEST_F(TextTest, TheRunGoesOnOverTextOfTheSameFamily) {
    struct Case {
        const char* blocks;  // a block per letter; '0' a block of zeros
        const char* found;
    };
    const Case cases[] = {
        {"a0", "text/plain; charset=us-ascii 512"},
        // A C source whose later blocks hold no keyword.
        {"caa0", "text/c 1536"},
        {"uaa0", "text/plain; charset=utf-8 1536"},
        {"aau0", "text/plain; charset=utf-8 1536"},
        {"laa0", "text/plain; charset=iso-8859-1 1536"},
        {"aul0", "text/plain; charset=iso-8859-1 1536"},
        {"ap0", "text/plain; charset=us-ascii 1024"},
        // Pascal is a kind of the classification without an entry of the
        // analyser's.
        {"pa0", "text/pascal 1024"},
        // No text, or text of another family, ends it and is its last.
        {"aaxa", "text/plain; charset=us-ascii 1536 named"},
        {"aea", "text/plain; charset=us-ascii 1024 named"},
        {"eea0", "text/plain; charset=ebcdic 1536 named"},
        // No text at the first block.
        {"xa", ""},
        {"0a", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        std::vector<Bytes> blocks;
        for (const char* b = c.blocks; *b != 0; ++b) {
            // An ISO-8859-1 block holds a letter that is no UTF-8.
            blocks.push_back(*b == '0'   ? Bytes(512, 0)
                             : *b == 'l' ? Block(*b, "caf\xE9 au lait")
                                         : Block(*b));
        }
        blocks.resize(8, Bytes(512, 0));
        Put(2, blocks);
        EXPECT_EQ(Run(2), c.found);
    }
    // The disk's last block is text and nothing follows: the text ends
    // with that block.
    Put(62, {Block('a'), Block('a')});
    EXPECT_EQ(Run(62), "text/plain; charset=us-ascii 1024");
    // Every block is classified on its own, as an engine block (512 bytes
    // before the first scan).
    for (const size_t size : sizes_) {
        EXPECT_LE(size, 512u);
    }
}

TEST_F(TextTest, TrailingZerosAreDroppedBeforeTheClassification) {
    Bytes block = Block('a');
    std::fill(block.begin() + 10, block.end(), 0);
    Put(2, {block, Bytes(512, 0)});
    sizes_.clear();
    EXPECT_EQ(Run(2), "text/plain; charset=us-ascii 10");
    ASSERT_EQ(sizes_.size(), 1u);
    EXPECT_EQ(sizes_[0], 10u);
}

// A text ends before the zeros that fill the rest of its block (the slack
// after a file); text in the next block is a file of its own. One zero at
// the block's end is slack too, and UTF-16 text ends at a zero code unit,
// not at the zero half of its last character.
TEST_F(TextTest, TheTextEndsBeforeTheZerosThatEndItsBlock) {
    Bytes slack = Block('a');
    std::fill(slack.begin() + 300, slack.end(), 0);
    Bytes lastByte = Block('a');
    lastByte[511] = 0;
    Bytes utf16(512, 0);
    utf16[0] = 0xFF;
    utf16[1] = 0xFE;
    for (size_t i = 2; i < 300; i += 2) {
        utf16[i] = 'x';
    }
    Put(2, {slack, Block('a', "the next file"), Bytes(512, 0)});
    Put(8, {Block('a'), lastByte, Block('a')});
    Put(16, {utf16, Block('a')});
    EXPECT_EQ(Run(2), "text/plain; charset=us-ascii 300");
    EXPECT_EQ(Run(3), "text/plain; charset=us-ascii 512");
    EXPECT_EQ(Run(8), "text/plain; charset=us-ascii 1023");
    EXPECT_EQ(Run(16), "text/plain; charset=utf-16 300");
}

TEST_F(TextTest, OptionsAndKeywords) {
    Put(4, {Block('a', "a text with beta in it"), Bytes(512, 0)});
    Put(10, {Block('a', "a text with neither"), Bytes(512, 0)});
    // A keyword across the 2048-byte chunk border is not seen.
    std::vector<Bytes> straddling(5, Block('a'));
    straddling.push_back(Bytes(512, 0));
    Put(20, straddling);
    std::memcpy(disk_.data.data() + 20 * 512 + 2048 - 3, "beta", 4);
    cache_->invalidate();

    engine_.setOption(true, ropt_TextKeywordFilter);
    EXPECT_EQ(Run(4), "");  // no keywords
    engine_.TextKeywords = {"alpha", "beta"};
    EXPECT_EQ(Run(4), "text/plain; charset=us-ascii 512");
    EXPECT_EQ(Run(10), "");
    EXPECT_EQ(Run(20), "");
    std::memcpy(disk_.data.data() + 23 * 512 + 100, "alpha", 5);
    cache_->invalidate();
    EXPECT_EQ(Run(20), "text/plain; charset=us-ascii 2560");

    engine_.setOption(false, ropt_TextKeywordFilter);
    EXPECT_EQ(Run(10), "text/plain; charset=us-ascii 512");
    engine_.setOption(false, ropt_TextAnalyser);
    EXPECT_EQ(Run(10), "");
}

TEST(TextClassification, LibmagicAnswersInOurNames) {
    struct Case {
        const char* mime;
        const char* encoding;
        const char* block;
    };
    const Case cases[] = {
        {"text/plain", "us-ascii", "text/plain; charset=us-ascii"},
        {"text/plain", "utf-8", "text/plain; charset=utf-8"},
        {"text/plain", "utf-16le", "text/plain; charset=utf-16"},
        {"text/plain", "utf-16be", "text/plain; charset=utf-16"},
        {"text/plain", "iso-8859-1", "text/plain; charset=iso-8859-1"},
        {"text/plain", "unknown-8bit", "text/plain; charset=unknown"},
        {"text/plain", "ebcdic", "text/plain; charset=ebcdic"},
        {"text/x-c", "us-ascii", "text/c"},
        {"text/x-c++", "utf-8", "text/c++"},
        {"text/x-fortran", "us-ascii", "text/fortran"},
        {"text/x-makefile", "us-ascii", "text/makefile"},
        {"text/x-asm", "us-ascii", "text/asm"},
        {"text/x-pascal", "us-ascii", "text/pascal"},
        {"message/rfc822", "us-ascii", "text/mail"},
        {"message/news", "us-ascii", "text/news"},
        {"text/x-java", "us-ascii", "text/java"},
        {"text/html", "us-ascii", "text/html"},
        {"text/x-m4", "us-ascii", "text/m4"},
        {"text/x-po", "utf-8", "text/po"},
        {"text/troff", "us-ascii", "text/troff"},
        {"text/x-shellscript", "us-ascii", "text/plain; charset=us-ascii"},
        {"application/json", "utf-8", "text/plain; charset=utf-8"},
        {"text/x-c", "binary", ""},
        {"application/octet-stream", "binary", ""},
        {"text/plain", "utf-32le", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mime) + " " + c.encoding);
        EXPECT_EQ(TextBlockMimeType(MapMagicAnswer(c.mime, c.encoding)), c.block);
    }
    EXPECT_EQ(TextBlockMimeType({true, "", ""}), "text/plain");
}

namespace {

Bytes Utf16WithBom(const std::string& ascii) {
    Bytes b = {0xFF, 0xFE};
    for (const char c : ascii) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(0);
    }
    return b;
}

Bytes Text(const std::string& text) {
    return {text.begin(), text.end()};
}

const std::string kProse =
    "The quick brown fox jumps over the lazy dog. This is a plain text file with\n"
    "several lines of ordinary words, kept in a file of its own on the disk.\n";

// What a scan carved, a line each: its path, its size, and "named" where a
// line names it.
std::vector<std::string> CarvedLines(TCarvingHarness& h) {
    std::vector<std::string> lines;
    for (const TCarved& c : h.Carved()) {
        lines.push_back(c.path + " " + std::to_string(c.item->getSize()) +
                        (c.item->getBroken().empty() ? "" : " named"));
    }
    return lines;
}

}  // namespace

TEST(TextScan, TextsOfEveryCharsetWithLibmagic) {
    TSparseDisk disk(128 * 512);
    std::string ascii;
    for (int i = 0; i < 8; ++i) {
        ascii += kProse;  // two blocks and a part
    }
    const std::vector<Bytes> texts = {
        Text(ascii),
        Text("Gr\xC3\xBC\xC3\x9F"
             "e aus K\xC3\xB6ln, sch\xC3\xB6ne Stra\xC3\x9F"
             "e.\n" +
             kProse),
        Utf16WithBom(ascii),  // five blocks: its mark is in the first only
        Text("Caf\xE9 cr\xE8me br\xFBl\xE9"
             "e, na\xEFve fa\xE7"
             "ade.\n" +
             kProse),
        Text("#include <stdio.h>\n\nint main(void)\n{\n    int i;\n"
             "    for (i = 0; i < 10; i++)\n        printf(\"%d\\n\", i);\n"
             "    return 0;\n}\n"),
    };
    const std::vector<std::string> names = {"text/plain; charset=us-ascii/4.txt",
                                            "text/plain; charset=utf-8/16.txt",
                                            "text/plain; charset=utf-16/24.txt",
                                            "text/plain; charset=iso-8859-1/32.txt", "text/c/40.c"};
    const int64_t blocks[] = {4, 16, 24, 32, 40};
    std::vector<std::string> expected;
    for (size_t i = 0; i < texts.size(); ++i) {
        disk.Plant(blocks[i] * 512, texts[i]);
        expected.push_back(names[i] + " " + std::to_string(texts[i].size()));
    }
    TCarvingHarness h(&disk, builtinStreamAnalysers(), ropt_TextAnalyser);
    h.raw().UseSigMatcher = false;
    ASSERT_EQ(h.raw().getAnalyserCount(), builtinStreamAnalysers().size());
    h.Scan();
    std::vector<std::string> found;
    for (const TCarved& c : h.Carved()) {
        found.push_back(c.path + " " + std::to_string(c.item->getSize()));
    }
    // Each text whole and no more: the zeros after it end it.
    EXPECT_EQ(found, expected);
}

namespace {

// Lines of prose until the text holds at least size bytes.
std::string ProseTo(std::string text, size_t size) {
    while (text.size() < size) {
        text += kProse;
    }
    return text;
}

}  // namespace

// Real-looking texts whose blocks libmagic classifies apart: a C header whose
// later blocks hold no keyword, a UTF-8 text with ASCII blocks and a
// character cut by a block boundary, an ASCII text whose third block holds
// UTF-8, one whose last block holds a single line end (no text alone), each
// followed by zeros, and two texts in adjacent blocks, the first ending
// before the zeros of its block: each is found whole as its first block's
// kind or its widest character set, not named.
TEST(TextScan, ATextRunsOnOverBlocksClassifiedApart) {
    const std::string header =
        "/* Buffers that grow as they are filled. */\n#ifndef DEMO_BUFFER_H\n"
        "#define DEMO_BUFFER_H\n\n#include <stddef.h>\n\nstruct demo_buffer {\n"
        "    char *data;\n    size_t size;\n};\n\n"
        "int demo_buffer_grow(struct demo_buffer *buffer, size_t size);\n\n";
    std::string cut = ProseTo(
        "Gr\xC3\xBC\xC3\x9F"
        "e aus K\xC3\xB6ln.\n",
        1535);
    cut.resize(1535);
    cut += "\xC3\xB6 and then more of the same.\n" + kProse;
    const std::vector<std::pair<int64_t, std::string>> texts = {
        {4, ProseTo(header, 1800) + "#endif\n"},
        {16, cut},
        {28, ProseTo(kProse, 1100) +
                 "Stra\xC3\x9F"
                 "e.\n" +
                 kProse},
        {40, ProseTo(kProse, 1024).substr(0, 1023) + "\n\n"},
        {48, kProse},
        {49, ProseTo(kProse, 700)},
    };
    TSparseDisk disk(64 * 512);
    for (const auto& [block, text] : texts) {
        disk.Plant(block * 512, Text(text));
    }
    TCarvingHarness h(&disk, builtinStreamAnalysers(), ropt_TextAnalyser);
    h.Scan();
    const std::vector<std::string> names = {"text/c/4.c",
                                            "text/plain; charset=utf-8/16.txt",
                                            "text/plain; charset=utf-8/28.txt",
                                            "text/plain; charset=us-ascii/40.txt",
                                            "text/plain; charset=us-ascii/48.txt",
                                            "text/plain; charset=us-ascii/49.txt"};
    std::vector<std::string> expected;
    for (size_t i = 0; i < texts.size(); ++i) {
        expected.push_back(names[i] + " " + std::to_string(texts[i].second.size()));
    }
    EXPECT_EQ(CarvedLines(h), expected);
}

// Two UTF-16 texts in adjacent blocks, the first filling its two blocks:
// the second's byte-order mark begins a text of its own.
TEST(TextScan, AUTF16TextEndsWhereTheNextOneOpensWithItsMark) {
    TSparseDisk disk(64 * 512);
    std::string first;
    while (first.size() < 511) {
        first += kProse;
    }
    first.resize(511);  // with its mark, 1,024 bytes: two whole blocks
    const Bytes second = Utf16WithBom(kProse);
    disk.Plant(4 * 512, Utf16WithBom(first));
    disk.Plant(6 * 512, second);
    TCarvingHarness h(&disk, builtinStreamAnalysers(), ropt_TextAnalyser);
    h.raw().UseSigMatcher = false;
    h.Scan();
    std::vector<std::string> found;
    for (const TCarved& c : h.Carved()) {
        found.push_back(c.path + " " + std::to_string(c.item->getSize()));
    }
    EXPECT_EQ(found, (std::vector<std::string>{
                         "text/plain; charset=utf-16/4.txt 1024",
                         "text/plain; charset=utf-16/6.txt " + std::to_string(second.size())}));
}

// A text whose last block is full runs into the next block: when another
// analyser finds a file's start there (a WAV's header), the text ends before
// it; a block no analyser takes (binary bytes without a signature) stays the
// text's last, and the text is named: it may go on elsewhere. A text whose
// full last block ends in the middle of a line was cut where its piece on
// the disk ends (a file the kernel laid in pieces): it is named also where
// the next file's start ends it.
TEST(TextScan, ATextEndsBeforeTheNextFilesStart) {
    TTempDir dir;
    const Bytes wav = ReadWholeFile(UnpackFixture("carving/media", "tone.wav", dir));
    std::string full;
    while (full.size() < 1024) {
        full += kProse;
    }
    full.resize(1024);
    const std::string cut = full;
    full.back() = '\n';
    Bytes binary(512, 0x07);
    binary[0] = 0x01;
    TSparseDisk disk(192 * 512);
    disk.Plant(4 * 512, Text(full));
    disk.Plant(6 * 512, wav);
    disk.Plant(64 * 512, Text(full));
    disk.Plant(66 * 512, binary);
    disk.Plant(100 * 512, Text(cut));
    disk.Plant(102 * 512, wav);
    TCarvingHarness h(&disk, builtinStreamAnalysers(), ropt_TextAnalyser);
    h.Scan();
    EXPECT_EQ(CarvedLines(h),
              (std::vector<std::string>{"text/plain; charset=us-ascii/4.txt 1024",
                                        "audio/wav/6.wav " + std::to_string(wav.size()),
                                        "text/plain; charset=us-ascii/64.txt 1536 named",
                                        "text/plain; charset=us-ascii/100.txt 1024 named",
                                        "audio/wav/102.wav " + std::to_string(wav.size())}));
}

// Whether a block opens a text file of its own, after the blocks of the
// text before it: only where that text ended a line, and only on a first
// line no text holds in its middle as a rule. Triple quotes open or close a
// string, also when a block boundary cuts them; inside a string of the other
// quotes they are its text.
TEST(TextFileStarts, AFilesFirstLinesBeginAFile) {
    struct Row {
        std::vector<std::string> before;
        std::string block;
        TTextFileStart expected;
    };
    const std::vector<std::string> line = {"x = 1\n"};
    const std::vector<Row> rows = {
        {line, "#!/usr/bin/env python3\nimport sys\n", TTextFileStart::Text},
        {line, "#! /bin/sh\n", TTextFileStart::Text},
        {{"x = 1"}, "#!/bin/sh\n", TTextFileStart::None},
        {line, "# -*- coding: utf-8 -*-\n", TTextFileStart::Text},
        {line, "# vim: set fileencoding=latin-1 :\n", TTextFileStart::Text},
        {line, "#ifndef DEMO_H\n#define DEMO_H\n", TTextFileStart::Text},
        {line, "#ifndef DEMO_H\r\n#define DEMO_H 1\n", TTextFileStart::Text},
        {line, "#ifndef DEMO_H\n#define OTHER_H\n", TTextFileStart::None},
        {line, "#include <stdio.h>\n", TTextFileStart::None},
        {line, "/*\n * Copyright (C) 2020 The Authors\n */\n", TTextFileStart::Text},
        {line, "# SPDX-License-Identifier: MIT\n", TTextFileStart::Text},
        {line, "/* the buffer grows here */\nint x;\n", TTextFileStart::None},
        {line, "\"\"\"Counts words.\"\"\"\n", TTextFileStart::Text},
        {line, "'''Counts words.'''\n", TTextFileStart::Text},
        {{"\"\"\"Counts words.\n"}, "\"\"\"\nimport sys\n", TTextFileStart::None},
        {{"s = \"\"\"\"\"\"\n"}, "\"\"\"Counts.\"\"\"\n", TTextFileStart::Text},
        {{"s = '''\n"}, "\"\"\"Counts.\"\"\"\n", TTextFileStart::None},
        {{"doc = \"\"\"Use ''' here.\"\"\"\n", "topic = ('''\n"},
         "''' , '')\n",
         TTextFileStart::None},
        {{"s = \"", "\"\"\n"}, "\"\"\"\n", TTextFileStart::None},
        {line, "<?xml version=\"1.0\"?>\n", TTextFileStart::Markup},
        {line, "<svg xmlns=\"http://www.w3.org/2000/svg\">\n", TTextFileStart::Markup},
        {line, "< 3 and more\n", TTextFileStart::None},
        {line, "the middle of a text\n", TTextFileStart::None},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.block);
        TTextFileStarts starts;
        for (const std::string& before : row.before) {
            starts.add(reinterpret_cast<const uint8_t*>(before.data()), before.size());
        }
        EXPECT_EQ(starts.at(reinterpret_cast<const uint8_t*>(row.block.data()), row.block.size()),
                  row.expected);
    }
}

// Texts a whole number of blocks long, each followed at once by another
// file: a module that opens with its docstring, a header with its guard, an
// SVG picture. Each text ends before the next file. A text whose block
// opens with the quotes that close its own docstring, or with an include
// line, goes on.
TEST(TextScan, ATextOfWholeBlocksEndsBeforeTheNextTextFilesFirstLine) {
    const auto whole = [](const std::string& head, size_t size) {
        return ProseTo(head, size).substr(0, size - 1) + "\n";
    };
    const std::string module = "\"\"\"Second module.\"\"\"\nimport sys\n\n" + kProse;
    const std::string header =
        "#ifndef DEMO_BUFFER_H\n#define DEMO_BUFFER_H\n\n"
        "#include <stddef.h>\n\nint demo_grow(size_t size);\n\n#endif\n";
    const std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
        "width=\"16\" height=\"16\">\n  <path d=\"m 1 1 h 14 v 2 h -14 z\"/>\n</svg>\n";
    const std::string docstring =
        whole("\"\"\"A module whose docstring is long.\n", 1024) + "\"\"\"\nimport os\n\n" + kProse;
    const std::string includes = whole("/* Includes. */\n", 1024) + "#include <stdio.h>\n" + kProse;
    TSparseDisk disk(96 * 512);
    disk.Plant(4 * 512, Text(whole(kProse, 1024)));
    disk.Plant(6 * 512, Text(module));
    disk.Plant(16 * 512, Text(whole(kProse, 1536)));
    disk.Plant(19 * 512, Text(header));
    disk.Plant(28 * 512, Text(whole(kProse, 1536)));
    disk.Plant(31 * 512, Text(svg));
    disk.Plant(40 * 512, Text(docstring));
    disk.Plant(52 * 512, Text(includes));
    TCarvingHarness h(&disk, builtinStreamAnalysers(), ropt_TextAnalyser);
    h.Scan();
    EXPECT_EQ(CarvedLines(h),
              (std::vector<std::string>{
                  "text/plain; charset=us-ascii/4.txt 1024",
                  "text/plain; charset=us-ascii/6.txt " + std::to_string(module.size()),
                  "text/plain; charset=us-ascii/16.txt 1536",
                  "text/c/19.c " + std::to_string(header.size()),
                  "text/plain; charset=us-ascii/28.txt 1536",
                  "document/xml/31.xml " + std::to_string(svg.size()),
                  "text/plain; charset=us-ascii/40.txt " + std::to_string(docstring.size()),
                  "text/plain; charset=us-ascii/52.txt " + std::to_string(includes.size()),
              }));
}

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kExtDisk = 4 * 1024 * kKiB;

// The first 12 KiB of a text, as prose.
std::string TwelveBlocks() {
    std::string body;
    while (body.size() < 12 * kKiB) {
        body += kProse;
    }
    body.resize(12 * kKiB);
    return body;
}

}  // namespace

// A text of 13 blocks on an ext3 volume of 1 KiB blocks laid out as mke2fs
// lays it: 12 data blocks, its block map, then its 13th data block. Read in
// the disk's order it stops at the map, or inside it where the map's one
// entry (block 0x0A41) reads as text ("A\n" and zeros). Read through the map
// it ends in the block the map lists, zeros after it there: saved whole.
// Where the text fills that block inside a line, it may run on over another
// file's bytes: it is not read through the map, and it is named, not saved
// short without a word. Filling it to a line end, it is whole.
TEST(TextScan, ATextWhoseEndIsFoundInsideItsOwnBlockMapIsNamed) {
    constexpr uint32_t kFirst = 0x0A41 - 13;
    const std::string body = TwelveBlocks();
    std::string fullBlock;
    while (fullBlock.size() < kKiB) {
        fullBlock += kProse;
    }
    fullBlock.resize(kKiB);
    // A text file's last byte ends a line: one that fills its last block
    // to a line end is whole; one cut inside a line there goes on.
    std::string fullLines = fullBlock;
    fullLines.back() = '\n';
    struct Case {
        const char* name;
        std::string last;  // the 13th data block's text
        bool named;
    };
    for (const Case& c : {Case{"ends in its 13th block", "the end.\n", false},
                          Case{"fills its 13th block to a line end", fullLines, false},
                          Case{"fills its 13th block inside a line", fullBlock, true}}) {
        SCOPED_TRACE(c.name);
        TSparseDisk disk(kExtDisk);
        disk.Plant(kKiB, Ext3Superblock(kExtDisk));
        disk.Plant(kFirst * kKiB, Text(body));
        disk.Plant((kFirst + 12) * kKiB, Bytes{0x41, 0x0A, 0, 0});
        disk.Plant((kFirst + 13) * kKiB, Text(c.last));
        TCarvingHarness h(&disk, builtinStreamAnalysers(), ropt_TextAnalyser);
        h.Scan();
        TRawVolumeItem* text = h.FindAt(int64_t{kFirst} * kKiB);
        ASSERT_NE(text, nullptr);
        if (c.named) {
            EXPECT_NE(text->getBroken().find("inside its own block map"), std::string::npos)
                << text->getSize() << " bytes, named \"" << text->getBroken() << "\"";
        } else {
            EXPECT_EQ(text->getBroken(), "");
            const std::string whole = body + c.last;
            EXPECT_TRUE(ItemBytes(*text) == Bytes(whole.begin(), whole.end()))
                << text->getSize() << " bytes";
        }
    }
}

// A deleted text's map (after its 12th block) still lists its blocks after
// a later text took one of them: read through that map the text runs on
// over the other's bytes and ends in its own last block. The later text,
// found whole in a block the map lists, shows the map stale: the first is
// named, the later one saved as it lies. The text's own 13th block, read
// alone as a text where its run stops on the disk, shows nothing.
TEST(TextScan, ATextWhoseMapLeadsIntoAnotherTextFoundWholeIsNamed) {
    constexpr uint32_t kFirst = 1100;
    constexpr uint32_t kTaken = 1200;  // the later text's first block
    constexpr uint32_t kOwn = 1300;    // the deleted text's last block
    std::string later;
    while (later.size() < kKiB + 300) {
        later += kProse;
    }
    later.resize(kKiB + 300);
    TSparseDisk disk(kExtDisk);
    disk.Plant(kKiB, Ext3Superblock(kExtDisk));
    disk.Plant(kFirst * kKiB, Text(TwelveBlocks()));
    disk.Plant((kFirst + 12) * kKiB, Ext3BlockMap({kFirst + 13, kTaken, kOwn}));
    disk.Plant((kFirst + 13) * kKiB, Text(TwelveBlocks().substr(0, kKiB)));
    disk.Plant(kTaken * kKiB, Text(later));
    disk.Plant(kOwn * kKiB, Text("its own last lines.\n"));
    TCarvingHarness h(&disk, builtinStreamAnalysers(), ropt_TextAnalyser);
    h.Scan();
    TRawVolumeItem* stale = h.FindAt(int64_t{kFirst} * kKiB);
    ASSERT_NE(stale, nullptr);
    EXPECT_NE(stale->getBroken().find("into blocks of the file found whole"), std::string::npos)
        << stale->getSize() << " bytes, named \"" << stale->getBroken() << "\"";
    TRawVolumeItem* taker = h.FindAt(int64_t{kTaken} * kKiB);
    ASSERT_NE(taker, nullptr);
    EXPECT_EQ(taker->getBroken(), "");
    EXPECT_EQ(taker->getSize(), static_cast<int64_t>(later.size()));
}

TEST(TextScan, TheKeywordFilterKeepsATextWithTheSecondKeywordOnly) {
    TSparseDisk disk(64 * 512);
    disk.Plant(4 * 512, Text(kProse + "Only the second keyword, beta, is here.\n"));
    disk.Plant(12 * 512, Text(kProse + "No keyword at all.\n"));
    TCarvingHarness h(&disk, builtinStreamAnalysers(), ropt_TextAnalyser | ropt_TextKeywordFilter);
    h.engine().TextKeywords = {"alpha", "beta"};
    h.raw().UseSigMatcher = false;
    h.Scan();
    std::vector<std::string> found;
    for (const TCarved& c : h.Carved()) {
        found.push_back(c.path);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"text/plain; charset=us-ascii/4.txt"}));
}

// Without the text option there is no text analyser; with it, the text is
// found with or without the signature pre-selection: having no signature,
// it is tried at every block after the candidates.
namespace {

// The text analyser, counting the blocks it is asked at.
class TCountingText : public TTextStreamAnalyser {
public:
    TCountingText(TRecovery* engine, int* asked) : TTextStreamAnalyser(engine), asked_(asked) {}
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override {
        ++*asked_;
        return TTextStreamAnalyser::Analyse(stream, result);
    }

private:
    int* asked_;
};

}  // namespace

// Where no text can begin, at a block of zeros, the scan does not ask the
// text analyser (it was asked at each of a disk's empty blocks): on a disk
// of 64 blocks with a text in one, it is asked there alone, and the text is
// found, with the signature matcher or without.
TEST(TextScan, NotAskedAtBlocksOfZeros) {
    int asked = 0;
    TStreamAnalyserRow row = textStreamAnalyserRow();
    row.make = [&asked](TRecovery* engine, const std::string&) {
        return std::make_unique<TCountingText>(engine, &asked);
    };
    TSparseDisk disk(64 * 512);
    disk.Plant(4 * 512, Text(kProse));
    for (const bool matcher : {true, false}) {
        SCOPED_TRACE(matcher ? "with the matcher" : "without the matcher");
        asked = 0;
        TCarvingHarness h(&disk, {row}, ropt_TextAnalyser);
        h.raw().UseSigMatcher = matcher;
        h.Scan();
        ASSERT_EQ(h.Carved().size(), 1u);
        EXPECT_EQ(h.Carved()[0].path, "text/plain; charset=us-ascii/4.txt");
        EXPECT_EQ(asked, 1);
    }
}

TEST(TextScan, NotMadeWithoutTheTextOptionAndTriedWithOrWithoutTheMatcher) {
    TSparseDisk disk(64 * 512);
    disk.Plant(4 * 512, Text(kProse));
    {
        TCarvingHarness h(&disk);
        EXPECT_EQ(h.raw().getAnalyserCount(), builtinStreamAnalysers().size() - 1);
        h.raw().UseSigMatcher = false;
        h.Scan();
        EXPECT_TRUE(h.Carved().empty());
    }
    for (const bool matcher : {true, false}) {
        SCOPED_TRACE(matcher ? "with the matcher" : "without the matcher");
        TCarvingHarness h(&disk, builtinStreamAnalysers(), ropt_TextAnalyser);
        h.raw().UseSigMatcher = matcher;
        h.Scan();
        ASSERT_EQ(h.Carved().size(), 1u);
        EXPECT_EQ(h.Carved()[0].path, "text/plain; charset=us-ascii/4.txt");
    }
}

TEST(TextClassification, KindsLibmagicTells) {
    // Robust answers of today's libmagic; PL/1, BCPL and "English" are kinds
    // its database has no test for.
    struct Case {
        std::string text;
        const char* block;
    };
    const Case cases[] = {
        {"all: foo\n\nfoo: foo.o\n\t$(CC) -o $@ $^\n", "text/makefile"},
        {".TH FOO 1\n.SH NAME\nfoo \\- bar\n", "text/troff"},
        {"<!DOCTYPE html>\n<html><body>hi</body></html>\n", "text/html"},
        {"From: a@example.com\nTo: b@example.com\nSubject: hi\nDate: Mon, 1 Jan 2024 00:00:00 "
         "+0000\n\nHello\n",
         "text/mail"},
        {"#include <iostream>\nclass A { public: virtual ~A(); };\nint main() { std::cout << 1; "
         "}\n",
         "text/c++"},
        {kProse, "text/plain; charset=us-ascii"},
        {std::string("\x01\x02\x03\xFF\xFE\x00\x10", 7) + kProse, ""},
    };
    const std::unique_ptr<TTextClassifier> magic = makeMagicTextClassifier();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes block(512, 0);
        std::copy(c.text.begin(), c.text.end(), block.begin());
        EXPECT_EQ(TextBlockMimeType(magic->Classify(block.data(), block.size())), c.block);
    }
}

namespace {

// The prose in EBCDIC (code page 037): letters, blanks, stops, commas and
// line feeds.
Bytes Ebcdic(const std::string& ascii) {
    Bytes b;
    for (const char c : ascii) {
        const auto letter = [](char from, uint8_t to) { return static_cast<uint8_t>(to + from); };
        if (c >= 'a' && c <= 'i') {
            b.push_back(letter(static_cast<char>(c - 'a'), 0x81));
        } else if (c >= 'j' && c <= 'r') {
            b.push_back(letter(static_cast<char>(c - 'j'), 0x91));
        } else if (c >= 's' && c <= 'z') {
            b.push_back(letter(static_cast<char>(c - 's'), 0xA2));
        } else if (c >= 'A' && c <= 'I') {
            b.push_back(letter(static_cast<char>(c - 'A'), 0xC1));
        } else if (c >= 'J' && c <= 'R') {
            b.push_back(letter(static_cast<char>(c - 'J'), 0xD1));
        } else if (c >= 'S' && c <= 'Z') {
            b.push_back(letter(static_cast<char>(c - 'S'), 0xE2));
        } else {
            b.push_back(c == '.' ? 0x4B : c == ',' ? 0x6B : c == '\n' ? 0x25 : 0x40);
        }
    }
    return b;
}

}  // namespace

// The quick answers are libmagic's: texts of every encoding, with and
// without a byte 0 to 3 inside, and pseudo-random blocks with and without
// such bytes, classify the same with and without them.
TEST(TextClassification, TheQuickAnswersAgreeWithLibmagic) {
    std::vector<Bytes> samples = {
        Text(kProse + kProse),
        Text("Gr\xC3\xBC\xC3\x9F"
             "e aus K\xC3\xB6ln.\n" +
             kProse),
        Text("Caf\xE9 cr\xE8me br\xFBl\xE9"
             "e.\n" +
             kProse),
        Text("Caf\x82 \x9D\x8F p\x85 \x90.\n" + kProse),  // extended ASCII
        Ebcdic(kProse + kProse),
        Utf16WithBom(kProse),
        Bytes{0xFE, 0xFF, 0, 'H', 0, 'i', 0, '\n'},
        Bytes{0, 0, 0xFE, 0xFF, 0, 0, 0, 'H', 0, 0, 0, 'i'},
    };
    uint32_t seed = 78;
    for (int i = 0; i < 64; ++i) {
        Bytes random(512);
        for (uint8_t& byte : random) {
            seed = seed * 1103515245 + 12345;
            byte = static_cast<uint8_t>(seed >> 16);
        }
        samples.push_back(random);
        // The same bytes without 0 to 3, which leaves them to libmagic.
        for (uint8_t& byte : random) {
            byte = byte <= 3 ? static_cast<uint8_t>(byte + 0x20) : byte;
        }
        samples.push_back(random);
    }
    const size_t plain = samples.size();
    for (size_t s = 0; s < plain; ++s) {
        for (uint8_t never = 0; never <= 3; ++never) {
            for (const size_t at : {size_t{1}, samples[s].size() / 2}) {
                Bytes with = samples[s];
                with[at] = never;
                samples.push_back(with);
            }
        }
    }
    const std::unique_ptr<TTextClassifier> quick = makeMagicTextClassifier();
    const std::unique_ptr<TTextClassifier> full = makeMagicTextClassifier(false);
    for (size_t s = 0; s < samples.size(); ++s) {
        SCOPED_TRACE("sample " + std::to_string(s));
        const Bytes& b = samples[s];
        const TTextClass a = quick->Classify(b.data(), b.size());
        const TTextClass e = full->Classify(b.data(), b.size());
        EXPECT_EQ(a.isText, e.isText);
        EXPECT_EQ(a.charset, e.charset);
        EXPECT_EQ(a.kind, e.kind);
    }
}

// Text documents told by their markup, each from a block of the fixture and
// most followed at once by another file: each is found whole as its kind, no
// more (a flat OpenDocument file whose embedded chart is an inner document of
// the root's name, an SVG without an XML declaration (bare, behind a comment,
// behind its document type), an HTML page opening
// with a line break, one whose document type is in lower case, an XML file with a comment after its
// root, an RTF document with a picture as binary data, one with text after its last brace), and the
// files that were right before stay so: the texts after them, an XML file with its declaration, an
// HTML page whose SVG element begins a block, an RTF document followed at once by a text. With and
// without the text analyser.
TEST(TextScan, MarkupDocumentsEndWithTheirMarkup) {
    TTempDir dir;
    TSparseDisk disk(256 * 1024);
    disk.Plant(0, ReadWholeFile(UnpackFixture("carving/textkinds", "kinds.img", dir)));
    struct Row {
        std::string path;  // with the text analyser
        int64_t size;
        bool text;  // found only by the text analyser
    };
    const std::vector<Row> rows = {
        {"document/xml/8.xml", 57901, false},
        {"text/plain; charset=us-ascii/122.txt", 1800, true},
        {"image/svg+xml/134.svg", 3669, false},
        {"text/c/142.c", 192, true},
        {"text/html/151.htm", 2906, false},
        {"text/c/157.c", 192, true},
        {"document/xml/166.xml", 2002, false},
        {"document/xml/178.xml", 3245, false},
        {"text/plain; charset=us-ascii/185.txt", 168, true},
        {"text/html/194.htm", 1113, false},
        {"document/rtf/205.rtf", 1547, false},
        {"document/rtf/217.rtf", 1037, false},
        {"document/rtf/228.rtf", 987, false},
        {"text/plain; charset=us-ascii/230.txt", 1800, true},
        {"image/svg+xml/242.svg", 3734, false},
        {"image/svg+xml/258.svg", 3768, false},
        {"text/html/274.htm", 1274, false},
        {"text/c/277.c", 192, true},
    };
    for (const bool text : {true, false}) {
        SCOPED_TRACE(text ? "with the text analyser" : "without");
        TCarvingHarness h(&disk, builtinStreamAnalysers(), text ? ropt_TextAnalyser : 0);
        h.Scan();
        const std::vector<std::string> found = CarvedLines(h);
        std::vector<std::string> expected;
        for (const Row& row : rows) {
            if (text || !row.text) {
                expected.push_back(row.path + " " + std::to_string(row.size));
            }
        }
        EXPECT_EQ(found, expected);
    }
}

// XML documents with a declaration and several elements at their top level
// (no root element holds them all): an HTML page written as XML, whose
// head's elements stand alone and whose head's end tag no element opened,
// and an event log of 200 elements, each followed at once by another file,
// are found whole, not to their first element's end; the log cut inside an
// event, zeros after it, is named. The page again with a program's text
// right after its last byte ends there, whole and not named; an SVG whose
// last lines are blanks and a tab before zeros keeps them. With and without
// the text analyser.
TEST(TextScan, XmlDocumentsWithSeveralTopElementsEndAfterTheLast) {
    TTempDir dir;
    TSparseDisk disk(64 * 1024);
    disk.Plant(0, ReadWholeFile(UnpackFixture("carving/xmltoplevel", "toplevel.img", dir)));
    struct Row {
        std::string found;
        bool text;  // found only by the text analyser
    };
    const std::vector<Row> rows = {
        {"document/xml/8.xml 1042", false},
        {"document/xml/11.xml 28010", false},
        {"text/c/66.c 192", true},
        {"document/xml/75.xml 3000 named", false},
        {"text/c/89.c 192", true},
        {"document/xml/98.xml 1042", false},
        {"text/plain; charset=us-ascii/101.txt 151", true},
        {"document/xml/110.xml 167", false},
    };
    for (const bool text : {true, false}) {
        SCOPED_TRACE(text ? "with the text analyser" : "without");
        TCarvingHarness h(&disk, builtinStreamAnalysers(), text ? ropt_TextAnalyser : 0);
        h.Scan();
        const std::vector<std::string> found = CarvedLines(h);
        std::vector<std::string> expected;
        for (const Row& row : rows) {
            if (text || !row.text) {
                expected.push_back(row.found);
            }
        }
        EXPECT_EQ(found, expected);
    }
}

// A markup document cut short (its end tag lost) ends where its text stops
// before the zeros of its last sector, named: a cut XML file followed by
// another XML file, a cut SVG followed by a text (which the text analyser
// then finds).
TEST(TextScan, ACutMarkupDocumentEndsBeforeTheZerosAfterItsText) {
    std::string items;
    for (int i = 0; items.size() < 700; ++i) {
        items += "  <item id=\"" + std::to_string(i) + "\">an item of the catalog</item>\n";
    }
    const std::string cutXml = ("<?xml version=\"1.0\"?>\n<catalog>\n" + items).substr(0, 700);
    const std::string note = "<?xml version=\"1.0\"?>\n<note><to>you</to></note>\n";
    std::string shapes;
    for (int i = 0; shapes.size() < 400; ++i) {
        shapes += "  <rect x=\"" + std::to_string(i) + "\" y=\"1\" width=\"2\" height=\"3\"/>\n";
    }
    const std::string cutSvg =
        ("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\">\n" + shapes)
            .substr(0, 400);
    TSparseDisk disk(64 * 512);
    disk.Plant(0, Text(cutXml));
    disk.Plant(1024, Text(note));
    disk.Plant(1536, Text(cutSvg));
    disk.Plant(2048, Text(kProse));
    for (const bool text : {true, false}) {
        SCOPED_TRACE(text ? "with the text analyser" : "without");
        TCarvingHarness h(&disk, builtinStreamAnalysers(), text ? ropt_TextAnalyser : 0);
        h.Scan();
        std::vector<std::string> expected = {
            "document/xml/0.xml 700 named",
            "document/xml/2.xml " + std::to_string(note.size()),
            "image/svg+xml/3.svg 400 named",
        };
        if (text) {
            expected.push_back("text/plain; charset=us-ascii/4.txt " +
                               std::to_string(kProse.size()));
        }
        EXPECT_EQ(CarvedLines(h), expected);
    }
}

// An XML log whose events are followed by a line of plain text in the same
// sector, then zeros: its end cannot be told (the text may be its own, more
// events after it), and it is named. Its bytes are text up to those zeros,
// which end its file's last sector: the text in the next blocks, a file of
// its own, is not its.
TEST(TextScan, AnXmlDocumentWhoseEndCannotBeToldEndsBeforeTheZerosAfterItsText) {
    std::string log = "<?xml version=\"1.0\"?>\n";
    for (int i = 0; log.size() < 700; ++i) {
        log += "<event id=\"" + std::to_string(i) + "\">copied the files</event>\n";
    }
    log += "plain words after the events\n";
    TSparseDisk disk(64 * 512);
    disk.Plant(0, Text(log));
    disk.Plant(1024, Text(ProseTo(kProse, 1200)));
    for (const bool text : {true, false}) {
        SCOPED_TRACE(text ? "with the text analyser" : "without");
        TCarvingHarness h(&disk, builtinStreamAnalysers(), text ? ropt_TextAnalyser : 0);
        h.Scan();
        std::vector<std::string> expected = {"document/xml/0.xml " + std::to_string(log.size()) +
                                             " named"};
        if (text) {
            expected.push_back("text/plain; charset=us-ascii/2.txt " +
                               std::to_string(ProseTo(kProse, 1200).size()));
        }
        EXPECT_EQ(CarvedLines(h), expected);
    }
}

// The kernel keeps a file's block map apart from its data, often further on
// than the file's first piece: a text found there is read in the disk's
// order to that piece's end, where another file begins, cut inside a line.
// Once the scan has met its map, it is read through the map whole, its last
// piece lying behind it or ahead; a text whose map is never found stays
// named.
TEST(TextScan, ATextWhoseMapLiesPastItsFirstPieceIsReadThroughItOnceMet) {
    TTempDir dir;
    const Bytes wav = ReadWholeFile(UnpackFixture("carving/media", "tone.wav", dir));
    constexpr uint32_t kFirst = 1000;  // its first 16 blocks
    const auto kMap = static_cast<uint32_t>(kFirst + 16 + wav.size() / kKiB + 4);
    std::string text;
    while (text.size() < 16 * kKiB + 300) {
        text += kProse;  // whole lines: it ends with a line end
    }
    struct Case {
        const char* name;
        uint32_t last;  // where its 17th block lies
        bool mapped;
    };
    for (const Case& c : {Case{"its last piece behind it", 400, true},
                          Case{"its last piece ahead", kMap + 300, true},
                          Case{"its map not on the disk", kMap + 300, false}}) {
        SCOPED_TRACE(c.name);
        TSparseDisk disk(kExtDisk);
        disk.Plant(kKiB, Ext3Superblock(kExtDisk));
        disk.Plant(kFirst * kKiB, Text(text.substr(0, 16 * kKiB)));
        disk.Plant((kFirst + 16) * kKiB, wav);
        if (c.mapped) {
            disk.Plant(kMap * kKiB,
                       Ext3BlockMap({kFirst + 12, kFirst + 13, kFirst + 14, kFirst + 15, c.last}));
        }
        disk.Plant(uint64_t{c.last} * kKiB, Text(text.substr(16 * kKiB)));
        TCarvingHarness h(&disk, builtinStreamAnalysers(), ropt_TextAnalyser);
        h.Scan();
        TRawVolumeItem* item = h.FindAt(int64_t{kFirst} * kKiB);
        ASSERT_NE(item, nullptr);
        if (c.mapped) {
            EXPECT_EQ(item->getBroken(), "");
            EXPECT_TRUE(ItemBytes(*item) == Bytes(text.begin(), text.end()))
                << item->getSize() << " bytes";
        } else {
            EXPECT_NE(item->getBroken().find("in the middle of a line"), std::string::npos)
                << item->getSize() << " bytes, named \"" << item->getBroken() << "\"";
        }
    }
}

// A gzip whose last block lies elsewhere is read to its trailer from the
// first bytes of the file after it: broken, its end reaches a few bytes into
// that file's first sector. The text there is found at its start, not a
// sector later (nor, where that was all its text, lost). Where zeros follow
// the few bytes, they are the broken file's own and no text is carved there.
TEST(TextScan, ATextIsFoundWhereABrokenFileReachesAFewBytesIntoItsSector) {
    // A gzip of one stored block: 1,003 bytes of data make it 1,026 long.
    Bytes data(1003);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(0x80 + (i * 37) % 127);
    }
    Bytes gzip = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03, 0x01, 0xeb, 0x03, 0x14, 0xfc};
    gzip.insert(gzip.end(), data.begin(), data.end());
    const uint32_t crc = Crc32(data.data(), data.size());
    for (const uint32_t value : {crc, static_cast<uint32_t>(data.size())}) {
        for (int b = 0; b < 4; ++b) {
            gzip.push_back(static_cast<uint8_t>(value >> (8 * b)));
        }
    }
    ASSERT_EQ(gzip.size(), 1026U);
    const Bytes cut(gzip.begin(), gzip.begin() + 1024);
    std::string text;
    for (int i = 0; i < 3; ++i) {
        text += kProse;
    }
    TSparseDisk disk(128 * 512);
    disk.Plant(10 * 512, cut);
    disk.Plant(12 * 512, Text(text));
    disk.Plant(40 * 512, cut);
    disk.Plant(42 * 512, Text("a\n"));
    TCarvingHarness h(&disk, builtinStreamAnalysers(), ropt_TextAnalyser);
    h.Scan();
    EXPECT_EQ(CarvedLines(h), (std::vector<std::string>{"application/x-gzip/10.gz 1026 named",
                                                        "text/plain; charset=us-ascii/12.txt " +
                                                            std::to_string(text.size()),
                                                        "application/x-gzip/40.gz 1026 named"}));
}
