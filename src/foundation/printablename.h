// Text that came from a medium or from whoever ran a program (names, labels,
// paths, readers' notices), made safe for a terminal and for scripts that
// read a program's output line by line.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The text with every byte that could move the cursor, recolour or clear
// the terminal, split a line, reorder the text around it or not decode as
// UTF-8 written as an escape, and '\' doubled, so that one printed item is
// one line and its bytes can be told back:
//   \\  a backslash
//   \n \r \t  line feed, carriage return, tab
//   \xHH  any other control byte (C0, DEL) and each byte that is not part
//         of valid UTF-8 (two lower-case hex digits: "\x1b", "\xff")
//   \uHHHH  a C1 control (U+0080..U+009F), a bidi mark, embedding, override
//         or isolate (U+061C, U+200E, U+200F, U+202A..U+202E,
//         U+2066..U+2069) and the line and paragraph separators (U+2028,
//         U+2029)
// Everything else, printable ASCII and valid UTF-8 alike, stays as it is.
std::string PrintableName(std::string_view text);

}  // namespace kv
