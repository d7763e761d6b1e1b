#include "engine/savepieceteller.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/params.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// What is told of an item's file once its piece has its name or was
// removed. A batch holds thousands of them until it is named: the folder's
// paths are shared, the piece's chosen name and bytes stand in for the
// item's, and what few files have (a doubt, a caller to tell of the name,
// another name or target) is kept apart only for them.
class TItemPieceTeller final : public TPieceTeller {
public:
    TItemPieceTeller(TSaveParams& save, const char* className, TSavedNameFacts facts,
                     TSavedFileRarities rare)
        : save_(&save), paths_(SharedFolderPaths(save)), className_(className) {
        // Most items keep their own name, and are saved where the folder
        // and that name say: the piece's chosen name stands in for both.
        if (rare.target == paths_->folder + rare.chosen) {
            rare.target = std::string();
        }
        const bool ownIsChosen = facts.own == rare.chosen;
        if (!ownIsChosen || facts.madeValid || facts.container || !rare.doubt.empty() ||
            !rare.target.empty()) {
            rare_ = std::make_unique<TRare>(TRare{
                ownIsChosen ? std::string() : std::move(facts.own), ownIsChosen, facts.madeValid,
                facts.container, std::move(rare.doubt), std::move(rare.target)});
        }
        if (rare.named) {
            named_ = std::make_unique<TNamed>(std::move(rare.named));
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
        const std::string& own = rare_ && !rare_->ownIsChosen ? rare_->own : piece.chosen;
        NoteSavedName(*save_,
                      TSavedNameFacts{own, paths_->source + own, rare_ && rare_->madeValid,
                                      rare_ && rare_->container},
                      name, path);
        if (named_) {
            (*named_)(path, doubts.empty());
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

    // What few files have: an own name other than the chosen one, one made
    // valid, a container's, a doubt, a target other than the folder and the
    // chosen name.
    struct TRare {
        std::string own;
        bool ownIsChosen = true;
        bool madeValid = false;
        bool container = false;
        std::string doubt;
        std::string target;
    };
    using TNamed = std::function<void(const std::string& path, bool clean)>;

    TSaveParams* save_;
    std::shared_ptr<const TSavedFolderPaths> paths_;
    const char* className_;
    std::unique_ptr<TRare> rare_;
    std::unique_ptr<TNamed> named_;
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
    return std::make_unique<TItemPieceTeller>(params, className, std::move(facts), std::move(rare));
}

}  // namespace kv
