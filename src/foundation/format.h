// Pascal-style formatting: "%s %d %u %x %p %f %e %g %n %m" with optional
// argument index ("%1:s"), left-justify flag, width and precision ("*" takes
// them from the arguments). Arguments are type-checked at run time: a missing
// argument or one of the wrong kind raises EConvertError and nothing is ever
// read past the argument list, so text from a damaged medium can safely reach
// the format step. Numbers are written without regard to the C locale.
//
// Differences from C's printf that callers rely on: hexadecimal digits are
// upper case, "%p" is 16 upper-case hex digits without "0x", "%f" defaults to
// two decimals, and a width never pads with zeros (use a precision: "%.8x").
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace kv {

class FmtArg {
public:
    enum class Kind { Signed, Unsigned, Float, Text, Pointer };

    FmtArg(bool) = delete;  // a Boolean is not a number to print; say what is meant
    FmtArg(char c) : kind_(Kind::Text), text_(&c_, 1), c_(c) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    FmtArg(T v) : width32_(sizeof(T) <= 4) {
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::Signed;
            i_ = v;
        } else {
            kind_ = Kind::Unsigned;
            u_ = v;
        }
    }
    template <typename E>
        requires std::is_enum_v<E>
    FmtArg(E v) : FmtArg(static_cast<std::underlying_type_t<E>>(v)) {}
    FmtArg(double v) : kind_(Kind::Float), d_(v) {}
    FmtArg(float v) : kind_(Kind::Float), d_(v) {}
    FmtArg(long double v) : kind_(Kind::Float), d_(static_cast<double>(v)) {}
    FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
    FmtArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
    FmtArg(const char* s) : kind_(Kind::Text), text_(s ? std::string_view(s) : std::string_view()) {}
    FmtArg(char* s) : FmtArg(static_cast<const char*>(s)) {}
    FmtArg(const void* p) : kind_(Kind::Pointer), p_(p) {}
    FmtArg(std::nullptr_t) : kind_(Kind::Pointer), p_(nullptr) {}

    FmtArg(const FmtArg& o) { *this = o; }
    FmtArg& operator=(const FmtArg& o) {
        kind_ = o.kind_;
        width32_ = o.width32_;
        i_ = o.i_;
        u_ = o.u_;
        d_ = o.d_;
        p_ = o.p_;
        c_ = o.c_;
        text_ = o.kind_ == Kind::Text && o.text_.data() == &o.c_ ? std::string_view(&c_, 1) : o.text_;
        return *this;
    }

    Kind kind() const { return kind_; }
    bool is32Bit() const { return width32_; }
    int64_t asSigned() const { return i_; }
    uint64_t asUnsigned() const { return u_; }
    double asFloat() const { return d_; }
    std::string_view asText() const { return text_; }
    const void* asPointer() const { return p_; }

private:
    Kind kind_ = Kind::Signed;
    bool width32_ = false;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double d_ = 0;
    std::string_view text_;
    const void* p_ = nullptr;
    char c_ = 0;
};

// Formats with an explicit argument list; raises EConvertError on a bad
// directive, a missing argument or an argument of the wrong kind.
std::string FormatV(std::string_view format, std::span<const FmtArg> args);

template <typename... A>
std::string Format(std::string_view format, const A&... args) {
    const std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
    return FormatV(format, std::span<const FmtArg>(list.data(), list.size()));
}

}  // namespace kv
