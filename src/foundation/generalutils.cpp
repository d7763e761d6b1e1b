/*
 * Gathers small helpers for process setup, text and UTF-16 conversion, memory blocks, recursive
 * file listing, timed waits and the stepping through of disk orders. The functions are
 * free-standing and work on what the caller passes in. The state that outlives a call is two
 * atomic hook pointers, for translation and for message processing, and a page size looked up
 * once. Progress text runs through the translation hook and the waits through the message hook.
 * Both work with no hook installed, so the setters may be called late or not at all.
 */
#include "foundation/generalutils.h"

#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfenv>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "foundation/format.h"
#include "foundation/stream.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// Atomic, so a hook can be installed or removed while another thread is about to use it. Null
// means that no hook is installed.
std::atomic<TTranslateFunc> translateHook{nullptr};
std::atomic<TProcessMessagesFunc> processMessagesHook{nullptr};

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

// Afterwards an invalid operation or a division by zero yields NaN or infinity instead of raising
// SIGFPE. The setting belongs to the calling thread.
void MaskFloatingPointExceptions() {
    // fedisableexcept covers both the x87 and the SSE control words, including
    // the denormal-operand bit that FE_ALL_EXCEPT holds on x86.
    fedisableexcept(FE_ALL_EXCEPT);
}

// Lifts the soft limit to the hard limit, which needs no privilege, and returns the soft limit
// then in force, or -1 if it can't be read.
int64_t RaiseOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            // The call failed, so the old limit still holds and is the one to report.
            limit.rlim_cur = before;
        }
    }
    // RLIM_INFINITY needs its own case: on Linux it has all bits set, and a plain cast would turn
    // it into -1, the failure result.
    return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
}

void SetTranslateHook(TTranslateFunc func) {
    translateHook.store(func);
}

std::string TranslateKey(std::string_view key) {
    // Loaded once into a local, so the null test and the call see the same pointer even if the
    // hook is changed in between.
    TTranslateFunc func = translateHook.load();
    // With no hook the key comes back unchanged. FormatProgressText relies on this to notice that
    // there is no translation.
    return func ? func(key) : std::string(key);
}

void SetProcessMessagesHook(TProcessMessagesFunc func) {
    processMessagesHook.store(func);
}

// ---- Text -------------------------------------------------------------------

std::string ToPrintable(std::string_view text) {
    // Bytes outside 32 to 126 become # and their decimal value, so "A" followed by a line feed
    // gives "A#10". A multi-byte UTF-8 character comes out as one such number per byte.
    std::string result;
    result.reserve(text.size());
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 32 && c <= 126) {
            result += ch;
        } else {
            result += '#';
            result += std::to_string(c);
        }
    }
    return result;
}

// Each line holds the offset, up to 16 bytes in hex and the same bytes as characters. Both columns
// are split after the eighth byte. Null or zero length gives an empty string, without the length
// heading.
std::string HexDump(const void* buffer, size_t length) {
    if (length == 0 || buffer == nullptr) {
        return std::string();
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::string result = "Len: " + std::to_string(length) + " Bytes\n";
    // Each full line: offset, " : ", 16 x 3 hex, 1 gap, ": ", 17 characters, LF.
    result.reserve(result.size() + (length / 16 + 1) * 84);
    // Collects the character column while the hex column is written, and is flushed at the end of
    // each line.
    std::string chars;
    for (size_t i = 0; i < length; ++i) {
        const size_t column = i % 16;
        if (column == 0) {
            result += Format("%.4x", static_cast<uint64_t>(i));
            result += " : ";
        }
        const uint8_t b = bytes[i];
        result += kHexDigits[b >> 4];
        result += kHexDigits[b & 15];
        result += ' ';
        chars += (b >= 32 && b <= 127) ? static_cast<char>(b) : '.';
        if (column == 15) {
            result += ": ";
            result += chars;
            result += '\n';
            chars.clear();
        } else if (column == 7) {
            result += ' ';
            chars += ' ';
        }
    }
    // A last line with fewer than 16 bytes is still unwritten here. A length divisible by 16
    // leaves nothing over.
    const size_t onLine = length % 16;
    if (onLine != 0) {
        // Pads the hex column to its full 49 characters. The gap is added only below 8 bytes,
        // since the eighth byte has already written it: 5 bytes take 15 characters and need 11 x 3
        // + 1 = 34 spaces.
        result.append((16 - onLine) * 3 + (onLine < 8 ? 1 : 0), ' ');
        result += ": ";
        result += chars;
        result += '\n';
    }
    return result;
}

// Works in a single pass, so the ampersands of the inserted entities are not escaped again. Both
// kinds of quote are replaced, which lets the result stand inside an attribute value.
std::string EscapeHtml(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '&':
                escaped += "&amp;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// Divides by 1024 until the value drops below it: 1536 becomes "1.50K", while 1023 stays
// "1023.00B". T is the last unit, so larger counts simply show more digits before the point.
std::string FormatByteSize(uint64_t count) {
    static constexpr const char* kUnits[] = {"B", "K", "M", "G"};
    double value = static_cast<double>(count);
    for (const char* unit : kUnits) {
        if (value < 1024) {
            return Format("%.2f%s", value, unit);
        }
        value /= 1024;
    }
    return Format("%.2f%s", value, "T");
}

std::string FormatProgressText(int64_t done, int64_t total) {
    static constexpr std::string_view kKey = "other_x_of_y";
    static constexpr std::string_view kDefaultPattern = "%s of %s";
    // Keeps the percentage below from dividing by zero. 0 of 0 therefore reads as 0 %.
    if (total <= 0) {
        total = 1;
    }
    if (done < 0) {
        done = 0;
    }
    const std::string doneText = FormatByteSize(static_cast<uint64_t>(done));
    const std::string totalText = FormatByteSize(static_cast<uint64_t>(total));
    std::string pattern = TranslateKey(kKey);
    std::string text;
    // Getting the key itself back means it has no translation, so the built-in English pattern is
    // used. 512 of 2048 then gives "512.00B of 2.00K (25.00 %)".
    if (pattern == kKey) {
        text = Format(kDefaultPattern, doneText, totalText);
    } else {
        try {
            text = Format(pattern, doneText, totalText);
        } catch (const EConvertError&) {
            // A language file with a broken pattern must not end the operation
            // whose progress is being shown.
            text = Format(kDefaultPattern, doneText, totalText);
        }
    }
    return text +
           Format(" (%.2f %%)", static_cast<double>(done) / static_cast<double>(total) * 100);
}

std::string ReplaceControlChars(std::string_view text, char replacement) {
    std::string result(text);
    for (char& ch : result) {
        // Without the cast, bytes from 128 up would be negative where char is signed and would
        // count as control characters, which would destroy UTF-8 text.
        if (static_cast<unsigned char>(ch) < 32) {
            ch = replacement;
        }
    }
    return result;
}

// Cuts the first field off text and returns it: "a;b;c" yields "a" and leaves "b;c". The separator
// itself is dropped.
std::string SplitString(std::string& text, char separator) {
    const size_t pos = text.find(separator);
    std::string head;
    if (pos == std::string::npos) {
        // Without a separator the whole text is the last field, and text is left empty. A caller
        // looping until text is empty gets the same fields from "a;" as from "a".
        head.swap(text);
    } else {
        head = text.substr(0, pos);
        text.erase(0, pos + 1);
    }
    return head;
}

// Compares exactly, including case. Among duplicates the first index wins.
int IndexOfString(std::span<const std::string> list, std::string_view text, int defaultIndex) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == text) {
            return static_cast<int>(i);
        }
    }
    return defaultIndex;
}

// ---- UTF-16 -----------------------------------------------------------------

namespace {

// Writes one code point as one to four bytes; 0x20AC becomes E2 82 AC. It doesn't check for
// surrogates, so the caller has to replace unpaired ones first.
void AppendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr uint32_t kReplacementChar = 0xFFFD;

}  // namespace

// Stops at the first zero unit or at the smaller of the two limits, whichever comes first. An odd
// last byte is ignored.
std::string UTF16ToUTF8(const void* chars, size_t maxChars, size_t maxBytes, bool bigEndian) {
    std::string result;
    if (chars == nullptr) {
        return result;
    }
    const auto* bytes = static_cast<const uint8_t*>(chars);
    const size_t limit = std::min(maxChars, maxBytes / 2);
    // Builds each unit from single bytes, so the buffer needs no alignment and the result doesn't
    // depend on the byte order of the machine.
    auto unitAt = [&](size_t i) -> uint16_t {
        const uint8_t a = bytes[2 * i];
        const uint8_t b = bytes[2 * i + 1];
        return bigEndian ? static_cast<uint16_t>((a << 8) | b)
                         : static_cast<uint16_t>((b << 8) | a);
    };
    // Units before the terminating 0, found first so that a surrogate pair is
    // never completed with a unit past the end.
    size_t count = 0;
    bool ascii = true;
    while (count < limit) {
        const uint16_t unit = unitAt(count);
        if (unit == 0) {
            break;
        }
        ascii = ascii && unit < 0x80;
        ++count;
    }
    if (ascii) {
        // Most names: one byte per unit, written in place.
        result.resize(count);
        for (size_t i = 0; i < count; ++i) {
            result[i] = static_cast<char>(unitAt(i));
        }
        return result;
    }
    result.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint16_t unit = unitAt(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
            const uint16_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half of the pair carries 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10)
                // + 0x200 = 0x1F600.
                AppendUTF8(result, 0x10000 + ((uint32_t{unit} - 0xD800) << 10) + (low - 0xDC00));
                // The low half has been used up and must not be read again as an unpaired
                // surrogate.
                ++i;
                continue;
            }
        }
        // An unpaired surrogate has no valid UTF-8 form. Only that unit is replaced; the one after
        // it is converted on its own.
        AppendUTF8(result, (unit >= 0xD800 && unit <= 0xDFFF) ? kReplacementChar : unit);
    }
    return result;
}

// Failures, including lack of memory, give an empty string, so the caller can't tell them from
// empty input.
std::string UTF16StringToUTF8(std::string_view bytes, bool bigEndian) {
    try {
        const size_t units = bytes.size() / 2;
        return UTF16ToUTF8(bytes.data(), units, units * 2, bigEndian);
    } catch (...) {
        return std::string();
    }
}

// ---- Buffers ----------------------------------------------------------------

void XorBuffer(void* destination, const void* source, size_t count) {
    auto* dst = static_cast<uint8_t*>(destination);
    const auto* src = static_cast<const uint8_t*>(source);
    // Word at a time: parity rebuilds run this over every stripe read.
    size_t i = 0;
    // Handles whole 8-byte words, and the loop below takes the rest: 20 bytes are two words and 4
    // single bytes.
    for (; i + sizeof(uint64_t) <= count; i += sizeof(uint64_t)) {
        uint64_t a;
        uint64_t b;
        // memcpy instead of a pointer cast, because neither buffer has to be aligned to 8 bytes.
        memcpy(&a, dst + i, sizeof a);
        memcpy(&b, src + i, sizeof b);
        a ^= b;
        memcpy(dst + i, &a, sizeof a);
    }
    for (; i < count; ++i) {
        dst[i] ^= src[i];
    }
}

const void* FindBytes(const void* buffer, const void* pattern, size_t bufferLength,
                      size_t patternLength) {
    // An empty pattern counts as not found, whereas memmem alone would report a match at the start
    // of the buffer.
    if (buffer == nullptr || pattern == nullptr || bufferLength == 0 || patternLength == 0) {
        return nullptr;
    }
    return memmem(buffer, bufferLength, pattern, patternLength);
}

bool IsFilledWith(const void* buffer, size_t size, uint8_t value) {
    // An empty block is not considered filled. With a size of 1 the comparison below covers zero
    // bytes, so the first byte alone decides.
    if (size == 0 || buffer == nullptr) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // With the first byte right, the block is uniform exactly when it equals
    // itself shifted by one byte.
    return bytes[0] == value && memcmp(bytes, bytes + 1, size - 1) == 0;
}

// Returns a page-aligned block whose contents are uninitialised. It throws on failure instead of
// returning null.
TAlignedBuffer AllocAlignedBuffer(size_t size) {
    static const size_t pageSize = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<size_t>(page) : size_t{4096};
    }();
    void* block = nullptr;
    // A zero size still gets a block of its own, so success always means a
    // usable address.
    if (posix_memalign(&block, pageSize, std::max<size_t>(size, 1)) != 0) {
        throw EOutOfMemory("Out of memory");
    }
    return TAlignedBuffer(static_cast<uint8_t*>(block));
}

// Memory from posix_memalign has to go back through free, which also accepts null.
void FreeAlignedBuffer(void* block) {
    free(block);
}

// ---- Files ------------------------------------------------------------------

namespace {

// Ends a directory search however the scope is left.
class TSearchScope {
public:
    TSearchScope(const std::string& pathWithMask, int32_t attr)
        : found_(FindFirstUNC(pathWithMask, attr, rec_) == 0) {}
    ~TSearchScope() { FindCloseUNC(rec_); }
    TSearchScope(const TSearchScope&) = delete;
    TSearchScope& operator=(const TSearchScope&) = delete;

    bool Found() const { return found_; }
    const TSearchRecUNC& Entry() const { return rec_; }
    void Next() { found_ = FindNextUNC(rec_) == 0; }

private:
    // Must stay declared before found_: members are initialised in this order, and the initialiser
    // of found_ already fills rec_.
    TSearchRecUNC rec_;
    bool found_;
};

using TFolderIdentity = std::pair<dev_t, ino_t>;

// Appends the matches of one folder and then, by recursion, those of its subfolders, or the other
// way round if filesAfterSubfolders is set. The set visited is shared by the whole recursion and
// identifies folders by device and inode, so different paths to one folder count as the same.
void ListFilesInto(std::vector<std::string>& list, const std::string& folder,
                   const std::string& mask, bool filesAfterSubfolders, bool includeFolders,
                   std::set<TFolderIdentity>& visited) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    // The search follows symbolic links, so a link to a folder above would
    // lead round in a circle: every folder is entered once only.
    struct stat st {};
    // If stat fails, the folder is searched all the same, but it isn't recorded as visited.
    if (stat(path.c_str(), &st) == 0 && !visited.insert({st.st_dev, st.st_ino}).second) {
        return;
    }

    std::vector<std::string> collected;
    for (TSearchScope search(path + mask, faAnyFile); search.Found(); search.Next()) {
        const TSearchRecUNC& entry = search.Entry();
        if ((entry.Attr & faDirectory) == 0) {
            // Files whose names start with a dot are listed; only folders are filtered by that
            // dot, which drops "." and ".." along with hidden folders.
            collected.push_back(path + entry.Name);
        } else if (includeFolders && !entry.Name.starts_with('.')) {
            collected.push_back(path + entry.Name);
        }
    }
    if (!filesAfterSubfolders) {
        list.insert(list.end(), collected.begin(), collected.end());
    }

    // A second search with "*" is needed because a mask such as "*.txt" would miss most folder
    // names. The names are collected first, so this search is closed before the recursion and open
    // searches don't pile up with depth.
    std::vector<std::string> subfolders;
    for (TSearchScope search(path + "*", faAnyFile); search.Found(); search.Next()) {
        const TSearchRecUNC& entry = search.Entry();
        if ((entry.Attr & faDirectory) != 0 && !entry.Name.starts_with('.')) {
            subfolders.push_back(path + entry.Name);
        }
    }
    for (const std::string& sub : subfolders) {
        ListFilesInto(list, sub, mask, filesAfterSubfolders, includeFolders, visited);
    }

    if (filesAfterSubfolders) {
        list.insert(list.end(), collected.begin(), collected.end());
    }
}

}  // namespace

// Adds to list without clearing it. The record of visited folders lasts for one call, so a second
// call lists the same folder again.
void ListFilesRecursive(std::vector<std::string>& list, const std::string& folder,
                        const std::string& mask, bool filesAfterSubfolders, bool includeFolders) {
    std::set<TFolderIdentity> visited;
    ListFilesInto(list, folder, mask, filesAfterSubfolders, includeFolders, visited);
}

// Copies the file to the current position of destination, without a leading UTF-8 mark, and then
// rewinds destination. On false, part of the data may already have been written.
bool LoadFileSkippingBOM(const std::string& fileName, TStream& destination) {
    try {
        // A shared lock: any number of readers at once, only a writer refused.
        TFileStreamUNC file(fileName, fmOpenRead | fmShareDenyWrite);
        uint8_t head[3] = {};
        const int64_t got = file.Read(head, sizeof head);
        if (!(got == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)) {
            // Back to the start rather than 3 bytes back, so that a file
            // shorter than the mark is copied whole.
            file.Seek(0, TSeekOrigin::soBeginning);
        }
        // Counted from the current position, which is 3 after a mark and 0 otherwise. A file
        // holding nothing but the mark copies nothing and still succeeds.
        const int64_t rest = file.Size() - file.Position();
        if (rest > 0) {
            destination.CopyFrom(file, rest);
        }
        destination.SetPosition(0);
        return true;
    } catch (...) {
        // The caller decides what an unreadable file means and says so.
        return false;
    }
}

// ---- Waiting ----------------------------------------------------------------

namespace {

// Calls the hook at least once, even for a zero wait. The steady clock keeps changes to the system
// time from altering the wait, and time spent in the hook counts towards it.
void WaitFor(std::chrono::milliseconds span) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + span;
    // A short sleep between passes keeps the interface responsive without
    // spinning a core for the whole wait.
    constexpr auto kPass = std::chrono::milliseconds(5);
    for (;;) {
        if (TProcessMessagesFunc func = processMessagesHook.load()) {
            func();
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return;
        }
        // The last sleep is cut to the time left: a wait of 12 ms asks for about 5, 5 and 2 ms.
        std::this_thread::sleep_for(std::min<Clock::duration>(kPass, deadline - now));
    }
}

}  // namespace

void WaitMilliseconds(uint32_t milliseconds) {
    WaitFor(std::chrono::milliseconds(milliseconds));
}

void WaitSeconds(uint32_t seconds) {
    WaitFor(std::chrono::seconds(seconds));
}

// ---- RAID member orders -----------------------------------------------------

uint64_t Factorial(uint32_t n) {
    // 20! is the largest factorial below 2^64; 21! would wrap around silently.
    if (n > 20) {
        throw EIntOverflow(Format("Factorial of %d does not fit in 64 bits", n));
    }
    uint64_t result = 1;
    for (uint32_t i = 2; i <= n; ++i) {
        result *= i;
    }
    return result;
}

// Moves the first count elements on to the next order, in place; a count of 0 or beyond the span
// means all of them. They must be a permutation of 0 to count - 1. Repeated calls pass through
// every order and are back at the start after Factorial(count) steps.
void NextDiskOrder(std::span<int> order, size_t count) {
    if (count == 0 || count > order.size()) {
        count = order.size();
    }
    if (count == 0) {
        return;
    }
    if (count <= 3) {
        // Swap order[0] with the element holding its successor: for three
        // members this walks all six orders and returns to the identity.
        const int next = static_cast<int>((static_cast<int64_t>(order[0]) + 1) % count);
        for (size_t i = 0; i < count; ++i) {
            if (order[i] == next) {
                std::swap(order[0], order[i]);
                break;
            }
        }
        return;
    }
    // The same swap rule reaches only count x (count - 1) orders from four
    // members on, so larger sets walk all permutations in lexicographic order,
    // which starts at the identity and wraps back to it.
    std::next_permutation(order.begin(), order.begin() + static_cast<ptrdiff_t>(count));
}

// True exactly for powers of two; zero has no bit set and gives false.
bool IsSingleBit(uint64_t value) {
    return std::has_single_bit(value);
}

}  // namespace kv
