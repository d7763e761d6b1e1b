// Small stateless helpers shared by many subsystems: display texts (printable
// names, hex dumps, byte sizes, progress), buffer operations (XOR, search,
// fill test, page-aligned blocks), UTF-16 names, file listing and loading,
// waiting with a live user interface, and the arithmetic of RAID member
// orders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exceptions.h"

namespace kv {

class TStream;

// An integer result that does not fit its type.
KV_DECLARE_EXCEPTION(EIntOverflow, Exception)

// ---- Start-up ---------------------------------------------------------------

// Masks all floating-point exceptions of the calling thread, so a division by
// zero yields an infinity or a NaN instead of a trap. The program calls it
// first thing in main, before any other thread exists; threads started later
// inherit the mask. Linux already starts with everything masked; calling it
// keeps that true if a library unmasked any.
void MaskFloatingPointExceptions();

// Raises the process's soft limit of open descriptors to its hard limit
// (systemd leaves 1,024 soft where 524,288 are allowed): a save holds each
// file it wrote open until the sync that names it, and its batches grow
// with the limit. The program uses poll, never select, so descriptors past
// 1,024 are safe. The limit reached, or -1 when it cannot be read.
int64_t RaiseOpenFileLimit();

// ---- Hooks set by later layers ----------------------------------------------

// Looks up the user-visible text of a key of the "main" section. The
// translation module installs its lookup at start-up; until then (and after
// SetTranslateHook(nullptr)) the key itself comes back, which callers treat as
// "no translation".
using TTranslateFunc = std::string (*)(std::string_view key);
void SetTranslateHook(TTranslateFunc func);
std::string TranslateKey(std::string_view key);

// Processes the user interface's pending messages once. The application sets
// it when its event loop exists; without it the waits only sleep.
using TProcessMessagesFunc = void (*)();
void SetProcessMessagesHook(TProcessMessagesFunc func);

// ---- Text -------------------------------------------------------------------

// Every byte outside 32..126 becomes "#" and its decimal code.
std::string ToPrintable(std::string_view text);

// "Len: n Bytes", then 16 bytes a line as offset, hex and characters; empty
// for length 0.
std::string HexDump(const void* buffer, size_t length);

// Text that goes into an HTML page as it reads, whatever it holds: "<", ">",
// "&" and both quotes become entities (names from a medium may hold markup).
std::string EscapeHtml(std::string_view text);

// Two decimals and a unit letter B, K, M, G or T ("1.50K").
std::string FormatByteSize(uint64_t count);

// "done of total (p %)" with both sizes from FormatByteSize, using the
// translation of "other_x_of_y" as the pattern when there is one.
std::string FormatProgressText(int64_t done, int64_t total);

// Every byte below 32 replaced by the given character.
std::string ReplaceControlChars(std::string_view text, char replacement);

// Takes the text up to the first separator off the front of text and returns
// it without the separator; without a separator all of text is returned and
// text becomes empty.
std::string SplitString(std::string& text, char separator);

// Index of the first element equal to text (case-sensitive), else defaultIndex.
int IndexOfString(std::span<const std::string> list, std::string_view text, int defaultIndex);

// ---- UTF-16 -----------------------------------------------------------------

// Converts up to maxChars 16-bit units (and no more than maxBytes / 2) to
// UTF-8, stopping before a unit 0. Units are little-endian unless bigEndian.
// Unpaired surrogates, common in damaged names, become U+FFFD so the result is
// always valid UTF-8. The memory need not be aligned.
std::string UTF16ToUTF8(const void* chars, size_t maxChars, size_t maxBytes, bool bigEndian);

// UTF16ToUTF8 over a byte string of UTF-16 data; an odd last byte is ignored.
// Never raises: a failure gives an empty text.
std::string UTF16StringToUTF8(std::string_view bytes, bool bigEndian = false);

// ---- Buffers ----------------------------------------------------------------

// destination[i] ^= source[i] for i in [0, count).
void XorBuffer(void* destination, const void* source, size_t count);

// Address of the first occurrence of the pattern inside the buffer; nullptr
// when either address is missing, either length is 0, or it does not occur.
const void* FindBytes(const void* buffer, const void* pattern, size_t bufferLength,
                      size_t patternLength);
inline void* FindBytes(void* buffer, const void* pattern, size_t bufferLength,
                       size_t patternLength) {
    return const_cast<void*>(
        FindBytes(static_cast<const void*>(buffer), pattern, bufferLength, patternLength));
}

// True when size >= 1 and every byte equals value.
bool IsFilledWith(const void* buffer, size_t size, uint8_t value);

// Page-aligned blocks for raw-device reads and writes. A block is released by
// FreeAlignedBuffer only, which the owning pointer below does by itself.
void FreeAlignedBuffer(void* block);
struct TAlignedBufferDeleter {
    void operator()(uint8_t* block) const { FreeAlignedBuffer(block); }
};
using TAlignedBuffer = std::unique_ptr<uint8_t[], TAlignedBufferDeleter>;
// Raises EOutOfMemory when the block cannot be had.
TAlignedBuffer AllocAlignedBuffer(size_t size);

// ---- Files ------------------------------------------------------------------

// Appends the full paths of the entries under folder that match mask, files
// and (with includeFolders) folders, descending into every subfolder whose
// name does not begin with ".". A folder's own entries come before its
// subfolders' unless filesAfterSubfolders. Errors of the file layer pass
// through.
void ListFilesRecursive(std::vector<std::string>& list, const std::string& folder,
                        const std::string& mask, bool filesAfterSubfolders, bool includeFolders);

// Copies the file into destination without a leading UTF-8 byte-order mark and
// rewinds destination. The file is opened with a shared lock, so readers never
// refuse each other. Never raises and logs nothing: false when the file could
// not be opened or read, and destination then keeps what was written so far.
bool LoadFileSkippingBOM(const std::string& fileName, TStream& destination);

// ---- Waiting (main thread only) ---------------------------------------------

// Return after at least the given time by the monotonic clock, processing the
// user interface's messages meanwhile.
void WaitMilliseconds(uint32_t milliseconds);
void WaitSeconds(uint32_t seconds);

// ---- RAID member orders -----------------------------------------------------

// n! ; 1 for 0. Raises EIntOverflow above 20! (the largest that fits in 64 bits).
uint64_t Factorial(uint32_t n);

// Steps a member order in place to the next one of a cycle that starts at the
// identity and visits all count! orders exactly once. count 0 means the whole
// array; a count above the array's length is cut to it.
void NextDiskOrder(std::span<int> order, size_t count = 0);

// Exactly one bit set.
bool IsSingleBit(uint64_t value);

}  // namespace kv
