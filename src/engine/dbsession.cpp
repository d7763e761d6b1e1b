/*
 * Normalises and keeps the session-store folder, and ignores requests to turn the store on.
 */
#include "engine/dbsession.h"

#include "foundation/logging.h"

namespace kv {

std::unique_ptr<TDBSession> globalDBSession;

void TDBSession::setDBPath(const std::string& folder) {
    dbPath_ = folder;
    // The empty test comes first because back() on an empty string is undefined.
    if (!dbPath_.empty() && dbPath_.back() != '/') {
        dbPath_ += '/';
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TDBSession.setDBPath: setting dbpath=%s", dbPath_);
}

void TDBSession::setUseDB(bool /*use*/) {}

}  // namespace kv
