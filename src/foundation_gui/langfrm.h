// The language chooser: a small modal dialog that lists the available
// languages by their English names and switches the program's language at
// once whenever the user picks one. Its own texts are fixed English texts.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

namespace kv {

class TLanguageForm : public QDialog {
    Q_OBJECT
public:
    // Builds the dialog and fills it (FormCreate).
    explicit TLanguageForm(QWidget* parent = nullptr);

    QLabel* Image1;
    QLabel* Label1;
    QComboBox* ComboBox1;
    QPushButton* Button1;

    // Fills the list with the available languages in their order and selects
    // the current one; an error is logged and the dialog keeps what it has.
    void FormCreate();
    // Makes the language of the picked entry the current one.
    void ComboBox1Change();
    // Closes the dialog with OK.
    void Button1Click();
    void Label1Click() {}
};

// The program's language window; exists from its creation in the main block
// until the windows are destroyed.
extern TLanguageForm* LanguageForm;

}  // namespace kv
