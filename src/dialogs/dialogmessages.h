// The message boxes of the tool windows: a translated caption, a text and one
// "gui_OK" button. They go through one function, so that the application can
// show them its own way and tests can answer them without a modal box.
#pragma once

#include <functional>
#include <string>

namespace kv {

enum class TDialogMessageKind { Information, Error };

using TDialogMessageHandler = std::function<void(const std::string& caption,
                                                 const std::string& text, TDialogMessageKind kind)>;

// Shows the box modally (caption and text as given, already translated).
// Main thread only.
void ShowDialogMessage(const std::string& caption, const std::string& text,
                       TDialogMessageKind kind);

// Replaces the box by a handler; an empty handler restores the box. Answers
// the handler it replaced.
TDialogMessageHandler setDialogMessageHandler(TDialogMessageHandler handler);

}  // namespace kv
