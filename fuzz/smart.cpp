// The SMART data: the input is a data page, a threshold page and the text of
// an attribute database, in that order (each page up to 512 bytes, the rest
// is text). The pages are decoded as the SMART window decodes them, and read
// through a pass-through that answers every command with the input's pages
// and status, so the reader's judgement of the answers runs too; the text is
// parsed as smart.db and every decoded attribute looked up in it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "disks/smartattrs.h"
#include "disks/smartdb.h"
#include "disks/atasmart.h"
#include "platform/sgio.h"
#include "support/fuzzenv.h"

namespace {

// Answers IDENTIFY with the data page (so its SMART bit decides), SMART
// READ DATA and READ THRESHOLDS with the two pages, and every command with a
// status and sense bytes taken from the threshold page's tail.
class TInputPassThrough : public kv::TScsiPassThrough {
public:
    TInputPassThrough(const uint8_t* data, size_t dataSize, const uint8_t* limits, size_t limitSize)
        : data_(data), dataSize_(dataSize), limits_(limits), limitSize_(limitSize) {}
    int open(const std::string&) override { return 3; }
    void close(int) override {}
    kv::TScsiCommandResult execute(int, const uint8_t* cdb, size_t, uint8_t* dataIn,
                                   size_t dataInLength, unsigned) override {
        kv::TScsiCommandResult result;
        const bool thresholds = cdb[14] == 0xB0 && cdb[4] == 0xD1;
        const uint8_t* page = thresholds ? limits_ : data_;
        const size_t pageSize = thresholds ? limitSize_ : dataSize_;
        if (dataIn) {
            std::memcpy(dataIn, page, std::min(pageSize, dataInLength));
        }
        if (limitSize_ >= 512) {
            // Bytes 500-511: status, host status and ten bytes of sense.
            result.status = limits_[500] & 0x03 ? 0x02 : 0x00;
            result.hostStatus = limits_[501] > 0xF0 ? 1 : 0;
            result.sense.assign(limits_ + 502, limits_ + 512);
        }
        return result;
    }

private:
    const uint8_t* data_;
    size_t dataSize_;
    const uint8_t* limits_;
    size_t limitSize_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    const size_t dataSize = std::min<size_t>(size, kv::SmartPageSize);
    const uint8_t* limits = data + dataSize;
    const size_t limitSize = std::min<size_t>(size - dataSize, kv::SmartPageSize);
    const std::string_view text(reinterpret_cast<const char*>(limits + limitSize),
                                size - dataSize - limitSize);

    const auto values = kv::DecodeSmartAttributes(data, dataSize, limits, limitSize);
    kvfuzz::Keep(kv::SmartPageRevision(data, dataSize) + values.size());

    const auto records = kv::ParseSmartAttrText(text);
    kvfuzz::Keep(records.size());
    for (const kv::TSmartAttr& attr : records) {
        kvfuzz::Keep(attr.n.size() + attr.d.size() + static_cast<uint64_t>(attr.fi + attr.b));
    }

    kv::TMacSMART smart(std::make_shared<TInputPassThrough>(data, dataSize, limits, limitSize),
                        "/nonexistent");
    smart.setDevice("/dev/sdz");
    if (smart.Valid) {
        for (const auto& v :
             kv::DecodeSmartAttributes(smart.Data.data(), kv::SmartPageSize,
                                       smart.Thresholds.data(), kv::SmartPageSize)) {
            kvfuzz::Keep(v.raw + v.good());
        }
    }
    kvfuzz::Keep(smart.Message().size());
    return 0;
}
