#include "engine/foreignkinds.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/vmdkdisk.h"

namespace kv {

namespace {

constexpr const char* kQemu = "qemu-img convert -O raw";

// The kind with kvrecover's words for what to do.
TForeignKind kind(std::string name, TForeignAdvice what, std::string tool = "") {
    std::string advice;
    switch (what) {
        case TForeignAdvice::byContent:
            advice = "its files can still be found by their content (--scan lost)";
            break;
        case TForeignAdvice::convert:
            advice = tool + " makes a raw image of it, which this program reads";
            break;
        case TForeignAdvice::decrypt:
            advice = "its contents are encrypted: open it with " + tool +
                     " and recover from the device that gives";
            break;
        case TForeignAdvice::activate:
            advice = "activate its volume group (" + tool +
                     ") and recover from a logical volume's device; --scan lostvolumes also "
                     "looks for the volumes it holds";
            break;
        case TForeignAdvice::none:
            break;
    }
    return {std::move(name), what, std::move(tool), std::move(advice)};
}

// Whether the bytes hold the signature at the offset.
bool carries(std::span<const uint8_t> bytes, size_t offset, std::string_view signature) {
    return bytes.size() >= offset + signature.size() &&
           std::memcmp(bytes.data() + offset, signature.data(), signature.size()) == 0;
}

uint32_t le32(std::span<const uint8_t> bytes, size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// An ext superblock (at byte 1024) whose volume needs extents or 64-bit
// block numbers, which the ext2/3 reader does not read: ext4's default.
std::string ext4Name(std::span<const uint8_t> bytes) {
    constexpr size_t kSuperblock = 1024;
    if (!carries(bytes, kSuperblock + 56, "\x53\xEF") || bytes.size() < kSuperblock + 100) {
        return "";
    }
    const uint32_t incompat = le32(bytes, kSuperblock + 96);
    const bool extents = (incompat & 0x40) != 0;
    const bool wide = (incompat & 0x80) != 0;
    if (!extents && !wide) {
        return "";
    }
    return std::string("an ext4 volume that uses ") + (extents ? "extents" : "") +
           (extents && wide ? " and " : "") + (wide ? "64-bit block numbers" : "");
}

// An LVM label lies in one of the first four sectors.
bool lvmLabel(std::span<const uint8_t> bytes) {
    for (size_t sector = 0; sector < 4; ++sector) {
        if (carries(bytes, sector * 512, "LABELONE") && carries(bytes, sector * 512 + 24, "LVM2")) {
            return true;
        }
    }
    return false;
}

// The last bytes of the medium as stored. An image file shows whole sectors
// only, and a file of another image format is seldom a whole number of them:
// its trailer is read from the file's own end.
bool readMediumEnd(TDisk& disk, std::vector<uint8_t>& last) {
    if (auto* image = dynamic_cast<TImageDisk*>(disk.getInnermostDisk())) {
        return image->readFileEnd(last.data(), last.size());
    }
    const auto size = static_cast<uint64_t>(disk.getSize());
    return size >= last.size() && disk.read(last.size(), last.data(), size - last.size());
}

}  // namespace

TForeignKind ForeignKindAt(std::span<const uint8_t> start) {
    // Image formats and containers first: what they hold may carry a file
    // system's signature further in.
    if (carries(start, 0, std::string_view("EVF\x09\x0d\x0a\xff\x00", 8))) {
        return kind("an EnCase (E01) evidence file", TForeignAdvice::convert,
                    "ewfexport (Debian's ewf-tools)");
    }
    if (carries(start, 0, "QFI\xfb")) {
        return kind("a QCOW disk image (qemu)", TForeignAdvice::convert, kQemu);
    }
    // A fixed VHD is a raw disk with a footer at its end, read as it is; a
    // dynamic or differencing one starts with a copy of the footer.
    if (carries(start, 0, "conectix")) {
        return kind("a dynamic VHD disk image", TForeignAdvice::convert, kQemu);
    }
    // A sparse VMDK opened as a raw file: one whose grains are compressed
    // (flag bit 16, the stream-optimised form) is read by no reader here.
    if (carries(start, 0, "KDMV") && start.size() >= 12 && (le32(start, 8) & 0x10000) != 0) {
        return kind("a stream-optimised VMDK (its grains are compressed)", TForeignAdvice::convert,
                    kQemu);
    }
    if (carries(start, 0, "LUKS\xba\xbe")) {
        return kind("a LUKS encrypted volume", TForeignAdvice::decrypt, "cryptsetup open");
    }
    if (carries(start, 3, "-FVE-FS-")) {
        return kind("a BitLocker encrypted volume", TForeignAdvice::decrypt,
                    "cryptsetup open --type bitlk");
    }
    if (lvmLabel(start)) {
        return kind("an LVM physical volume", TForeignAdvice::activate, "vgchange -ay");
    }
    if (carries(start, 32, "NXSB")) {
        return kind("an APFS container", TForeignAdvice::byContent);
    }
    if (carries(start, 0, "XFSB")) {
        return kind("an XFS volume", TForeignAdvice::byContent);
    }
    if (carries(start, 0x10040, "_BHRfS_M")) {
        return kind("a Btrfs volume", TForeignAdvice::byContent);
    }
    if (std::string ext4 = ext4Name(start); !ext4.empty()) {
        return kind(std::move(ext4), TForeignAdvice::byContent);
    }
    return {};
}

TForeignKind ForeignKindAtEnd(std::span<const uint8_t> last) {
    // A UDIF image (.dmg) ends in its "koly" trailer, which says where its
    // (mostly compressed) chunks lie.
    if (last.size() >= kForeignKindTrailerBytes &&
        carries(last, last.size() - kForeignKindTrailerBytes, "koly")) {
        return kind("a UDIF disk image (.dmg)", TForeignAdvice::convert, kQemu);
    }
    return {};
}

TForeignKind ForeignKindOf(TDisk& disk) {
    const int64_t size = std::min<int64_t>(disk.getSize(), kForeignKindBytes);
    if (size <= 0 || !disk.open(false)) {
        return {};
    }
    std::vector<uint8_t> start(static_cast<size_t>(size));
    TForeignKind found =
        disk.read(start.size(), start.data(), 0) ? ForeignKindAt(start) : TForeignKind{};
    if (found.name.empty()) {
        std::vector<uint8_t> last(kForeignKindTrailerBytes);
        if (readMediumEnd(disk, last)) {
            found = ForeignKindAtEnd(last);
        }
    }
    disk.close();
    return found;
}

bool IsStreamOptimizedVmdk(const TDisk& disk) {
    const auto* vmdk = dynamic_cast<const TVmdkDisk*>(&disk);
    return vmdk != nullptr && vmdk->descriptor != nullptr &&
           vmdk->descriptor->createType == "streamOptimized";
}

std::string RawImageNameFor(const std::string& vmdkPath) {
    return std::filesystem::path(vmdkPath).replace_extension(".img").string();
}

}  // namespace kv
