// The hex view's byte search and its text dump.
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "dialogs/hexeditor.h"
#include "foundation/stream.h"

namespace kv {

namespace {

// Case folding for searches that ignore case: ASCII letters only, so bytes
// above 127 (whose meaning depends on a code page the disk does not tell)
// always compare exactly.
uint8_t foldByte(uint8_t b) {
    return (b >= 'A' && b <= 'Z') ? static_cast<uint8_t>(b + ('a' - 'A')) : b;
}

int32_t percentOf(int64_t pos, int64_t size) {
    if (size <= 0) {
        return 0;
    }
    return static_cast<int32_t>(
        std::nearbyint(static_cast<long double>(pos) * 100 / static_cast<long double>(size)));
}

// Clears the searching flag however the search ends.
class TSearchingScope {
public:
    explicit TSearchingScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~TSearchingScope() { flag_ = false; }
    TSearchingScope(const TSearchingScope&) = delete;
    TSearchingScope& operator=(const TSearchingScope&) = delete;

private:
    bool& flag_;
};

}  // namespace

void THexEditor::setSearchPos(int64_t offset) {
    if (stream_ && offset >= 0 && offset < stream_->Size()) {
        searchPos_ = offset;
    }
}

int32_t THexEditor::getSearchProgress() const {
    return stream_ ? percentOf(searchPos_, stream_->Size()) : 0;
}

bool THexEditor::allowedStart(int64_t offset) const {
    return searchBlockOffset_ == -1 || blockSize_ <= 0 || offset % blockSize_ == searchBlockOffset_;
}

void THexEditor::searchData(const std::string& pattern) {
    searchDone_ = true;
    if (!stream_ || searchBuffer_.empty() || pattern.empty()) {
        return;
    }
    const int64_t size = stream_->Size();
    if (searchPos_ < 0 || searchPos_ >= size) {
        searchPos_ = 0;
    }
    searchDone_ = false;
    TSearchingScope scope(searching_);

    std::string pat = pattern;
    if (!caseSensitive_) {
        for (char& c : pat) {
            c = static_cast<char>(foldByte(static_cast<uint8_t>(c)));
        }
    }
    const auto* patBegin = reinterpret_cast<const uint8_t*>(pat.data());
    const auto len = static_cast<int64_t>(pat.size());
    const std::boyer_moore_horspool_searcher searcher(patBegin, patBegin + len);
    const bool filtered = searchBlockOffset_ != -1 && blockSize_ > 0;
    // Hits never overlap: an occurrence starting inside one already reported
    // (possible again where the next chunk re-reads the last bytes) is skipped.
    int64_t reportedEnd = searchPos_;

    while (!searchDone_) {
        if (stopSearch_) {
            return;
        }
        const int64_t pos = searchPos_;
        const int64_t want = std::min<int64_t>(kSearchChunkSize, size - pos);
        int64_t got = 0;
        try {
            if (stream_->Seek(pos, TSeekOrigin::soBeginning) == pos) {
                got = std::max<int64_t>(0, stream_->Read(searchBuffer_.data(), want));
            }
        } catch (const std::exception&) {
            got = 0;
        }
        if (got < len) {
            searchDone_ = true;
            return;
        }
        uint8_t* const buf = searchBuffer_.data();
        if (!caseSensitive_) {
            std::transform(buf, buf + got, buf, foldByte);
        }
        const auto hit = [&](int64_t s) {
            searchPos_ = s + len;
            reportedEnd = s + len;
            if (OnSearchHit && !stopSearch_) {
                OnSearchHit(this, s, static_cast<int32_t>(len));
            }
            return stopSearch_;
        };
        int64_t i = std::max<int64_t>(0, reportedEnd - pos);
        if (filtered) {
            // Only the starts with the wanted offset in their block.
            int64_t s = pos + i;
            const int64_t rem = s % blockSize_;
            s += (searchBlockOffset_ - rem + blockSize_) % blockSize_;
            // No remainder is negative or reaches the block size: no start
            // can have such an offset (and a negative one must not step the
            // scan back in front of the chunk).
            if (searchBlockOffset_ < 0 || searchBlockOffset_ >= blockSize_) {
                s = size;
            }
            while (s + len <= pos + got) {
                if (std::memcmp(buf + (s - pos), patBegin, static_cast<size_t>(len)) == 0) {
                    if (hit(s)) {
                        return;
                    }
                    const int64_t next = s + len;
                    s += ((next - s) + blockSize_ - 1) / blockSize_ * blockSize_;
                } else {
                    s += blockSize_;
                }
            }
        } else {
            while (i + len <= got) {
                const uint8_t* found = std::search(buf + i, buf + got, searcher);
                if (found == buf + got) {
                    break;
                }
                if (hit(pos + (found - buf))) {
                    return;
                }
                i = (found - buf) + len;
            }
        }
        // The last (length - 1) bytes are read again with the next chunk, so
        // that an occurrence across the boundary is found.
        searchPos_ = std::max(searchPos_, pos + got - len + 1);
        if (OnSearchProgress && !stopSearch_) {
            OnSearchProgress(this, searchPos_, percentOf(searchPos_, size));
        }
    }
}

// ---- Text dump ------------------------------------------------------------------

void THexEditor::appendDumpPage(std::string& out, const std::vector<uint8_t>& page, int64_t top,
                                int dataRows, int64_t size) const {
    const auto pad = [this](std::string text, int col) {
        const auto width = static_cast<size_t>(colWidths_[static_cast<size_t>(col)] / 5);
        if (text.size() < width) {
            text.append(width - text.size(), ' ');
        }
        return text;
    };
    size_t lineWidth = 0;
    for (int c = 0; c < kColCount; ++c) {
        lineWidth += static_cast<size_t>(colWidths_[static_cast<size_t>(c)] / 5);
    }
    out += "\r\n";
    for (int row = 0; row <= dataRows; ++row) {
        for (int col = 0; col < kColCount; ++col) {
            std::string text;
            if (row == 0 || col == kSeparatorCol) {
                text = cellText(col, 0);
            } else if (col < kFixedCols) {
                text = offsetText(col, top + static_cast<int64_t>(row - 1) * 16);
            } else {
                text = byteText(col, row, page, top, size);
                if (col > kSeparatorCol) {
                    for (char& c : text) {
                        if (static_cast<uint8_t>(c) < 32) {
                            c = ' ';
                        }
                    }
                }
            }
            out += pad(std::move(text), col);
        }
        out += "\r\n";
        if (row == 0) {
            out.append(lineWidth, '=');
            out += "\r\n";
        }
    }
}

std::string THexEditor::dumpSelectionToText(bool visiblePageOnly) {
    if (visiblePageOnly) {
        std::string out;
        if (stream_ && !page_.empty()) {
            appendDumpPage(out, page_, topOffset_, rowCount_ - 1, stream_->Size());
        }
        return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size())).toStdString();
    }
    if (selStart_ == -1 || selEnd_ == -1) {
        return "";
    }
    return dumpRangeToText(std::min(selStart_, selEnd_), std::max(selStart_, selEnd_));
}

std::string THexEditor::dumpRangeToText(int64_t lo, int64_t hi) {
    if (!stream_ || lo < 0 || hi < lo) {
        return "";
    }
    const int64_t size = stream_->Size();
    if (hi >= size) {
        return "";
    }
    int64_t budget = hi - lo + 1;
    if (budget > kMaxDumpBytes) {
        return "";
    }
    // Pages of the height on screen; at least one row, so the dump moves on
    // whatever the window's size.
    const int rowsPerPage = std::max(1, rowCount_ - 1);
    std::string out;
    std::vector<uint8_t> page;
    int64_t pos = lo;
    while (budget > 0) {
        const int rows = static_cast<int>(std::min<int64_t>(rowsPerPage, (budget + 15) / 16));
        page.assign(static_cast<size_t>(rows) * 16, 0);
        fillPage(page, pos, std::min<int64_t>(static_cast<int64_t>(page.size()), size - pos));
        appendDumpPage(out, page, pos, rows, size);
        budget -= static_cast<int64_t>(rows) * 16;
        pos += static_cast<int64_t>(rows) * 16;
    }
    return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size())).toStdString();
}

}  // namespace kv
