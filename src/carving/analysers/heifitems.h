// Whether a HEIF picture (HEIC, AVIF) holds what its meta box says it does.
// The meta box indexes the pictures: its boxes lie one after another and
// fill it, and its item locations ('iloc') place each picture's data in the
// file. A meta box that runs on into other bytes, or pictures whose data lie
// past the file's end, mean the file is cut or its pieces lie elsewhere.
#pragma once

#include <string>

namespace kv {

class TFileBytes;

// Why the HEIF picture in bytes is likely not whole; empty when its meta
// box's boxes fill it and every picture's data placed in the file lies in
// it (or there is no meta box to judge).
std::string heifItemsDoubt(TFileBytes& bytes);

}  // namespace kv
