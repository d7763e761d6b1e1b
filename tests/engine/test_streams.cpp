// Streams over found items and shifted views of other streams.
#include <gtest/gtest.h>

#include <climits>
#include <numeric>
#include <vector>

#include "engine/substream.h"
#include "engine/volumeitemstream.h"
#include "support_fakes.h"

using namespace kv;
using kvtest::PatternByte;
using kvtest::TFakeItem;

// The fake item keeps a list of the reads it was asked for, so both the bytes that come back and
// the offset and count that reached the item can be checked.
TEST(VolumeItemStream, ReadsUpToTheItemsSize) {
    TFakeItem item("f", nullptr, false, 1000);
    TVolumeItemStream stream(&item);
    EXPECT_EQ(stream.Size(), 1000);
    EXPECT_EQ(stream.Position(), 0);

    std::vector<uint8_t> buffer(4096, 0);
    EXPECT_EQ(stream.Read(buffer.data(), 4096), 1000);
    ASSERT_EQ(item.requests.size(), 1u);
    EXPECT_EQ(item.requests[0].count, 1000);
    EXPECT_EQ(item.requests[0].offset, 0);
    EXPECT_EQ(buffer[999], PatternByte(999));
    EXPECT_EQ(stream.Position(), 1000);
    EXPECT_EQ(stream.Read(buffer.data(), 4096), 0);
    // At the end of the content the stream answers 0 by itself, so the item has still seen only
    // one request.
    EXPECT_EQ(item.requests.size(), 1u);

    // Seeks are not clamped; reads outside the content return 0 and stay put.
    EXPECT_EQ(stream.Seek(2000, TSeekOrigin::soBeginning), 2000);
    EXPECT_EQ(stream.Read(buffer.data(), 10), 0);
    EXPECT_EQ(stream.Position(), 2000);
    EXPECT_EQ(stream.Seek(-1, TSeekOrigin::soBeginning), -1);
    EXPECT_EQ(stream.Read(buffer.data(), 10), 0);
    // With 1000 bytes, 10 before the end is 990 and 5 further is 995. A read of 100 there is cut
    // to the 5 bytes left before it reaches the item.
    EXPECT_EQ(stream.Seek(-10, TSeekOrigin::soEnd), 990);
    EXPECT_EQ(stream.Seek(5, TSeekOrigin::soCurrent), 995);
    EXPECT_EQ(stream.Read(buffer.data(), 100), 5);
    EXPECT_EQ(item.requests.back().offset, 995);
    EXPECT_EQ(item.requests.back().count, 5);
    EXPECT_EQ(buffer[0], PatternByte(995));

    // A seek that would overflow is refused and the position stays.
    EXPECT_EQ(stream.Seek(INT64_MAX, TSeekOrigin::soCurrent), -1);
    // The last read ended at 995 + 5 = 1000, and adding INT64_MAX to that does not fit in 64 bits.
    EXPECT_EQ(stream.Position(), 1000);

    // Writes and size changes do nothing.
    EXPECT_EQ(stream.Write(buffer.data(), 100), 0);
    EXPECT_FALSE(stream.SetSize(10));
    EXPECT_EQ(stream.Size(), 1000);
    EXPECT_EQ(stream.Position(), 1000);
}

TEST(VolumeItemStream, ReaderAnswersOutsideTheRequestAreClamped) {
    TFakeItem item("f", nullptr, false, 1000);
    TVolumeItemStream stream(&item);
    uint8_t buffer[64];
    // The item now claims 5000 bytes for a request of 64. The position may advance only by what
    // was asked for, and a negative answer counts as 0.
    item.readResultOverride = std::make_unique<int64_t>(5000);
    EXPECT_EQ(stream.Read(buffer, 64), 64);
    EXPECT_EQ(stream.Position(), 64);
    *item.readResultOverride = -3;
    EXPECT_EQ(stream.Read(buffer, 64), 0);
    EXPECT_EQ(stream.Position(), 64);
}

TEST(SubStream, ShiftsTheParentByTheBaseOffset) {
    TMemoryStream parent;
    std::vector<uint8_t> data(2048);
    // The bytes wrap at 256, so offset 512 holds 0 and offset 2047 holds 255.
    std::iota(data.begin(), data.end(), 0);
    parent.WriteBuffer(data.data(), 2048);

    TSubStream view(&parent, 512);
    // Writing left the parent at 2048. Seeking the view to 0 moves the parent to 512, where the
    // read below starts.
    EXPECT_EQ(view.Seek(0, TSeekOrigin::soBeginning), 0);
    EXPECT_EQ(parent.Position(), 512);
    std::vector<uint8_t> buffer(4096, 0);
    EXPECT_EQ(view.Read(buffer.data(), 4096), 1536);
    EXPECT_EQ(buffer[0], static_cast<uint8_t>(512));
    EXPECT_EQ(buffer[1535], static_cast<uint8_t>(2047));
    EXPECT_EQ(view.Seek(0, TSeekOrigin::soEnd), 1536);
    EXPECT_EQ(view.Size(), 1536);
    EXPECT_EQ(view.Seek(100, TSeekOrigin::soBeginning), 100);
    EXPECT_EQ(view.Seek(-50, TSeekOrigin::soCurrent), 50);
    EXPECT_EQ(view.Position(), 50);
    // The view keeps its place through the parent: 512 + 50 = 562.
    EXPECT_EQ(parent.Position(), 562);
    // The view writes nothing.
    EXPECT_EQ(view.Write(buffer.data(), 10), 0);
    EXPECT_EQ(parent.Size(), 2048);
    // A move the parent refuses stays refused; one that would overflow is not made.
    EXPECT_EQ(view.Seek(-600, TSeekOrigin::soBeginning), -1);
    EXPECT_EQ(view.Seek(INT64_MAX, TSeekOrigin::soBeginning), -1);
}

TEST(SubStream, ItemInsideAFoundFile) {
    // The thumbnail path: an image embedded in a found file, read through both.
    TFakeItem item("f", nullptr, false, 5000);
    TVolumeItemStream outer(&item);
    TSubStream inner(&outer, 4096);
    // 5000 - 4096 leaves 904 bytes for the inner view.
    EXPECT_EQ(inner.Size(), 904);
    EXPECT_EQ(inner.Seek(0, TSeekOrigin::soBeginning), 0);
    uint8_t b[8];
    EXPECT_EQ(inner.Read(b, 8), 8);
    // Offset 0 of the inner view is offset 4096 of the item.
    EXPECT_EQ(b[0], PatternByte(4096));
}
