#include "foundation/textreader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/bufstream.h"
#include "foundation/unicodestream.h"
#include "support/files.h"
#include "support/tempdir.h"

using namespace kv;

namespace {

// A reader over text held in memory.
struct MemReader {
    std::string text;
    TBufMemoryStream stream;
    TTextReaderWriter reader;
    explicit MemReader(std::string t)
        : text(std::move(t)),
          stream(text.data(), static_cast<int64_t>(text.size())),
          reader(stream) {}
};

}  // namespace

TEST(TextReader, LineEndsAreLfOrCrLf) {
    MemReader m("a\r\nb\nc");
    EXPECT_EQ(m.reader.ReadLine(), "a");
    EXPECT_EQ(m.reader.ReadLine(), "b");
    EXPECT_FALSE(m.reader.Eof());
    EXPECT_EQ(m.reader.ReadLine(), "c");
    EXPECT_TRUE(m.reader.Eof());
    EXPECT_EQ(m.reader.ReadLine(), "");

    // A CR inside a line or at the very end is text; empty lines are lines.
    MemReader lone("x\ry\n\n\r\nz\r");
    EXPECT_EQ(lone.reader.ReadLine(), "x\ry");
    EXPECT_EQ(lone.reader.ReadLine(), "");
    EXPECT_EQ(lone.reader.ReadLine(), "");
    EXPECT_EQ(lone.reader.ReadLine(), "z\r");
    EXPECT_TRUE(lone.reader.Eof());
    EXPECT_EQ(lone.stream.Position(), static_cast<int64_t>(lone.text.size()));

    // CR CR LF: only the last CR belongs to the line end.
    MemReader crcr("p\r\r\nq");
    EXPECT_EQ(crcr.reader.ReadLine(), "p\r");
    EXPECT_EQ(crcr.reader.ReadLine(), "q");
}

TEST(TextReader, LongLinesAcrossTheBufferBoundary) {
    // The CR is the last byte of one 1024-byte chunk and the LF the first of
    // the next, for a line starting at the stream's start and one starting
    // in the middle.
    const std::string first(1023, 'a');
    const std::string second(3000, 'b');
    const std::string third(3071, 'c');
    MemReader m(first + "\r\n" + second + "\n" + third + "\r\n" + "tail");
    EXPECT_EQ(m.reader.ReadLine(), first);
    EXPECT_EQ(m.reader.ReadLine(), second);
    const int64_t thirdStart = m.stream.Position();
    EXPECT_EQ(m.reader.ReadLine(), third);
    EXPECT_EQ(m.stream.Position(), thirdStart + 3071 + 2);
    EXPECT_EQ(m.reader.ReadLine(), "tail");

    // A CR at a chunk's end followed by text stays in the line.
    const std::string crMid = std::string(1023, 'd') + "\rmore";
    MemReader k(crMid + "\nnext");
    EXPECT_EQ(k.reader.ReadLine(), crMid);
    EXPECT_EQ(k.reader.ReadLine(), "next");
}

TEST(TextReader, ReadIntegerAndTokens) {
    struct Case {
        std::string text;
        int64_t value;
        int64_t positionAfter;
    };
    const Case cases[] = {
        {"   -42 ", -42, 6},  // blanks skipped, stops on the last blank
        {"abc", 0, 0},        // nothing consumed
        {"1.5x", 0, 3},       // a token, but not an integer
        {"1E3", 0, 3},
        {"9223372036854775807", INT64_MAX, 19},
        {"-9223372036854775808", INT64_MIN, 20},
        {"9223372036854775808", 0, 19},  // out of range
        {"-", 0, 1},
        {"", 0, 0},
        {"12,34;", 0, 5},
        {"7\n8", 7, 1},
    };
    for (const auto& c : cases) {
        MemReader m(c.text);
        EXPECT_EQ(m.reader.ReadInteger(), c.value) << "'" << c.text << "'";
        EXPECT_EQ(m.stream.Position(), c.positionAfter) << "'" << c.text << "'";
    }

    // Blanks are skipped only at the start; the limit is checked per chunk,
    // so a token after skipped blanks can pass it.
    MemReader t("  12345678 9");
    std::string token;
    t.reader.ReadToken(6, token);
    EXPECT_EQ(token, "12345678");
    EXPECT_EQ(t.stream.Position(), 10);
    t.reader.ReadToken(6, token);
    EXPECT_EQ(token, "9");
    t.reader.ReadToken(6, token);
    EXPECT_EQ(token, "");

    // Several integers on a line, as the bad-block list stores them.
    MemReader list("10 20 -30\n");
    EXPECT_EQ(list.reader.ReadInteger(), 10);
    EXPECT_EQ(list.reader.ReadInteger(), 20);
    EXPECT_EQ(list.reader.ReadInteger(), -30);
    EXPECT_EQ(list.reader.ReadChar(), '\n');
    EXPECT_EQ(list.reader.ReadChar(), '\0');
}

TEST(TextReader, OpeningByNameAndModes) {
    kvtest::TTempDir dir;
    const std::string missing = dir.prefix() + "missing.txt";
    for (uint16_t mode : {fmOpenRead, fmOpenWrite, fmOpenReadWrite}) {
        TTextReaderWriter r(missing, mode);
        EXPECT_TRUE(r.OpenFailed());
        EXPECT_EQ(r.Stream(), nullptr);
        EXPECT_FALSE(FileExistsUNC(missing));
    }
    // A create in a missing folder fails without raising.
    TTextReaderWriter bad(dir.prefix() + "no/such.txt", fmCreate);
    EXPECT_TRUE(bad.OpenFailed());

    const std::string f = dir.prefix() + "new.txt";
    {
        TTextReaderWriter w(f, fmCreate);
        ASSERT_FALSE(w.OpenFailed());
        EXPECT_EQ(w.FileName(), f);
        EXPECT_EQ(w.Mode(), fmCreate);
        EXPECT_TRUE(FileExistsUNC(f));
        // Empty file: at the end at once.
        EXPECT_TRUE(w.Eof());
        EXPECT_EQ(w.ReadLine(), "");
        EXPECT_EQ(w.ReadChar(), '\0');
        w.WriteLine("");
        EXPECT_EQ(w.Stream()->Size(), 1);
        w.Write("one");
        w.WriteLine(" two");
        EXPECT_TRUE(w.Flush());
        // While the writer holds its exclusive lock, a second one fails.
        TTextReaderWriter second(f, fmOpenRead);
        EXPECT_TRUE(second.OpenFailed());
    }
    EXPECT_EQ(kvtest::ReadTextFile(f), "\none two\n");

    // Appending after SeekToEnd, then reading back from the start.
    TTextReaderWriter rw(f, fmOpenReadWrite | fmShareDenyWrite);
    ASSERT_FALSE(rw.OpenFailed());
    rw.SeekToEnd();
    rw.WriteLine("three");
    rw.Stream()->SetPosition(0);
    EXPECT_EQ(rw.ReadLine(), "");
    EXPECT_EQ(rw.ReadLine(), "one two");
    EXPECT_EQ(rw.ReadLine(), "three");
    EXPECT_TRUE(rw.Eof());
}

TEST(TextReader, AttachedStreams) {
    TMemoryStream owned;
    {
        TTextReaderWriter w(owned);
        EXPECT_FALSE(w.OpenFailed());
        EXPECT_TRUE(w.FileName().empty());
        w.WriteLine("kept");
        EXPECT_TRUE(w.Flush());  // nothing to force for memory
    }
    // Not owned: the stream outlives the reader.
    EXPECT_EQ(owned.Size(), 5);

    auto stream = std::make_unique<TMemoryStream>();
    stream->WriteBuffer("x\n", 2);
    stream->SetPosition(0);
    TTextReaderWriter r(std::move(stream));
    EXPECT_EQ(r.ReadLine(), "x");
    EXPECT_TRUE(r.Eof());

    // A read-only memory block refuses the write with the stream's error.
    const char text[] = "ro";
    TBufMemoryStream ro(text, 2);
    TTextReaderWriter rr(ro);
    EXPECT_THROW(rr.WriteLine("no"), EStreamError);
}
