// What the end of an operation tells beyond "finished" when the operation
// could not do all it was asked for: a deleted-files scan whose readers
// could not search the medium chosen, a restored image that did not fit; and
// what the volume page tells of a whole disk picked, before anything runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class TDisk;
class TRecovery;

// After a deleted-files scan of a disk that holds no volume as a whole (a
// partitioned disk): which deleted files were not searched and which of its
// partitions to pick instead, named as the volume page lists them; "" when
// nothing was left out.
std::string DeletedScanNotRunText(const TRecovery& recovery);

// The key of a count's text: the key's own form for one ("_one"), when the
// language has it, else the key.
std::string CountKey(const std::string& key, int64_t count);

// The items a save wrote under another name than their own (numbered for a
// name taken, cut to a file name's length), each by its old and new name up
// to a few, and how many names had characters replaced to be portable, a
// paragraph each to add to a save's end message; the log names every one.
// Empty when every name was kept.
std::string SaveRenamesText(const TRecovery* recovery);

// After a scan for lost volumes: how many volumes it found on the disk,
// each named as the volume page lists it, and that one is chosen there to
// see its files; where none was found, that the disk's files may still be
// found by their content.
std::string LostVolumesFoundText(const TRecovery& recovery);

// A disk's row on the volume page. Lost volumes may share their name (two
// copies of one card's volume): each tells where on its disk it was found.
std::string VolumeRowCaption(const TDisk* disk);

// Why no volume was taken on the disk as a whole where its first bytes or
// the readers tell: a medium of a kind this program does not read, with what
// to do instead, or a volume a reader found and refused, with the reader's
// reason (as left by the disk's last automount); "" when neither.
std::string NotReadKindText(TDisk& disk);

// The note on the volume page for a whole disk: the volumes listed below it
// (named as the list shows them); where none is, why (a volume refused, a
// kind not read, or no partition table and no file system) and the scenario
// that can help. "" when the disk holds a volume as a whole, which is chosen
// with the disk.
std::string WholeDiskHintText(TDisk& disk, const std::vector<std::string>& volumesBelow);

// After a restore of an image file larger than the disk: how much of it
// was written (the bytes the disk took) and how much did not fit; "" when
// the image fitted.
std::string RestoreTooLargeText(const std::string& imageFile, const TDisk& disk,
                                int64_t writtenBytes);

// The image file's bytes that a restore onto the disk writes: whole blocks.
int64_t RestoredImageBytes(const std::string& imageFile, const TDisk& disk);

}  // namespace kv
