#include "views/pictures/newfpreadjpeg.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

// libjpeg's header needs FILE and size_t declared first.
#include <jpeglib.h>

namespace kv {

namespace {

// libjpeg is C: its fatal errors leave it by longjmp back to the decode
// below, never by a C++ exception through its frames.
struct TJpegErrorManager {
    jpeg_error_mgr pub;
    jmp_buf escape;
    jpeg_progress_mgr progress;
};

void ErrorExit(j_common_ptr info) {
    longjmp(reinterpret_cast<TJpegErrorManager*>(info->err)->escape, 1);
}
void EmitMessage(j_common_ptr, int) {}
void OutputMessage(j_common_ptr) {}
void ResetErrorManager(j_common_ptr info) {
    info->err->num_warnings = 0;
    info->err->msg_code = 0;
}

void NoProgress(j_common_ptr) {}

// The stream from its position to its end (at most maxInputBytes), read in
// pieces that start at 1 KiB and double.
std::vector<uint8_t> ReadRest(TStream& stream) {
    std::vector<uint8_t> data;
    int64_t piece = 1024;
    while (static_cast<int64_t>(data.size()) < TFPReaderJPEG::maxInputBytes) {
        const size_t at = data.size();
        const int64_t want =
            std::min(piece, TFPReaderJPEG::maxInputBytes - static_cast<int64_t>(at));
        data.resize(at + static_cast<size_t>(want));
        const int64_t got = stream.Read(data.data() + at, want);
        data.resize(at + static_cast<size_t>(std::max<int64_t>(got, 0)));
        if (got < want) {
            break;
        }
        piece *= 2;
    }
    return data;
}

TFPColor CmykColor(const JSAMPLE* p) {
    // Adobe files store the samples inverted: 255 is no ink.
    int n = std::min({p[0], p[1], p[2]});
    const int k = p[3];
    if (n + k > 255) {
        n = 255 - k;
    }
    return TFPColor{static_cast<uint16_t>((p[0] - n) * 256),
                    static_cast<uint16_t>((p[1] - n) * 256),
                    static_cast<uint16_t>((p[2] - n) * 256), alphaOpaque};
}

// The decode proper. Returns false after a fatal decoder error; the rows
// stored before it stay. Only plain data lives in this frame, so the
// longjmp back into it skips no destructor.
bool Decode(jpeg_decompress_struct& info, TJpegErrorManager& errors,
            const std::vector<uint8_t>& data, TFPCustomImage& image, bool& grayscale,
            bool& progressive) {
    if (setjmp(errors.escape) != 0) {
        return false;
    }
    jpeg_create_decompress(&info);
    errors.progress.progress_monitor = NoProgress;
    info.progress = &errors.progress;
    // Progressive pictures keep all their coefficients; this bounds them.
    info.mem->max_memory_to_use = 1024L * 1024 * 1024;
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    grayscale = info.jpeg_color_space == JCS_GRAYSCALE;
    progressive = jpeg_has_multiple_scans(&info);
    // The picture is refused while only its header is in memory.
    if (int64_t{info.image_width} * info.image_height > image.MaxPixels()) {
        return false;
    }
    info.scale_num = 1;
    info.scale_denom = 1;
    info.do_block_smoothing = FALSE;
    if (grayscale) {
        info.out_color_space = JCS_GRAYSCALE;
        info.quantize_colors = TRUE;
        info.desired_number_of_colors = 236;
    }
    info.dct_method = JDCT_IFAST;
    info.dither_mode = JDITHER_ORDERED;
    info.two_pass_quantize = FALSE;
    if (!image.Progress(TFPImgProgressStage::psStarting, 0)) {
        return true;
    }
    jpeg_start_decompress(&info);
    image.SetSize(static_cast<int>(info.output_width), static_cast<int>(info.output_height));
    const int components = info.output_components;
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * components, 1);
    while (info.output_scanline < info.output_height) {
        const int y = static_cast<int>(info.output_scanline);
        if (jpeg_read_scanlines(&info, row, 1) != 1) {
            break;
        }
        const JSAMPLE* p = row[0];
        for (int x = 0; x < static_cast<int>(info.output_width); ++x, p += components) {
            TFPColor c;
            if (components == 4) {
                c = CmykColor(p);
            } else if (components == 1) {
                // Quantised greyscale comes back as indexes into the grey levels.
                const JSAMPLE g = info.quantize_colors ? info.colormap[0][p[0]] : p[0];
                c = TFPColor{static_cast<uint16_t>(g * 256), static_cast<uint16_t>(g * 256),
                             static_cast<uint16_t>(g * 256), alphaOpaque};
            } else {
                c = TFPColor{static_cast<uint16_t>(p[0] * 256), static_cast<uint16_t>(p[1] * 256),
                             static_cast<uint16_t>(p[2] * 256), alphaOpaque};
            }
            image.SetColors(x, y, c);
        }
    }
    jpeg_finish_decompress(&info);
    image.Progress(TFPImgProgressStage::psEnding, 100);
    return true;
}

}  // namespace

void TFPReaderJPEG::InternalRead(TStream& stream, TFPCustomImage& image) {
    const std::vector<uint8_t> data = ReadRest(stream);
    if (data.empty()) {
        return;
    }
    jpeg_decompress_struct info{};
    TJpegErrorManager errors{};
    info.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = ErrorExit;
    errors.pub.emit_message = EmitMessage;
    errors.pub.output_message = OutputMessage;
    errors.pub.reset_error_mgr = ResetErrorManager;
    bool grayscale = false;
    bool progressive = false;
    bool ok = false;
    try {
        ok = Decode(info, errors, data, image, grayscale, progressive);
    } catch (...) {
        jpeg_destroy_decompress(&info);
        throw;
    }
    jpeg_destroy_decompress(&info);
    grayscale_ = grayscale;
    progressive_ = progressive;
    if (!ok) {
        throw FPImageException("JPEG error");
    }
}

}  // namespace kv
