#include "engine/savepieceteller.h"

#include <cstring>
#include <utility>

#include "engine/params.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// What is told of an item's file once its piece has its name or was
// removed. A batch holds thousands of them until it is named: the folder's
// paths are shared, and what few files have (a doubt, a caller to tell of
// the name, a target other than the folder and the chosen name) is kept
// apart only for them.
class TItemPieceTeller final : public TPieceTeller {
public:
    TItemPieceTeller(TSaveParams& save, const char* className, TSavedNameFacts facts)
        : save_(&save),
          paths_(SharedFolderPaths(save)),
          className_(className),
          own_(std::move(facts.own)),
          madeValid_(facts.madeValid),
          container_(facts.container) {}

    void keepRare(TSavedFileRarities rare) {
        // Most items keep their own name: the piece's chosen one stands in.
        if (own_ == rare.chosen) {
            own_ = std::string();
            ownIsChosen_ = true;
        }
        if (rare.target == paths_->folder + rare.chosen) {
            rare.target = std::string();
        }
        if (!rare.doubt.empty() || !rare.target.empty() || rare.named) {
            rare_ = std::make_unique<TRare>(
                TRare{std::move(rare.doubt), std::move(rare.target), std::move(rare.named)});
        }
    }

    void published(const TWrittenPiece& piece, const std::string& name,
                   const std::string& nameDoubt) override {
        const std::string path = paths_->folder + name;
        if (rare_ && !rare_->target.empty() ? path != rare_->target : name != piece.chosen) {
            globalLogger().LogFmt(TLogLevel::DEBUG,
                                  std::string(className_) + " > file auto-renamed to %s", path);
        }
        const std::string doubts = JoinedDoubts(nameDoubt, rare_ ? rare_->doubt : std::string());
        CountWholeFile(*save_, className_, path, doubts);
        const std::string& own = ownIsChosen_ ? piece.chosen : own_;
        NoteSavedName(*save_, TSavedNameFacts{own, paths_->source + own, madeValid_, container_},
                      name, path);
        if (rare_ && rare_->named) {
            rare_->named(path, doubts.empty());
        }
    }

    void failed(const TWrittenPiece& piece, int error, bool dataLost) override {
        const std::string target = this->target(piece);
        globalLogger().LogFmt(
            TLogLevel::ERROR,
            std::string(className_) + (dataLost
                                           ? " > syncing %s failed: %s; the file written is removed"
                                           : " > %s could not be given its name: %s; the file "
                                             "written is removed"),
            target, std::string(std::strerror(error)));
        save_->ProcessedBytes -= piece.bytes;
        if (dataLost) {
            save_->noteCloseError(target, error);
        } else {
            save_->noteWriteError(target, error);
        }
    }

private:
    std::string target(const TWrittenPiece& piece) const {
        return rare_ && !rare_->target.empty() ? rare_->target : paths_->folder + piece.chosen;
    }

    // The rarities kept (the chosen name is the piece's).
    struct TRare {
        std::string doubt;
        std::string target;
        std::function<void(const std::string& path, bool clean)> named;
    };

    TSaveParams* save_;
    std::shared_ptr<const TSavedFolderPaths> paths_;
    const char* className_;
    std::string own_;
    std::unique_ptr<TRare> rare_;
    bool madeValid_;
    bool container_;
    bool ownIsChosen_ = false;
};

}  // namespace

std::string JoinedDoubts(const std::string& first, const std::string& second) {
    if (first.empty() || second.empty()) {
        return first.empty() ? second : first;
    }
    return first + "; " + second;
}

std::unique_ptr<TPieceTeller> MakeSavedFileTeller(TSaveParams& params, const char* className,
                                                  TSavedNameFacts facts, TSavedFileRarities rare) {
    auto teller = std::make_unique<TItemPieceTeller>(params, className, std::move(facts));
    teller->keepRare(std::move(rare));
    return teller;
}

}  // namespace kv
