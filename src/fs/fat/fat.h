// The FAT12/16/32 reader: the file allocation table (TFAT), the directory
// entries and parser (TFATDirParser), the volume (TFATVolume) and its files and
// folders (TFATVolumeItem), live or deleted, and the analyser that finds lost
// volumes and rebuilds their folder trees (TFATAnalyser).
//
// Everything read from the medium is untrusted. Chains, folder trees and
// directory areas are walked with bounds: a chain that loops, a folder entry
// that points back at one of its ancestors and a fixed root area without an
// end entry all end the walk.
#pragma once

#include "fs/fat/fatanalyser.h"
#include "fs/fat/fatdirparser.h"
#include "fs/fat/fatentries.h"
#include "fs/fat/fatitems.h"
#include "fs/fat/fattable.h"
#include "fs/fat/fatvolume.h"
