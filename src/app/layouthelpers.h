// Small helpers that build the main window's layout: named controls, the
// columns and panels that fill a page, labels, the boxes of the check page
// and buttons that follow an action.
#pragma once

#include <QAction>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

namespace kv::layout {

// A choice control fills a strip of this height: its cells are as wide as
// it is high.
constexpr int kChooserHeight = 130;

template <typename W, typename... A>
W* named(const char* name, A&&... args) {
    W* widget = new W(std::forward<A>(args)...);
    widget->setObjectName(name);
    return widget;
}

inline QVBoxLayout* columnOf(QWidget* parent) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

inline QFrame* panelOn(QWidget* page, const char* name) {
    QFrame* panel = named<QFrame>(name, page);
    columnOf(page)->addWidget(panel);
    return panel;
}

inline QLabel* wrappingLabel(const char* name, QWidget* parent) {
    QLabel* label = named<QLabel>(name, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

inline void setBold(QLabel* label, int pixelSize) {
    QFont font = label->font();
    font.setBold(true);
    font.setPixelSize(pixelSize);
    label->setFont(font);
}

// A box of the check page: its background picture under a row of a check
// mark, the choice's picture and two lines of text. Answers the column of
// the texts.
inline QVBoxLayout* checkBox(QFrame* box, QLabel*& background, const char* backgroundName,
                             QLabel*& check, const char* checkName, QLabel*& picture,
                             const char* pictureName, QLabel*& title, const char* titleName,
                             QLabel*& value, const char* valueName) {
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    background = named<QLabel>(backgroundName, box);
    background->setScaledContents(true);
    grid->addWidget(background, 0, 0);
    auto* content = new QWidget(box);
    auto* row = new QHBoxLayout(content);
    check = named<QLabel>(checkName, content);
    picture = named<QLabel>(pictureName, content);
    picture->setFixedSize(48, 48);
    auto* texts = new QVBoxLayout;
    title = named<QLabel>(titleName, content);
    setBold(title, 12);
    value = wrappingLabel(valueName, content);
    texts->addWidget(title);
    texts->addWidget(value);
    row->addWidget(check, 0, Qt::AlignTop);
    row->addWidget(picture, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    grid->addWidget(content, 0, 0);
    return texts;
}

// A button bound to an action shows the action's caption, hint, enabled state
// and visibility, and a click executes the action (which does nothing while
// the action is disabled).
inline void bindButtonToAction(QPushButton* button, QAction* action) {
    const auto follow = [button, action] {
        button->setText(action->text());
        button->setToolTip(action->toolTip());
        button->setEnabled(action->isEnabled());
        button->setVisible(action->isVisible());
    };
    QObject::connect(action, &QAction::changed, button, follow);
    QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
    follow();
}

}  // namespace kv::layout
