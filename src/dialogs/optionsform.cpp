/*
 * Builds the options dialog as a tree beside a stack of pages and moves settings between the
 * stored configuration, the widgets and the recovery engine. The constructor creates pages, tree
 * and texts but selects no settings; recoveryEngine and mimeTypes have to be set before the dialog
 * is shown, because showing it runs FormActivate, which fills the widgets from the configuration
 * with mostly the engine's present values as fallback. OK writes the widgets to the configuration,
 * applies them to the engine and closes, while Cancel only closes. Positions in several combo
 * boxes double as stored or engine values, so the order of their entries is part of the data.
 */
#include "dialogs/optionsform.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <utility>

#include "dialogs/dialoghelpers.h"
#include "dialogs/spin64.h"
#include "disks/disks.h"
#include "engine/dbsession.h"
#include "engine/recovery.h"
#include "foundation/config.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation_gui/pictures.h"

namespace kv {

namespace {

constexpr const char* kSection = "optionsform";
// The counts bound the combo box positions before they are cast or stored. They have to grow
// together with the lists that fillChoiceLists fills, or a new last entry would be ignored on OK.
constexpr int kLogLevelCount = 7;
constexpr int kWipeMethodCount = 3;
constexpr int kScanSettingCount = 3;
// Each word serves twice: as the value stored under "skipUsedAllocBlocks" and as the ending of a
// translation key. Its position is the number the engine keeps in SkipUsedAllocBlocks, so "no"
// stands for 1.
constexpr const char* kScanSettingNames[kScanSettingCount] = {"yes", "no", "auto"};

void logOptionsInfo(std::string_view text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

// The character is taken as unsigned because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The flag is stored as the word "true" or "false". Like the other two writers, this one does
// nothing when there is no global configuration, so saving needs no check of its own.
void writeBool(const char* key, bool value) {
    if (globalConfig) {
        globalConfig->setValue(kSection, key, std::string(value ? "true" : "false"));
    }
}

void writeInt(const char* key, int64_t value) {
    if (globalConfig) {
        globalConfig->setValue(kSection, key, value);
    }
}

void writeText(const char* key, const std::string& value) {
    if (globalConfig) {
        globalConfig->setValue(kSection, key, value);
    }
}

// A stored index selects its entry; one outside the list selects none, so
// that applying leaves the engine's field as it is.
void selectIndex(QComboBox* box, int64_t index) {
    box->setCurrentIndex(index >= 0 && index < box->count() ? static_cast<int>(index) : -1);
}

QLabel* wrapping(QWidget* parent, const char* name) {
    auto* label = named(new QLabel(parent), name);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// The order of the calls matters. buildFrame creates the stack that addPage fills, the pages have
// to exist before setPageVisibility takes their pointers, and buildTree asks that result which
// entries to leave out. The handlers are connected before the lists are filled, so filling must
// not look like a choice of the user's.
TOptionsForm::TOptionsForm(QWidget* parent) : QDialog(parent) {
    globalLogger().Log(TLogLevel::INFO, "TOptionsForm.FormCreate");
    setObjectName("OptionsForm");
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    buildFrame();
    buildScanRegionPage();
    buildFileTypesPage();
    buildFileSystemsPage();
    buildLoggingPage();
    buildBadBlocksPage();
    buildViewPage();
    buildScanOptionsPage();
    buildAdvScanOptionsPage();
    buildWipePage();
    buildDBPage();
    connectHandlers();

    // Creation proper.
    StartPage = nullptr;
    customMimeFilter_.clear();
    lastFromText.clear();
    lastToText.clear();
    setWindowTitle(qs(kv::tr("opt_caption")));
    setPageVisibility();
    buildTree();
    translateCaptions();
    LabelEnabledFileTypesCount->setVisible(
        configBool(kSection, "LabelEnabledFileTypesCount_visible", true));
    fillChoiceLists();
    FillScanBurstSizes();
    sizeFromMenu = false;
    for (TSpinEdit64* edit : {SpinEditMinLostFileSize, SpinEditMaxLostFileSize}) {
        edit->SetMinValue(0);
        edit->SetMaxValue(kMaxByteValue);
    }
    MenuItemUserDef->setText(qs(kv::tr("opt_tabSheetScanOptions_popupsize_userdef")));
    MenuItemUserDef->setChecked(true);
    // The owner sets these after construction. Until then the methods here that use the registry
    // or the engine return early or log an error, and the two callbacks are tested before they are
    // called.
    mimeTypes = nullptr;
    recoveryEngine = nullptr;
    OnHelp = nullptr;
    OnOptionsChanged = nullptr;
    trackBarSync = true;
    BitBtnOk->setText(qs(kv::tr("opt_okbtn")));
    BitBtnCancel->setText(qs(kv::tr("opt_cancelbtn")));
    BitBtnHelp->setText(qs(kv::tr("opt_helpbtn")));
    LoadPNG5(*BitBtnOk, "opt_okbtn");
    LoadPNG5(*BitBtnCancel, "opt_cancelbtn");
    LoadPNG5(*BitBtnHelp, "opt_helpbtn");
    globalLogger().Log(TLogLevel::INFO, "TOptionsForm.FormCreate done");
}

// The widgets are created with a parent, so Qt deletes them together with the form and nothing has
// to be freed by hand.
TOptionsForm::~TOptionsForm() = default;

// ---- Layout ---------------------------------------------------------------------

void TOptionsForm::buildFrame() {
    resize(780, 430);
    auto* column = new QVBoxLayout(this);
    auto* row = new QHBoxLayout();
    column->addLayout(row, 1);
    TreeView1 = named(new QTreeWidget(this), "TreeView1");
    TreeView1->setHeaderHidden(true);
    TreeView1->setFixedWidth(218);
    TreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    row->addWidget(TreeView1);
    // Shows one page at a time. The tree entries hold pointers to the pages rather than positions
    // in the stack, so the order in which the constructor builds the pages does not affect
    // navigation.
    PageControlOptions = named(new QStackedWidget(this), "PageControlOptions");
    row->addWidget(PageControlOptions, 1);

    Panel1 = named(new QWidget(this), "Panel1");
    auto* buttons = new QHBoxLayout(Panel1);
    buttons->setContentsMargins(0, 0, 0, 0);
    BitBtnHelp = named(new QPushButton(Panel1), "BitBtnHelp");
    BitBtnOk = named(new QPushButton(Panel1), "BitBtnOk");
    BitBtnCancel = named(new QPushButton(Panel1), "BitBtnCancel");
    // Makes Enter in the dialog press OK, which saves and applies at once.
    BitBtnOk->setDefault(true);
    buttons->addWidget(BitBtnHelp);
    buttons->addStretch(1);
    buttons->addWidget(BitBtnOk);
    buttons->addWidget(BitBtnCancel);
    column->addWidget(Panel1);
}

// Needs PageControlOptions, so buildFrame must have run. The stack takes the page in and the form
// keeps the returned pointer as the page's identity in the tree and in hiddenPages_.
QWidget* TOptionsForm::addPage(const char* name) {
    auto* page = named(new QWidget(PageControlOptions), name);
    PageControlOptions->addWidget(page);
    return page;
}

void TOptionsForm::buildScanOptionsPage() {
    TabSheetScanOptions = addPage("TabSheetScanOptions");
    auto* column = new QVBoxLayout(TabSheetScanOptions);
    LabelScanOptionsTop = wrapping(TabSheetScanOptions, "LabelScanOptionsTop");
    CheckBoxAutoRename = named(new QCheckBox(TabSheetScanOptions), "CheckBoxAutoRename");
    CheckBoxDetDel = named(new QCheckBox(TabSheetScanOptions), "CheckBoxDetDel");
    CheckBoxIgnoreAll = named(new QCheckBox(TabSheetScanOptions), "CheckBoxIgnoreAll");
    CheckBoxOnlyRootItems = named(new QCheckBox(TabSheetScanOptions), "CheckBoxOnlyRootItems");
    LabelSkipUsedAllocBlks = wrapping(TabSheetScanOptions, "LabelSkipUsedAllocBlks");
    ComboBoxSkipUsedAllocBlks =
        named(new QComboBox(TabSheetScanOptions), "ComboBoxSkipUsedAllocBlks");
    // The element type is spelled out because labels, check boxes and combo boxes have no common
    // pointer type the compiler could deduce from a plain braced list. The order in the list is
    // the order on the page.
    for (QWidget* w : std::initializer_list<QWidget*>{
             LabelScanOptionsTop, CheckBoxAutoRename, CheckBoxDetDel, CheckBoxIgnoreAll,
             CheckBoxOnlyRootItems, LabelSkipUsedAllocBlks, ComboBoxSkipUsedAllocBlks}) {
        column->addWidget(w);
    }
    column->addStretch(1);
}

void TOptionsForm::buildAdvScanOptionsPage() {
    TabSheetAdvScanOptions = addPage("TabSheetAdvScanOptions");
    auto* column = new QVBoxLayout(TabSheetAdvScanOptions);
    LabelAdvScanOptionsTop = wrapping(TabSheetAdvScanOptions, "LabelAdvScanOptionsTop");
    CheckBoxAutoOffset = named(new QCheckBox(TabSheetAdvScanOptions), "CheckBoxAutoOffset");
    LabelScanBurstSize = wrapping(TabSheetAdvScanOptions, "LabelScanBurstSize");
    ComboBoxScanBurstSize = named(new QComboBox(TabSheetAdvScanOptions), "ComboBoxScanBurstSize");
    for (QWidget* w : std::initializer_list<QWidget*>{LabelAdvScanOptionsTop, CheckBoxAutoOffset,
                                                      LabelScanBurstSize, ComboBoxScanBurstSize}) {
        column->addWidget(w);
    }

    // The limits for lost files sit in a grid of two columns, each number beside its unit. The
    // caption and the check box span both columns, which is what the trailing 1, 2 in their
    // addWidget calls says.
    GroupBoxRaw = named(new QGroupBox(TabSheetAdvScanOptions), "GroupBoxRaw");
    auto* grid = new QGridLayout(GroupBoxRaw);
    LabelLimitLostFileSize = wrapping(GroupBoxRaw, "LabelLimitLostFileSize");
    SpinEditMinLostFileSize = named(new TSpinEdit64(GroupBoxRaw), "SpinEditMinLostFileSize");
    SpinEditMaxLostFileSize = named(new TSpinEdit64(GroupBoxRaw), "SpinEditMaxLostFileSize");
    LabelRawMin = named(new QLabel(GroupBoxRaw), "LabelRawMin");
    LabelRawMax = named(new QLabel(GroupBoxRaw), "LabelRawMax");
    LabelRawMin->setText("Bytes minimum");
    LabelRawMax->setText("Bytes maximum");
    CheckBoxConcatVideoPieces = named(new QCheckBox(GroupBoxRaw), "CheckBoxConcatVideoPieces");
    grid->addWidget(LabelLimitLostFileSize, 0, 0, 1, 2);
    grid->addWidget(SpinEditMinLostFileSize, 1, 0);
    grid->addWidget(LabelRawMin, 1, 1);
    grid->addWidget(SpinEditMaxLostFileSize, 2, 0);
    grid->addWidget(LabelRawMax, 2, 1);
    grid->addWidget(CheckBoxConcatVideoPieces, 3, 0, 1, 2);
    column->addWidget(GroupBoxRaw);
    column->addStretch(1);
    buildSizeMenu();
}

void TOptionsForm::buildWipePage() {
    TabSheetWipeOptions = addPage("TabSheetWipeOptions");
    auto* column = new QVBoxLayout(TabSheetWipeOptions);
    LabelWipeOptionsTop = wrapping(TabSheetWipeOptions, "LabelWipeOptionsTop");
    LabelWipeMethod = wrapping(TabSheetWipeOptions, "LabelWipeMethod");
    ComboBoxWipeMethod = named(new QComboBox(TabSheetWipeOptions), "ComboBoxWipeMethod");
    CheckBoxCreateWipeReport =
        named(new QCheckBox(TabSheetWipeOptions), "CheckBoxCreateWipeReport");
    for (QWidget* w : std::initializer_list<QWidget*>{
             LabelWipeOptionsTop, LabelWipeMethod, ComboBoxWipeMethod, CheckBoxCreateWipeReport}) {
        column->addWidget(w);
    }
    column->addStretch(1);
}

void TOptionsForm::buildLoggingPage() {
    TabSheetLogging = addPage("TabSheetLogging");
    auto* column = new QVBoxLayout(TabSheetLogging);
    Label6 = wrapping(TabSheetLogging, "Label6");
    Label8 = wrapping(TabSheetLogging, "Label8");
    ComboBoxLogLevel = named(new QComboBox(TabSheetLogging), "ComboBoxLogLevel");
    Label9 = wrapping(TabSheetLogging, "Label9");
    LabelLogFilename = wrapping(TabSheetLogging, "LabelLogFilename");
    // Lets the user mark and copy the path. ShowLoggingSettings fills in the text, so
    // translateCaptions has no entry for this label.
    LabelLogFilename->setTextInteractionFlags(Qt::TextSelectableByMouse);
    for (QWidget* w : std::initializer_list<QWidget*>{Label6, Label8, ComboBoxLogLevel, Label9,
                                                      LabelLogFilename}) {
        column->addWidget(w);
    }
    column->addStretch(1);
}

void TOptionsForm::buildViewPage() {
    TabSheetViewOpt = addPage("TabSheetViewOpt");
    auto* column = new QVBoxLayout(TabSheetViewOpt);
    Label7 = wrapping(TabSheetViewOpt, "Label7");
    CheckBoxExpert = named(new QCheckBox(TabSheetViewOpt), "CheckBoxExpert");
    CheckBoxAutoRemFolders = named(new QCheckBox(TabSheetViewOpt), "CheckBoxAutoRemFolders");
    column->addWidget(Label7);
    column->addWidget(CheckBoxExpert);
    column->addWidget(CheckBoxAutoRemFolders);
    column->addStretch(1);
}

void TOptionsForm::buildDBPage() {
    TabSheetDBOptions = addPage("TabSheetDBOptions");
    auto* column = new QVBoxLayout(TabSheetDBOptions);
    LabelDBOpt = wrapping(TabSheetDBOptions, "LabelDBOpt");
    CheckBoxUseDB = named(new QCheckBox(TabSheetDBOptions), "CheckBoxUseDB");
    LabelDBFolder = wrapping(TabSheetDBOptions, "LabelDBFolder");
    EditDBFolder = named(new QLineEdit(TabSheetDBOptions), "EditDBFolder");
    ButtonSelectFolder = named(new QPushButton(TabSheetDBOptions), "ButtonSelectFolder");
    LabelDBAttn = wrapping(TabSheetDBOptions, "LabelDBAttn");
    for (QWidget* w :
         std::initializer_list<QWidget*>{LabelDBOpt, CheckBoxUseDB, LabelDBFolder, EditDBFolder,
                                         ButtonSelectFolder, LabelDBAttn}) {
        column->addWidget(w);
    }
    column->addStretch(1);
}

void TOptionsForm::buildFileSystemsPage() {
    TabSheetFileSystems = addPage("TabSheetFileSystems");
    // Disabling the page disables every widget on it. The tree has no entry for it either.
    TabSheetFileSystems->setEnabled(false);
    auto* column = new QVBoxLayout(TabSheetFileSystems);
    Label5 = wrapping(TabSheetFileSystems, "Label5");
    GroupBox1 = named(new QGroupBox(TabSheetFileSystems), "GroupBox1");
    auto* inner = new QVBoxLayout(GroupBox1);
    ListView2 = named(new QTreeWidget(GroupBox1), "ListView2");
    ListView2->setColumnCount(2);
    inner->addWidget(ListView2);
    column->addWidget(Label5);
    column->addWidget(GroupBox1, 1);
}

// ---- Pages and tree ---------------------------------------------------------------

bool TOptionsForm::isPageVisible(const QWidget* page) const {
    // A page is visible unless it was put on the hidden list, so before setPageVisibility has run
    // every page counts as visible.
    return std::find(hiddenPages_.begin(), hiddenPages_.end(), page) == hiddenPages_.end();
}

// Collects the pages that buildTree leaves out of the child entries. A missing key counts as
// visible, so only an explicit false hides a page. Changing a key later has no effect until this
// and buildTree run again, in that order.
void TOptionsForm::setPageVisibility() {
    hiddenPages_.clear();
    const std::pair<QWidget*, const char*> keyed[] = {
        {TabSheetFileTypes, "TabSheetFileTypesVisible"},
        {TabSheetScanRegion, "TabSheetScanRegionVisible"},
        {TabSheetScanOptions, "TabSheetScanOptionsVisible"},
        {TabSheetAdvScanOptions, "TabSheetAdvScanOptionsVisible"},
        {TabSheetWipeOptions, "TabSheetWipeOptionsVisible"},
        {TabSheetBadBlockManager, "TabSheetBadBlockManagerVisible"},
        {TabSheetLogging, "TabSheetLoggingVisible"},
        {TabSheetViewOpt, "TabSheetViewOptVisible"},
    };
    for (const auto& [page, key] : keyed) {
        if (!configBool(kSection, key, true)) {
            hiddenPages_.push_back(page);
        }
    }
    // These two have no key and are hidden whatever the configuration says. They are still built,
    // because translating, saving and applying reach for their widgets.
    hiddenPages_.push_back(TabSheetDBOptions);
    hiddenPages_.push_back(TabSheetFileSystems);
}

// Creates two groups with one child per visible page. Each entry carries its page in the user
// role, which TreeView1Change reads to switch the stack and FormActivate searches to find the
// entry of a page.
void TOptionsForm::buildTree() {
    TreeView1->clear();
    const auto addRoot = [this](const char* key, QWidget* page) {
        auto* root = new QTreeWidgetItem(TreeView1, QStringList(qs(kv::tr(key))));
        // The pointer is stored as void* made from a QWidget*, so it has to be read back as void*
        // and cast to QWidget* again. Reading it as any other pointer type would give null.
        root->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(page)));
        return root;
    };
    // A hidden page simply gets no entry. A group root is added without this test, since it also
    // has to carry the children that are visible.
    const auto addChild = [this](QTreeWidgetItem* root, const char* key, QWidget* page) {
        if (isPageVisible(page)) {
            auto* child = new QTreeWidgetItem(root, QStringList(qs(kv::tr(key))));
            child->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(page)));
        }
    };
    QTreeWidgetItem* recovery = addRoot("opt_recovery", TabSheetFileTypes);
    addChild(recovery, "opt_filetypes", TabSheetFileTypes);
    addChild(recovery, "opt_scanregion", TabSheetScanRegion);
    addChild(recovery, "opt_scanoptions", TabSheetScanOptions);
    addChild(recovery, "opt_advscanoptions", TabSheetAdvScanOptions);
    addChild(recovery, "opt_wipeoptions", TabSheetWipeOptions);
    addChild(recovery, "opt_badblockmanage", TabSheetBadBlockManager);
    addChild(recovery, "opt_dboptions", TabSheetDBOptions);
    recovery->setExpanded(true);
    QTreeWidgetItem* general = addRoot("opt_general", TabSheetLogging);
    addChild(general, "opt_logging", TabSheetLogging);
    addChild(general, "opt_view", TabSheetViewOpt);
    general->setExpanded(true);
}

// Sets the texts of widgets that already exist, so it has to follow the build methods. Widgets are
// listed with their keys in one table; the file type, scan region, raw and bad block parts have
// translate methods of their own, called at the end.
void TOptionsForm::translateCaptions() {
    using kv::tr;
    const std::pair<QWidget*, const char*> texts[] = {
        {LabelScanOptionsTop, "opt_tabSheetScanOptions_lbltop"},
        {CheckBoxAutoRename, "opt_tabSheetScanOptions_cbautorename"},
        {CheckBoxDetDel, "opt_tabSheetScanOptions_detectdeleted"},
        {CheckBoxIgnoreAll, "opt_tabSheetScanOptions_ignoreallerr"},
        {CheckBoxOnlyRootItems, "opt_tabSheetScanOptions_onlyrootItems"},
        {LabelSkipUsedAllocBlks, "opt_tabSheetScanOptions_skipusedallocblks"},
        {LabelAdvScanOptionsTop, "opt_tabSheetAdvScanOptions_lbltop"},
        {CheckBoxAutoOffset, "opt_tabSheetScanOptions_autooffset"},
        {LabelScanBurstSize, "opt_tabSheetAdvScanOptions_lblscanburstsize"},
        {LabelWipeOptionsTop, "opt_tabSheetWipeOptions_lbltop"},
        {LabelWipeMethod, "opt_tabSheetWipeOptions_lblwipemethod"},
        {CheckBoxCreateWipeReport, "opt_tabSheetWipeOptions_cbCreateReport"},
        {Label6, "opt_tabSheetLogging_lbltop"},
        {Label8, "opt_tabSheetLogging_lbllvl"},
        {Label9, "opt_tabSheetLogging_filename"},
        {Label7, "opt_tabSheetViewOpt_lbltop"},
        {CheckBoxExpert, "opt_tabSheetViewOpt_cbexpert"},
        {CheckBoxAutoRemFolders, "opt_tabSheetViewOpt_cbautorem"},
        {LabelDBOpt, "opt_tabSheetDBOptions_lblDBopt"},
        {CheckBoxUseDB, "opt_tabSheetDBOptions_cbUseDB"},
        {LabelDBFolder, "opt_tabSheetDBOptions_lblDBFolder"},
        {ButtonSelectFolder, "opt_tabSheetDBOptions_btnSelFolder"},
        {LabelDBAttn, "opt_tabSheetDBOptions_lblDBAttn"},
        {Label5, "opt_tabSheetFileSystems_lbltop"},
    };
    for (const auto& [widget, key] : texts) {
        const QString text = qs(tr(key));
        // QWidget has no setText, so the kind is found at run time. QAbstractButton covers both
        // check boxes and push buttons. A widget that is neither label nor button passes through
        // without a text, so another kind added to the table needs its own branch.
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            label->setText(text);
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            button->setText(text);
        }
    }
    // The pages keep their captions as window titles, as tab sheets do.
    const std::pair<QWidget*, const char*> sheets[] = {
        {TabSheetScanOptions, "opt_tabSheetScanOptions"},
        {TabSheetAdvScanOptions, "opt_tabSheetAdvScanOptions"},
        {TabSheetWipeOptions, "opt_tabSheetWipeOptions"},
        {TabSheetLogging, "opt_tabSheetLogging"},
        {TabSheetViewOpt, "opt_tabSheetViewOpt"},
        {TabSheetDBOptions, "opt_tabSheetDBOptions"},
        {TabSheetFileSystems, "opt_tabSheetFileSystems"},
    };
    for (const auto& [sheet, key] : sheets) {
        sheet->setWindowTitle(qs(tr(key)));
    }
    GroupBox1->setTitle(qs(tr("opt_tabSheetFileSystems_fs")));
    if (ListView2->columnCount() >= 2) {
        ListView2->setHeaderLabels(
            {qs(tr("opt_tabSheetFileSystems_name")), qs(tr("opt_tabSheetFileSystems_descr"))});
    }
    translateFileTypesPage();
    translateScanRegionPage();
    translateRawGroup();
    translateBadBlocksPage();
}

// Fills the three lists whose positions are values in their own right: the scan setting, the log
// level and the wipe method. Saving and applying use the index directly, so an entry may only be
// appended, together with its count constant.
void TOptionsForm::fillChoiceLists() {
    ComboBoxSkipUsedAllocBlks->clear();
    for (const char* name : kScanSettingNames) {
        // The key is put together from a prefix and the stored word, for example
        // "tscanSettingName_auto" for the third entry.
        ComboBoxSkipUsedAllocBlks->addItem(qs(kv::tr(std::string("tscanSettingName_") + name)));
    }
    ComboBoxLogLevel->clear();
    for (int level = 0; level < kLogLevelCount; ++level) {
        ComboBoxLogLevel->addItem(LogLevelName(static_cast<TLogLevel>(level)));
    }
    ComboBoxWipeMethod->clear();
    // The order of the keys defines the numbers stored as "wipeMethod" and handed to the engine: 0
    // for the first, 1 for the second, 2 for the third.
    for (const char* key : {"core_wipe_methodzerowrite", "core_wipe_methodrandomNumbers",
                            "core_wipe_methodtogglebits"}) {
        ComboBoxWipeMethod->addItem(qs(kv::tr(key)));
    }
    // Filled lists select nothing until loaded: a log level of -1 is never
    // applied, so start-up leaves the logger's level alone.
    for (QComboBox* box : {ComboBoxSkipUsedAllocBlks, ComboBoxLogLevel, ComboBoxWipeMethod}) {
        box->setCurrentIndex(-1);
    }
}

// Offers the sixteen powers of two from 512 bytes to 16 MB. For k = 0 the size is 512 and reads
// "512 bytes", k = 1 gives 1024 and "1 kB", and k = 15 gives 16777216 and "16384 kB". The exact
// size goes along as item data, so nothing has to parse the text back.
void TOptionsForm::FillScanBurstSizes() {
    ComboBoxScanBurstSize->clear();
    for (int k = 0; k <= 15; ++k) {
        const int64_t size = int64_t{512} << k;
        const std::string text =
            size < 1024 ? Format("%d bytes", size) : Format("%d kB", size / 1024);
        ComboBoxScanBurstSize->addItem(qs(text), QVariant::fromValue<qint64>(size));
    }
    ComboBoxScanBurstSize->setCurrentIndex(-1);
}

// Returns the byte size kept with the chosen entry. With nothing chosen it returns
// kDefaultScanBurstSize, so saving and applying get a usable size even if no entry was ever
// selected.
int64_t TOptionsForm::GetScanBurstSize() const {
    const int index = ComboBoxScanBurstSize->currentIndex();
    if (index < 0 || index >= ComboBoxScanBurstSize->count()) {
        return kDefaultScanBurstSize;
    }
    return ComboBoxScanBurstSize->itemData(index).toLongLong();
}

// Selects the entry with exactly this size: 4096 is 512 << 3 and picks index 3. A size not in the
// list, such as 5000, leaves the selection as it was; if that is none, GetScanBurstSize goes on
// returning the default.
void TOptionsForm::SetScanBurstSize(int64_t size) {
    for (int i = 0; i < ComboBoxScanBurstSize->count(); ++i) {
        if (ComboBoxScanBurstSize->itemData(i).toLongLong() == size) {
            ComboBoxScanBurstSize->setCurrentIndex(i);
            return;
        }
    }
}

void TOptionsForm::connectHandlers() {
    // Follows the keyboard as well as the mouse, and also the setCurrentItem calls in
    // FormActivate, which rely on this to switch the page.
    connect(TreeView1, &QTreeWidget::currentItemChanged, this, [this] { TreeView1Change(); });
    connect(BitBtnOk, &QPushButton::clicked, this, [this] { BitBtnOkClick(); });
    connect(BitBtnCancel, &QPushButton::clicked, this, [this] { BitBtnCancelClick(); });
    connect(BitBtnHelp, &QPushButton::clicked, this, [this] { BitBtnHelpClick(); });
    connect(ButtonSelectFolder, &QPushButton::clicked, this, [this] { ButtonSelectFolderClick(); });
    // The activated signal comes only from the user's own choice. Selecting the stored group or
    // clearing the list from code therefore does not rebuild the rows, and FormActivate has to
    // call UpdateTabSheetMimeTypes itself.
    connect(ComboBoxMimeFilter, &QComboBox::activated, this,
            [this] { ComboBoxMimeFilterSelect(); });
    // The check mark lives in column 0, so changes elsewhere are ignored. The signal does not tell
    // a click from a change made in code, which is why UpdateTabSheetMimeTypes blocks the list's
    // signals while it fills it.
    connect(ListViewFileTypes, &QTreeWidget::itemChanged, this,
            [this](QTreeWidgetItem*, int column) {
                if (column == 0) {
                    ListViewFileTypesClick();
                }
            });
    connectRegionHandlers();
    connectBadBlockHandlers();
}

// ---- Activation ------------------------------------------------------------------

void TOptionsForm::showEvent(QShowEvent* event) {
    // A spontaneous show event comes from the window system, for example when a minimised window
    // is restored. Loading again then would throw away what the user has changed but not yet
    // confirmed.
    if (!event->spontaneous()) {
        FormActivate();
    }
    QDialog::showEvent(event);
}

// Brings the pages up to date each time the dialog is opened. The configuration comes first,
// because UpdateTabSheetMimeTypes needs the stored group and custom filter to decide which rows to
// check.
void TOptionsForm::FormActivate() {
    logOptionsInfo("TOptionsForm.FormActivate: loading config, updating tabsheets");
    LoadOptionsFromConfig();
    UpdateTabSheetMimeTypes();
    ShowLoggingSettings();
    UpdateBadBlockList();
    LoadSizeLimitsFromEngine();
    LoadScanRegionFromEngine();
    if (StartPage != nullptr) {
        // The tree follows the page: a tree left on another entry would
        // show that entry's page again as soon as it takes the focus.
        PageControlOptions->setCurrentWidget(StartPage);
        // The iterator meets a group before its children, and the first match ends the search.
        // TabSheetLogging is carried by the "opt_general" root and by its first child, so the root
        // is what gets selected. If no entry matches, the page set above stays in view.
        for (QTreeWidgetItemIterator it(TreeView1); *it != nullptr; ++it) {
            if ((*it)->data(0, Qt::UserRole).value<void*>() == StartPage) {
                TreeView1->setCurrentItem(*it);
                break;
            }
        }
    } else if (QTreeWidgetItem* root = TreeView1->topLevelItem(0);
               root != nullptr && root->childCount() > 0) {
        // With no start page asked for, the first visible page of the first group opens. Selecting
        // its entry switches the stack through TreeView1Change.
        TreeView1->setCurrentItem(root->child(0));
    }
    logOptionsInfo("TOptionsForm.FormActivate: done");
}

// Takes the level from the running logger, as the configuration is not asked for it here. The list
// was filled in the order of the enum, so the level's number is its position. Without a text file
// sink the cast gives null and the file name label keeps its text.
void TOptionsForm::ShowLoggingSettings() {
    ComboBoxLogLevel->setCurrentIndex(static_cast<int>(globalLogger().level()));
    if (auto* sink = dynamic_cast<TTextFileLogSink*>(
            globalLogger().FindSinkByClassName("TTextFileLogSink"))) {
        LabelLogFilename->setText(qs(sink->fileName()));
    }
}

void TOptionsForm::TreeView1Change() {
    const QTreeWidgetItem* item = TreeView1->currentItem();
    // There is no current item when the tree is empty or has just been cleared.
    if (item == nullptr) {
        return;
    }
    if (auto* page = static_cast<QWidget*>(item->data(0, Qt::UserRole).value<void*>())) {
        PageControlOptions->setCurrentWidget(page);
    }
}

// ---- Load, save, apply -------------------------------------------------------------

void TOptionsForm::LoadOptionsFromConfig() {
    logOptionsInfo("TOptionsForm.LoadOptionsFromConfig");
    // The engine supplies the fallback values for most settings, so without it none of them are
    // loaded and the widgets stay as they are.
    if (recoveryEngine == nullptr) {
        globalLogger().Log(TLogLevel::ERROR,
                           "TOptionsForm.LoadOptionsFromConfig - recoveryEngine not set!");
        return;
    }
    TRecovery& engine = *recoveryEngine;
    // The stored percentages are used only while both ends of the region are still 0. Once a
    // region has been set, opening the dialog again must not move it back. The clamp keeps a
    // stored value such as 250 at 100, so the cast to int cannot overflow either.
    if (SpinEditStart->Value() == 0 && SpinEditStop->Value() == 0) {
        TrackBarScanRegionStart->setValue(static_cast<int>(
            std::clamp<int64_t>(configInt(kSection, "scanRegionStartPercent", 0), 0, 100)));
        TrackBarScanRegionStop->setValue(static_cast<int>(
            std::clamp<int64_t>(configInt(kSection, "scanRegionStopPercent", 100), 0, 100)));
    }
    // Group 0, every type, is the fallback. A stored number outside the list selects nothing,
    // which MimeFilterForGroup also treats as every type.
    selectIndex(ComboBoxMimeFilter, configInt(kSection, "defaultMimeTypesFilter", 0));
    customMimeFilter_ = configText(kSection, "customMimeTypesFilter", "");
    loadBits();

    // The engine's present limits are the fallback, so a key that was never written does not
    // change them when the user presses OK.
    const int64_t maxSize =
        configInt(kSection, "MaxLostFileSize", engine.getScanParams()->MaxLostFileSize);
    const int64_t minSize =
        configInt(kSection, "MinLostFileSize", engine.getScanParams()->MinLostFileSize);
    SpinEditMaxLostFileSize->SetValue(maxSize);
    SpinEditMinLostFileSize->SetValue(minSize);
    CheckBoxConcatVideoPieces->setChecked(
        configBool(kSection, "autoConcatBrokenVideoStreams",
                   engine.hasOption(ropt_AutoConcatBrokenVideoStreams)));
    selectIndex(ComboBoxWipeMethod,
                configInt(kSection, "wipeMethod", engine.getWipeParams()->WipeMethod));
    CheckBoxCreateWipeReport->setChecked(
        configBool(kSection, "createWipeReport", engine.getWipeParams()->CreateReport));
    logOptionsInfo("TOptionsForm.LoadOptionsFromConfig: DONE");
}

// Loads the on/off settings, the used-block setting and the burst size. It dereferences
// recoveryEngine without a test, so it may be called only after LoadOptionsFromConfig has checked
// it.
void TOptionsForm::loadBits() {
    TRecovery& engine = *recoveryEngine;
    // A stored value wins; without one the box shows whether the engine has the option set now.
    const auto bit = [&engine](QCheckBox* box, const char* key, TRecoveryOptions option) {
        box->setChecked(configBool(kSection, key, engine.hasOption(option)));
    };
    bit(CheckBoxAutoAddBadBlks, "autoAddBadBlocks", ropt_AutoAddBadBlocks);
    bit(CheckBoxAutoSkipBadBlks, "autoSkipBadBlocks", ropt_AutoSkipBadBlocks);
    bit(CheckBoxFastSkipBadBlks, "fastSkipBadBlocks", ropt_FastSkipBadBlocks);
    // These two fall back to fixed values instead of the engine's state.
    CheckBoxExpert->setChecked(configBool(kSection, "expertMode", false));
    CheckBoxAutoRemFolders->setChecked(configBool(kSection, "autoRemoveEmptyFolders", true));

    // Translates the engine's number into the word the configuration uses, so both sources go
    // through the same comparison below. The range test keeps an unexpected number from indexing
    // past the three names.
    const int32_t current = engine.getScanParams()->SkipUsedAllocBlocks;
    const char* currentName =
        current >= 0 && current < kScanSettingCount ? kScanSettingNames[current] : "";
    const std::string stored = lowerCase(configText(kSection, "skipUsedAllocBlocks", currentName));
    // The stored word is compared in lower case, so a hand-written "AUTO" finds "auto" and selects
    // index 2. A word that is not in the list leaves the selection as it was.
    for (int i = 0; i < kScanSettingCount; ++i) {
        if (stored == kScanSettingNames[i]) {
            ComboBoxSkipUsedAllocBlks->setCurrentIndex(i);
            break;
        }
    }

    bit(CheckBoxAutoRename, "autoRename", ropt_AutoRename);
    bit(CheckBoxDetDel, "detDelInLostFileScan", ropt_DetDelInLostFileScan);
    bit(CheckBoxOnlyRootItems, "onlyRootItemsLostFileScan", ropt_OnlyRootItemsLostFileScan);
    bit(CheckBoxIgnoreAll, "ignoreAllErrors", ropt_IgnoreAllErrors);
    // Written as "autoblockOffsetDetection": keys are compared without
    // regard to case.
    bit(CheckBoxAutoOffset, "autoblockoffsetDetection", ropt_AutoBlockOffsetDetection);
    SetScanBurstSize(configInt(kSection, "scanBurstSize", kDefaultScanBurstSize));
}

// Writes the widgets under the keys that loading reads, and needs no engine. A key renamed here
// has to be renamed in LoadOptionsFromConfig or loadBits too, or the setting falls back to its
// default at the next opening. The log level is not written here.
void TOptionsForm::SaveOptionsToConfig() {
    logOptionsInfo("TOptionsForm.SaveOptionsToConfig");
    writeInt("defaultMimeTypesFilter", ComboBoxMimeFilter->currentIndex());
    writeText("customMimeTypesFilter", customMimeFilter_);
    writeBool("autoAddBadBlocks", CheckBoxAutoAddBadBlks->isChecked());
    writeBool("autoSkipBadBlocks", CheckBoxAutoSkipBadBlks->isChecked());
    writeBool("fastSkipBadBlocks", CheckBoxFastSkipBadBlks->isChecked());
    writeBool("expertMode", CheckBoxExpert->isChecked());
    writeBool("autoRemoveEmptyFolders", CheckBoxAutoRemFolders->isChecked());
    const int skipUsed = ComboBoxSkipUsedAllocBlks->currentIndex();
    // With nothing selected there is no word to write, and the value stored before is left in
    // place. The wipe method below is treated the same way.
    if (skipUsed >= 0 && skipUsed < kScanSettingCount) {
        writeText("skipUsedAllocBlocks", kScanSettingNames[skipUsed]);
    }
    writeBool("autoRename", CheckBoxAutoRename->isChecked());
    writeBool("detDelInLostFileScan", CheckBoxDetDel->isChecked());
    writeBool("onlyRootItemsLostFileScan", CheckBoxOnlyRootItems->isChecked());
    writeBool("ignoreAllErrors", CheckBoxIgnoreAll->isChecked());
    writeBool("autoblockOffsetDetection", CheckBoxAutoOffset->isChecked());
    // Stores the size in bytes rather than the list position, so the stored value would still hold
    // if sizes were added to the list.
    writeInt("scanBurstSize", GetScanBurstSize());
    writeInt("MaxLostFileSize", SpinEditMaxLostFileSize->Value());
    writeInt("MinLostFileSize", SpinEditMinLostFileSize->Value());
    writeBool("autoConcatBrokenVideoStreams", CheckBoxConcatVideoPieces->isChecked());
    const int wipeMethod = ComboBoxWipeMethod->currentIndex();
    if (wipeMethod >= 0 && wipeMethod < kWipeMethodCount) {
        writeInt("wipeMethod", wipeMethod);
    }
    writeBool("createWipeReport", CheckBoxCreateWipeReport->isChecked());
    writeBool("DBenabled", CheckBoxUseDB->isChecked());
    writeText("DBfolder", EditDBFolder->text().toStdString());
    logOptionsInfo("TOptionsForm.SaveOptionsToConfig: DONE");
}

void TOptionsForm::ApplyOptionsToEngine() {
    logOptionsInfo("TOptionsForm.ApplyOptionsToEngine");
    // The values have been saved by the time OK gets here, so a missing engine costs only their
    // immediate effect.
    if (recoveryEngine == nullptr) {
        globalLogger().Log(TLogLevel::ERROR,
                           "TOptionsForm.ApplyOptionsToEngine - recoveryEngine not set!");
        return;
    }
    // An empty custom filter means every type. The engine hands only a
    // filter text that is not empty to its carving analyser, which otherwise
    // keeps the filter of the last scan: "*" makes the choice take effect.
    std::string filter = MimeFilterForGroup(ComboBoxMimeFilter->currentIndex(), customMimeFilter_);
    recoveryEngine->FMimeFilter = filter.empty() ? "*" : std::move(filter);
    applyScanRange();
    applyBits();
    if (globalDBSession) {
        globalDBSession->setDBPath(EditDBFolder->text().toStdString());
        globalDBSession->setUseDB(CheckBoxUseDB->isChecked());
    }
    // These options have no widget in the dialog and can be changed only in the configuration.
    // They are read on each OK, and a missing key passes the engine's own state back to it, which
    // changes nothing.
    const std::pair<const char*, TRecoveryOptions> configOnly[] = {
        {"CheckDiskFreeImageRestore", ropt_CheckDiskFreeImageRestore},
        {"CheckDiskFreeImageCreation", ropt_CheckDiskFreeImageCreation},
        {"DisableFATReverseLookupTable", ropt_DisableFATReverseLookupTable},
        {"UseSigMatcherInRawAnalyser", ropt_UseSigMatcherInRawAnalyser},
    };
    for (const auto& [key, option] : configOnly) {
        recoveryEngine->setOption(configBool(kSection, key, recoveryEngine->hasOption(option)),
                                  option);
    }
    logOptionsInfo("TOptionsForm.ApplyOptionsToEngine: done");
}

// The counterpart of loadBits, with the limits, wipe settings and log level added. It relies on
// ApplyOptionsToEngine having checked recoveryEngine. The two references point into the engine, so
// each assignment to scan or wipe takes effect directly.
void TOptionsForm::applyBits() {
    TRecovery& engine = *recoveryEngine;
    TScanParams& scan = *engine.getScanParams();
    TWipeParams& wipe = *engine.getWipeParams();
    engine.setOption(CheckBoxAutoAddBadBlks->isChecked(), ropt_AutoAddBadBlocks);
    engine.setOption(CheckBoxAutoSkipBadBlks->isChecked(), ropt_AutoSkipBadBlocks);
    engine.setOption(CheckBoxFastSkipBadBlks->isChecked(), ropt_FastSkipBadBlocks);
    // The engine hands these to a disk when it selects it; a disk selected
    // already (the bad-block page is opened from the diagnostics of the disk
    // at hand) gets them now, or the change would not reach its reads.
    if (TDisk* cache = engine.getDisk(); cache != nullptr && cache->filteredDisk() != nullptr) {
        TDisk& selected = *cache->filteredDisk();
        selected.setAutoAddBadBlocks(CheckBoxAutoAddBadBlks->isChecked());
        selected.setAutoSkipBadBlocks(CheckBoxAutoSkipBadBlks->isChecked());
        selected.setFastSkipBadBlocks(CheckBoxFastSkipBadBlks->isChecked());
    }
    const int skipUsed = ComboBoxSkipUsedAllocBlks->currentIndex();
    // An empty selection is -1 and must not reach the engine as a setting; its present value then
    // stays.
    if (skipUsed >= 0 && skipUsed < kScanSettingCount) {
        scan.SkipUsedAllocBlocks = skipUsed;
    }
    engine.setOption(CheckBoxAutoRename->isChecked(), ropt_AutoRename);
    engine.setOption(CheckBoxDetDel->isChecked(), ropt_DetDelInLostFileScan);
    engine.setOption(CheckBoxOnlyRootItems->isChecked(), ropt_OnlyRootItemsLostFileScan);
    engine.setOption(CheckBoxIgnoreAll->isChecked(), ropt_IgnoreAllErrors);
    const int level = ComboBoxLogLevel->currentIndex();
    // The range is tested before the cast, because -1 or a number past the last entry is no valid
    // TLogLevel.
    if (level >= 0 && level < kLogLevelCount) {
        globalLogger().SetLogLevel(static_cast<TLogLevel>(level));
    }
    engine.setOption(CheckBoxAutoOffset->isChecked(), ropt_AutoBlockOffsetDetection);
    scan.MaxLostFileSize = SpinEditMaxLostFileSize->Value();
    scan.MinLostFileSize = SpinEditMinLostFileSize->Value();
    engine.setOption(CheckBoxConcatVideoPieces->isChecked(), ropt_AutoConcatBrokenVideoStreams);
    scan.ScanBurstSize = GetScanBurstSize();
    // One choice serves two purposes: the burst size also becomes the chunk size for wiping, so
    // picking "64 kB" sets both to 65536 bytes.
    wipe.ChunkSize = GetScanBurstSize();
    engine.setOption(CheckBoxAutoRemFolders->isChecked(), ropt_AutoRemoveEmptyFolders);
    const int wipeMethod = ComboBoxWipeMethod->currentIndex();
    if (wipeMethod >= 0 && wipeMethod < kWipeMethodCount) {
        wipe.WipeMethod = wipeMethod;
    }
    wipe.CreateReport = CheckBoxCreateWipeReport->isChecked();
}

// ---- Buttons -----------------------------------------------------------------------

void TOptionsForm::BitBtnOkClick() {
    logOptionsInfo("TOptionsForm.BitBtnOkClick");
    // Saving comes before applying because ApplyOptionsToEngine reads some options back from the
    // configuration. The callback runs last, when the engine already has the new values and the
    // dialog has been accepted, so a listener may read either.
    SaveOptionsToConfig();
    ApplyOptionsToEngine();
    accept();
    if (OnOptionsChanged) {
        OnOptionsChanged(this);
    }
    logOptionsInfo("TOptionsForm.BitBtnOkClick: Done");
}

void TOptionsForm::BitBtnCancelClick() {
    logOptionsInfo("TOptionsForm.BitBtnCancelClick");
    // Writes nothing to the configuration or the engine. What was typed stays in the widgets until
    // the next opening, when LoadOptionsFromConfig fills in the stored values again.
    reject();
}

void TOptionsForm::BitBtnHelpClick() {
    logOptionsInfo("TOptionsForm.BitBtnHelpClick");
    // Help leaves the dialog open and the edits as they are; without a handler the button does
    // nothing.
    if (OnHelp) {
        OnHelp(this);
    }
    logOptionsInfo("TOptionsForm.BitBtnHelpClick: Done");
}

void TOptionsForm::ButtonSelectFolderClick() {
    // The folder in the edit field is where the choice starts.
    const std::string folder = chooseFile(TFileChoice::Folder, EditDBFolder->text().toStdString(),
                                          kv::tr("opt_tabSheetDBOptions_selDirDlgTitle"));
    // A cancelled choice comes back empty and leaves the field alone, and so does a folder that
    // does not exist.
    if (!folder.empty() && DirectoryExistsUNC(folder)) {
        EditDBFolder->setText(qs(folder));
    }
}

std::string TOptionsForm::chooseFile(TFileChoice kind, const std::string& start,
                                     const std::string& title) {
    // An installed chooser takes the place of the system dialogs entirely, so callers of
    // chooseFile can run without a window waiting for the user. It gets the same kind, start path
    // and title, and its answer is returned unchanged.
    if (fileChooser_) {
        return fileChooser_(kind, start, title);
    }
    // Stays empty when the user cancels, since the Qt dialogs then return a null string. Callers
    // have to take an empty result as no choice.
    QString chosen;
    switch (kind) {
        case TFileChoice::SaveFile:
            chosen = QFileDialog::getSaveFileName(this, qs(title), qs(start));
            break;
        case TFileChoice::OpenFile:
            chosen = QFileDialog::getOpenFileName(this, qs(title), qs(start));
            break;
        case TFileChoice::Folder:
            chosen = QFileDialog::getExistingDirectory(this, qs(title), qs(start));
            break;
    }
    return chosen.toStdString();
}

}  // namespace kv

// The meta-object code beside the class, so that linking the class does not
// pull in the meta-object code of every other window of the library.
#include "moc_optionsform.cpp"
