// The filter language of the carving scan: wildcard patterns ("image/*",
// "image/jp?g", "!image/jpeg") joined by "&" (and) or "|" (or), grouped with
// parentheses. There is no precedence: mixing "&" and "|" on one level needs
// parentheses. A malformed expression raises WildcardException.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/common.h"
#include "foundation/exceptions.h"

namespace kv {

KV_DECLARE_EXCEPTION(WildcardException, Exception)

// Whether a whole text matches a pattern where "*" is any run of characters
// (also none) and "?" exactly one; case-sensitive.
bool WildcardMatches(std::string_view pattern, std::string_view text);

class TWildcardExpr : public TBaseObject {
public:
    virtual bool matches(std::string_view text) const = 0;

protected:
    explicit TWildcardExpr(const char* className) : TBaseObject(className) {}
};

// A leaf. A pattern of more than one character that begins with "!" is
// negated (and loses the "!"); a lone "!" is a literal.
class TWildcard : public TWildcardExpr {
public:
    explicit TWildcard(const std::string& pattern);
    bool matches(std::string_view text) const override;

    const std::string& pattern() const { return pattern_; }
    bool negated() const { return negated_; }

private:
    std::string pattern_;
    bool negated_ = false;
};

// True when every child matches (also for none); stops at the first false.
class TWildcardAndExpr : public TWildcardExpr {
public:
    explicit TWildcardAndExpr(std::vector<std::unique_ptr<TWildcardExpr>> children);
    bool matches(std::string_view text) const override;

private:
    std::vector<std::unique_ptr<TWildcardExpr>> children_;
};

// True when some child matches (false for none); stops at the first true.
class TWildcardOrExpr : public TWildcardExpr {
public:
    explicit TWildcardOrExpr(std::vector<std::unique_ptr<TWildcardExpr>> children);
    bool matches(std::string_view text) const override;

private:
    std::vector<std::unique_ptr<TWildcardExpr>> children_;
};

class TMimeMatcher : public TBaseObject {
public:
    virtual bool Matches(std::string_view mimeType) const = 0;
    const std::string& expression() const { return expression_; }

protected:
    TMimeMatcher(const char* className, std::string expression)
        : TBaseObject(className), expression_(std::move(expression)) {}

    std::string expression_;
};

class TExprWildcardMimeMatcher : public TMimeMatcher {
public:
    // Parent groups deeper than this are refused, so a pathological filter
    // cannot exhaust the stack.
    static constexpr int MaxNesting = 256;

    // Parses the expression; raises WildcardException when it is malformed.
    explicit TExprWildcardMimeMatcher(const std::string& expression);
    ~TExprWildcardMimeMatcher() override;

    // True without a tree, else the tree's answer.
    bool Matches(std::string_view mimeType) const override;

private:
    std::unique_ptr<TWildcardExpr> tree_;
};

}  // namespace kv
