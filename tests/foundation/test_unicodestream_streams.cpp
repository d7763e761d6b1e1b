// File streams with share modes and creation errors, the memory streams and
// the stream base's buffer operations.
#include <gtest/gtest.h>
#include <unistd.h>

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

// A handle that closes itself, so a failing assertion leaks nothing.
struct Handle {
    THandle h;
    explicit Handle(THandle handle) : h(handle) {}
    // The close runs even when the open failed and h is kInvalidHandle, because the tests also
    // wrap opens that they expect to be refused. Keep one Handle per open: a copy would close the
    // same handle twice.
    ~Handle() { FileCloseUNC(h); }
    bool ok() const { return h != kInvalidHandle; }
};

}  // namespace

// Each row opens the same file twice within one process and checks whether the second open
// succeeds while the first handle is still held.
TEST(ShareModes, SecondOpenFollowsTheLockOfTheFirst) {
    kvtest::TTempDir dir;
    const std::string f = dir.prefix() + "locked";
    kvtest::WriteTextFile(f, "data");
    struct Case {
        uint16_t first, second;
        bool secondOpens;
    };
    // Rows two and six show that deny-none neither respects a lock nor leaves one: it opens a file
    // held exclusively, and an exclusive open succeeds after it. Two deny-write readers can
    // coexist, but a writer is refused beside a deny-write reader.
    const Case cases[] = {
        {fmOpenRead, fmOpenRead, false},  // compatible is exclusive
        {fmOpenRead | fmShareExclusive, fmOpenRead | fmShareDenyNone, true},
        {fmOpenRead | fmShareExclusive, fmOpenReadWrite | fmShareDenyWrite, false},
        {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, true},
        {fmOpenRead | fmShareDenyWrite, fmOpenWrite | fmShareExclusive, false},
        {fmOpenReadWrite | fmShareDenyNone, fmOpenRead | fmShareExclusive, true},
    };
    for (const auto& c : cases) {
        // Both handles are closed at the end of each pass, so every row starts with an unlocked
        // file.
        Handle a(FileOpenUNC(f, c.first));
        ASSERT_TRUE(a.ok());
        Handle b(FileOpenUNC(f, c.second));
        EXPECT_EQ(b.ok(), c.secondOpens) << std::hex << c.first << " then " << c.second;
    }
    // Released with the handle.
    {
        // A mode without share bits locks exclusively, as the first row of the table shows, so the
        // later open can succeed only if closing this handle dropped the lock.
        Handle a(FileOpenUNC(f, fmOpenRead));
        ASSERT_TRUE(a.ok());
    }
    Handle again(FileOpenUNC(f, fmOpenRead));
    EXPECT_TRUE(again.ok());
}

TEST(ShareModes, InvalidModesAndMissingFiles) {
    kvtest::TTempDir dir;
    const std::string f = dir.prefix() + "f";
    kvtest::WriteTextFile(f, "x");
    // The file exists and nobody holds it, so only the mode itself can cause the refusal.
    EXPECT_EQ(FileOpenUNC(f, 0x0030), kInvalidHandle);  // no such share part
    EXPECT_EQ(FileOpenUNC(f, 0x0003), kInvalidHandle);  // no such access part
    EXPECT_EQ(FileOpenUNC(dir.prefix() + "missing", fmOpenRead | fmShareDenyNone), kInvalidHandle);
    EXPECT_FALSE(FileExistsUNC(dir.prefix() + "missing"));
}

TEST(FileStream, CreationErrorsNameTheFile) {
    kvtest::TTempDir dir;
    const std::string missing = dir.prefix() + "nofolder/file";
    try {
        // The parent folder is never made, so creation must fail whatever the share bits are. That
        // leaves the mode alone to decide which exception type and message come out.
        TFileStreamUNC s(missing, fmCreate);
        FAIL() << "created";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(e.Message(), "Unable to create file \"" + missing + "\"");
    }
    // A create mode with share bits reports an open error.
    try {
        TFileStreamUNC s(missing, fmCreate | fmShareDenyWrite);
        FAIL() << "created";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), "Unable to open file \"" + missing + "\"");
    }
    // A failed read open must not leave a new file behind, which the next check confirms.
    EXPECT_THROW(TFileStreamUNC(dir.prefix() + "absent", fmOpenRead), EFOpenError);
    EXPECT_FALSE(FileExistsUNC(dir.prefix() + "absent"));
}

TEST(FileStream, CreateLocksAndRefusesALockedFileWithoutEmptyingIt) {
    kvtest::TTempDir dir;
    const std::string f = dir.prefix() + "log.txt";
    kvtest::WriteTextFile(f, "old content");
    {
        TFileStreamUNC created(f, fmCreate);
        EXPECT_EQ(created.Size(), 0);  // emptied
        created.WriteBuffer("new", 3);
        // A created stream holds an exclusive lock.
        EXPECT_EQ(Handle(FileOpenUNC(f, fmOpenRead | fmShareDenyWrite)).h, kInvalidHandle);
        // A second create does not destroy what the holder is writing.
        EXPECT_THROW(TFileStreamUNC(f, fmCreate), EFCreateError);
        // The handle function reports the lock through its return value, where the stream
        // constructor throws.
        EXPECT_EQ(FileCreateExclusiveUNC(f), kInvalidHandle);
        // Still "new" after both refused creates, so the lock is tested before the file is
        // emptied.
        EXPECT_EQ(kvtest::ReadTextFile(f), "new");
    }
    // Deny-none creates ignore other holders' locks, as they ask.
    Handle holder(FileOpenUNC(f, fmOpenRead | fmShareDenyWrite));
    ASSERT_TRUE(holder.ok());
    Handle h(FileCreateWithModeUNC(f, fmShareDenyNone));
    EXPECT_TRUE(h.ok());
    // The three bytes of "new" are gone although holder still has its deny-write lock.
    EXPECT_EQ(GetFileSizeUNC(f), 0);
}

TEST(FileStream, ReadWriteSeekAndTruncate) {
    kvtest::TTempDir dir;
    const std::string f = dir.prefix() + "s.bin";
    TFileStreamUNC s(f, fmCreate | fmShareDenyWrite);
    EXPECT_EQ(s.FileName(), f);
    s.WriteBuffer("0123456789", 10);
    EXPECT_EQ(s.Position(), 10);
    EXPECT_EQ(s.Size(), 10);
    // Four back from the end of ten bytes is position 6, which leaves "6789" for the next read.
    EXPECT_EQ(s.Seek(-4, TSeekOrigin::soEnd), 6);
    char buf[8] = {};
    // Read may return fewer bytes than asked, here 4 of 8, and then 0 at the end, without
    // throwing.
    EXPECT_EQ(s.Read(buf, 8), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(s.Read(buf, 8), 0);
    // Position 10 minus 100 would lie before the start, so the seek is refused with -1.
    EXPECT_EQ(s.Seek(-100, TSeekOrigin::soCurrent), -1);

    s.SetPosition(3);
    EXPECT_TRUE(s.TruncateAtPosition());
    EXPECT_EQ(s.Size(), 3);
    EXPECT_EQ(s.Position(), 3);
    EXPECT_TRUE(s.SetSize(6));  // extends with zeros
    // The explicit length 6 is needed because a plain literal would end at its first zero byte.
    EXPECT_EQ(kvtest::ReadTextFile(f), std::string("012\0\0\0", 6));
    s.SetPosition(0);
    // ReadBuffer needs the full count: 7 bytes from a 6-byte file throw where Read would return 6.
    EXPECT_THROW(s.ReadBuffer(buf, 7), EReadError);

    // A read-only stream cannot write; a write-only stream cannot read.
    TFileStreamUNC r(f, fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(r.Write("x", 1), 0);
    // Read and Write report a refused transfer as 0; WriteBuffer turns it into an exception.
    EXPECT_THROW(r.WriteBuffer("x", 1), EWriteError);
    TFileStreamUNC w(f, fmOpenWrite | fmShareDenyNone);
    EXPECT_EQ(w.Read(buf, 1), 0);
}

TEST(FileStream, HandleStreamDoesNotCloseItsHandle) {
    kvtest::TTempDir dir;
    const std::string f = dir.prefix() + "h";
    kvtest::WriteTextFile(f, "abc");
    Handle h(FileOpenUNC(f, fmOpenRead | fmShareDenyNone));
    ASSERT_TRUE(h.ok());
    {
        // The stream only borrows the handle; h stays the owner and closes it.
        THandleStreamUNC s(h.h);
        EXPECT_EQ(s.Size(), 3);
    }
    char c = 0;
    // Getting 'a' also shows that asking for Size left the file offset at the start.
    EXPECT_EQ(::read(h.h, &c, 1), 1);
    EXPECT_EQ(c, 'a');
}

TEST(MemoryStreams, BufMemoryStreamReadsTheCallersBlockAndRefusesWrites) {
    const char data[] = "hello world";
    // The length 11 leaves out the literal's closing zero byte.
    TBufMemoryStream s(data, 11);
    EXPECT_EQ(s.Size(), 11);
    EXPECT_EQ(s.Position(), 0);
    char buf[16] = {};
    EXPECT_EQ(s.Read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(s.Seek(-3, TSeekOrigin::soEnd), 8);
    EXPECT_EQ(s.Read(buf, 16), 3);
    EXPECT_EQ(std::string(buf, 3), "rld");
    // Beyond the end reads nothing; before the start is refused.
    EXPECT_EQ(s.Seek(100, TSeekOrigin::soBeginning), 100);
    EXPECT_EQ(s.Read(buf, 1), 0);
    EXPECT_EQ(s.Seek(-1, TSeekOrigin::soBeginning), -1);
    // The refused seek leaves the earlier position, 100, in place.
    EXPECT_EQ(s.Position(), 100);
    try {
        s.Write("x", 1);
        FAIL() << "written";
    } catch (const EStreamError& e) {
        EXPECT_EQ(e.Message(), "Writing to TBufMemoryStream is not supported");
    }
    EXPECT_EQ(std::string(data), "hello world");
}

TEST(MemoryStreams, MemoryStreamGrowsAndCopies) {
    TMemoryStream m;
    m.WriteBuffer("abc", 3);
    // Moving past the end does not grow the stream; the write at 6 does, and bytes 3 to 5 are
    // filled with zeros.
    m.SetPosition(6);
    m.WriteBuffer("z", 1);
    EXPECT_EQ(m.Size(), 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 7),
              std::string("abc\0\0\0z", 7));
    // Shrinking pulls the position back from 7 to the new end.
    EXPECT_TRUE(m.SetSize(2));
    EXPECT_EQ(m.Position(), 2);
    EXPECT_EQ(m.Size(), 2);

    // CopyFrom with 0 copies the whole source from its start.
    const std::string big(200'000, 'q');
    TBufMemoryStream src(big.data(), static_cast<int64_t>(big.size()));
    // A count of 0 must ignore this position; copying from here would give only 199,500 bytes.
    src.SetPosition(500);
    TMemoryStream dst;
    EXPECT_EQ(dst.CopyFrom(src, 0), 200'000);
    EXPECT_EQ(dst.Size(), 200'000);
    // Ten bytes remain from here, and a nonzero count copies from the current position. They are
    // appended to dst, and the source is then at its end, so one more byte throws.
    src.SetPosition(199'990);
    EXPECT_EQ(dst.CopyFrom(src, 10), 10);
    EXPECT_EQ(dst.Size(), 200'010);
    EXPECT_THROW(dst.CopyFrom(src, 1), EReadError);

    dst.Clear();
    EXPECT_EQ(dst.Size(), 0);
    EXPECT_EQ(dst.Position(), 0);
}
