// Question dialogs: a caption, a text, a kind of message and a row of
// translated buttons, each tied to a modal result. Every message the main
// window asks goes through QuestionDlg, so a test can answer it in place of
// the user through setQuestionHandler.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kv {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

enum TModalResult : int {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrAll = 8,
    mrNoToAll = 9,
    mrYesToAll = 10,
    mrClose = 11,
};

struct TQuestionButton {
    TModalResult result;
    std::string caption;
};

struct TQuestion {
    std::string caption;
    std::string text;
    TMsgDlgType type = TMsgDlgType::mtInformation;
    std::vector<TQuestionButton> buttons;
};

using TQuestionHandler = std::function<TModalResult(const TQuestion&)>;

// Shows the question modally and answers the result of the button pressed.
// Escape presses Cancel, else OK, else No, else Close, where the dialog has
// one; Enter presses OK where it has one. A dialog closed without a button
// (the close box, Escape without such a button) answers mrCancel.
// Texts are shown as plain text: names read from a medium never become
// markup. Main thread only.
TModalResult QuestionDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                         const std::vector<TQuestionButton>& buttons);

// Opens the folder in the desktop's file manager; when that fails, says so
// with the reason and the folder's path.
void OpenFolderTelling(const std::string& folder);
// The folder part of a path with its trailing "/" ("" when it has none).
std::string FolderOfPath(const std::string& path);

// Replaces the dialog by a handler (tests); an empty handler restores the
// dialog. Answers the handler it replaced.
TQuestionHandler setQuestionHandler(TQuestionHandler handler);

}  // namespace kv
