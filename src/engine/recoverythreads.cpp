#include "engine/recoverythreads.h"

namespace kv {

std::unique_ptr<TScanRecoveryThread> TScanRecoveryThread::create(TRecovery* recovery) {
    auto thread = std::make_unique<TScanRecoveryThread>(TKey(), recovery);
    thread->Start();
    return thread;
}

void TScanRecoveryThread::Execute() {
    runOperation([this] { recovery_->doScan(); }, "TScanRecoveryThread exception: %s");
    Log(TLogLevel::INFO, "TScanRecoveryThread.execute - end of life");
}

TSaveRecoveryThread::TSaveRecoveryThread(TKey, TRecovery* recovery, const TVolumeItemList& items)
    : TRecoveryThread("TSaveRecoveryThread", recovery),
      items_(items.count() > 0 ? items.count() : 1) {
    for (uint32_t i = 0; i < items.count(); ++i) {
        items_.Add(items.get(i));
    }
}

std::unique_ptr<TSaveRecoveryThread> TSaveRecoveryThread::create(TRecovery* recovery,
                                                                 const TVolumeItemList& items) {
    auto thread = std::make_unique<TSaveRecoveryThread>(TKey(), recovery, items);
    thread->Start();
    return thread;
}

void TSaveRecoveryThread::Execute() {
    runOperation([this] { recovery_->doSave(items_); }, "%s");
}

std::unique_ptr<TSearchItemsThread> TSearchItemsThread::create(TRecovery* recovery,
                                                               const std::string& searchText) {
    auto thread = std::make_unique<TSearchItemsThread>(TKey(), recovery, searchText);
    thread->Start();
    return thread;
}

void TSearchItemsThread::Execute() {
    runOperation([this] { recovery_->doSearchItems(searchText_); },
                 "TSearchItemsThread exception: %s");
}

TWipeRecoveryThread::TWipeRecoveryThread(TKey, TRecovery* recovery, const TVolumeItemList& items)
    : TRecoveryThread("TWipeRecoveryThread", recovery),
      items_(items.count() > 0 ? items.count() : 1) {
    for (uint32_t i = 0; i < items.count(); ++i) {
        items_.Add(items.get(i));
    }
}

std::unique_ptr<TWipeRecoveryThread> TWipeRecoveryThread::create(TRecovery* recovery,
                                                                 const TVolumeItemList& items) {
    auto thread = std::make_unique<TWipeRecoveryThread>(TKey(), recovery, items);
    thread->Start();
    return thread;
}

void TWipeRecoveryThread::Execute() {
    runOperation([this] { recovery_->doWipe(items_); }, "TWipeRecoveryThread exception: %s");
}

}  // namespace kv
