/*
 * Marks, strips and reads the letter after a single "&" in a caption, where "&&" stands for a
 * literal ampersand. WithAccessKeys first collects the keys that captions already have and only
 * then lets WithAccessKey choose for the others, so an earlier caption cannot take a later one's
 * key.
 */
#include "foundation_gui/accesskeys.h"

namespace kv {

QString WithAccessKey(const QString& title, QString& taken) {
    QString marked;
    bool keyed = false;
    for (const QChar c : title) {
        const QChar letter = c.toLower();
        // With "s" already taken, "Save" becomes "S&ave" and "a" is added to taken.
        if (!keyed && letter.isLetterOrNumber() && !taken.contains(letter)) {
            taken += letter;
            marked += QLatin1Char('&');
            keyed = true;
        } else if (c == QLatin1Char('&')) {
            marked += QLatin1Char('&');  // a literal "&" of the title
        }
        marked += c;
    }
    return marked;
}

QString WithoutAccessKey(const QString& text) {
    QString plain;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) {
            ++i;
        }
        plain += text[i];
    }
    return plain;
}

std::optional<QChar> AccessKeyOf(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (text[i + 1] != QLatin1Char('&')) {
                return text[i + 1].toLower();
            }
            // Steps over the second half of "&&", so that "&&x" does not give x as the key.
            ++i;
        }
    }
    return std::nullopt;
}

std::vector<QString> WithAccessKeys(const std::vector<QString>& captions) {
    QString taken;
    for (const QString& caption : captions) {
        if (const std::optional<QChar> key = AccessKeyOf(caption)) {
            taken += *key;
        }
    }
    std::vector<QString> keyed;
    keyed.reserve(captions.size());
    for (const QString& caption : captions) {
        keyed.push_back(AccessKeyOf(caption) ? caption : WithAccessKey(caption, taken));
    }
    return keyed;
}

}  // namespace kv
