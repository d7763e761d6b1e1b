/*
 * Turns Pascal-style format texts into strings by one left-to-right scan that appends literal text
 * and formatted arguments to the caller's string. FormatV only supplies an empty string, with 16
 * bytes reserved per argument, and hands over to FormatAppend. There each directive is parsed into
 * a Directive, its argument is taken, and formatOne makes the text that appendPadded brings to
 * width; text arguments skip formatOne. One argument cursor serves values and "*" numbers alike.
 * Bad directives and arguments end in badFormat, which throws.
 */
#include "foundation/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "foundation/exceptions.h"
#include "foundation/formatappend.h"

namespace kv {

namespace {

[[noreturn]] void badFormat(std::string_view format) {
    // The text is an argument to fmt's fixed pattern, so braces inside it are printed, not
    // interpreted.
    throw EConvertError(fmt::format("Invalid format string or argument: \"{}\"", format));
}

// -1 means that the width or precision was not given; the type is the directive's letter in lower
// case.
struct Directive {
    bool leftJustify = false;
    int width = -1;
    int precision = -1;
    char type = 0;
};

void appendPadded(std::string& out, std::string_view s, const Directive& d) {
    // Width counts bytes and is a minimum: "abc" at width 5 gets two spaces, a longer text is
    // never cut.
    const size_t fill = d.width > 0 && static_cast<int>(s.size()) < d.width
                            ? static_cast<size_t>(d.width) - s.size()
                            : 0;
    if (!d.leftJustify) {
        out.append(fill, ' ');
    }
    out.append(s);
    if (d.leftJustify) {
        out.append(fill, ' ');
    }
}

std::string withMinDigits(std::string digits, int precision) {
    // The sign is set aside so that the zeros go between it and the digits and do not count it:
    // "-42" with precision 5 becomes "-00042".
    bool negative = !digits.empty() && digits[0] == '-';
    if (negative) {
        digits.erase(0, 1);
    }
    if (precision > 0 && static_cast<int>(digits.size()) < precision) {
        digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
    }
    return negative ? "-" + digits : digits;
}

// Groups the integer part of a fixed-point text in threes, as "%n" shows numbers.
std::string groupThousands(const std::string& fixed) {
    size_t start = fixed[0] == '-' ? 1 : 0;
    size_t dot = fixed.find('.');
    size_t intEnd = dot == std::string::npos ? fixed.size() : dot;
    std::string out = fixed.substr(0, start);
    for (size_t i = start; i < intEnd; ++i) {
        out += fixed[i];
        // The digits still to come decide the comma, so groups count from the right: in
        // "-1234567.50" six remain after the 1 and three after the 4, giving "-1,234,567.50".
        size_t left = intEnd - i - 1;
        if (left > 0 && left % 3 == 0) {
            out += ',';
        }
    }
    out += fixed.substr(intEnd);
    return out;
}

std::string formatExponent(double v, int precision) {
    // Pascal style: the precision counts all significant digits (default 15)
    // and the exponent has a sign and at least three digits.
    if (!std::isfinite(v)) {
        return fmt::format("{}", v);
    }
    int digits = precision < 1 ? 15 : std::min(precision, 18);
    // One digit stands before the point, hence one decimal less than the significant digits:
    // 1234.5 with precision 5 gives "1.2345E+03", rewritten below as "1.2345E+003".
    std::string s = fmt::format("{:.{}E}", v, digits - 1);
    size_t e = s.find('E');
    std::string mantissa = s.substr(0, e);
    int exponent = std::atoi(s.c_str() + e + 1);
    return fmt::format("{}E{}{:03d}", mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
}

// Every directive but a text's ("%s" with a text is appended in place).
std::string formatOne(const Directive& d, const FmtArg& a, std::string_view format) {
    using K = FmtArg::Kind;
    switch (d.type) {
        case 'd': {
            if (a.kind() == K::Signed) {
                return withMinDigits(fmt::format("{}", a.asSigned()), d.precision);
            }
            if (a.kind() == K::Unsigned) {
                return withMinDigits(fmt::format("{}", a.asUnsigned()), d.precision);
            }
            break;
        }
        case 'u': {
            if (a.kind() == K::Unsigned) {
                return withMinDigits(fmt::format("{}", a.asUnsigned()), d.precision);
            }
            if (a.kind() == K::Signed) {
                // Smaller signed types count as 32-bit too, so an int of -1 prints as 4294967295
                // and does not widen to 64 bits first.
                uint64_t v = a.is32Bit() ? static_cast<uint32_t>(a.asSigned())
                                         : static_cast<uint64_t>(a.asSigned());
                return withMinDigits(fmt::format("{}", v), d.precision);
            }
            break;
        }
        case 'x': {
            if (a.kind() == K::Signed || a.kind() == K::Unsigned) {
                uint64_t v = a.kind() == K::Unsigned ? a.asUnsigned()
                             : a.is32Bit()           ? static_cast<uint32_t>(a.asSigned())
                                                     : static_cast<uint64_t>(a.asSigned());
                return withMinDigits(fmt::format("{:X}", v), d.precision);
            }
            break;
        }
        case 'p': {
            if (a.kind() == K::Pointer) {
                return fmt::format("{:016X}", reinterpret_cast<uintptr_t>(a.asPointer()));
            }
            break;
        }
        case 'f':
        case 'n':
        case 'm':
        case 'e':
        case 'g': {
            // Integers are not converted: "%f" with an int argument raises.
            if (a.kind() != K::Float) {
                break;
            }
            double v = a.asFloat();
            int prec = d.precision;
            if (d.type == 'e') {
                return formatExponent(v, prec);
            }
            if (d.type == 'g') {
                return fmt::format("{:.{}G}", v, prec < 1 ? 15 : std::min(prec, 18));
            }
            if (prec < 0) {
                prec = 2;
            }
            std::string fixed = fmt::format("{:.{}f}", v, std::min(prec, 18));
            // "%n" and "%m" give the same result: 1234.5 becomes "1,234.50".
            return d.type == 'f' || !std::isfinite(v) ? fixed : groupThousands(fixed);
        }
        default:
            break;
    }
    // Reached by an unknown letter and by every case whose argument has the wrong kind, including
    // "%s" with a number.
    badFormat(format);
}

}  // namespace

std::string FormatV(std::string_view format, std::span<const FmtArg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    FormatAppend(out, format, args);
    return out;
}

void FormatAppend(std::string& out, std::string_view format, std::span<const FmtArg> args) {
    size_t next = 0;  // index of the argument the next directive takes
    size_t i = 0;
    const size_t n = format.size();

    // The only place that reads the argument list, so this check also covers an explicit index
    // past its end.
    auto takeArg = [&]() -> const FmtArg& {
        if (next >= args.size()) {
            badFormat(format);
        }
        return args[next++];
    };
    // A number in the directive, or "*" for one taken from the arguments.
    auto readNumber = [&](int& value) -> bool {
        if (i < n && format[i] == '*') {
            ++i;
            const FmtArg& a = takeArg();
            if (a.kind() == FmtArg::Kind::Signed) {
                // A negative number becomes -1, "not given"; it does not switch to left-justify.
                // The upper limit bounds the padding an argument can ask for.
                value = static_cast<int>(std::clamp<int64_t>(a.asSigned(), -1, 4096));
            } else if (a.kind() == FmtArg::Kind::Unsigned) {
                value = static_cast<int>(std::min<uint64_t>(a.asUnsigned(), 4096));
            } else {
                badFormat(format);
            }
            return true;
        }
        bool any = false;
        int v = 0;
        while (i < n && format[i] >= '0' && format[i] <= '9') {
            // Capping at each digit keeps the next multiplication within int however long the
            // number is.
            v = std::min(v * 10 + (format[i] - '0'), 100000);
            ++i;
            any = true;
        }
        if (any) {
            value = v;
        }
        return any;
    };

    while (i < n) {
        size_t pct = format.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, pct - i));
        i = pct + 1;
        if (i >= n) {
            badFormat(format);
        }
        if (format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        Directive d;
        // Optional argument index "N:".
        {
            size_t save = i;
            int index = -1;
            // Digits are an index only when ":" follows. In "%5d" the scan goes back and reads the
            // 5 again as the width.
            if (readNumber(index) && i < n && format[i] == ':') {
                if (index < 0) {
                    badFormat(format);
                }
                // Later directives go on from here: "%1:s %s" takes arguments 1 and 2.
                next = static_cast<size_t>(index);
                ++i;
            } else {
                i = save;
                // A "*" read above took an argument; undo that too.
                if (save < n && format[save] == '*') {
                    --next;
                }
            }
        }
        if (i < n && format[i] == '-') {
            d.leftJustify = true;
            ++i;
        }
        readNumber(d.width);
        if (d.width < 0) {
            d.width = -1;
        }
        if (i < n && format[i] == '.') {
            ++i;
            // A point without digits means 0, so "%.f" shows no decimals; a negative "*" sets it
            // back to -1.
            d.precision = 0;
            readNumber(d.precision);
        }
        if (i >= n) {
            badFormat(format);
        }
        char t = format[i++];
        if (t >= 'A' && t <= 'Z') {
            t = static_cast<char>(t - 'A' + 'a');
        }
        d.type = t;
        // Taken after the "*" numbers, so "%*.*f" expects width, precision, value: 8, 3, 1.5 gives
        // "1.500" after three spaces.
        const FmtArg& a = takeArg();
        if (d.type == 's' && a.kind() == FmtArg::Kind::Text) {
            // A text goes in as it is, without a copy of its own first.
            std::string_view t = a.asText();
            // Precision is a maximum in bytes here: "%.3s" turns "abcdef" into "abc".
            if (d.precision >= 0 && static_cast<size_t>(d.precision) < t.size()) {
                t = t.substr(0, static_cast<size_t>(d.precision));
            }
            appendPadded(out, t, d);
        } else {
            appendPadded(out, formatOne(d, a, format), d);
        }
    }
}

}  // namespace kv
