// TDBSession: the process-wide holder of the session-store settings. The
// program's main block creates it at start-up and frees it at shut-down; the
// options window sets its folder.
#pragma once

#include <memory>
#include <string>

namespace kv {

class TDBSession {
public:
    TDBSession() = default;
    TDBSession(const TDBSession&) = delete;
    TDBSession& operator=(const TDBSession&) = delete;

    // Stores the folder with a trailing "/" and logs it. An empty folder
    // (none chosen) stays empty rather than becoming the file-system root.
    void setDBPath(const std::string& folder);
    // The store is never used: the flag stays false.
    void setUseDB(bool use);

    const std::string& getDBPath() const { return dbPath_; }
    bool getUseDB() const { return useDB_; }

private:
    std::string dbPath_;
    bool useDB_ = false;
};

// The global session object; empty until the main block creates it.
extern std::unique_ptr<TDBSession> globalDBSession;

}  // namespace kv
