// Whether the samples a sound file states (a Sun/NeXT .au's, a WAV's data
// chunk) read as sound of its encoding. A file cut short is saved at its
// header's length over whatever followed the cut; where that is program
// text or a file system's zeros, the bytes say so: a sector of plain text
// (printable ASCII with line ends) is, in every encoding, samples all of one
// sign far from silence for its whole length, which no recording holds; a
// sector of zeros is silence in linear encodings but the loudest sample of
// mu-law and A-law.
#pragma once

#include <string>

namespace kv {

class TFileBytes;

// Why the samples of the sound file in bytes are not all its own (where
// text or zeros that cannot be its sound begin); empty when nothing is
// known against them.
std::string auSamplesDoubt(TFileBytes& bytes);
// The same for a little-endian RIFF WAVE file.
std::string wavSamplesDoubt(TFileBytes& bytes);

}  // namespace kv
