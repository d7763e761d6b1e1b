/*
 * Lets the user switch the program's language through a combo box whose rows stand in the order of
 * globalLanguage's availableLocales(). A row's index is therefore also the index of its locale
 * code, and the handler relies on this to turn a pick into setLocale(). The constructor connects
 * the signals first and fills the list last. Without a globalLanguage the list stays empty and
 * picks do nothing.
 */
#include "foundation_gui/langfrm.h"

#include <exception>

#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/logstartup.h"
#include "foundation_gui/pictures.h"

namespace kv {

TLanguageForm* LanguageForm = nullptr;

TLanguageForm::TLanguageForm(QWidget* parent)
    : QDialog(parent),
      Image1(new QLabel(this)),
      Label1(new QLabel(this)),
      ComboBox1(new QComboBox(this)),
      Button1(new QPushButton(this)) {
    setObjectName("LanguageForm");
    setWindowTitle("Language selection");
    setFixedSize(293, 193);
    Image1->setObjectName("Image1");
    Image1->setGeometry(8, 16, 62, 109);
    Label1->setObjectName("Label1");
    Label1->setText("Choose your language:");
    Label1->move(88, 48);
    Label1->adjustSize();
    ComboBox1->setObjectName("ComboBox1");
    ComboBox1->setEditable(false);
    ComboBox1->setGeometry(88, 72, 196, ComboBox1->sizeHint().height());
    Button1->setObjectName("Button1");
    Button1->setText("OK");
    Button1->setGeometry(96, 144, 99, 25);
    Button1->setDefault(true);
    connect(ComboBox1, &QComboBox::currentIndexChanged, this, [this](int) { ComboBox1Change(); });
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    FormCreate();
}

// Adding the first entry to an empty combo box selects it and emits currentIndexChanged;
// unblocked, that would reach ComboBox1Change as a pick of the first language.
void TLanguageForm::FormCreate() {
    // Filling the list must not switch the language.
    const QSignalBlocker blocker(ComboBox1);
    try {
        LoadPNG4(*Image1, "ico_lang");
        if (globalLanguage) {
            for (const std::string& code : globalLanguage->availableLocales()) {
                ComboBox1->addItem(QString::fromStdString(TLanguage::getLanguageName(code)));
            }
            // When no entry matches, findText gives -1, which leaves the box without a selection.
            ComboBox1->setCurrentIndex(ComboBox1->findText(
                QString::fromStdString(TLanguage::getLanguageName(globalLanguage->locale())),
                Qt::MatchExactly | Qt::MatchCaseSensitive));
        }
    } catch (...) {
        globalLogger().LogFmt(TLogLevel::ERROR, "TLanguageForm.FormCreate: Exception %s",
                              DescribeException(std::current_exception()));
    }
}

void TLanguageForm::ComboBox1Change() {
    const int index = ComboBox1->currentIndex();
    // The index is -1 while nothing is selected, so it must be ruled out before the cast to
    // size_t.
    if (!globalLanguage || index < 0) {
        return;
    }
    const std::vector<std::string>& codes = globalLanguage->availableLocales();
    if (static_cast<size_t>(index) < codes.size()) {
        const std::string code = codes[static_cast<size_t>(index)];
        globalLanguage->setLocale(code);
    }
}

void TLanguageForm::Button1Click() {
    accept();
}

}  // namespace kv
