// The exFAT reader: the boot sector (TExFATSuperBlock), the directory entry
// sets (TExFATDirectoryParser), the volume (TExFATVolume) and its files and
// folders (TExFATVolumeItem), live or deleted.
//
// Everything read from the medium is untrusted: the boot sector's shifts and
// areas are checked before the mount computes with them, and directory walks
// stop at a repeated cluster, outside the heap or past the directory's length.
#pragma once

#include "fs/exfat/exfatanalyser.h"
#include "fs/exfat/exfatentries.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatsuperblock.h"
#include "fs/exfat/exfatvolume.h"
