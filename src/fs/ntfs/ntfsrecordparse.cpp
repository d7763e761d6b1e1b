// A FILE record's attributes made from its image, and the bodies (resident
// values, run lists) it keeps of them or loads again from the medium.
#include <algorithm>
#include <memory>

#include "foundation/byteorder.h"
#include "fs/ntfs/ntfs_records.h"
#include "fs/ntfs/ntfsrecordshared.h"
#include "fs/ntfs/ntfsutils.h"

namespace kv {

namespace {

using ntfsrecord::kRecFirstAttribute;
using ntfsrecord::TFlagGuard;

// The attributes a file's record usually holds.
constexpr size_t kUsualAttributeCount = 8;

// Calls visit(header, type) for each attribute header of a record's image,
// in order, up to its end mark or the first header that cannot be one.
template <class Visit>
void ForEachAttributeHeader(const uint8_t* image, size_t imageSize, size_t bound, Visit&& visit) {
    // An image too short to hold this field gives the bound itself, which leaves the loop below
    // without a pass.
    size_t a = imageSize >= kRecFirstAttribute + 2 ? GetLE16(image + kRecFirstAttribute) : bound;
    // The order of the two tests matters: both values are unsigned, so with a = 512 and bound =
    // 504 the difference would wrap to a huge number and the walk would run on past the bound.
    while (a <= bound && bound - a >= 16) {
        const uint8_t* header = image + a;
        const uint32_t type = GetLE32(header);
        const uint32_t length = GetLE32(header + 4);
        // A length of zero would leave the walk on the same header forever.
        if (length == 0 || type == kAttrEnd || type >= kAttrTypeLimit) {
            return;
        }
        visit(header, type);
        a += length;
    }
}

}  // namespace

// Gives the main data stream its own copy of its value or run list, and the other attributes a
// copy of their run lists, so that these outlive the image. Resident values of other attributes
// are left uncopied.
void TFileRecord::keepDataBodies() {
    // The bodies still point into the image, as a fresh read would give
    // them.
    const auto keep = [](TAttribute& attribute, bool value) {
        // Already copied, so the body no longer depends on the image.
        if ((attribute.flags & afOwnsCopies) != 0) {
            return;
        }
        if (!attribute.isResident()) {
            attribute.copyRunList();
        } else if (value) {
            attribute.copyValue();
        }
    };
    if (mainData != nullptr) {
        keep(*mainData, true);
    }
    for (const auto& attribute : fAttributes) {
        if (attribute && attribute.get() != mainData) {
            keep(*attribute, false);
        }
    }
}

// Builds the attribute objects from the image in fRecMem. fAttributes owns them; mainName,
// mainData, indexRoot and the entries of streams are plain pointers to the same objects. They stay
// good when the vector grows, because only the owning pointers move, but not when an object is
// replaced or removed.
void TFileRecord::createAttributes(uint32_t mode) {
    if (fRecMem == nullptr) {
        return;
    }
    // Cleared before the mode is looked at, so a call that asks for no attributes still leaves
    // these three null.
    indexRoot = nullptr;
    mainName = nullptr;
    mainData = nullptr;
    if ((mode & (kBuildAttributes | kBuildCopyBodies)) == 0) {
        return;
    }
    // Index roots, index allocations and the attribute list are built with 2 whatever this value
    // is; releaseBodies leaves the bodies of those types alone.
    const int ctorMode = (mode & kBuildCopyBodies) != 0 ? 2 : 1;
    bool encrypted = false;
    // A file's record holds a handful of attributes: room for them at once.
    fAttributes.reserve(kUsualAttributeCount);
    try {
        ForEachAttributeHeader(
            fRecMem, imageSize_, imageBound(), [&](const uint8_t* header, uint32_t type) {
                std::unique_ptr<TAttribute> attribute;
                switch (type) {
                    case kAttrAttributeList:
                        // The first list kept is the one used. A record built as an extension
                        // takes none, so the resolving step below is not started from its own
                        // image.
                        if (!attrList && (mode & kBuildAsExtension) == 0) {
                            auto list = std::make_unique<TAttributeList>(header, this, 2);
                            if (!list->isValid()) {
                                AttributeError = type;
                            }
                            // A list the medium did not hand back stays, without
                            // entries: the pieces it would have named are then
                            // known to be missing, not absent.
                            if (list->isValid() || list->bodyUnread) {
                                attrList = std::move(list);
                            }
                        }
                        break;
                    case kAttrFileName: {
                        auto fileName = std::make_unique<TAttributeFilename>(header, this, 1);
                        if (!fileName->isValid()) {
                            AttributeError = type;
                            break;
                        }
                        if (mainName == nullptr) {
                            mainName = fileName.get();
                        } else if (NameSpaceWins(fileName->nameSpace, mainName->nameSpace)) {
                            // The Win32 name becomes the file's name. It takes the
                            // place of the DOS name of its folder, which only
                            // shadows it; a POSIX name, or a name in another
                            // folder, stays: a hard link's name there.
                            auto it =
                                std::find_if(fAttributes.begin(), fAttributes.end(),
                                             [&](const auto& p) { return p.get() == mainName; });
                            // Example: a DOS name and a Win32 name that both have parent 40 end as
                            // one entry, the Win32 one; with parents 40 and 41 both stay. This
                            // test and the search above read the old mainName, so they must come
                            // before it is changed.
                            const bool shadow = mainName->nameSpace == kNameSpaceDOS &&
                                                MFTRefToNo(mainName->parentReference) ==
                                                    MFTRefToNo(fileName->parentReference);
                            mainName = fileName.get();
                            if (shadow && it != fAttributes.end()) {
                                *it = std::move(fileName);
                                // Leaves the switch with attribute still null, as the push below
                                // does too, so the common code after the switch does not add the
                                // name a second time.
                                break;
                            }
                        }
                        fAttributes.push_back(std::move(fileName));
                        break;
                    }
                    case kAttrVolumeName:
                        attribute = std::make_unique<TAttributeVolumeName>(header, this, 1);
                        break;
                    case kAttrVolumeInformation:
                        attribute = std::make_unique<TAttributeVOLUMEINFORMATION>(header, this, 1);
                        break;
                    case kAttrData: {
                        auto data = std::make_unique<TAttributeData>(header, this, ctorMode);
                        if (data->isValid()) {
                            // Unnamed data is the file's content, and a later valid unnamed
                            // attribute replaces an earlier one here. The pointers are taken
                            // before data is moved from; the object itself stays where it is. An
                            // invalid one is never pointed to, since it is dropped after the
                            // switch.
                            if (data->name.empty()) {
                                mainData = data.get();
                            } else {
                                streams.emplace_back(data->name, data.get());
                            }
                        }
                        attribute = std::move(data);
                        break;
                    }
                    case kAttrIndexRoot:
                        // An invalid root leaves indexRoot null, so a later one can still take its
                        // place; after a valid one, further roots are ignored.
                        if (indexRoot == nullptr) {
                            auto root = std::make_unique<TAttributeIndexRoot>(header, this, 2);
                            if (root->isValid()) {
                                indexRoot = root.get();
                            }
                            attribute = std::move(root);
                        }
                        break;
                    case kAttrIndexAllocation:
                        attribute = std::make_unique<TAttributeIndexAllocation>(header, this, 2);
                        break;
                    case kAttrLoggedUtilityStream:
                        attribute = std::make_unique<TAttribute>(header, this, ctorMode);
                        if (attribute->getDataSize() > 0) {
                            encrypted = true;
                        }
                        break;
                    default:
                        attribute = std::make_unique<TAttribute>(header, this, ctorMode);
                        break;
                }
                if (attribute) {
                    if (attribute->isValid()) {
                        fAttributes.push_back(std::move(attribute));
                    } else {
                        // One bad attribute does not end the walk. AttributeError keeps the type
                        // of the last one that failed.
                        AttributeError = type;
                    }
                }
            });
        // Waits for the walk to end, so the record's own attributes are already in place. A list
        // whose body could not be read has no entries and is passed over.
        if (attrList && !attrList->entries.empty()) {
            resolveAttributeList();
        }
        if (indexRoot != nullptr && indexRoot->isValid()) {
            indexRoot->parseEntries(mode);
        }
        // Set only now because mainName may still change during the walk, and the flag has to land
        // on the name that is finally chosen.
        if (mainName != nullptr && encrypted) {
            mainName->fileFlags |= kFileFlagEncrypted;
        }
        // The attribute list is held in attrList, not in fAttributes, so a list alone does not
        // make the record valid.
        setValid(!fAttributes.empty());
        if ((mode & kBuildCopyBodies) != 0) {
            state |= rsBodiesLoaded;
            // Makes releaseBodies pass over a base record built with its bodies; one built as an
            // extension can still be released and loaded again.
            keepBodies_ = (mode & kBuildAsExtension) == 0;
        }
    } catch (const std::exception& e) {
        LogCaught(e);
        throw;
    }
}

// Reads the record from the medium again and refills the bodies of the attributes built earlier,
// without making new ones. It returns quietly when there is nothing to fill, no place to read
// from, an image already in memory or a load under way. After a failed read rsBodiesLoaded stays
// unset, so a later call tries again.
void TFileRecord::loadBodies() {
    if (fAttributes.empty() || diskOffset == -1 || fRecMem != nullptr ||
        (state & rsBodiesLoaded) != 0 || loadingBodies_) {
        return;
    }
    if (volume == nullptr) {
        Log(TLogLevel::ERROR, "record MFTNo=%d has Volume=nil or wrong class type", MFTNo);
        return;
    }
    // The attribute list can lead through another record back to this one; the flag ends such a
    // circle at the second entry.
    TFlagGuard busy(loadingBodies_);
    loadExtensionBodies();
    try {
        // The fixups must be undone before anything is copied: on the medium the last two bytes of
        // each 512-byte stride hold a check number, in a 1024-byte record the bytes 510-511 and
        // 1022-1023, and a run list crossing them would be copied wrong.
        if (readImage(diskOffset) && imageLooksValid()) {
            ApplyUpdateSequence(ownImage_.data(), bytesAllocatedOnDisk_);
            copyBodies();
        }
    } catch (...) {
        freeImage();
        throw;
    }
    // An image left in memory would make later calls of loadBodies and releaseBodies return at
    // once.
    freeImage();
}

void TFileRecord::loadExtensionBodies() {
    if (!attrList) {
        return;
    }
    for (auto& entry : attrList->entries) {
        // Entries may have no record, or name this record itself, perhaps through a second object
        // with the same number; loading that would read the same image again.
        if (entry->record != nullptr && entry->record != this && entry->record->MFTNo != MFTNo) {
            entry->record->loadBodies();
        }
    }
}

// Drops copies that loadBodies can bring back. Records without a disk offset, substitutes and
// those marked to keep their bodies are left as they are.
void TFileRecord::releaseBodies() {
    if ((state & rsBodiesLoaded) == 0 || diskOffset == -1 || fRecMem != nullptr || loadingBodies_ ||
        keepBodies_ || (state & rsSubstitute) != 0) {
        return;
    }
    TFlagGuard busy(loadingBodies_);
    if (attrList) {
        for (auto& entry : attrList->entries) {
            if (entry->record != nullptr && entry->record != this &&
                entry->record->MFTNo != MFTNo) {
                entry->record->releaseBodies();
            }
        }
    }
    for (auto& attribute : fAttributes) {
        const uint32_t type = attribute->attrType;
        // The index attributes and the attribute list keep their bodies.
        if (type != kAttrIndexRoot && type != kAttrIndexAllocation && type != kAttrAttributeList) {
            attribute->releaseCopies();
        }
    }
    // Without this, loadBodies would take the released bodies for loaded and never read them
    // again.
    state &= ~rsBodiesLoaded;
}

void TFileRecord::copyBodies() {
    if (fAttributes.empty() || (state & rsBodiesLoaded) != 0 || fRecMem == nullptr) {
        return;
    }
    Log(TLogLevel::DEBUG, "fAttributes.count=%d", fAttributes.size());
    ForEachAttributeHeader(
        fRecMem, imageSize_, imageBound(), [&](const uint8_t* header, uint32_t type) {
            // The attribute as the image holds it now, to match it by type, name
            // and size with the object made from it earlier.
            TAttribute fresh(header, this, 1);
            Log(TLogLevel::DEBUG,
                "Trying to copy body of attrType %x; attrName=%s, attrDataSize=%d", type,
                fresh.name, fresh.getDataSize());
            if (fresh.body) {
                // Objects that already own copies are passed over, so two headers alike in type,
                // name and size, such as two file names of 90 bytes, can go to two different
                // objects.
                auto it = std::find_if(fAttributes.begin(), fAttributes.end(), [&](const auto& p) {
                    return p->attrType == type && p->name == fresh.name &&
                           p->getDataSize() == fresh.getDataSize() &&
                           (p->flags & afOwnsCopies) == 0 && p->body &&
                           p->isResident() == fresh.isResident();
                });
                if (it != fAttributes.end()) {
                    TAttribute& target = **it;
                    // The pointers borrowed from fresh lead into the image, so the copy has to
                    // follow at once, before the caller frees it.
                    if (target.isResident()) {
                        target.body->value = fresh.body->value;
                        target.body->valueLength = fresh.body->valueLength;
                        target.copyValue();
                    } else if (fresh.body->runList != nullptr) {
                        target.body->runList = fresh.body->runList;
                        target.body->runListAvailable = fresh.body->runListAvailable;
                        target.copyRunList();
                    }
                    Log(TLogLevel::DEBUG, "attrType %x properly copied into memory", type);
                }
            }
        });
    // Set even when some header found no match, so the record is not read again for it.
    state |= rsBodiesLoaded;
}

}  // namespace kv
