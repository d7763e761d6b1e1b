#include "carving/mimematcher.h"

#include <utility>

namespace kv {

bool WildcardMatches(std::string_view pattern, std::string_view text) {
    // Greedy with one back-track point: the last "*" seen takes one more
    // character whenever the rest fails. Linear in practice, never
    // exponential.
    size_t p = 0;
    size_t t = 0;
    size_t starAt = std::string_view::npos;
    size_t starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            starText = t;
        } else if (starAt != std::string_view::npos) {
            p = starAt + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// ---- Tree nodes -----------------------------------------------------------------------

TWildcard::TWildcard(const std::string& pattern) : TWildcardExpr("TWildcard"), pattern_(pattern) {
    if (pattern_.size() > 1 && pattern_[0] == '!') {
        negated_ = true;
        pattern_.erase(0, 1);
    }
}

bool TWildcard::matches(std::string_view text) const {
    return WildcardMatches(pattern_, text) != negated_;
}

TWildcardAndExpr::TWildcardAndExpr(std::vector<std::unique_ptr<TWildcardExpr>> children)
    : TWildcardExpr("TWildcardAndExpr"), children_(std::move(children)) {}

bool TWildcardAndExpr::matches(std::string_view text) const {
    for (const auto& child : children_) {
        if (!child->matches(text)) {
            return false;
        }
    }
    return true;
}

TWildcardOrExpr::TWildcardOrExpr(std::vector<std::unique_ptr<TWildcardExpr>> children)
    : TWildcardExpr("TWildcardOrExpr"), children_(std::move(children)) {}

bool TWildcardOrExpr::matches(std::string_view text) const {
    for (const auto& child : children_) {
        if (child->matches(text)) {
            return true;
        }
    }
    return false;
}

// ---- Parser ---------------------------------------------------------------------------

namespace {

[[noreturn]] void parenthesisMismatch(const std::string& e) {
    throw WildcardException("Parenthesis mismatch in expression : " + e);
}

// The index of the first "&" or "|" outside parentheses, never the first
// character; e.size() when there is none; npos when the parentheses do not
// balance before it.
size_t findOperator(const std::string& e) {
    // Read through a pointer: a filter of many nested parentheses is scanned
    // whole at each level, up to MaxNesting times.
    const char* text = e.data();
    const size_t size = e.size();
    int depth = 0;
    size_t i = 0;
    while (i < size) {
        if (text[i] == '(') {
            ++depth;
        } else if (text[i] == ')') {
            --depth;
        }
        ++i;
        if (depth < 0) {
            break;
        }
        if (depth == 0 && i < size && (text[i] == '&' || text[i] == '|')) {
            break;
        }
    }
    return depth == 0 ? i : std::string::npos;
}

std::unique_ptr<TWildcardExpr> parse(std::string e, int nesting, const std::string& whole) {
    if (nesting > TExprWildcardMimeMatcher::MaxNesting) {
        throw WildcardException("Parenthesis nesting too deep in expression : " + e);
    }
    // An empty operand (a trailing operator, "||", "()") is an error rather
    // than a pattern that matches only the empty text.
    if (e.empty()) {
        throw WildcardException("Missing operand in expression : " + whole);
    }
    char levelOperator = 0;
    std::vector<std::unique_ptr<TWildcardExpr>> operands;
    for (;;) {
        const size_t p = findOperator(e);
        if (p == std::string::npos) {
            parenthesisMismatch(e);
        }
        if (p == e.size() && operands.empty()) {
            if (e[0] == '(') {
                // The parentheses enclose the whole operand.
                return parse(e.substr(1, e.size() - 2), nesting + 1, whole);
            }
            return std::make_unique<TWildcard>(e);
        }
        if (levelOperator == 0 && p < e.size()) {
            levelOperator = e[p];
        }
        operands.push_back(parse(e.substr(0, p), nesting, whole));
        e.erase(0, p);
        if (e.empty()) {
            if (levelOperator == '|') {
                return std::make_unique<TWildcardOrExpr>(std::move(operands));
            }
            return std::make_unique<TWildcardAndExpr>(std::move(operands));
        }
        if (e[0] != levelOperator) {
            throw WildcardException("Operator |& mismatch in expression : " + e);
        }
        e.erase(0, 1);
        if (e.empty()) {
            throw WildcardException("Missing operand in expression : " + whole);
        }
    }
}

}  // namespace

TExprWildcardMimeMatcher::TExprWildcardMimeMatcher(const std::string& expression)
    : TMimeMatcher("TExprWildcardMimeMatcher", expression) {
    tree_ = parse(expression, 0, expression);
}

TExprWildcardMimeMatcher::~TExprWildcardMimeMatcher() = default;

bool TExprWildcardMimeMatcher::Matches(std::string_view mimeType) const {
    return !tree_ || tree_->matches(mimeType);
}

}  // namespace kv
