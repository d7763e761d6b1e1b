// The user's signature file of the bulk analyser, read as the program reads
// it at the carving analyser's creation; the records it adds are then
// registered with a matcher of the carving analyser's window and matched,
// and the analyser is run, over the input's own bytes (records may well
// match their own signature bytes there).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "carving/analysers/bulkstreamanalyser.h"
#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "support/fuzzenv.h"

namespace {

// The input's bytes as a stream, zero-padded to whole 512-byte blocks.
class TBytesStream : public kv::TDataStream {
public:
    TBytesStream(const uint8_t* data, size_t size) : bytes_(data, data + size) {
        bytes_.resize((size + 511) / 512 * 512 + kv::TBulkStreamAnalyser::WindowSize, 0);
    }
    int64_t Position() override { return position_; }
    int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
    int64_t Seek(int64_t offset, kv::TSeekOrigin origin) override {
        const int64_t target = origin == kv::TSeekOrigin::soBeginning ? offset
                               : origin == kv::TSeekOrigin::soCurrent ? position_ + offset
                                                                      : Size() - offset;
        if (target < 0 || target > Size()) {
            return -1;
        }
        return position_ = target;
    }
    int32_t doRead(int32_t count, void* buffer) override {
        const int64_t n = std::clamp<int64_t>(Size() - position_, 0, std::max(count, 0));
        std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
        position_ += n;
        return static_cast<int32_t>(n);
    }
    const uint8_t* doGetData(int32_t count) override {
        if (count <= 0 || Size() - position_ < count) {
            return nullptr;
        }
        const uint8_t* p = bytes_.data() + position_;
        position_ += count;
        return p;
    }
    bool doOpen(bool) override { return true; }
    void doClose() override {}

private:
    std::vector<uint8_t> bytes_;
    int64_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    const std::string path = kvfuzz::WriteScratchFile("kvsig.dat", data, size);
    if (path.empty()) {
        return 0;
    }
    kv::TBulkStreamAnalyser bulk(path);
    kvfuzz::Keep(bulk.getSignatureCount() + bulk.getMimeEntryCount());

    kv::TSigMatcher matcher;
    bulk.RegisterSignatures(matcher, 36);
    matcher.Build();

    TBytesStream bytes(data, size);
    kv::TComfortDataStream stream(&bytes);
    for (int64_t offset = 0; offset + kv::TBulkStreamAnalyser::WindowSize <= stream.Size();
         offset += 512) {
        stream.SetPosition(offset);
        kvfuzz::Keep(
            matcher.MatchSignatures(stream.getData(kv::TSigMatcher::DefaultWindowSize)).count());
        stream.SetPosition(offset);
        kv::TAnalyseResult result;
        kvfuzz::Keep(bulk.Analyse(stream, result) ? result.MimeType.size() : 0);
    }
    return 0;
}
