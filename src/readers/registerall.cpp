/*
 * Calls the registration function of each file-system reader and then that of the carving
 * analyser; a further reader needs its own include and its own call here.
 */
#include "readers/registerall.h"

#include "carving/rawanalyser.h"
#include "fs/exfat/exfat.h"
#include "fs/ext2/ext2volume.h"
#include "fs/fat/fat.h"
#include "fs/hfsplus/hfsvolume.h"
#include "fs/iso9660/isoanalyser.h"
#include "fs/ntfs/ntfsvolume.h"
#include "fs/osvolume/osvolume.h"

namespace kv {

void RegisterAllReaders() {
    registerFATFileSystem();
    registerExFATFileSystem();
    registerEXT2FileSystem();
    registerHFSFileSystem();
    registerNTFSFileSystem();
    registerISOFileSystem();
    registerOSFileSystem();
    registerCarvingAnalyser();
}

}  // namespace kv
