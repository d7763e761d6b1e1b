// Kinds of medium the program does not read (other disk-image formats,
// encrypted and logical-volume containers, file systems without a reader),
// told by the plain signatures at the start of the medium (a UDIF image's
// trailer at its end). Used only after
// no reader took the medium, so that the user hears what it holds and what
// to do, rather than that nothing was recognised.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kv {

class TDisk;

// What the user can do with a medium of such a kind.
enum class TForeignAdvice {
    none,
    byContent,  // a file system: its files can still be found by their content
    convert,    // an image format: a tool makes a raw image of it
    decrypt,    // an encrypted volume: a tool opens it
    activate,   // a logical-volume container: a tool makes its volumes devices
};

struct TForeignKind {
    // "an XFS volume", "a LUKS encrypted volume" ...; "" when no signature
    // of a kind the program does not read was found.
    std::string name;
    TForeignAdvice what = TForeignAdvice::none;
    // The outside tool that converts, opens or activates ("qemu-img convert
    // -O raw"); "" for byContent.
    std::string tool;
    // What kvrecover tells the user to do instead, one clause without a
    // final stop.
    std::string advice;
};

// The bytes the signatures are looked for in, from the medium's start: the
// Btrfs superblock lies at 64 KiB.
inline constexpr size_t kForeignKindBytes = 0x10000 + 4096;

// The bytes at the end of a medium a trailer is looked for in: a UDIF
// image's is its last 512.
inline constexpr size_t kForeignKindTrailerBytes = 512;

// The kind whose signature the bytes from the start of a medium carry (fewer
// bytes than kForeignKindBytes for a small medium).
TForeignKind ForeignKindAt(std::span<const uint8_t> start);
// The kind whose trailer the last bytes of a medium carry.
TForeignKind ForeignKindAtEnd(std::span<const uint8_t> last);
// The same for the first and last bytes of the disk; nothing when they
// cannot be read.
TForeignKind ForeignKindOf(TDisk& disk);

// Whether the disk is a stream-optimised VMDK (qemu-img's and VMware's export
// form): its grains are compressed, which the VMDK reader does not read.
bool IsStreamOptimizedVmdk(const TDisk& disk);
// The raw image qemu-img makes of such a VMDK is suggested beside it: its
// path with the extension ".img".
std::string RawImageNameFor(const std::string& vmdkPath);

}  // namespace kv
