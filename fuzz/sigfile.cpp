// The user's signature file of the bulk analyser, read as the program reads
// it at the carving analyser's creation; the records it adds are then
// registered with a matcher of the carving analyser's window and matched,
// and the analyser is run over the input as a disk.
#include <string>

#include "carving/analysers/bulkstreamanalyser.h"
#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "disks/disks.h"
#include "support/fuzzdisk.h"
#include "support/fuzzenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    const std::string path = kvfuzz::WriteScratchFile("kvsig.dat", data, size);
    if (path.empty()) {
        return 0;
    }
    kv::TBulkStreamAnalyser bulk(path);
    kvfuzz::Keep(bulk.getSignatureCount() + bulk.getMimeEntryCount());

    kv::TSigMatcher matcher;
    bulk.RegisterSignatures(matcher, 36);
    matcher.Build();

    // The file's own bytes as a disk: records may well match their own
    // signature bytes there.
    kvfuzz::TFuzzDisk disk(data, size, 1ull << 20);
    kv::TCachedDisk cache(&disk, 65536, 0);
    if (!cache.open(false)) {
        return 0;
    }
    kv::TDiskDataStream diskStream(&cache);
    kv::TComfortDataStream stream(&diskStream);
    for (int64_t offset = 0; offset + kv::TBulkStreamAnalyser::WindowSize <= stream.Size();
         offset += 512) {
        stream.SetPosition(offset);
        kvfuzz::Keep(
            matcher.MatchSignatures(stream.getData(kv::TSigMatcher::DefaultWindowSize)).count());
        stream.SetPosition(offset);
        kv::TAnalyseResult result;
        kvfuzz::Keep(bulk.Analyse(stream, result) ? result.MimeType.size() : 0);
    }
    return 0;
}
