// Probing the layout of a RAID set whose parameters are unknown: a window
// from the start of every member is read once, then the first logical blocks
// are assembled under every candidate layout and scored (raidprobescore.cpp)
// on the machine's cores.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include <sys/mman.h>

#include "disks/raiddisk.h"
#include "foundation/format.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_PROBE_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KV_PROBE_ADDRESS_SANITIZER)
#define KV_PROBE_ADDRESS_SANITIZER 1
#endif
#ifdef KV_PROBE_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace kv {

namespace {

constexpr uint32_t kEntropyTableSize = 65536;
// Blocks measured (layouts times blocks per layout) that make a scoring
// worker worth starting: a small probe (a test set of a few hundred sectors)
// is measured sooner on one worker than eight threads are started.
constexpr int64_t kBlocksPerWorker = 65536;

// The words of a blank-separated list.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> list;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            ++i;
        }
        if (i > start) {
            list.push_back(text.substr(start, i - start));
        }
    }
    return list;
}

// The numbers of a blank-separated list, each in [low, high]; false with
// the word named in problem when one is no number or lies outside.
bool candidateNumbers(const std::string& text, int64_t low, int64_t high, const char* what,
                      std::vector<int64_t>& numbers, std::string& problem) {
    for (const std::string& word : words(text)) {
        int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (ec != std::errc() || ptr != word.data() + word.size()) {
            problem = Format("the %s \"%s\" is not a number", what, word);
            return false;
        }
        if (value < low || value > high) {
            problem =
                Format("the %s %d cannot be probed: %d to %d are tried", what, value, low, high);
            return false;
        }
        if (std::find(numbers.begin(), numbers.end(), value) == numbers.end()) {
            numbers.push_back(value);
        }
    }
    return true;
}

int64_t clampedBlocks(const TDisk& disk) {
    return static_cast<int64_t>(
        std::min<uint64_t>(disk.getBlockCount(), static_cast<uint64_t>(INT64_MAX)));
}

// A window of zeros. Windows of tens of megabytes, touched whole, are
// backed by huge pages where the system gives them on request: the first
// touch of fresh memory page by page cost more than reading the members.
std::vector<uint8_t> zeroWindow(size_t bytes) {
    std::vector<uint8_t> window;
    window.reserve(bytes);
    constexpr uintptr_t kPage = 4096;
    const auto at = reinterpret_cast<uintptr_t>(window.data());
    const uintptr_t from = (at + kPage - 1) & ~(kPage - 1);
    const uintptr_t to = (at + bytes) & ~(kPage - 1);
    if (bytes > 0 && to > from) {
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    window.resize(bytes);
    return window;
}

// A kept window's bytes past its size are out of bounds for the address
// sanitizer, as behind a window made to its size: their start moves from
// from to to.
void boundWindow(std::vector<uint8_t>& window, size_t from, size_t to) {
#ifdef KV_PROBE_ADDRESS_SANITIZER
    if (window.capacity() > 0 && from != to) {
        const uint8_t* begin = window.data();
        __sanitizer_annotate_contiguous_container(begin, begin + window.capacity(), begin + from,
                                                  begin + to);
    }
#else
    (void)window;
    (void)from;
    (void)to;
#endif
}

// The windows of small probings, kept for the next: a process that probes
// small sets again and again (a test or fuzzing run) paid more for mapping
// fresh windows and their first touch than for the probing. Windows are
// cleared before every read, so what a kept one held does not matter. The
// windows of a program's probing (tens of megabytes) are not kept.
class TSpareWindows {
public:
    // A window of the size, kept or new.
    std::vector<uint8_t> take(size_t bytes) {
        std::vector<uint8_t> window;
        if (bytes == 0) {
            return window;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            std::vector<uint8_t>* best = nullptr;
            for (std::vector<uint8_t>& spare : spare_) {
                if (spare.capacity() >= bytes &&
                    (best == nullptr || spare.capacity() < best->capacity())) {
                    best = &spare;
                }
            }
            if (best != nullptr) {
                window = std::move(*best);
                *best = std::vector<uint8_t>();
            }
        }
        if (window.capacity() == 0) {
            return zeroWindow(bytes);
        }
        boundWindow(window, window.size(), window.capacity());
        window.resize(bytes);
        boundWindow(window, window.capacity(), bytes);
        return window;
    }

    // Keeps the windows that fit, in place of smaller ones.
    void give(std::vector<std::vector<uint8_t>>& windows) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::vector<uint8_t>& window : windows) {
            if (window.capacity() == 0 || window.capacity() > kKeptBytes) {
                continue;
            }
            std::vector<uint8_t>* smallest = &spare_[0];
            for (std::vector<uint8_t>& spare : spare_) {
                if (spare.capacity() < smallest->capacity()) {
                    smallest = &spare;
                }
            }
            if (smallest->capacity() < window.capacity()) {
                boundWindow(*smallest, smallest->size(), smallest->capacity());
                *smallest = std::move(window);
                window = std::vector<uint8_t>();
            }
        }
        // Those not kept are freed whole.
        for (std::vector<uint8_t>& window : windows) {
            boundWindow(window, window.size(), window.capacity());
        }
    }

private:
    static constexpr size_t kKeptBytes = size_t(1) << 20;
    std::mutex mutex_;
    std::array<std::vector<uint8_t>, TRAIDDisk::kMaxMembers> spare_;
};

// Threads that score layouts, kept between probings: a probing of a few
// layouts was measured sooner than its thread was started and ended (the
// address sanitizer maps and unmaps every thread's own state).
class TScoringThreads {
public:
    // Runs the work on count threads at once, starting threads while fewer
    // are idle, and returns without waiting. The work must stay until every
    // run of it has said it is done; it is not touched after.
    void run(size_t count, const std::function<void()>* work) {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The threads first: a thread that cannot be started throws before
        // any run of the work is queued.
        while (idle_ < jobs_.size() + count) {
            std::thread([this] { serve(); }).detach();
            ++idle_;
        }
        jobs_.insert(jobs_.end(), count, work);
        wake_.notify_all();
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            const std::function<void()>* work = jobs_.back();
            jobs_.pop_back();
            --idle_;
            lock.unlock();
            (*work)();
            lock.lock();
            ++idle_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<const std::function<void()>*> jobs_;
    size_t idle_ = 0;  // threads not running a job
};

TScoringThreads& scoringThreads() {
    // Never destroyed: its threads wait for work as long as the process runs.
    static auto* const threads = new TScoringThreads();
    return *threads;
}

TSpareWindows& spareWindows() {
    // Never destroyed: a probing may run while the process ends.
    static auto* const spare = new TSpareWindows();
    return *spare;
}

double entropyJump(const uint8_t* before, const uint8_t* after, size_t window) {
    return std::fabs(static_cast<double>(NormalisedEntropy(after, window)) -
                     static_cast<double>(NormalisedEntropy(before, window)));
}

}  // namespace

float NormalisedEntropy(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0.0F;
    }
    // Eight bytes and eight counts a step: the loops run for every block of
    // every window, and a fuzzing build traces each comparison they make.
    uint32_t counts[256] = {};
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        ++counts[data[i]];
        ++counts[data[i + 1]];
        ++counts[data[i + 2]];
        ++counts[data[i + 3]];
        ++counts[data[i + 4]];
        ++counts[data[i + 5]];
        ++counts[data[i + 6]];
        ++counts[data[i + 7]];
    }
    for (; i < size; ++i) {
        ++counts[data[i]];
    }
    // -sum p log2 p with p = c / N is log2 N - (sum c log2 c) / N; c log2 c
    // comes from a table for the window sizes of disk blocks.
    static const std::vector<float> cLogC = [] {
        std::vector<float> table(kEntropyTableSize + 1, 0.0F);
        for (size_t c = 1; c < table.size(); ++c) {
            table[c] = static_cast<float>(c) * std::log2(static_cast<float>(c));
        }
        return table;
    }();
    float sum = 0.0F;
    if (size <= kEntropyTableSize) {
        // No count passes the size, and an absent byte adds the table's 0
        // (the sum stays the same: it is never negative).
        const float* table = cLogC.data();
        for (size_t c = 0; c < 256; c += 8) {
            sum += table[counts[c]];
            sum += table[counts[c + 1]];
            sum += table[counts[c + 2]];
            sum += table[counts[c + 3]];
            sum += table[counts[c + 4]];
            sum += table[counts[c + 5]];
            sum += table[counts[c + 6]];
            sum += table[counts[c + 7]];
        }
    } else {
        for (uint32_t c : counts) {
            if (c > 0) {
                sum += c <= kEntropyTableSize
                           ? cLogC[c]
                           : static_cast<float>(c) * std::log2(static_cast<float>(c));
            }
        }
    }
    const auto total = static_cast<float>(size);
    const float entropy = std::log2(total) - sum / total;
    return std::clamp(entropy / 8.0F, 0.0F, 1.0F);
}

double boundaryEntropyDelta(const uint8_t* buffer, size_t size, size_t window, size_t unit) {
    if (size == 0 || unit == 0 || window == 0 || window > unit) {
        return 0.0;
    }
    double sum = 0.0;
    size_t used = 0;
    for (size_t boundary = unit; boundary <= size - window; boundary += unit) {
        sum += entropyJump(buffer + boundary - window, buffer + boundary, window);
        ++used;
    }
    return used > 0 ? sum / static_cast<double>(used) : 0.0;
}

void ForEachDiskOrder(int n, const std::function<bool(const std::array<int32_t, 14>&)>& visit) {
    // Heap's algorithm: each order comes from the one before by one swap.
    std::array<int32_t, 14> order{};
    for (int i = 0; i < 14; ++i) {
        order[static_cast<size_t>(i)] = i;
    }
    n = std::clamp(n, 1, 14);
    if (!visit(order)) {
        return;
    }
    std::array<int, 14> c{};
    int i = 1;
    while (i < n) {
        if (c[static_cast<size_t>(i)] < i) {
            const size_t other = i % 2 == 0 ? 0 : static_cast<size_t>(c[static_cast<size_t>(i)]);
            std::swap(order[other], order[static_cast<size_t>(i)]);
            if (!visit(order)) {
                return;
            }
            ++c[static_cast<size_t>(i)];
            i = 1;
        } else {
            c[static_cast<size_t>(i)] = 0;
            ++i;
        }
    }
}

// ---- Combinations -----------------------------------------------------------

TProbeCombination::TProbeCombination(int32_t index, std::unique_ptr<TRAIDParameters> params,
                                     TRAIDDisk* raidDisk)
    : TBaseObject("TProbeCombination"),
      index_(index),
      raidDisk_(raidDisk),
      params_(std::move(params)) {}

void TProbeCombination::setScores(double raiddelta, double cmp, double rawdelta, double prate) {
    raiddelta_ = raiddelta;
    cmp_ = cmp;
    rawdelta_ = rawdelta;
    prate_ = prate;
    score_ = (1.0 - cmp) * raiddelta * rawdelta * prate;
}

void TProbeCombination::setMeasures(const TProbeMeasures& measures) {
    raiddelta_ = measures.raiddelta;
    cmp_ = measures.cmp;
    rawdelta_ = measures.rawdelta;
    prate_ = measures.prate;
    structure_ = measures.structure;
    exposure_ = measures.exposure;
    score_ = ProbeScore(measures);
}

void TProbeCombination::dump() const {
    Log(TLogLevel::INFO,
        "combi%04d:order=%s,firstsec=%04d,stripesecs=%04d,parity=%13s,cmp=%.3f,raiddelta=%.3f,"
        "rawdelta=%.3f,prate=%.3f,score=%.8f,structure=%.3f,exposure=%.3f",
        index_, params_->getDiskOrderStr(), params_->getFirstSector(0), params_->stripeSectors(),
        ParityRotationName(params_->parityRotation()), cmp_, raiddelta_, rawdelta_, prate_, score_,
        structure_, exposure_);
}

bool TRAIDDisk::nearTie() const {
    return combinations_.size() >= 2 && combinations_[0]->score() > 0 &&
           combinations_[1]->score() > 0 &&
           ProbeScoresWithinNoise(combinations_[0]->score(), combinations_[1]->score());
}

int compareScore(const TProbeCombination& a, const TProbeCombination& b) {
    if (a.score() < b.score()) {
        return -1;
    }
    return a.score() > b.score() ? 1 : 0;
}

// ---- Probing ----------------------------------------------------------------

bool TRAIDDisk::probeParameters(TRAIDType raidType, const std::string& firstSectors,
                                const std::string& stripeSizes, TParityRotationSet rotations,
                                bool probeDiskOrder) {
    clearCombinations();
    probeError_.clear();
    probeNotice_.clear();
    bool cancel = false;
    const int n = params_->diskCount();
    if (n < TRAIDParameters::kMinDisks || (validationFlags_ & kMixedBlockSizes) != 0) {
        probeError_ = "no valid member set to probe";
        Log(TLogLevel::ERROR, "TRAIDDisk.probeParameters: %s", probeError_);
        return false;
    }
    std::vector<int64_t> starts;
    std::vector<int64_t> stripes;
    if (!candidateNumbers(firstSectors, 0, TRAIDParameters::kMaxFirstSector, "first sector", starts,
                          probeError_) ||
        !candidateNumbers(stripeSizes, 1, kMaxProbeStripeSectors, "stripe size", stripes,
                          probeError_) ||
        !startsInsideMembers(starts)) {
        Log(TLogLevel::ERROR, "TRAIDDisk.probeParameters: %s", probeError_);
        return false;
    }
    // Each member's window starts at the candidate first sector and holds its
    // share of the logical blocks plus one stripe unit of the largest size.
    const int64_t largestStripe =
        stripes.empty() ? 0 : *std::max_element(stripes.begin(), stripes.end());
    perDiskProbeBlockCount_ =
        (probeBlockCount_ + n - 2) / (n - 1) + static_cast<int32_t>(largestStripe);
    Log(TLogLevel::INFO, "TRAIDDisk.probeParameters - type: %s", RAIDTypeName(raidType));
    Log(TLogLevel::INFO, "ProbeBlockCount: %d", probeBlockCount_);
    Log(TLogLevel::INFO, "perDiskProbeBlockCount: %d", perDiskProbeBlockCount_);
    buildCombinations(raidType, starts, stripes, rotations, probeDiskOrder);
    Log(TLogLevel::INFO, "combinations: %d", static_cast<int64_t>(combinations_.size()));

    // Scored in creation order, one first sector at a time; the list itself
    // is kept sorted for the window that shows it while the probing runs.
    std::vector<TProbeCombination*> order;
    for (const auto& combination : combinations_) {
        order.push_back(combination.get());
    }
    TProbeRun run;
    run.total = order.size();
    try {
        // Each window as long as its member gives from the first candidate
        // sector, at most the per-member count: past that it reads as zeros,
        // and a window of megabytes of zeros costs more to clear than a
        // small set's whole probing.
        const int64_t lowest = starts.empty() ? 0 : *std::min_element(starts.begin(), starts.end());
        for (int i = 0; i < n; ++i) {
            const TDisk* member = members_[static_cast<size_t>(i)];
            const int64_t blocks = member == nullptr
                                       ? 0
                                       : std::clamp<int64_t>(clampedBlocks(*member) - lowest, 0,
                                                             perDiskProbeBlockCount_);
            probeBuffers_.push_back(spareWindows().take(static_cast<size_t>(blocks) * blockSize));
        }
        for (const int64_t start : starts) {
            if (order.empty() || cancel || !readProbeWindows(start, cancel)) {
                break;
            }
            std::vector<int64_t> filled(static_cast<size_t>(n), -1);
            for (int i = 0; i < n; ++i) {
                if (const TDisk* member = members_[static_cast<size_t>(i)]) {
                    filled[static_cast<size_t>(i)] =
                        std::min<int64_t>(perDiskProbeBlockCount_, clampedBlocks(*member) - start);
                }
            }
            // Parity is checked in the rows of the first logical blocks.
            const TProbeWindows windows(probeBuffers_, filled, blockSize, perDiskProbeBlockCount_,
                                        kParityCheckLimit + 2 * largestStripe, stripes);
            std::vector<TProbeCombination*> atStart;
            for (TProbeCombination* c : order) {
                if (c->params().getFirstSector(0) == start) {
                    atStart.push_back(c);
                }
            }
            scoreCombinations(windows, atStart, cancel, run);
        }
    } catch (const std::bad_alloc&) {
        Log(TLogLevel::ERROR, "Error allocating probe memory!");
    }
    spareWindows().give(probeBuffers_);
    probeBuffers_.clear();
    probeBuffers_.shrink_to_fit();
    // The disk keeps the layout of the last combination taken.
    if (run.last != nullptr) {
        setParameters(run.last->params());
        parityCheckCount_ = run.lastMeasures.parityChecks;
        parityCheckFailures_ = run.lastMeasures.parityFailures;
    }
    return true;
}

bool TRAIDDisk::startsInsideMembers(std::vector<int64_t>& starts) {
    // A preset lists the data offsets of members of every size: those past
    // the end of a member of this set are left out, and said so.
    std::vector<int64_t> inside;
    std::string past;
    std::string member;
    for (const int64_t start : starts) {
        bool fits = true;
        for (int i = 0; i < params_->diskCount() && fits; ++i) {
            const TDisk* disk = members_[static_cast<size_t>(i)];
            if (disk != nullptr && start >= clampedBlocks(*disk)) {
                fits = false;
                if (member.empty()) {
                    member = Format("member %d (%s, %d sectors)", i + 1, disk->getName(),
                                    clampedBlocks(*disk));
                }
            }
        }
        if (fits) {
            inside.push_back(start);
        } else {
            past += (past.empty() ? "" : " ") + std::to_string(start);
        }
    }
    if (past.empty()) {
        return true;
    }
    if (inside.empty()) {
        probeError_ = Format("the first sector%s %s cannot be probed: past the end of %s",
                             past.find(' ') != std::string::npos ? "s" : "", past, member);
        return false;
    }
    probeNotice_ = Format("the first sector%s %s %s past the end of %s and %s not tried",
                          past.find(' ') != std::string::npos ? "s" : "", past,
                          past.find(' ') != std::string::npos ? "lie" : "lies", member,
                          past.find(' ') != std::string::npos ? "are" : "is");
    Log(TLogLevel::WARNING, "TRAIDDisk.probeParameters: %s", probeNotice_);
    starts = std::move(inside);
    return true;
}

void TRAIDDisk::scoreCombinations(const TProbeWindows& windows,
                                  const std::vector<TProbeCombination*>& order, bool& cancel,
                                  TProbeRun& run) {
    // Only this thread touches the combinations: the workers hand back
    // measures. The windows start at the combinations' first sector, so
    // the workers measure each layout as if its data started at 0.
    const size_t total = order.size();
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::pair<size_t, TProbeMeasures>> done;
    size_t finished = 0;
    const auto byWork = static_cast<size_t>(
        std::max<int64_t>(static_cast<int64_t>(total) * probeBlockCount_ / kBlocksPerWorker, 1));
    const size_t workers =
        std::clamp<size_t>(std::thread::hardware_concurrency(), 1,
                           std::clamp<size_t>(byWork, 1, std::max<size_t>(total, 1)));
    // Each worker's last touch of this call's state is its count as
    // finished: the call waits for every worker to have counted.
    const std::function<void()> work = [&] {
        {
            TRAIDParameters relative;
            for (size_t i = next++; i < total && !stop; i = next++) {
                relative.assign(order[i]->params());
                relative.setAllFirstSectors(0);
                TProbeMeasures m =
                    MeasureLayout(windows, relative, probeBlockCount_, kParityCheckLimit);
                const std::lock_guard<std::mutex> lock(mutex);
                done.emplace_back(i, m);
                wake.notify_one();
            }
        }
        const std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        wake.notify_one();
    };
    scoringThreads().run(workers, &work);
    bool allFinished = false;
    while (!allFinished && !cancel) {
        std::vector<std::pair<size_t, TProbeMeasures>> results;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait_for(lock, std::chrono::milliseconds(100),
                          [&] { return !done.empty() || finished == workers; });
            results.swap(done);
            allFinished = finished == workers && done.empty();
        }
        for (const auto& [i, measures] : results) {
            if (cancel) {
                break;  // measured but not taken: keeps score 0
            }
            if (OnProbeProgress) {
                moveToRank(*order[i], measures);
            } else {
                order[i]->setMeasures(measures);
            }
            order[i]->dump();
            run.last = order[i];
            run.lastMeasures = measures;
            if (OnProbeProgress) {
                OnProbeProgress(cancel, static_cast<double>(run.scored) /
                                            static_cast<double>(run.total) * 100.0);
            }
            ++run.scored;
        }
    }
    stop = true;
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return finished == workers; });
    lock.unlock();
    if (!OnProbeProgress) {
        // Nobody looks at the list while it is scored: it is put in its order
        // once, where moving each combination to its place as it was taken
        // cost time in the square of their number. The order is the same:
        // score first, then creation.
        std::sort(combinations_.begin(), combinations_.end(), rankedBefore);
    }
}

bool TRAIDDisk::rankedBefore(const std::unique_ptr<TProbeCombination>& a,
                             const std::unique_ptr<TProbeCombination>& b) {
    const int c = compareScore(*a, *b);
    return c > 0 || (c == 0 && a->index() < b->index());
}

void TRAIDDisk::moveToRank(TProbeCombination& scored, const TProbeMeasures& measures) {
    // Higher scores first; equal scores stay in the order the combinations
    // were made, whichever thread measured them first. The list is kept in
    // that order, so the combination is found by its score before it takes
    // its measures, and goes to the place its new score gives it.
    const auto before = [](const std::unique_ptr<TProbeCombination>& a,
                           const TProbeCombination& b) {
        const int c = compareScore(*a, b);
        return c > 0 || (c == 0 && a->index() < b.index());
    };
    const auto at = std::lower_bound(combinations_.begin(), combinations_.end(), scored, before);
    if (at == combinations_.end() || at->get() != &scored) {
        scored.setMeasures(measures);
        return;
    }
    scored.setMeasures(measures);
    const auto to = std::lower_bound(combinations_.begin(), at, scored, before);
    std::rotate(to, at, at + 1);
}

bool TRAIDDisk::readProbeWindows(int64_t start, bool& cancel) {
    for (size_t i = 0; i < probeBuffers_.size() && !cancel; ++i) {
        std::vector<uint8_t>& window = probeBuffers_[i];
        // memset, not a byte loop: the windows may be tens of megabytes. A
        // missing member's window is empty (no buffer to clear).
        if (!window.empty()) {
            std::memset(window.data(), 0, window.size());
        }
        if (TDisk* member = members_[i]) {
            member->open(false);
            const auto count = static_cast<uint32_t>(std::clamp<int64_t>(
                clampedBlocks(*member) - start, 0,
                static_cast<int64_t>(window.size() / std::max<uint32_t>(blockSize, 1))));
            member->readBlocks(count, window.data(), static_cast<uint64_t>(start));
            member->close();
        }
        if (OnProbeProgress) {
            OnProbeProgress(cancel, -1.0);
        }
    }
    return !cancel;
}

void TRAIDDisk::buildCombinations(TRAIDType raidType, const std::vector<int64_t>& firstSectors,
                                  const std::vector<int64_t>& stripeSizes,
                                  TParityRotationSet rotations, bool probeDiskOrder) {
    const int n = params_->diskCount();
    if (probeDiskOrder && n > kMaxOrderProbeMembers) {
        Log(TLogLevel::WARNING, "member orders are probed up to %d members only",
            kMaxOrderProbeMembers);
        probeDiskOrder = false;
    }
    int64_t orders = 1;
    for (int k = 2; probeDiskOrder && k <= n; ++k) {
        orders *= k;
    }
    const auto perPair = static_cast<int64_t>(rotations.count()) * orders;
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (int64_t firstSector : firstSectors) {
        for (int64_t stripe : stripeSizes) {
            pairs.emplace_back(firstSector, stripe);
        }
    }
    const int64_t wanted = static_cast<int64_t>(pairs.size()) * perPair;
    const auto cap = static_cast<int64_t>(maxProbeCombinations_);
    if (wanted > cap) {
        // Not all can be tried: the set's own first sector and stripe (the
        // preset's defaults unless the user gave others) go first, then the
        // other first sectors with that stripe (md's data offset follows
        // its chunk and the member size), then the other stripes.
        const int64_t ownStart = params_->getFirstSector(0);
        const int64_t ownStripe = params_->stripeSectors();
        const auto tier = [&](const std::pair<int64_t, int64_t>& p) {
            const bool start = p.first == ownStart;
            const bool stripe = p.second == ownStripe;
            return start && stripe ? 0 : stripe ? 1 : start ? 2 : 3;
        };
        std::stable_sort(pairs.begin(), pairs.end(),
                         [&](const auto& a, const auto& b) { return tier(a) < tier(b); });
    }
    for (const auto& [firstSector, stripe] : pairs) {
        for (int r = 0; r < kParityRotationCount; ++r) {
            if (!rotations.test(static_cast<size_t>(r))) {
                continue;
            }
            auto add = [&, firstSector = firstSector,
                        stripe = stripe](const std::array<int32_t, 14>& diskOrder) {
                if (combinations_.size() >= maxProbeCombinations_) {
                    return false;
                }
                auto params = std::make_unique<TRAIDParameters>(raidType, n, firstSector,
                                                                static_cast<int32_t>(stripe),
                                                                static_cast<TParityRotation>(r));
                params->setDiskOrder(diskOrder);
                combinations_.push_back(std::make_unique<TProbeCombination>(
                    static_cast<int32_t>(combinations_.size()), std::move(params), this));
                return probeDiskOrder;
            };
            ForEachDiskOrder(n, add);
        }
    }
    if (wanted > cap) {
        const int64_t left = wanted - static_cast<int64_t>(combinations_.size());
        Log(TLogLevel::WARNING, "probing limited to %d combinations: %d of %d left out", cap, left,
            wanted);
        const std::string cut = Format(
            "%d of %d layouts were not tried (at most %d are): those with the first sector %d "
            "and the stripe size %d came first; give the stripe size or first sector, or fewer "
            "candidates, to try the others",
            left, wanted, cap, params_->getFirstSector(0),
            static_cast<int64_t>(params_->stripeSectors()));
        probeNotice_ = probeNotice_.empty() ? cut : probeNotice_ + "; " + cut;
    }
}

}  // namespace kv
