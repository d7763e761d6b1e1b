// What a FILE record tells of its file (names, times, flags), and the search
// for its attributes, through its attribute list into extension records.
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/hashtables64.h"
#include "fs/ntfs/ntfs_records.h"
#include "fs/ntfs/ntfsrecordshared.h"
#include "fs/ntfs/ntfsutils.h"

namespace kv {

namespace {

using ntfsrecord::TFlagGuard;

// More named streams than this in one file can only come from damage; the
// search for them stops there instead of walking a huge list again and again.
constexpr int kMaxStreamSearch = 1024;

}  // namespace

std::string TFileRecord::getName() const {
    return mainName != nullptr ? mainName->fileName : std::string();
}

uint32_t TFileRecord::getFileAttributes() const {
    return mainName != nullptr ? mainName->fileFlags : 0;
}

uint32_t TFileRecord::getCreatedTime() const {
    return mainName != nullptr ? mainName->creationTime : 0;
}

uint32_t TFileRecord::getModifiedTime() const {
    return mainName != nullptr ? mainName->modificationTime : 0;
}

uint32_t TFileRecord::getAccessedTime() const {
    return mainName != nullptr ? mainName->accessTime : 0;
}

bool TFileRecord::isDirectory() const {
    return (getFileAttributes() & kFileFlagDirectory) != 0;
}

std::vector<const TAttributeFilename*> TFileRecord::namesIn(int64_t parent) {
    std::vector<const TAttributeFilename*> names;
    std::vector<THeldName> held;
    // Names in extension records are reached through the attribute list;
    // a file has at most some thousand names.
    constexpr int kMaxNames = 4096;
    for (int occurrence = 0; occurrence < kMaxNames; ++occurrence) {
        const auto* name = dynamic_cast<const TAttributeFilename*>(
            FindAttribute(kAttrFileName, occurrence, 0, "", false, 0));
        if (name == nullptr) {
            break;
        }
        const int64_t named = MFTRefToNo(name->parentReference);
        if (!name->isValid() || (named == 0 ? 5 : named) != parent) {
            continue;
        }
        const TNameFold fold = FoldName(name->nameSpace, name->fileName, held);
        if (fold.kind == TNameFold::kOwn) {
            names.push_back(name);
            held.push_back({name->nameSpace, name->fileName});
        } else if (fold.kind == TNameFold::kReplaces) {
            names[fold.at] = name;
            held[fold.at] = {name->nameSpace, name->fileName};
        }
    }
    const auto rank = [](const TAttributeFilename* name) {
        switch (name->nameSpace) {
            case kNameSpaceWin32:
            case kNameSpaceWin32AndDOS:
                return 2;
            case kNameSpacePOSIX:
                return 1;
            default:
                return 0;
        }
    };
    std::stable_sort(names.begin(), names.end(),
                     [&](const auto* a, const auto* b) { return rank(a) > rank(b); });
    return names;
}

const TAttributeFilename* TFileRecord::nameIn(int64_t parent) {
    const std::vector<const TAttributeFilename*> names = namesIn(parent);
    return names.empty() ? nullptr : names.front();
}

int64_t TFileRecord::getParentMFTNo() const {
    if (mainName != nullptr) {
        const int64_t parent = MFTRefToNo(mainName->parentReference);
        return parent == 0 ? 5 : parent;
    }
    return (state & rsSubstitute) != 0 && MFTNo != 5 ? 5 : 0;
}

TAttributeData* TFileRecord::findStream(const std::string& streamName) const {
    for (const auto& [n, attribute] : streams) {
        if (n == streamName) {
            return attribute;
        }
    }
    return nullptr;
}

TAttribute* TFileRecord::FindAttribute(uint32_t type, int occurrence, int64_t vcn,
                                       const std::string& attrName, bool anyName, int depth) {
    try {
        int count = -1;
        for (const auto& attribute : fAttributes) {
            if (attribute->attrType != type || (!anyName && attribute->name != attrName)) {
                continue;
            }
            ++count;
            if (count < occurrence) {
                continue;
            }
            if (attribute->isResident() ||
                (vcn >= attribute->getLowVCN() && vcn <= attribute->getHighVCN())) {
                return attribute.get();
            }
        }
        // A list that leads back to a record already following it ends here.
        if (!attrList || depth >= kMaxAttrListDepth || listBusy_) {
            return nullptr;
        }
        reinitAttrList();
        TFlagGuard busy(listBusy_);
        if (attrList->entries.empty()) {
            return nullptr;
        }
        // The first entry at or after the occurrence that starts at or before
        // vcn names the attribute; the entries right after it with the same
        // type and name and higher starting VCNs are further pieces of it,
        // and the last of those starting at or before vcn holds vcn. (Taking
        // the last candidate of the whole list instead would give the same
        // attribute for every occurrence, and lose all other names and
        // streams held in extension records.)
        TAttributeListEntry* chosen = nullptr;
        for (const auto& entry : attrList->entries) {
            if (entry->attributeType != type || (!anyName && entry->name != attrName)) {
                continue;
            }
            ++count;
            if (chosen == nullptr) {
                if (count >= occurrence && entry->lowVCN <= vcn) {
                    chosen = entry.get();
                }
            } else if (entry->name == chosen->name && entry->lowVCN > chosen->lowVCN) {
                if (entry->lowVCN <= vcn) {
                    chosen = entry.get();
                }
            } else {
                break;
            }
        }
        if (chosen == nullptr) {
            return nullptr;
        }
        if (chosen->record == nullptr) {
            const int64_t ref = MFTRefToNo(chosen->fileRef);
            if (volume != nullptr && volume->ntfsMFT() != nullptr) {
                chosen->ownedRecord =
                    CreateFromMFTNo(volume, ref, kBuildCopyBodies | kBuildAsExtension);
                chosen->record = chosen->ownedRecord.get();
                TFileRecord* loaded = chosen->record;
                if (loaded->baseRecord && loaded->baseRecord->MFTNo == MFTNo) {
                    loaded->baseRecord->pointAt(this);
                }
            } else if (volume != nullptr) {
                THashTable64* pool = volume->ntfsRecordPoolBaseMFTNo();
                if (pool != nullptr && pool->count() > 0) {
                    TPoolCursor keep(*pool);
                    for (THashValue v = pool->FindFirst(MFTNo); v != 0; v = pool->FindNext(MFTNo)) {
                        auto* candidate = reinterpret_cast<TFileRecord*>(v);
                        if (candidate == this) {
                            continue;
                        }
                        TAttribute* found = nullptr;
                        {
                            TPoolCursor nested(*pool);
                            found = candidate->FindAttribute(chosen->attributeType, 0, vcn,
                                                             chosen->name, anyName, depth + 1);
                        }
                        if (found != nullptr) {
                            candidate->volume = volume;
                            candidate->state |= rsPooled;
                            chosen->record = candidate;
                            break;
                        }
                    }
                }
            }
        }
        TFileRecord* other = chosen->record;
        if (other != nullptr && other != this &&
            (other->MFTNo != MFTNo || (other->MFTNo == 0 && MFTNo == 0))) {
            // The entry names its attribute by instance: a record may hold
            // several of one type (hard links' names, streams).
            for (const auto& attribute : other->fAttributes) {
                if (attribute->attrType == type && attribute->instance == chosen->instance &&
                    attribute->name == chosen->name &&
                    (attribute->isResident() ||
                     (vcn >= attribute->getLowVCN() && vcn <= attribute->getHighVCN()))) {
                    return attribute.get();
                }
            }
            return other->FindAttribute(type, 0, vcn, chosen->name, false, depth + 1);
        }
        return nullptr;
    } catch (const std::exception& e) {
        LogCaught(e);
        throw;
    }
}

void TFileRecord::reinitAttrList() {
    if (!attrList || !attrList->entries.empty() ||
        attrList->errorCount >= TAttributeList::kMaxErrors || reiniting_) {
        return;
    }
    // The resolve below searches this record again; it must not read the
    // list once more when the list holds no entries.
    TFlagGuard busy(reiniting_);
    attrList->ReInitAttrListStruc();
    resolveAttributeList();
}

void TFileRecord::resolveAttributeList() {
    if (mainName == nullptr) {
        auto* found =
            dynamic_cast<TAttributeFilename*>(FindAttribute(kAttrFileName, 0, 0, "", false, 0));
        if (found != nullptr && found->isValid()) {
            mainName = found;
        }
    }
    if (indexRoot == nullptr && (mainName == nullptr || isDirectory())) {
        auto* found = dynamic_cast<TAttributeIndexRoot*>(
            FindAttribute(kAttrIndexRoot, 0, 0, "$I30", false, 0));
        if (found != nullptr && found->isValid()) {
            indexRoot = found;
        }
    }
    if (mainData == nullptr && (mainName == nullptr || !isDirectory())) {
        auto* found = dynamic_cast<TAttributeData*>(FindAttribute(kAttrData, 0, 0, "", false, 0));
        if (found != nullptr && found->isValid()) {
            mainData = found;
        }
    }
    for (int occurrence = 1; occurrence <= kMaxStreamSearch; ++occurrence) {
        TAttribute* found = FindAttribute(kAttrData, occurrence, 0, "", true, 0);
        if (found == nullptr) {
            break;
        }
        auto* data = dynamic_cast<TAttributeData*>(found);
        if (data != nullptr && data->isValid() && !data->name.empty() &&
            findStream(data->name) == nullptr) {
            streams.emplace_back(data->name, data);
        }
    }
}

void TFileRecord::ReInitAllNonResidentAttr(bool parseAll) {
    Log(TLogLevel::DEBUG, "ReInitAllNonResidentAttr: %s @ %d (%d)", getName(), diskOffset,
        static_cast<int>(parseAll));
    reinitAttrList();
    if (indexRoot != nullptr) {
        if (indexRoot->allocation != nullptr) {
            indexRoot->allocation->setValid(true);
        }
        if (parseAll) {
            indexRoot->parseEntries(kBuildParseIndex | kBuildReadIndexBlocks);
        } else if (!indexRoot->entries || indexRoot->entries->count() == 0) {
            indexRoot->parseEntries(kBuildParseIndex | kBuildReadIndexBlocks | kBuildSampleIndex);
        }
    }
}

}  // namespace kv
