// Test helper: the texts of the information messages among the questions a
// test answered in the user's place.
#pragma once

#include <string>
#include <vector>

#include "app/questiondlg.h"

namespace kvtest {

inline std::vector<std::string> InformationTexts(const std::vector<kv::TQuestion>& questions) {
    std::vector<std::string> texts;
    for (const kv::TQuestion& q : questions) {
        if (q.type == kv::TMsgDlgType::mtInformation) {
            texts.push_back(q.text);
        }
    }
    return texts;
}

}  // namespace kvtest
