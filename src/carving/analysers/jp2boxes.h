// Whether a JPEG 2000 picture's boxes hold its codestream whole. A JP2 file
// is a chain of boxes, the codestream in its "jp2c" box; the codestream
// begins with its start marker (FF 4F) and ends with its end marker (FF D9).
// A file whose box chain ends before that box, or whose codestream box ends
// on other bytes, holds bytes that are not its own.
#pragma once

#include <string>

namespace kv {

class TFileBytes;

// Why the JP2 file in bytes is likely not whole; empty when its codestream
// box lies whole in it with the codestream's markers at both ends, or when
// that box runs to the file's end by its length of 0.
std::string jp2BoxesDoubt(TFileBytes& bytes);

}  // namespace kv
