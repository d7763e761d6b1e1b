/*
 * Walks the chain of image file directories in a TIFF stream, fills ifd_ from the entries of each
 * one and calls LoadImageFromIFD before going on to the next. InternalCheck looks at the header
 * only and puts the stream back, so InternalRead can start from the same position. Single values
 * and texts are decoded at once, while arrays are noted as the stream position of their entry,
 * which ReadShortValues and ReadOffsets turn into numbers. File offsets count from startPosition_,
 * where the TIFF begins, and numbers follow the byte order found by ReadTiffHeader.
 */
#include "views/pictures/newfpreadtiff.h"

#include <algorithm>
#include <cstring>

#include "foundation/byteorder.h"
#include "views/pictures/tiffcodecs.h"

namespace kv {

namespace {

constexpr uint16_t BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SBYTE = 6, SSHORT = 8,
                   SLONG = 9;
constexpr uint64_t kMaxArrayBytes = 100000000;
constexpr uint32_t kMaxShortOffsets = 10000000;
constexpr uint32_t kMaxText = 1000;

// Gives the bytes per value of a TIFF field type. Unknown types count as 1, so ReadValues checks
// the type before it relies on this.
int ElementSize(uint16_t type) {
    switch (type) {
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
            return 4;
        case 5:
        case 10:
        case 12:
            return 8;
        default:
            return 1;
    }
}

}  // namespace

void TFPReaderTiff::Clear() {
    ifd_ = TTiffIFD{};
    loadedIFD_ = TTiffIFD{};
    bigEndian_ = false;
    visitedOffsets_.clear();
}

// Always throws, and callers rely on that: the default case in ReadEntryUnsigned has no value to
// return. The position reported is where the stream stands now, which can be past the bad value.
void TFPReaderTiff::TiffError(const std::string& message) {
    std::string text = message + " at position " + std::to_string(stream_->Position());
    if (startPosition_ > 0) {
        text += "(TiffPosition=" + std::to_string(startPosition_) + ")";
    }
    throw FPImageException(text);
}

// Turns an offset in the file into a stream position: with the TIFF starting at byte 100, offset 8
// is byte 108. The sum is made in 64 bits, so a large offset cannot wrap round. The very end of
// the stream is accepted.
void TFPReaderTiff::SetStreamPos(uint32_t offset) {
    const int64_t target = startPosition_ + offset;
    if (target > stream_->Size()) {
        TiffError("Offset outside of stream");
    }
    stream_->SetPosition(target);
}

uint16_t TFPReaderTiff::Word(const uint8_t* p) const {
    return bigEndian_ ? GetBE16(p) : GetLE16(p);
}
uint32_t TFPReaderTiff::DWord(const uint8_t* p) const {
    return bigEndian_ ? GetBE32(p) : GetLE32(p);
}
uint16_t TFPReaderTiff::ReadWord() {
    uint8_t b[2];
    stream_->ReadBuffer(b, 2);
    return Word(b);
}
uint32_t TFPReaderTiff::ReadDWord() {
    uint8_t b[4];
    stream_->ReadBuffer(b, 4);
    return DWord(b);
}

// With quick set, a wrong mark or number returns with valid false instead of raising. The valid
// flag is needed because the returned offset of the first directory can itself be 0.
uint32_t TFPReaderTiff::ReadTiffHeader(bool quick, bool& valid) {
    valid = false;
    uint8_t mark[2];
    stream_->ReadBuffer(mark, 2);
    if (mark[0] == 'I' && mark[1] == 'I') {
        bigEndian_ = false;
    } else if (mark[0] == 'M' && mark[1] == 'M') {
        bigEndian_ = true;
    } else if (quick) {
        return 0;
    } else {
        TiffError("expected II or MM");
    }
    // The byte order must be set before this read, since 42 is itself stored in that order.
    const uint16_t answer = ReadWord();
    if (answer != 42) {
        if (quick) {
            return 0;
        }
        TiffError("expected 42, because of its deep philosophical impact, but found " +
                  std::to_string(answer));
    }
    valid = true;
    return ReadDWord();
}

bool TFPReaderTiff::InternalCheck(TStream& stream) {
    stream_ = &stream;
    const int64_t position = stream.Position();
    startPosition_ = position;
    bool result = false;
    try {
        bool valid = false;
        const uint32_t first = ReadTiffHeader(true, valid);
        result = valid && first != 0;
    } catch (const std::exception&) {
        result = false;
    }
    // Put back after success and failure alike, because InternalRead reads the header again.
    stream.SetPosition(position);
    return result;
}

void TFPReaderTiff::InternalRead(TStream& stream, TFPCustomImage& image) {
    Clear();
    stream_ = &stream;
    image_ = &image;
    // Clears image_ on every way out, exceptions included, so the reader keeps no pointer to an
    // image it no longer works on.
    struct Reset {
        TFPCustomImage*& image;
        ~Reset() { image = nullptr; }
    } reset{image_};
    // A false answer stops the read quietly, before anything is taken from the stream.
    if (!image.Progress(TFPImgProgressStage::psStarting, 0)) {
        return;
    }
    startPosition_ = stream.Position();
    bool valid = false;
    uint32_t offset = ReadTiffHeader(false, valid);
    for (int index = 0; offset != 0; ++index) {
        // The next offset is fetched before the image is loaded, so loading may move the stream
        // freely. A first offset of 0 means no directories, and the loop does not run.
        offset = ReadDirectory(offset);
        // Tested once the whole directory is read, as the tags may set these fields at any point
        // in it. Images from earlier directories have been through LoadImageFromIFD by then.
        if (bigEndian_ && ifd_.samplesPerPixel > 1 && ifd_.compression == 5) {
            TiffError("BigEndian not working");
        }
        LoadImageFromIFD(index);
    }
    image.Progress(TFPImgProgressStage::psEnding, 100);
}

uint32_t TFPReaderTiff::ReadDirectory(uint32_t offset) {
    visitedOffsets_.insert(offset);
    // Starts from defaults, so a tag missing here does not keep its value from the previous
    // directory.
    ifd_ = TTiffIFD{};
    SetStreamPos(offset);
    const uint16_t count = ReadWord();
    const int64_t first = stream_->Position();
    for (uint32_t i = 0; i < count; ++i) {
        // An entry takes 12 bytes: tag 2, type 2, count 4, value 4. The position is set for each
        // one because reading an entry may stop after the tag or jump to a value elsewhere. With
        // the directory at byte 8, entries start at 10 and the third is at 34.
        stream_->SetPosition(first + int64_t{12} * i);
        ReadDirectoryEntry();
    }
    stream_->SetPosition(first + int64_t{12} * count);
    const uint32_t next = ReadDWord();
    // Every directory read is remembered, so a chain that points back to any
    // of them, itself included, ends here instead of looping.
    if (next != 0 && visitedOffsets_.count(next) > 0) {
        TiffError("endless loop in Image File Descriptors");
    }
    return next;
}

// Expects the stream just after the tag. The four value bytes stay in file order, because how to
// read them depends on the type.
TFPReaderTiff::EntryField TFPReaderTiff::ReadEntryField() {
    EntryField f{};
    f.type = ReadWord();
    f.count = ReadDWord();
    stream_->ReadBuffer(f.value, 4);
    return f;
}

uint32_t TFPReaderTiff::ReadEntryUnsigned() {
    const EntryField f = ReadEntryField();
    if (f.count != 1) {
        TiffError("EntryCount=1 expected, but found " + std::to_string(f.count));
    }
    switch (f.type) {
        case BYTE:
            return f.value[0];
        case SHORT:
            // A short value fills the first two bytes in either byte order. Big-endian 00 05 00 00
            // is 5 as a word but 327680 as a double word, so the type must decide.
            return Word(f.value);
        case LONG:
            return DWord(f.value);
        default:
            TiffError("expected single unsigned value, but found type=" + std::to_string(f.type));
    }
}

// Accepts the unsigned types as well and reads their bits as signed, so a SHORT of 0xFFFE becomes
// -2.
int32_t TFPReaderTiff::ReadEntrySigned() {
    const EntryField f = ReadEntryField();
    if (f.count != 1) {
        TiffError("EntryCount+1 expected, but found " + std::to_string(f.count));
    }
    switch (f.type) {
        case BYTE:
        case SBYTE:
            return static_cast<int8_t>(f.value[0]);
        case SHORT:
        case SSHORT:
            return static_cast<int16_t>(Word(f.value));
        case LONG:
        case SLONG:
            return static_cast<int32_t>(DWord(f.value));
        default:
            TiffError("expected single signed value, but found type=" + std::to_string(f.type));
    }
}

// The denominator can come back as 0: it is set so for plain integers, and a stored fraction is
// not checked. Test it before dividing.
void TFPReaderTiff::ReadEntryRational(uint32_t& numerator, uint32_t& denominator) {
    const EntryField f = ReadEntryField();
    if (f.count != 1) {
        TiffError("EntryCount+1 expected, but found " + std::to_string(f.count));
    }
    switch (f.type) {
        case BYTE:
            numerator = f.value[0];
            denominator = 0;
            break;
        case SHORT:
            numerator = Word(f.value);
            denominator = 0;
            break;
        case LONG:
            numerator = DWord(f.value);
            denominator = 0;
            break;
        case RATIONAL:
            // A fraction takes 8 bytes and cannot fit in the entry, so the value field holds its
            // offset.
            SetStreamPos(DWord(f.value));
            numerator = ReadDWord();
            denominator = ReadDWord();
            break;
        default:
            TiffError("expected rational unsigned value, but found type=" + std::to_string(f.type));
    }
}

std::string TFPReaderTiff::ReadEntryString() {
    const EntryField f = ReadEntryField();
    if (f.type != ASCII) {
        TiffError("asciiz expected, but found " + std::to_string(f.type));
    }
    // The count includes a closing zero byte, which is dropped: a count of 4 gives 3 characters,
    // stored in the entry itself. Longer texts are cut to 999 characters.
    const uint32_t count = std::min(f.count, kMaxText);
    // Also keeps count - 1 below from wrapping when the count is 0.
    if (count <= 1) {
        return {};
    }
    std::string text(count - 1, '\0');
    if (count <= 4) {
        std::memcpy(text.data(), f.value, count - 1);
    } else {
        SetStreamPos(DWord(f.value));
        // A text cut off by the end of the stream keeps what is there.
        text.resize(
            static_cast<size_t>(std::max<int64_t>(0, stream_->Read(text.data(), count - 1))));
    }
    return text;
}

uint32_t TFPReaderTiff::ReadChecked(const char* message, std::initializer_list<uint32_t> accepted) {
    const uint32_t v = ReadEntryUnsigned();
    if (std::find(accepted.begin(), accepted.end(), v) == accepted.end()) {
        TiffError(message + std::to_string(v));
    }
    return v;
}

uint32_t TFPReaderTiff::ReadCheckedRange(const char* message, uint32_t low, uint32_t high) {
    const uint32_t v = ReadEntryUnsigned();
    if (v < low || v > high) {
        TiffError(message + std::to_string(v));
    }
    return v;
}

void TFPReaderTiff::ReadDirectoryEntry() {
    // The position of the tag itself, not of the type after it; ReadValues adds the 2 bytes when
    // it comes back to the entry.
    const int64_t entryPosition = stream_->Position();
    const uint16_t tag = ReadWord();
    TTiffIFD& d = ifd_;
    switch (tag) {
        // The bits are independent: a value of 5 sets reducedResolution and mask.
        case 254: {
            const uint32_t v = ReadEntryUnsigned();
            d.reducedResolution = (v & 1) != 0;
            d.page = (v & 2) != 0;
            d.mask = (v & 4) != 0;
            break;
        }
        // The older tag holds one choice instead of bits, and 1 sets none of the flags. All three
        // are written, so it overrides an earlier tag 254.
        case 255: {
            const uint32_t v = ReadCheckedRange("SubFileType expected, but found ", 1, 3);
            d.reducedResolution = v == 2;
            d.page = v == 3;
            d.mask = false;
            break;
        }
        case 256:
            d.imageWidth = ReadEntryUnsigned();
            break;
        case 257:
            d.imageHeight = ReadEntryUnsigned();
            break;
        case 258:
            d.bitsPerSample = entryPosition;
            // Unlike the other arrays, this one is decoded at once. That moves the stream, which
            // ReadDirectory makes up for at the next entry.
            d.bitsPerSampleArray = ReadShortValues(entryPosition);
            break;
        case 259:
            // A code outside this list raises and ends the whole read, before LoadImageFromIFD is
            // called for this directory.
            d.compression =
                ReadChecked("expected Compression, but found ", {1, 2, 5, 7, 32773, 32946});
            break;
        case 262:
            d.photoMetricInterpretation =
                ReadCheckedRange("expected PhotometricInterpretation, but found ", 0, 5);
            break;
        case 263:
            d.tresholding = ReadCheckedRange("expected Treshholding, but found ", 1, 3);
            break;
        case 264:
            d.cellWidth = ReadEntryUnsigned();
            break;
        case 265:
            d.cellLength = ReadEntryUnsigned();
            break;
        case 266:
            d.fillOrder = ReadCheckedRange("expected FillOrder, but found ", 1, 2);
            break;
        case 269:
            d.documentName = ReadEntryString();
            break;
        case 270:
            d.imageDescription = ReadEntryString();
            break;
        case 271:
            d.make = ReadEntryString();
            break;
        case 272:
            d.model = ReadEntryString();
            break;
        case 273:
            // Only the place is noted. The values are not checked here, so a bad type or offset
            // shows when the array is fetched.
            d.stripOffsets = entryPosition;
            break;
        case 274:
            d.orientation = ReadCheckedRange("expected Orientation, but found ", 1, 8);
            break;
        case 277:
            d.samplesPerPixel = ReadEntryUnsigned();
            break;
        case 278:
            d.rowsPerStrip = ReadEntryUnsigned();
            // Strips of no rows could never cover an image. Very large values pass, as TIFF uses
            // the highest one for an image in a single strip.
            if (d.rowsPerStrip == 0) {
                TiffError("expected RowsPerStrip, but found 0");
            }
            break;
        case 279:
            d.stripByteCounts = entryPosition;
            break;
        case 282:
            ReadEntryRational(d.xResolutionNumerator, d.xResolutionDenominator);
            break;
        case 283:
            ReadEntryRational(d.yResolutionNumerator, d.yResolutionDenominator);
            break;
        case 284: {
            const int32_t v = ReadEntrySigned();
            if (v != 1 && v != 2) {
                TiffError("expected PlanarConfiguration, but found " + std::to_string(v));
            }
            d.planarConfiguration = v;
            break;
        }
        case 296:
            d.resolutionUnit = ReadCheckedRange("expected ResolutionUnit, but found ", 1, 3);
            break;
        case 305:
            d.software = ReadEntryString();
            break;
        case 306:
            d.dateAndTime = ReadEntryString();
            break;
        case 315:
            d.artist = ReadEntryString();
            break;
        case 316:
            d.hostComputer = ReadEntryString();
            break;
        case 317:
            d.predictor = ReadCheckedRange("expected Predictor, but found ", 1, 2);
            break;
        case 320:
            d.colorMap = entryPosition;
            break;
        case 338:
            d.extraSamples = entryPosition;
            break;
        case 33432:
            d.copyright = ReadEntryString();
            break;
        default:
            break;  // MinSampleValue and the like, tiles, private tags
    }
}

// Returns the array's bytes in file order and changes count to the number of whole values really
// read, which can be less than the entry claims.
std::vector<uint8_t> TFPReaderTiff::ReadValues(int64_t entryPosition, uint16_t& type,
                                               uint32_t& count) {
    stream_->SetPosition(entryPosition + 2);
    const EntryField f = ReadEntryField();
    type = f.type;
    count = f.count;
    // Tested before the type, so an empty array of an unknown type is not an error.
    if (count == 0) {
        return {};
    }
    if (type < 1 || type > 12) {
        TiffError("invalid EntryType " + std::to_string(type));
    }
    const int element = ElementSize(type);
    // Multiplied in 64 bits: the highest count times 8 would wrap in 32 bits and slip under the
    // limit.
    const uint64_t bytes = uint64_t{count} * static_cast<uint64_t>(element);
    if (bytes > kMaxArrayBytes) {
        TiffError("invalid bytecount");
    }
    // Up to 4 bytes, such as two shorts or one long, are stored in the entry; for more, the field
    // holds an offset.
    if (bytes <= 4) {
        return std::vector<uint8_t>(f.value, f.value + bytes);
    }
    SetStreamPos(DWord(f.value));
    // Only the values the stream holds are kept: an array that claims more
    // than the rest of the stream costs no more memory than the stream.
    const int64_t available = std::max<int64_t>(0, stream_->Size() - stream_->Position());
    std::vector<uint8_t> values(static_cast<size_t>(std::min<uint64_t>(bytes, available)));
    const int64_t got = stream_->Read(values.data(), static_cast<int64_t>(values.size()));
    // A value cut off by the end is dropped. Ten longs with only 30 bytes left give 30 / 4 * 4 =
    // 28 bytes, so count becomes 7. A negative result from Read counts as nothing read.
    values.resize(static_cast<size_t>(std::max<int64_t>(got, 0)) / element * element);
    count = static_cast<uint32_t>(values.size() / element);
    return values;
}

std::vector<uint16_t> TFPReaderTiff::ReadShortValues(int64_t entryPosition) {
    uint16_t type = 0;
    uint32_t count = 0;
    const std::vector<uint8_t> bytes = ReadValues(entryPosition, type, count);
    // This is the corrected count, so it is also 0 when the stream held no whole value.
    if (count == 0) {
        return {};
    }
    if (type != SHORT) {
        TiffError("only short allowed, but found " + std::to_string(type));
    }
    std::vector<uint16_t> values(count);
    for (uint32_t i = 0; i < count; ++i) {
        // In range, because ReadValues leaves exactly two bytes for each counted short.
        values[i] = Word(&bytes[2 * size_t{i}]);
    }
    return values;
}

// Widens shorts to 32 bits, so callers see one kind of value. The result may be shorter than the
// entry claimed: go by its size.
std::vector<uint32_t> TFPReaderTiff::ReadOffsets(int64_t entryPosition) {
    uint16_t type = 0;
    uint32_t count = 0;
    const std::vector<uint8_t> bytes = ReadValues(entryPosition, type, count);
    if (count == 0) {
        return {};
    }
    std::vector<uint32_t> values;
    if (type == SHORT) {
        // Shorts double in size here, so they have a limit of their own. Longs are held to 25
        // million by the byte limit in ReadValues.
        if (count > kMaxShortOffsets) {
            TiffError("invalid count");
        }
        values.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            values[i] = Word(&bytes[2 * size_t{i}]);
        }
    } else if (type == LONG) {
        values.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            values[i] = DWord(&bytes[4 * size_t{i}]);
        }
    } else {
        TiffError("only short or long allowed");
    }
    return values;
}

}  // namespace kv
