// Where a text file begins inside what reads as one text. Two text files
// laid one after the other, the first a whole number of blocks long, read
// block by block as one text of one class: only the second one's first line
// tells them apart. A file's first lines often say what it is (an
// interpreter line, an encoding declaration, a header's include guard, a
// licence comment, a module's docstring), and those lines do not open a
// block in the middle of a text as a rule. A block that opens with markup
// after a line end may begin a document another analyser finds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

enum class TTextFileStart {
    None,
    // A text file of its own begins here.
    Text,
    // Markup begins here: another analyser may find a file here.
    Markup,
};

class TTextFileStarts {
public:
    // Whether the block of size bytes at data, which follows the blocks
    // added, begins a file: only where the text before it ended a line.
    TTextFileStart at(const uint8_t* data, size_t size) const;
    // Adds a block of the text (size bytes, its zeros at the end left out).
    void add(const uint8_t* data, size_t size);

private:
    bool endsLine_ = false;
    // The quote character of the string in triple quotes open at the end of
    // the blocks added (0: none): its own quotes close it, and the other
    // kind's are its text.
    uint8_t open_ = 0;
    // The quote character whose run reaches the end of the blocks added,
    // and that run's length.
    uint8_t quote_ = 0;
    size_t quoteRun_ = 0;
};

}  // namespace kv
