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
    TItemPieceTeller(TSaveParams& save, const char* className, TSavedNameFacts facts,
                     int64_t counted)
        : save_(&save),
          paths_(SharedFolderPaths(save)),
          className_(className),
          own_(std::move(facts.own)),
          counted_(counted),
          madeValid_(facts.madeValid),
          container_(facts.container) {}

    void keepRare(TSavedFileRarities rare, const std::string& chosen) {
        if (rare.target == paths_->folder + chosen) {
            rare.target = std::string();
        }
        rare.chosen = std::string();
        if (!rare.doubt.empty() || !rare.target.empty() || rare.named) {
            rare_ = std::make_unique<TSavedFileRarities>(std::move(rare));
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
        NoteSavedName(*save_, TSavedNameFacts{own_, paths_->source + own_, madeValid_, container_},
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
        save_->ProcessedBytes -= counted_;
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

    TSaveParams* save_;
    std::shared_ptr<const TSavedFolderPaths> paths_;
    const char* className_;
    std::string own_;
    std::unique_ptr<TSavedFileRarities> rare_;
    int64_t counted_;
    bool madeValid_;
    bool container_;
};

}  // namespace

std::string JoinedDoubts(const std::string& first, const std::string& second) {
    if (first.empty() || second.empty()) {
        return first.empty() ? second : first;
    }
    return first + "; " + second;
}

std::unique_ptr<TPieceTeller> MakeSavedFileTeller(TSaveParams& params, const char* className,
                                                  TSavedNameFacts facts, int64_t counted,
                                                  TSavedFileRarities rare) {
    const std::string chosen = rare.chosen;
    auto teller = std::make_unique<TItemPieceTeller>(params, className, std::move(facts), counted);
    teller->keepRare(std::move(rare), chosen);
    return teller;
}

}  // namespace kv
