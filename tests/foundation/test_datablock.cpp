#include "foundation/datablock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging.h"

// An allocation that cannot be satisfied must come back as nil (as it does
// without the sanitizer) so the failure paths can be tested.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace kv {
namespace {

class LineSink : public TLogSink {
public:
    explicit LineSink(std::shared_ptr<std::vector<std::string>> lines)
        : TLogSink(TLogLevel::DEBUG), lines_(std::move(lines)) {}
    void Write(TLogLevel level, const std::string& text) override {
        lines_->push_back(std::string(LogLevelName(level)) + " " + text);
    }

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

constexpr int64_t kHuge = int64_t{1} << 24;  // kHuge × kHuge bytes exceed any address space

class DataBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGlobalLogger();
        globalLogger().AddSink(std::make_unique<LineSink>(lines));
    }
    void TearDown() override { ResetGlobalLogger(); }

    // The lines logged since the last call.
    std::vector<std::string> Logged() { return std::exchange(*lines, {}); }

    static bool AllBytes(const TDataBlock& b, uint8_t value) {
        for (int64_t i = 0; i < b.getSize(); ++i) {
            if (b.memory()[i] != value) {
                return false;
            }
        }
        return true;
    }

    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
};

TEST_F(DataBlockTest, AllocReallocAndRelease) {
    TDataBlock b;
    EXPECT_EQ(b.memory(), nullptr);
    EXPECT_EQ(b.getSize(), 0);
    EXPECT_FALSE(b.owning());

    ASSERT_TRUE(b.alloc(512, 16));
    EXPECT_EQ(b.getSize(), 8192);
    EXPECT_EQ(b.memsize(), 512);
    EXPECT_EQ(b.memcount(), 16);
    EXPECT_TRUE(b.owning());
    std::memset(b.memory(), 0x5A, 8192);

    // Growing keeps the contents; a count above the checked limit is logged
    // and still honoured.
    ASSERT_TRUE(b.realloc(1, 9'000'000));
    EXPECT_EQ(Logged(), (std::vector<std::string>{
                            "ERROR TDataBlock > realloc: incorrect parameters! (memsize=1, "
                            "memcount=9000000)"}));
    EXPECT_EQ(b.getSize(), 9'000'000);
    EXPECT_EQ(b.memory()[8191], 0x5A);
    b.memory()[8'999'999] = 1;

    ASSERT_TRUE(b.realloc(512, 4));
    EXPECT_EQ(b.getSize(), 2048);
    EXPECT_EQ(b.memory()[0], 0x5A);
    EXPECT_TRUE(Logged().empty());

    b.release();
    EXPECT_EQ(b.memory(), nullptr);
    EXPECT_EQ(b.getSize(), 0);
    EXPECT_FALSE(b.owning());

    // realloc without an owned block allocates one.
    ASSERT_TRUE(b.realloc(4, 4));
    EXPECT_TRUE(b.owning());
    EXPECT_EQ(b.getSize(), 16);
}

TEST_F(DataBlockTest, BadSizesAreRefusedWithoutTouchingMemory) {
    struct Case {
        int64_t memsize, memcount;
        std::vector<std::string> realloclines;  // besides the parameter line
    };
    const Case cases[] = {
        {-1, 10, {}},
        {10, -1, {}},
        {INT64_MAX, 2, {}},  // the product overflows
        {kHuge, kHuge, {"ERROR TDataBlock > realloc failed"}},
    };
    for (const auto& c : cases) {
        TDataBlock b;
        ASSERT_TRUE(b.alloc(16, 4));
        std::memset(b.memory(), 0x11, 64);
        Logged();

        // realloc keeps the old block.
        EXPECT_FALSE(b.realloc(c.memsize, c.memcount));
        std::vector<std::string> want = {
            "ERROR TDataBlock > realloc: incorrect parameters! (memsize=" +
            std::to_string(c.memsize) + ", memcount=" + std::to_string(c.memcount) + ")"};
        want.insert(want.end(), c.realloclines.begin(), c.realloclines.end());
        EXPECT_EQ(Logged(), want);
        EXPECT_EQ(b.getSize(), 64);
        EXPECT_TRUE(AllBytes(b, 0x11));

        // alloc releases first and is left empty.
        EXPECT_FALSE(b.alloc(c.memsize, c.memcount));
        EXPECT_EQ(Logged(), (std::vector<std::string>{"ERROR TDataBlock > alloc failed"}));
        EXPECT_EQ(b.memory(), nullptr);
        EXPECT_EQ(b.getSize(), 0);
        EXPECT_FALSE(b.owning());
    }
}

TEST_F(DataBlockTest, BorrowedMemoryIsNeverFreed) {
    std::vector<uint8_t> buffer(100, 7);
    {
        TDataBlock b;
        ASSERT_TRUE(b.alloc(8, 8));  // kept aside while the block borrows
        uint8_t* const own = b.memory();
        ASSERT_TRUE(b.setPtr(buffer.data(), 10, 10));
        EXPECT_TRUE(Logged().empty());
        EXPECT_EQ(b.memory(), buffer.data());
        EXPECT_EQ(b.getSize(), 100);
        EXPECT_FALSE(b.owning());
        // Owning again takes the block kept, not a new one (a reader that
        // lends and copies by turns allocates once).
        ASSERT_TRUE(b.realloc(8, 8));
        EXPECT_TRUE(b.owning());
        EXPECT_EQ(b.memory(), own);
        ASSERT_TRUE(b.setPtr(buffer.data(), 10, 10));
        b.release();
        EXPECT_EQ(b.memory(), nullptr);
        ASSERT_TRUE(b.setPtr(buffer.data(), 100, 1));
    }  // destroyed while borrowing
    EXPECT_EQ(buffer[99], 7);

    // A nil pointer with a size, or a size that cannot be computed, is
    // logged and refused: the block stays as it was.
    TDataBlock b;
    ASSERT_TRUE(b.setPtr(buffer.data(), 10, 10));
    EXPECT_FALSE(b.setPtr(nullptr, 512, 1));
    EXPECT_FALSE(b.setPtr(buffer.data(), -1, 1));
    EXPECT_FALSE(b.setPtr(buffer.data(), INT64_MAX, 4));
    EXPECT_EQ(Logged(),
              (std::vector<std::string>{
                  "ERROR TDataBlock > setPtr: incorrect parameters! (memsize=512, memcount=1, "
                  "ptr=0000000000000000)",
                  "ERROR TDataBlock > setPtr: incorrect parameters! (memsize=-1, memcount=1, ptr=" +
                      Format("%p", static_cast<const void*>(buffer.data())) + ")",
                  "ERROR TDataBlock > setPtr: incorrect parameters! (memsize=9223372036854775807, "
                  "memcount=4, ptr=" +
                      Format("%p", static_cast<const void*>(buffer.data())) + ")"}));
    EXPECT_EQ(b.memory(), buffer.data());
    EXPECT_EQ(b.getSize(), 100);
}

TEST_F(DataBlockTest, InitWithDataCopiesOnlyWhatFits) {
    std::vector<uint8_t> source(8192);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    TDataBlock b;
    ASSERT_TRUE(b.alloc(512, 16));
    std::memset(b.memory(), 0, 8192);
    Logged();

    struct Refusal {
        const void* src;
        int64_t offset, memsize, memcount;
    };
    const Refusal refusals[] = {
        {source.data(), 8000, 512, 1},     // runs past the end
        {source.data(), -512, 512, 1},     // negative offset
        {source.data(), 0, INT64_MAX, 3},  // the product overflows
        {source.data(), INT64_MAX, 1, 1},  // the end overflows
        {source.data(), 0, -1, 1},         //
        {nullptr, 0, 512, 1},              // nothing to copy from
        {source.data(), 7681, 512, 1},     // one byte too many
    };
    for (const auto& r : refusals) {
        EXPECT_FALSE(b.initWithData(r.src, r.offset, r.memsize, r.memcount));
        EXPECT_EQ(Logged(),
                  (std::vector<std::string>{
                      "ERROR TDataBlock > initWithData: incorrect data size (msize=" +
                      std::to_string(r.memsize) + ", mcount=" + std::to_string(r.memcount) +
                      ", ofs=" + std::to_string(r.offset) + ", getSize=8192)"}));
        EXPECT_TRUE(AllBytes(b, 0));
    }

    // The last element exactly.
    ASSERT_TRUE(b.initWithData(source.data(), 7680, 512, 1));
    EXPECT_EQ(std::memcmp(b.memory() + 7680, source.data(), 512), 0);
    EXPECT_EQ(b.memory()[7679], 0);

    // Size and count 0 stand for the block's own: the whole block.
    ASSERT_TRUE(b.initWithData(source.data(), 0, 0, 0));
    EXPECT_EQ(std::memcmp(b.memory(), source.data(), 8192), 0);
    // A count of 0 with an explicit size: that size times the block's count.
    EXPECT_FALSE(b.initWithData(source.data(), 1, 512, 0));
    EXPECT_EQ(Logged().size(), 1u);

    // An empty block takes nothing, and copying nothing into it is fine.
    TDataBlock empty;
    EXPECT_TRUE(empty.initWithData(source.data(), 0, 0, 0));
    EXPECT_FALSE(empty.initWithData(source.data(), 0, 1, 1));
}

}  // namespace
}  // namespace kv
