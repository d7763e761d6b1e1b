/*
 * Checks the stream that scrambles bytes on their way to a file and restores them on reading,
 * together with the buffer functions ScrambleBytes and UnscrambleBytes. The tests write through
 * one stream, let its scope end, then open the file again with the same or another key, or read it
 * raw. The scrambled form has the length of the plain one, and a wrong key raises no error but
 * yields other bytes. Without a key argument the stream uses the built-in key.
 */
#include "foundation/encryptedfilestream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/tempdir.h"

using namespace kv;

TEST(CryptedFileStream, RoundTripOfEveryByteValueWithSameKey) {
    kvtest::TTempDir dir;
    std::vector<uint8_t> data(256 * 20);  // more than one internal chunk
    for (size_t i = 0; i < data.size(); ++i) {
        // Since 7 is odd, i * 7 runs through all 256 byte values in each block of 256. Adding i /
        // 256 shifts each block by one, so a block written or read in the wrong place would not
        // compare equal.
        data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    const std::vector<uint8_t> original = data;
    for (const uint8_t key : {kCryptedStreamBuiltInKey, uint8_t{0x00}, uint8_t{0x5C}}) {
        const std::string name = dir.file("k" + std::to_string(key));
        {
            TCryptedFileStream out(name, fmCreate, key);
            EXPECT_EQ(out.Write(data.data(), static_cast<int64_t>(data.size())),
                      static_cast<int64_t>(data.size()));
        }
        EXPECT_EQ(data, original) << "the caller's buffer must stay unchanged";
        EXPECT_EQ(kvtest::ReadTextFile(name).size(), data.size());

        std::vector<uint8_t> back(data.size());
        TCryptedFileStream in(name, fmOpenRead, key);
        EXPECT_EQ(in.Read(back.data(), static_cast<int64_t>(back.size())),
                  static_cast<int64_t>(back.size()));
        EXPECT_EQ(back, original);
    }
}

TEST(CryptedFileStream, ScrambledTextIsNotReadableThroughPlainOrOtherKey) {
    kvtest::TTempDir dir;
    const std::string text = "[main]\nsecretPath=/home/anna/recovered\n";
    const std::string name = dir.file("s.ini");
    {
        TCryptedFileStream out(name, fmCreate);
        out.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    }
    const std::string raw = kvtest::ReadTextFile(name);
    // Must stop the test on a mismatch, because the loop below indexes text by positions of raw.
    ASSERT_EQ(raw.size(), text.size());
    EXPECT_EQ(raw.find("main"), std::string::npos);
    EXPECT_EQ(raw.find("recovered"), std::string::npos);
    size_t same = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        same += raw[i] == text[i];
    }
    // Some bytes may match by chance; of the 39 here, at most 8 may.
    EXPECT_LT(same, text.size() / 4);

    std::string other(text.size(), '\0');
    {
        TCryptedFileStream wrongKey(name, fmOpenRead, 0x11);
        wrongKey.ReadBuffer(other.data(), static_cast<int64_t>(other.size()));
    }
    EXPECT_NE(other, text);

    std::string viaDefault(text.size(), '\0');
    TCryptedFileStream builtIn(name, fmOpenRead, kCryptedStreamBuiltInKey);
    builtIn.ReadBuffer(viaDefault.data(), static_cast<int64_t>(viaDefault.size()));
    EXPECT_EQ(viaDefault, text);
}

TEST(CryptedFileStream, EachByteDependsOnlyOnItsPosition) {
    // Scrambling is byte for byte, so a one-byte edit of the file is a
    // one-byte edit of the text: what the checksum of the default file
    // relies on to notice it.
    std::vector<uint8_t> plain(64);
    std::iota(plain.begin(), plain.end(), uint8_t{40});
    std::vector<uint8_t> scrambled(plain.size());
    ScrambleBytes(plain.data(), scrambled.data(), plain.size(), kCryptedStreamBuiltInKey);
    // Flips one bit at index 10, where the plain byte is 50. Chained scrambling would spread the
    // damage to later bytes.
    scrambled[10] ^= 0x01;
    UnscrambleBytes(scrambled.data(), scrambled.size(), kCryptedStreamBuiltInKey);
    for (size_t i = 0; i < plain.size(); ++i) {
        if (i == 10) {
            EXPECT_NE(scrambled[i], plain[i]);
        } else {
            EXPECT_EQ(scrambled[i], plain[i]) << i;
        }
    }
}

TEST(CryptedFileStream, LongPathsWork) {
    // The short-string limit of other platforms does not apply here.
    kvtest::TTempDir dir;
    // Two folder levels are used because Linux limits a single name to 255 bytes. The parts add up
    // to 120 + 1 + 120 + 13 = 254, and the temporary folder's own path takes the total past 255.
    std::string folder = dir.file(std::string(120, 'a'));
    std::filesystem::create_directory(folder);
    folder += "/" + std::string(120, 'b');
    std::filesystem::create_directory(folder);
    const std::string name = folder + "/settings.ini";
    ASSERT_GT(name.size(), 255u);
    {
        TCryptedFileStream out(name, fmCreate);
        out.WriteBuffer("x=1", 3);
    }
    char back[3] = {};
    TCryptedFileStream in(name, fmOpenRead);
    EXPECT_EQ(in.Read(back, 3), 3);
    EXPECT_EQ(std::string(back, 3), "x=1");
}

TEST(CryptedFileStream, MissingFileRaisesLikeThePlainStream) {
    // The parent folder is absent, so creating fails as well as opening, each with its own
    // exception type.
    EXPECT_THROW(TCryptedFileStream("/nonexistent-kv/x.ini", fmOpenRead), EFOpenError);
    EXPECT_THROW(TCryptedFileStream("/nonexistent-kv/x.ini", fmCreate), EFCreateError);
}
