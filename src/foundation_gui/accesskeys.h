// Access keys of captions ("&Yes": Alt+Y presses it): given to captions
// that come from the language file without one, so that every menu item and
// button can be reached from the keyboard.
#pragma once

#include <QChar>
#include <QString>
#include <optional>
#include <vector>

namespace kv {

// The title with an access key: "&" before its first letter (or digit)
// that is not in taken, which then holds it; a "&" of the title is kept as
// text. A title whose letters are all taken gets none.
QString WithAccessKey(const QString& title, QString& taken);

// The text without its access key marks: "&x" is x, "&&" a literal "&".
QString WithoutAccessKey(const QString& text);

// The access key of a text ("&x"), lower case; none without one.
std::optional<QChar> AccessKeyOf(const QString& text);

// The captions of one row of buttons, each with a key of its own: a caption
// that has one keeps it, and the others take letters none of them took.
std::vector<QString> WithAccessKeys(const std::vector<QString>& captions);

}  // namespace kv
