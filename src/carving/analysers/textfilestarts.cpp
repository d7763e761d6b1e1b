#include "carving/analysers/textfilestarts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace kv {

namespace {

// The lines a licence comment is looked for in.
constexpr int kLicenceLines = 5;

std::string_view textOf(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The first count lines of the text (their line ends included but the
// last's).
std::string_view firstLines(std::string_view text, int count) {
    size_t end = 0;
    for (int line = 0; line < count && end < text.size(); ++line) {
        const size_t next = text.find('\n', end);
        if (next == std::string_view::npos) {
            return text;
        }
        end = next + 1;
    }
    return text.substr(0, end > 0 ? end - 1 : 0);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The name after a preprocessor directive at the text's start ("#ifndef
// NAME"), and the text after the directive's line; empty when the text does
// not open with the directive (with nothing after the name but blanks when
// alone is set).
std::string_view directiveName(std::string_view text, std::string_view directive, bool alone,
                               std::string_view& after) {
    if (!text.starts_with(directive) || text.size() == directive.size() ||
        !isBlank(text[directive.size()])) {
        return {};
    }
    size_t at = directive.size();
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    const size_t name = at;
    while (at < text.size() && isNameChar(text[at])) {
        ++at;
    }
    size_t lineEnd = at;
    while (lineEnd < text.size() && (isBlank(text[lineEnd]) || text[lineEnd] == '\r')) {
        ++lineEnd;
    }
    if (!alone && lineEnd > at) {
        lineEnd = std::min(text.find('\n', at), text.size());
    }
    if (at == name || lineEnd >= text.size() || text[lineEnd] != '\n') {
        return {};
    }
    after = text.substr(lineEnd + 1);
    return text.substr(name, at - name);
}

// "#!/usr/bin/env python3", "#! /bin/sh".
bool interpreterLine(std::string_view text) {
    return text.starts_with("#!/") || text.starts_with("#! /");
}

// "# -*- coding: utf-8 -*-", "# vim: set fileencoding=latin-1 :".
bool encodingDeclaration(std::string_view text) {
    const std::string_view line = firstLines(text, 1);
    return line.starts_with('#') && (line.find("coding:") != std::string_view::npos ||
                                     line.find("coding=") != std::string_view::npos);
}

// "#ifndef NAME" and "#define NAME" on the next line: a header's guard.
bool includeGuard(std::string_view text) {
    std::string_view rest;
    const std::string_view guarded = directiveName(text, "#ifndef", true, rest);
    std::string_view unused;
    return !guarded.empty() && directiveName(rest, "#define", false, unused) == guarded;
}

// A comment whose first lines state the file's copyright or licence.
bool licenceComment(std::string_view text) {
    if (!text.starts_with("/*") && !text.starts_with("//") && !text.starts_with('#')) {
        return false;
    }
    static constexpr std::array<std::string_view, 4> kWords = {
        "Copyright", "SPDX-License-Identifier", "Licensed under", "free software"};
    const std::string_view head = firstLines(text, kLicenceLines);
    return std::any_of(kWords.begin(), kWords.end(), [head](std::string_view word) {
        return head.find(word) != std::string_view::npos;
    });
}

bool opensMarkup(std::string_view text) {
    return text.size() > 1 && text[0] == '<' &&
           (text[1] == '?' || text[1] == '!' ||
            std::isalpha(static_cast<unsigned char>(text[1])) != 0);
}

}  // namespace

TTextFileStart TTextFileStarts::at(const uint8_t* data, size_t size) const {
    if (!endsLine_ || size == 0) {
        return TTextFileStart::None;
    }
    const std::string_view text = textOf(data, size);
    // A module's docstring opens it; the quotes of a string open before
    // close that string.
    const bool docstring = open_ == 0 && (text.starts_with(R"(""")") || text.starts_with("'''"));
    if (docstring || interpreterLine(text) || encodingDeclaration(text) || includeGuard(text) ||
        licenceComment(text)) {
        return TTextFileStart::Text;
    }
    return opensMarkup(text) ? TTextFileStart::Markup : TTextFileStart::None;
}

void TTextFileStarts::add(const uint8_t* data, size_t size) {
    // Three quotes open or close a string; a run of six is an empty one.
    const auto endRun = [this] {
        if ((quoteRun_ / 3) % 2 == 1 && (open_ == 0 || open_ == quote_)) {
            open_ = open_ == 0 ? quote_ : 0;
        }
        quote_ = 0;
        quoteRun_ = 0;
    };
    for (size_t at = 0; at < size; ++at) {
        const uint8_t byte = data[at];
        if (byte == quote_) {
            ++quoteRun_;
            continue;
        }
        // Most bytes are neither a quote nor end a run of them.
        if (quote_ != 0) {
            endRun();
        }
        if (byte == '"' || byte == '\'') {
            quote_ = byte;
            quoteRun_ = 1;
        }
    }
    if (size > 0) {
        endsLine_ = data[size - 1] == '\n';
    }
}

}  // namespace kv
