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

}  // namespace kv
