// Wiping items: the base wipe through the operating system's mount, the
// frame a reader's own wipe of a found item runs in, and the wipe of a
// selection.
#include "engine/recoverymounter.h"
#include "engine/volumes.h"

namespace kv {

int32_t TVolumeItem::wipeFoundItem(TWipeParams& params, const std::function<void()>& body) {
    params.ItemWiped = TWipeParams::ItemNotWiped;
    params.startItemFigures();
    params.CurrentItem = this;
    params.CurrentName = getFullPath();
    if (params.CurrentName.empty()) {
        // A found item of a volume that is not mounted has no path here; the
        // status and the wipe report still have to name it.
        params.CurrentName = name_;
    }
    if (params.OnItemStart) {
        params.OnItemStart(this, &params);
    }
    // A folder's children change the current item and name while it runs;
    // its own end must report the folder again.
    const std::string name = params.CurrentName;
    auto finish = [this, &params, &name]() {
        params.CurrentItem = this;
        params.CurrentName = name;
        params.finishItem(this);
    };
    try {
        // Where a rebuilt volume's items lie is worked out, not read from the
        // volume's own records: overwriting there could hit live data.
        if (volume_ != nullptr && volume_->hasFlags(flag_fsreconstructed)) {
            Log(TLogLevel::ERROR, "Cannot wipe files from reconstructed volumes.");
        } else {
            body();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return params.ItemWiped;
}

bool TVolumeItem::wipeChildItems(TWipeParams& params) {
    TManagedVector<TVolumeItem>& list = children();
    for (uint32_t i = 0; i < list.count(); ++i) {
        TVolumeItem* child = list.get(i);
        if (child != nullptr && child->wipe(params) == 0) {
            list.set(i, nullptr);
        }
        if (params.OnCheckCancel) {
            params.Cancelled = params.OnCheckCancel(this, &params);
            if (params.Cancelled) {
                break;
            }
        }
    }
    list.Pack();
    if (params.Cancelled || list.count() > 0) {
        return false;
    }
    params.ItemWiped = 0;
    return true;
}

int32_t TVolumeItem::wipe(TWipeParams& params) {
    params.ItemWiped = TWipeParams::ItemNotWiped;
    if (volume_ != nullptr && volume_->hasFlags(flag_fsreconstructed)) {
        Log(TLogLevel::ERROR, "Cannot wipe files from reconstructed volumes with OS methods.");
        return params.ItemWiped;
    }
    if (isDeleted() || isLost()) {
        Log(TLogLevel::ERROR, "Cannot wipe deleted or lost item with OS methods.");
        return params.ItemWiped;
    }
    // Without a mount point the item has no path on this machine: a path made
    // from its names alone would reach the host's own files.
    const std::string path = getFullPath();
    if (path.empty() || (volume_ != nullptr && volume_->getRootItem() == this)) {
        Log(TLogLevel::ERROR, "Cannot wipe %s with OS methods: the volume is not mounted here.",
            name_);
        return params.ItemWiped;
    }
    if (TOSItemWipe osWipe = osItemWipe()) {
        params.ItemWiped = osWipe(*this, path, params);
    }
    // The wipe ran on a wrapper for the path that is gone now: the item
    // being reported is this one.
    params.CurrentItem = this;
    return params.ItemWiped;
}

void TVolumeItemList::wipeItems(TWipeParams& params) {
    for (uint32_t i = 0; i < count() && !params.Cancelled; ++i) {
        try {
            if (TVolumeItem* item = get(i)) {
                item->wipe(params);
            }
        } catch (const std::exception&) {
            // The item-done event reports each result; one failure does not
            // stop the others.
        }
    }
}

}  // namespace kv
