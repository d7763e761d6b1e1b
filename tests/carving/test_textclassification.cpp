// The text classification's quick answers against libmagic's own: every block
// of a corpus of real files (program texts, scripts, markup, prose, language
// files, pictures and compressed data), the texts again in other encodings
// and cut at odd places, and pseudo-random blocks, both of bytes and of lines
// made to hold (or nearly hold) the cues of libmagic's rules for text kinds,
// get the same class from the classifier that asks libmagic only where it
// must as from libmagic asked for every block.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <magic.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "carving/analysers/textclassifier.h"
#include "carving/analysers/textencoding.h"
#include "support/files.h"

// The program's asks of libmagic pass here. The comparison below asks about
// most blocks twice in a row, once through each classifier, whose handles
// have the same flags and byte limit: the second ask of the same bytes gets
// the first's answer, which libmagic computes from them alone (its asks were
// most of the test's time). Any other ask goes to libmagic.
extern "C" const char* magic_buffer(magic_t cookie, const void* data, size_t size) {
    using TMagicBuffer = const char* (*)(magic_t, const void*, size_t);
    static const auto real = reinterpret_cast<TMagicBuffer>(dlsym(RTLD_NEXT, "magic_buffer"));
    struct TAsked {
        int flags = 0;
        size_t bytesMax = 0;
        std::vector<uint8_t> bytes;
        std::string answer;
    };
    // Each thread's last ask that had an answer (a scan classifies on its
    // worker thread).
    thread_local std::optional<TAsked> last;
    TAsked ask;
    ask.flags = magic_getflags(cookie);
    magic_getparam(cookie, MAGIC_PARAM_BYTES_MAX, &ask.bytesMax);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (last && last->flags == ask.flags && last->bytesMax == ask.bytesMax &&
        std::equal(bytes, bytes + size, last->bytes.begin(), last->bytes.end())) {
        return last->answer.c_str();
    }
    const char* answer = real(cookie, data, size);
    if (answer == nullptr) {
        last.reset();
        return nullptr;
    }
    ask.bytes.assign(bytes, bytes + size);
    ask.answer = answer;
    last = std::move(ask);
    return answer;
}

using namespace kv;

namespace test_textclassification {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::filesystem::path& path) {
    return kvtest::ReadWholeFile(path.string());
}

// The repository's own files of the given extensions below a folder.
std::vector<Bytes> RepositoryFiles(const std::string& folder,
                                   const std::vector<std::string>& extensions) {
    const std::filesystem::path root = std::filesystem::path(KV_SOURCE_DIR) / folder;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        for (const std::string& extension : extensions) {
            if (entry.is_regular_file() && entry.path().extension() == extension) {
                paths.push_back(entry.path());
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<Bytes> files;
    for (const auto& path : paths) {
        files.push_back(ReadFile(path));
    }
    return files;
}

// Latin-1 text: some ASCII letters turned into accented ones.
Bytes Latin1(const Bytes& ascii) {
    Bytes out = ascii;
    for (size_t i = 0; i < out.size(); i += 37) {
        out[i] = out[i] == 'e' ? 0xE9 : out[i] == 'a' ? 0xE4 : out[i];
    }
    return out;
}

// UTF-8 text with two- and three-byte sequences.
Bytes Utf8(const Bytes& ascii) {
    Bytes out;
    for (size_t i = 0; i < ascii.size(); ++i) {
        if (ascii[i] == 'e' && i % 5 == 0) {
            out.insert(out.end(), {0xC3, 0xA9});
        } else if (ascii[i] == '-' && i % 3 == 0) {
            out.insert(out.end(), {0xE2, 0x80, 0x94});
        } else {
            out.push_back(ascii[i]);
        }
    }
    return out;
}

Bytes Utf16(const Bytes& ascii, bool bigEndian) {
    Bytes out = bigEndian ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
    for (const uint8_t c : ascii) {
        out.push_back(bigEndian ? 0 : c);
        out.push_back(bigEndian ? c : 0);
    }
    return out;
}

// EBCDIC (code page 037) for letters, digits, blanks and line ends (NL).
Bytes Ebcdic(const Bytes& ascii) {
    Bytes out;
    for (const uint8_t c : ascii) {
        if (c >= 'a' && c <= 'z') {
            out.push_back(static_cast<uint8_t>(c <= 'i'   ? 0x81 + c - 'a'
                                               : c <= 'r' ? 0x91 + c - 'j'
                                                          : 0xA2 + c - 's'));
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<uint8_t>(c <= 'I'   ? 0xC1 + c - 'A'
                                               : c <= 'R' ? 0xD1 + c - 'J'
                                                          : 0xE2 + c - 'S'));
        } else if (c >= '0' && c <= '9') {
            out.push_back(static_cast<uint8_t>(0xF0 + c - '0'));
        } else {
            out.push_back(c == '\n' ? 0x15 : c == '.' ? 0x4B : 0x40);
        }
    }
    return out;
}

// Lines of libmagic's cues for text kinds, near misses of them and
// ordinary lines.
const std::vector<std::string> kLines = {
    "#include <stdio.h>",
    "#  pragma once",
    "#ifdef FOO",
    "#ifndef BAR",
    "#endif",
    "#define X 1",
    "#!/bin/sh",
    "# a comment",
    "char *name;",
    "char* p = 0;",
    "char c;",
    "  double *d;",
    "float x;",
    "extern int y;",
    "struct point {",
    "struct",
    "union u {",
    "namespace kv {",
    "using namespace std;",
    "using std::string;",
    "using the program",
    "template <class T>",
    "template",
    "virtual void f() = 0;",
    "class A {",
    "class of its own",
    "public:",
    "  private:",
    "protected:",
    "public license",
    "int main(int argc, char** argv) {",
    "  String[] args",
    "main(",
    "import java.util.List;",
    "import it now",
    "important;",
    "program p(input, output);",
    "begin",
    "end.",
    "dnl a comment",
    "AC_DEFUN([X], [Y])",
    "msgid \"hello\"",
    "msgstr \"hallo\"",
    "C     FORTRAN COMMENT",
    "c\tcomment",
    "      PROGRAM HELLO",
    ".TH FOO 1",
    ".SH NAME",
    ".\\\" comment",
    "'\\\" t",
    ".b",
    ". x",
    "all: foo",
    "CFLAGS = -O2",
    "VPATH = src",
    "LDFLAGS =",
    "SUBDIRS = a b",
    ".PRECIOUS: x",
    ".include <bsd.prog.mk>",
    ".BEGIN:",
    "\t.globl main",
    "  .text",
    ".byte 1",
    ".type f,@function",
    "<html>",
    "<HTML lang=en>",
    "<head>",
    "<title>T</title>",
    "<script src=x>",
    "<style>",
    "<table border=1>",
    "<a href=\"x\">",
    "<A  HREF=x>",
    "<ahref=x>",
    "<!DOCTYPE html>",
    "<!doctype  html>",
    "<?xml version=\"1.0\"?>",
    "<!-- note -->",
    "<b>bold</b>",
    "<https://www.gnu.org/licenses/>",
    "From: a@example.com",
    "Date: today",
    "Received: x",
    "Path: a!b",
    "Xref: x",
    "Article 12",
    "Subject: hi",
    "Return-Path: <x>",
    "{\"a\": [1, 2]}",
    "a,b,c",
    "1,2,3",
    "The quick brown fox jumps over the lazy dog.",
    "",
    "    ",
    "\t",
    "Copyright (C) 2007 Free Software Foundation, Inc.",
    "\r",
    "x\r",
};

const std::vector<std::string> kProse = {
    "This program is free software: you can redistribute it and/or modify",
    "it under the terms of the GNU General Public License as published by",
    "    the Free Software Foundation, either version 3 of the License, or",
    "using it, the class of works, and the char of it all; in public: none",
    "float away, extern parts, struct and union, template of a virtual one",
    "import duties are paid; main roads (input, output) lead home.",
    "c'est la vie",
    "Chapter 1",
    "  Date of the meeting",
    "From here on.",
    "",
};

// A block of ordinary lines with one or two lines of the cues among them, at
// random places; some open with a line broken off.
Bytes CueLines(std::mt19937& random) {
    std::string text;
    if (random() % 2 == 0) {
        text = "ere of a line broken off\n";
    }
    const size_t cues = 1 + random() % 2;
    std::vector<size_t> at;
    for (size_t i = 0; i < cues; ++i) {
        at.push_back(random() % 8);
    }
    for (size_t line = 0; text.size() < 512; ++line) {
        const bool cue = std::find(at.begin(), at.end(), line) != at.end();
        text += cue ? kLines[random() % kLines.size()] : kProse[random() % kProse.size()];
        text += random() % 8 == 0 ? "\r\n" : "\n";
    }
    text.resize(512);
    return {text.begin(), text.end()};
}

// FORTRAN-like blocks: comment and indented lines, now and then another
// line, a line of a carriage return, or many empty lines first.
Bytes FortranLines(std::mt19937& random) {
    static const std::vector<std::string> lines = {
        "C     A COMMENT", "c\tcomment", "      X = 1", "\tY = 2", "", "\r", "Cx", "END", " C"};
    std::string text(random() % 4 == 0 ? 100 + random() % 40 : 0, '\n');
    while (text.size() < 512) {
        text += lines[random() % 4 == 0 ? random() % lines.size() : random() % 4];
        text += "\n";
    }
    text.resize(512);
    return {text.begin(), text.end()};
}

// Every block of the data from the offset on, and its last, shorter one.
void AddBlocks(std::vector<Bytes>& blocks, const Bytes& data, size_t from = 0, size_t block = 512) {
    for (size_t at = from; at < data.size(); at += block) {
        blocks.emplace_back(
            data.begin() + static_cast<ptrdiff_t>(at),
            data.begin() + static_cast<ptrdiff_t>(std::min(at + block, data.size())));
    }
}

// Engine blocks larger than libmagic's reach for FORTRAN (100 lines or 8000
// bytes): FORTRAN lines, with a line of another kind at the byte given.
Bytes LongFortran(size_t otherAt, uint8_t letter) {
    // Lines of 150 bytes: fewer than 100 of them in 12000 bytes.
    std::string line = "C     A COMMENT " + std::string(133, static_cast<char>(letter)) + "\n";
    std::string text;
    while (text.size() < 12000) {
        text += text.size() <= otherAt && text.size() + line.size() > otherAt ? "END\n" : line;
    }
    return {text.begin(), text.end()};
}

}  // namespace

TEST(TextClassification, QuickAnswersAreLibmagics) {
    std::vector<Bytes> texts = RepositoryFiles("src/carving/analysers", {".cpp", ".h"});
    for (const auto& more : {RepositoryFiles("scripts", {".sh", ".py"}),
                             RepositoryFiles("resources", {".html", ".lif", ".ini", ".in"}),
                             RepositoryFiles("bench", {".sh", ".py", ".txt"}),
                             RepositoryFiles("tests/fixtures", {".sh", ".txt", ".MANIFEST"})}) {
        texts.insert(texts.end(), more.begin(), more.end());
    }
    ASSERT_GT(texts.size(), 50u);
    std::vector<Bytes> blocks;
    for (const Bytes& text : texts) {
        AddBlocks(blocks, text);
        // Cut mid-line and, in UTF-8, mid-sequence.
        AddBlocks(blocks, Utf8(text), 173);
        if (text.size() < 8192) {
            AddBlocks(blocks, Latin1(text));
            AddBlocks(blocks, Ebcdic(text));
            AddBlocks(blocks, Utf16(text, blocks.size() % 2 == 0));
            Bytes withMark = {0xEF, 0xBB, 0xBF};
            withMark.insert(withMark.end(), text.begin(), text.end());
            AddBlocks(blocks, withMark);
        }
    }
    for (size_t t = 0; t < texts.size(); t += 7) {
        AddBlocks(blocks, texts[t], 0, 4096);
    }
    for (const size_t at : {size_t{0}, size_t{3000}, size_t{4500}, size_t{7990}, size_t{9000}}) {
        blocks.push_back(LongFortran(at, 'X'));
        blocks.push_back(LongFortran(at, 0xE9));  // ISO-8859: longer in UTF-8
    }
    for (const auto& binary : RepositoryFiles("resources/images", {".png"})) {
        AddBlocks(blocks, binary);
    }
    for (const auto& packed : RepositoryFiles("tests/fixtures/carving", {".xz"})) {
        AddBlocks(blocks,
                  Bytes(packed.begin(), packed.begin() + std::min<size_t>(packed.size(), 4096)));
    }
    std::mt19937 random(91);
    for (int i = 0; i < 3000; ++i) {
        blocks.push_back(CueLines(random));
    }
    for (int i = 0; i < 300; ++i) {
        blocks.push_back(FortranLines(random));
    }
    for (int i = 0; i < 300; ++i) {
        Bytes block(512);
        // Bytes of any value; of 0x20 and up; of ASCII text bytes only.
        const int kind = i % 3;
        for (uint8_t& byte : block) {
            const auto value = static_cast<uint8_t>(random());
            byte = kind == 0   ? value
                   : kind == 1 ? static_cast<uint8_t>(0x20 + value % 0xE0)
                               : static_cast<uint8_t>(0x20 + value % 0x5F);
        }
        blocks.push_back(block);
    }
    blocks.push_back(Bytes(512, 0));
    blocks.push_back(Bytes{'a', 0});
    blocks.push_back(Bytes{'+', '/', 'v', '8', ' ', 'x'});                   // UTF-7
    blocks.push_back(Bytes{0xFF, 0xFE, 0, 0, 'a', 0, 0, 0, '\n', 0, 0, 0});  // UTF-32

    const std::unique_ptr<TTextClassifier> quick = makeMagicTextClassifier();
    const std::unique_ptr<TTextClassifier> libmagic = makeMagicTextClassifier(false);
    size_t differ = 0;
    for (size_t b = 0; b < blocks.size() && differ < 10; ++b) {
        const Bytes& block = blocks[b];
        const TTextClass got = quick->Classify(block.data(), block.size());
        const TTextClass want = libmagic->Classify(block.data(), block.size());
        if (got.isText != want.isText || got.charset != want.charset || got.kind != want.kind) {
            ++differ;
            ADD_FAILURE() << "block " << b << ": \"" << TextBlockMimeType(got) << "\", libmagic \""
                          << TextBlockMimeType(want) << "\":\n"
                          << std::string(block.begin(), block.end());
        }
    }
}

// The encodings on their own, where libmagic's rules have edges.
TEST(TextEncoding, EdgesOfLibmagicsRules) {
    struct Case {
        Bytes bytes;
        TTextEncoding encoding;
    };
    const Case cases[] = {
        {{'a', 'b', '\n'}, TTextEncoding::Ascii},
        {{'a', 0x1B, '['}, TTextEncoding::Ascii},
        {{'a', 0x85, 'b'}, TTextEncoding::Ascii},  // "next line" counts as ASCII
        {{'a', 0x7F}, TTextEncoding::Ebcdic},      // DEL is no ASCII text, '"' in EBCDIC
        {{'+', '/', 'v', '9', 'x'}, TTextEncoding::Utf7},
        {{'+', '/', 'v', '9'}, TTextEncoding::Ascii},  // too short for the signature
        {{'a', 0xC3, 0xA9}, TTextEncoding::Utf8},
        {{'a', 0xC3}, TTextEncoding::Latin1},                  // a cut sequence alone is no UTF-8
        {{'a', 0xC3, 0xA9, 0xE2, 0x80}, TTextEncoding::Utf8},  // a cut one after a whole one
        {{'a', 0xC0, 0x80}, TTextEncoding::Extended},          // overlong
        {{'a', 0xE0, 0x80, 0x80}, TTextEncoding::Extended},    // overlong
        {{'a', 0xED, 0xA0, 0x80}, TTextEncoding::Extended},    // a surrogate
        {{'a', 0xF4, 0x90, 0x80, 0x80}, TTextEncoding::Extended},  // past U+10FFFF
        {{'a', 0xC3, 0xA9, 0xA9}, TTextEncoding::Latin1},          // a stray continuation
        {{0xC3, 0xA9, 0x01}, TTextEncoding::Binary},               // a control character: no UTF-8
        {{0xEF, 0xBB, 0xBF, 'a', 'b'}, TTextEncoding::Utf8Bom},
        {{0xEF, 0xBB, 0xBF}, TTextEncoding::Utf8},  // a mark alone is a character
        {{0xFF, 0xFE, 'a', 0}, TTextEncoding::Utf16},
        {{0xFE, 0xFF, 0, 'a', 0, 1}, TTextEncoding::Binary},  // a control character
        {{0xFF, 0xFE, 0, 0, 'a', 0, 0, 0}, TTextEncoding::Utf32},
        {{0xFF, 0xFE, 0x00, 0xD8, 0x00, 0xDC}, TTextEncoding::Utf16},  // a surrogate pair
        {{0xFF, 0xFE, 0x00, 0xDC}, TTextEncoding::Binary},             // a lone low surrogate
        {{'a', 0x81, 'b'}, TTextEncoding::Extended},
        {{0xC8, 0x85, 0x93, 0x93, 0x96, 0x15}, TTextEncoding::Ebcdic},  // "Hello" and NL
        {{0xC8, 0x85, 0x93, 0x93, 0x96, 0x25}, TTextEncoding::Extended},
        {{0x00, 0x41}, TTextEncoding::Binary},
    };
    const auto charset = [](TTextEncoding encoding) -> std::string {
        switch (encoding) {
            case TTextEncoding::Ascii:
                return "us-ascii";
            case TTextEncoding::Utf8:
            case TTextEncoding::Utf8Bom:
                return "utf-8";
            case TTextEncoding::Utf16:
                return "utf-16";
            case TTextEncoding::Latin1:
                return "iso-8859-1";
            case TTextEncoding::Extended:
                return "unknown";
            case TTextEncoding::Ebcdic:
                return "ebcdic";
            default:
                return "";
        }
    };
    const std::unique_ptr<TTextClassifier> libmagic = makeMagicTextClassifier(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes.begin(), c.bytes.end()));
        EXPECT_EQ(DetectTextEncoding(c.bytes.data(), c.bytes.size()), c.encoding);
        EXPECT_EQ(libmagic->Classify(c.bytes.data(), c.bytes.size()).charset, charset(c.encoding));
    }
}

}  // namespace test_textclassification
