// Test helpers of the options window: a configuration with a user file in a
// temporary folder, an engine without a disk, and the window set up on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dialogs/optionsform.h"
#include "engine/recovery.h"
#include "foundation/config.h"
#include "foundation/encryptedinifile.h"
#include "support/config.h"
#include "support/tempdir.h"

namespace kvtest {

class TOptionsFixture {
public:
    // userText: the content of the user file (none when empty).
    explicit TOptionsFixture(const std::string& userText = {}) {
        if (!userText.empty()) {
            kv::TEncryptedIniFile ini(userFile(), kv::fmCreate, 0, true);
            ini.SetText(userText);
            ini.UpdateFile();
        }
        restart();
    }
    ~TOptionsFixture() {
        form.reset();
        engine.reset();
        kv::globalConfig.reset();
    }

    // A new start of the program: the configuration read again from the
    // same files, a new engine and a new window on it.
    void restart() {
        form.reset();
        engine.reset();
        useTestConfig(dir.file("default.ini"), "[main]\n", userFile());
        engine = std::make_unique<kv::TRecovery>();
        form = std::make_unique<kv::TOptionsForm>();
        form->setRecovery(engine.get());
    }

    // What the main window does at start-up.
    void loadAndApply() {
        form->LoadOptionsFromConfig();
        form->ApplyOptionsToEngine();
    }

    std::string userFile() const { return dir.file("user.ini"); }
    // The user file's lines as the program reads them.
    std::string userText() const {
        kv::TEncryptedIniFile ini(userFile(), kv::fmOpenRead, 0, true);
        std::string text;
        for (const std::string& line : ini.GetLines()) {
            text += line + "\n";
        }
        return text;
    }

    TTempDir dir;
    std::unique_ptr<kv::TRecovery> engine;
    std::unique_ptr<kv::TOptionsForm> form;
};

}  // namespace kvtest
