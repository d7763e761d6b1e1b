#include "carving/builtinanalysers.h"

#include "carving/analysers/aacstreamanalyser.h"
#include "carving/analysers/arstreamanalyser.h"
#include "carving/analysers/asfstreamanalyser.h"
#include "carving/analysers/bmpstreamanalyser.h"
#include "carving/analysers/bulkstreamanalyser.h"
#include "carving/analysers/crwstreamanalyser.h"
#include "carving/analysers/dwgstreamanalyser.h"
#include "carving/analysers/flvstreamanalyser.h"
#include "carving/analysers/gifstreamanalyser.h"
#include "carving/analysers/gzstreamanalyser.h"
#include "carving/analysers/icostreamanalyser.h"
#include "carving/analysers/iffstreamanalyser.h"
#include "carving/analysers/jpegstreamanalyser.h"
#include "carving/analysers/lhastreamanalyser.h"
#include "carving/analysers/m2tsstreamanalyser.h"
#include "carving/analysers/mdbstreamanalyser.h"
#include "carving/analysers/mp3streamanalyser.h"
#include "carving/analysers/mpegstreamanalyser.h"
#include "carving/analysers/mrwstreamanalyser.h"
#include "carving/analysers/mxfstreamanalyser.h"
#include "carving/analysers/mysqlstreamanalyser.h"
#include "carving/analysers/oggstreamanalyser.h"
#include "carving/analysers/ole2streamanalyser.h"
#include "carving/analysers/pngstreamanalyser.h"
#include "carving/analysers/psdstreamanalyser.h"
#include "carving/analysers/pststreamanalyser.h"
#include "carving/analysers/qtstreamanalyser.h"
#include "carving/analysers/rafstreamanalyser.h"
#include "carving/analysers/rarstreamanalyser.h"
#include "carving/analysers/riffstreamanalyser.h"
#include "carving/analysers/rmstreamanalyser.h"
#include "carving/analysers/rpmstreamanalyser.h"
#include "carving/analysers/rtfstreamanalyser.h"
#include "carving/analysers/swfstreamanalyser.h"
#include "carving/analysers/textstreamanalyser.h"
#include "carving/analysers/tiffstreamanalyser.h"
#include "carving/analysers/x3fstreamanalyser.h"
#include "carving/analysers/zipstreamanalyser.h"

namespace kv {

// A new analyser takes its place in this order, which is fixed: JPEG, M2TS,
// OLE2, RIFF, MP3, Zip, CRW, Tiff, RAF, QT, X3F, MPEG, OGG, AAC, ASF, GZ, PNG,
// GIF, AR, RAR, RPM, SWF, FLV, RM, RTF, PSD, BMP, MRW, MySQL, LHA, DWG, PST,
// ICO, MDB, MXF, IFF, Bulk, Text.
const std::vector<TStreamAnalyserRow>& builtinStreamAnalysers() {
    // One row per line, in the order above.
    // clang-format off
    static const std::vector<TStreamAnalyserRow> rows = {
        jpegStreamAnalyserRow(),
        m2tsStreamAnalyserRow(),
        ole2StreamAnalyserRow(),
        riffStreamAnalyserRow(),
        mp3StreamAnalyserRow(),
        zipStreamAnalyserRow(),
        crwStreamAnalyserRow(),
        tiffStreamAnalyserRow(),
        rafStreamAnalyserRow(),
        qtStreamAnalyserRow(),
        x3fStreamAnalyserRow(),
        mpegStreamAnalyserRow(),
        oggStreamAnalyserRow(),
        aacStreamAnalyserRow(),
        asfStreamAnalyserRow(),
        gzStreamAnalyserRow(),
        pngStreamAnalyserRow(),
        gifStreamAnalyserRow(),
        arStreamAnalyserRow(),
        rarStreamAnalyserRow(),
        rpmStreamAnalyserRow(),
        swfStreamAnalyserRow(),
        flvStreamAnalyserRow(),
        rmStreamAnalyserRow(),
        rtfStreamAnalyserRow(),
        psdStreamAnalyserRow(),
        bmpStreamAnalyserRow(),
        mrwStreamAnalyserRow(),
        mysqlStreamAnalyserRow(),
        lhaStreamAnalyserRow(),
        dwgStreamAnalyserRow(),
        pstStreamAnalyserRow(),
        icoStreamAnalyserRow(),
        mdbStreamAnalyserRow(),
        mxfStreamAnalyserRow(),
        iffStreamAnalyserRow(),
        bulkStreamAnalyserRow(),
        textStreamAnalyserRow(),
    };
    // clang-format on
    return rows;
}

}  // namespace kv
