#include "app/main.h"
#include "app/appconfig.h"

#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <shared_mutex>

#include "app/application.h"
#include "app/dispatcher.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/toolwindows.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "disks/udevwatcher.h"
#include "engine/params.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/soundplayer.h"
#include "foundation/speedometer.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/drawhelpers.h"
#include "foundation_gui/launchers.h"

namespace kv {

TForm1* Form1 = nullptr;

struct TForm1::TLogBridge {
    std::shared_mutex lock;
    TForm1* window = nullptr;
};

namespace {

// The platform name shown with the source revision in the status bar.
constexpr const char* kPlatformName = "Linux";

// Colours are stored as $BBGGRR; from $80000000 on they name system colours
// by index, which become the current shade of that colour.
QColor colorFromValue(int64_t value) {
    if (value >= 0x80000000LL) {
        const QPalette palette = QGuiApplication::palette();
        switch (value & 0xFF) {
            case 0x05:
                return palette.color(QPalette::Base);
            case 0x08:
                return palette.color(QPalette::WindowText);
            case 0x0D:
                return palette.color(QPalette::Highlight);
            case 0x0E:
                return palette.color(QPalette::HighlightedText);
            default:
                return palette.color(QPalette::Window);
        }
    }
    return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                  static_cast<int>((value >> 16) & 0xFF));
}

int64_t colorToValue(const QColor& color) {
    return (static_cast<int64_t>(color.blue()) << 16) | (color.green() << 8) | color.red();
}

QColor widgetColor(const QWidget* widget) {
    return widget->palette().color(QPalette::Window);
}

void setWidgetColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

template <typename W, typename... A>
W* named(const char* name, A&&... args) {
    W* widget = new W(std::forward<A>(args)...);
    widget->setObjectName(name);
    return widget;
}

QVBoxLayout* columnOf(QWidget* parent) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

QFrame* panelOn(QWidget* page, const char* name) {
    QFrame* panel = named<QFrame>(name, page);
    columnOf(page)->addWidget(panel);
    return panel;
}

QLabel* wrappingLabel(const char* name, QWidget* parent) {
    QLabel* label = named<QLabel>(name, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

void setBold(QLabel* label, int pixelSize) {
    QFont font = label->font();
    font.setBold(true);
    font.setPixelSize(pixelSize);
    label->setFont(font);
}

// A box of the check page: its background picture under a row of a check
// mark, the choice's picture and two lines of text. Answers the column of
// the texts.
QVBoxLayout* checkBox(QFrame* box, QLabel*& background, const char* backgroundName, QLabel*& check,
                      const char* checkName, QLabel*& picture, const char* pictureName,
                      QLabel*& title, const char* titleName, QLabel*& value,
                      const char* valueName) {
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
void bindButtonToAction(QPushButton* button, QAction* action) {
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

// The controls of the wizard pages between the header and the navigation
// strip. A choice control fills a strip of fixed height: its cells are as
// wide as it is high.
void buildWizardPages(TForm1& f) {
    constexpr int chooserHeight = 130;

    // Welcome: the picture panel at the left, the texts at the right.
    f.PanelWizardWelcome = panelOn(f.TabSheetWizardWelcome, "PanelWizardWelcome");
    {
        auto* row = new QHBoxLayout(f.PanelWizardWelcome);
        row->setContentsMargins(0, 0, 0, 0);
        f.PanelWizardWelcomeImagePanel =
            named<QFrame>("PanelWizardWelcomeImagePanel", f.PanelWizardWelcome);
        f.PanelWizardWelcomeImagePanel->setFixedWidth(220);
        auto* imageColumn = new QVBoxLayout(f.PanelWizardWelcomeImagePanel);
        f.ImageWizardWelcome = named<QLabel>("ImageWizardWelcome", f.PanelWizardWelcomeImagePanel);
        f.ImageWizardWelcome->setAlignment(Qt::AlignCenter);
        imageColumn->addWidget(f.ImageWizardWelcome, 0, Qt::AlignHCenter | Qt::AlignTop);
        imageColumn->addStretch(1);

        auto* texts = new QVBoxLayout;
        texts->setContentsMargins(30, 30, 30, 20);
        texts->setSpacing(12);
        f.LabelWizardWelcome1 = wrappingLabel("LabelWizardWelcome1", f.PanelWizardWelcome);
        setBold(f.LabelWizardWelcome1, 20);
        f.LabelWizardWelcome2 = wrappingLabel("LabelWizardWelcome2", f.PanelWizardWelcome);
        f.LabelWizardWelcome3 = wrappingLabel("LabelWizardWelcome3", f.PanelWizardWelcome);
        f.ImageWizardWelcomeRight = named<QLabel>("ImageWizardWelcomeRight", f.PanelWizardWelcome);
        f.LabelWizardWelcome4 = wrappingLabel("LabelWizardWelcome4", f.PanelWizardWelcome);
        f.LabelWizardWelcome5 = wrappingLabel("LabelWizardWelcome5", f.PanelWizardWelcome);
        setBold(f.LabelWizardWelcome5, 12);
        f.LabelWizardWelcomeURL = named<QLabel>("LabelWizardWelcomeURL", f.PanelWizardWelcome);
        f.LabelWizardWelcomeURL->setCursor(Qt::PointingHandCursor);
        f.LabelWizardWelcomeURL->installEventFilter(&f);
        texts->addWidget(f.LabelWizardWelcome1);
        texts->addWidget(f.LabelWizardWelcome2);
        texts->addWidget(f.LabelWizardWelcome3);
        texts->addWidget(f.ImageWizardWelcomeRight, 1);
        texts->addStretch(1);
        texts->addWidget(f.LabelWizardWelcome4);
        texts->addWidget(f.LabelWizardWelcome5);
        texts->addWidget(f.LabelWizardWelcomeURL);
        row->addWidget(f.PanelWizardWelcomeImagePanel);
        row->addLayout(texts, 1);
    }

    // Media: the choice of the kind of medium and its explanation.
    f.Panel3 = panelOn(f.TabSheetWizardChooseMediaType, "Panel3");
    {
        auto* column = new QVBoxLayout(f.Panel3);
        column->setContentsMargins(20, 20, 20, 20);
        f.PanelWizardMediaType = named<QFrame>("PanelWizardMediaType", f.Panel3);
        f.PanelWizardMediaType->setFixedHeight(chooserHeight);
        columnOf(f.PanelWizardMediaType);
        f.LabelWizardChooseMediaInfo = wrappingLabel("LabelWizardChooseMediaInfo", f.Panel3);
        column->addWidget(f.PanelWizardMediaType);
        column->addWidget(f.LabelWizardChooseMediaInfo);
        column->addStretch(1);
    }

    // Volume: the list of disks and volumes with the note below it.
    f.PanelWizardSelectVolume = panelOn(f.TabSheetWizardSelectVolume, "PanelWizardSelectVolume");
    {
        auto* column = new QVBoxLayout(f.PanelWizardSelectVolume);
        column->setContentsMargins(10, 10, 10, 10);
        auto* top = new QHBoxLayout;
        f.ImageSelectVolume = named<QLabel>("ImageSelectVolume", f.PanelWizardSelectVolume);
        f.LabelWizardSelectVolumeAvailableDisks =
            named<QLabel>("LabelWizardSelectVolumeAvailableDisks", f.PanelWizardSelectVolume);
        setBold(f.LabelWizardSelectVolumeAvailableDisks, 12);
        top->addWidget(f.ImageSelectVolume);
        top->addWidget(f.LabelWizardSelectVolumeAvailableDisks, 1);
        f.PanelWizardSelectVolumeTreeListView =
            named<QFrame>("PanelWizardSelectVolumeTreeListView", f.PanelWizardSelectVolume);
        columnOf(f.PanelWizardSelectVolumeTreeListView);
        auto* bottom = new QHBoxLayout;
        // The hint picture swings over its background: placed by hand.
        auto* hintBox = named<QWidget>("PanelSelectVolumeHint", f.PanelWizardSelectVolume);
        hintBox->setFixedSize(100, 52);
        f.ImageSelectVolumeHintBack = named<QLabel>("ImageSelectVolumeHintBack", hintBox);
        f.ImageSelectVolumeHintBack->setGeometry(0, 2, 48, 48);
        f.ImageSelectVolumeHint = named<QLabel>("ImageSelectVolumeHint", hintBox);
        f.ImageSelectVolumeHint->setGeometry(5, 2, 48, 48);
        f.LabelWizardSelectVolumeImportant =
            wrappingLabel("LabelWizardSelectVolumeImportant", f.PanelWizardSelectVolume);
        f.WizardSelectVolumeDetails =
            named<QPushButton>("WizardSelectVolumeDetails", f.PanelWizardSelectVolume);
        f.WizardSelectVolumeDetails->hide();
        bottom->addWidget(hintBox);
        bottom->addWidget(f.LabelWizardSelectVolumeImportant, 1);
        bottom->addWidget(f.WizardSelectVolumeDetails);
        column->addLayout(top);
        column->addWidget(f.PanelWizardSelectVolumeTreeListView, 1);
        column->addLayout(bottom);
    }

    // Save volume: the list of destinations and the folder chosen on it.
    f.Panel5 = panelOn(f.TabSheetWizardSelectSaveVol, "Panel5");
    {
        auto* column = new QVBoxLayout(f.Panel5);
        column->setContentsMargins(10, 10, 10, 10);
        auto* top = new QHBoxLayout;
        f.ImageSelectSaveVol = named<QLabel>("ImageSelectSaveVol", f.Panel5);
        f.LabelWizardSelectSaveVolAvailDisks =
            named<QLabel>("LabelWizardSelectSaveVolAvailDisks", f.Panel5);
        setBold(f.LabelWizardSelectSaveVolAvailDisks, 12);
        top->addWidget(f.ImageSelectSaveVol);
        top->addWidget(f.LabelWizardSelectSaveVolAvailDisks, 1);
        f.PanelWizardSelectSaveVol = named<QFrame>("PanelWizardSelectSaveVol", f.Panel5);
        columnOf(f.PanelWizardSelectSaveVol);
        auto* path = new QHBoxLayout;
        f.LabelWizardSelectSaveVolPath = named<QLabel>("LabelWizardSelectSaveVolPath", f.Panel5);
        f.EditSaveVolPath = named<QLineEdit>("EditSaveVolPath", f.Panel5);
        f.ButtonUserDefinedSavePath = named<QPushButton>("ButtonUserDefinedSavePath", f.Panel5);
        path->addWidget(f.LabelWizardSelectSaveVolPath);
        path->addWidget(f.EditSaveVolPath, 1);
        path->addWidget(f.ButtonUserDefinedSavePath);
        column->addLayout(top);
        column->addWidget(f.PanelWizardSelectSaveVol, 1);
        column->addLayout(path);
    }

    // Scenario: the choice of the scenario, its description, and the details
    // (file systems to look for, quick scan) that the picture above them
    // shows and hides.
    f.Panel4 = panelOn(f.TabSheetWizardScenario, "Panel4");
    {
        auto* column = new QVBoxLayout(f.Panel4);
        column->setContentsMargins(20, 20, 20, 10);
        f.PanelWizardScenario = named<QFrame>("PanelWizardScenario", f.Panel4);
        f.PanelWizardScenario->setFixedHeight(chooserHeight);
        columnOf(f.PanelWizardScenario);
        f.LabelWizardScenarioInfo = wrappingLabel("LabelWizardScenarioInfo", f.Panel4);
        auto* detailsRow = new QHBoxLayout;
        f.ImageScenarioDetails = named<QLabel>("ImageScenarioDetails", f.Panel4);
        f.ImageScenarioDetails->setCursor(Qt::PointingHandCursor);
        f.LabelWizardScenarioDetails = named<QLabel>("LabelWizardScenarioDetails", f.Panel4);
        setBold(f.LabelWizardScenarioDetails, 12);
        detailsRow->addWidget(f.ImageScenarioDetails);
        detailsRow->addWidget(f.LabelWizardScenarioDetails, 1);
        f.PanelScenarioDetails = named<QFrame>("PanelScenarioDetails", f.Panel4);
        auto* details = new QVBoxLayout(f.PanelScenarioDetails);
        f.LabelWizardScenarioDetailsText =
            wrappingLabel("LabelWizardScenarioDetailsText", f.PanelScenarioDetails);
        auto* boxes = new QGridLayout;
        const auto box = [&f](const char* name, const char* caption) {
            QCheckBox* check = named<QCheckBox>(name, f.PanelScenarioDetails);
            check->setText(QString::fromUtf8(caption));
            return check;
        };
        // The file systems' own names stand as the captions.
        f.CheckBoxScenarioFAT = box("CheckBoxScenarioFAT", "FAT");
        f.CheckBoxScenarioEXFAT = box("CheckBoxScenarioEXFAT", "exFAT");
        f.CheckBoxScenarioNTFS = box("CheckBoxScenarioNTFS", "NTFS");
        f.CheckBoxScenarioHFS = box("CheckBoxScenarioHFS", "HFS+");
        f.CheckBoxScenarioISO = box("CheckBoxScenarioISO", "ISO 9660");
        f.CheckBoxScenarioUDF = box("CheckBoxScenarioUDF", "UDF");
        f.CheckBoxScenarioEXT2 = box("CheckBoxScenarioEXT2", "EXT2/3");
        f.CheckBoxScenarioRAW = box("CheckBoxScenarioRAW", "");
        f.CheckBoxScenarioQuickScan = box("CheckBoxScenarioQuickScan", "");
        QCheckBox* const ordered[] = {f.CheckBoxScenarioFAT,  f.CheckBoxScenarioEXFAT,
                                      f.CheckBoxScenarioNTFS, f.CheckBoxScenarioHFS,
                                      f.CheckBoxScenarioISO,  f.CheckBoxScenarioUDF,
                                      f.CheckBoxScenarioEXT2};
        int position = 0;
        for (QCheckBox* check : ordered) {
            boxes->addWidget(check, 0, position++);
        }
        boxes->addWidget(f.CheckBoxScenarioRAW, 1, 0, 1, 3);
        boxes->addWidget(f.CheckBoxScenarioQuickScan, 1, 3, 1, 4);
        details->addWidget(f.LabelWizardScenarioDetailsText);
        details->addLayout(boxes);
        column->addWidget(f.PanelWizardScenario);
        column->addWidget(f.LabelWizardScenarioInfo);
        column->addStretch(1);
        column->addLayout(detailsRow);
        column->addWidget(f.PanelScenarioDetails);
    }

    // Check: a box for each choice made.
    f.PanelWizardCheck = panelOn(f.TabSheetWizardCheck, "PanelWizardCheck");
    {
        auto* column = new QVBoxLayout(f.PanelWizardCheck);
        column->setContentsMargins(40, 20, 40, 20);
        column->setSpacing(12);
        f.Panel1 = named<QFrame>("Panel1", f.PanelWizardCheck);
        f.Panel1->setFixedHeight(72);
        checkBox(f.Panel1, f.ImageWizardCheckMediaTypePanel, "ImageWizardCheckMediaTypePanel",
                 f.ImageWizardCheckMediaTypeCheck, "ImageWizardCheckMediaTypeCheck",
                 f.ImageWizardCheckMediaType, "ImageWizardCheckMediaType",
                 f.LabelWizardCheckMediaTypeText, "LabelWizardCheckMediaTypeText",
                 f.LabelWizardCheckMediaType, "LabelWizardCheckMediaType");
        f.Panel2 = named<QFrame>("Panel2", f.PanelWizardCheck);
        f.Panel2->setFixedHeight(72);
        checkBox(f.Panel2, f.ImageWizardCheckVolumePanel, "ImageWizardCheckVolumePanel",
                 f.ImageWizardCheckVolumeCheck, "ImageWizardCheckVolumeCheck",
                 f.ImageWizardCheckVolume, "ImageWizardCheckVolume", f.LabelWizardCheckVolumeText,
                 "LabelWizardCheckVolumeText", f.LabelWizardCheckVolume, "LabelWizardCheckVolume");
        f.Panel6 = named<QFrame>("Panel6", f.PanelWizardCheck);
        f.Panel6->setFixedHeight(TForm1::CheckScenarioBoxHeight);
        QVBoxLayout* texts = checkBox(
            f.Panel6, f.ImageWizardCheckScenarioPanel, "ImageWizardCheckScenarioPanel",
            f.ImageWizardCheckScenarioCheck, "ImageWizardCheckScenarioCheck",
            f.ImageWizardCheckScenario, "ImageWizardCheckScenario", f.LabelWizardCheckScenarioText,
            "LabelWizardCheckScenarioText", f.LabelWizardCheckScenario, "LabelWizardCheckScenario");
        f.ImageWizardCheckScenarioPanel->setFixedHeight(TForm1::CheckScenarioBoxHeight);
        // The file systems and the save path go under the scenario's caption.
        const auto line = [&](QLabel*& caption, const char* captionName, QLabel*& value,
                              const char* valueName) {
            auto* row = new QHBoxLayout;
            QWidget* owner = f.LabelWizardCheckScenario->parentWidget();
            caption = named<QLabel>(captionName, owner);
            value = named<QLabel>(valueName, owner);
            row->addWidget(caption);
            row->addWidget(value, 1);
            texts->addLayout(row);
        };
        line(f.LabelWizardCheckScenarioFileSystems, "LabelWizardCheckScenarioFileSystems",
             f.LabelSearchedFileSystems, "LabelSearchedFileSystems");
        line(f.LabelWizardCheckScenarioSavePath, "LabelWizardCheckScenarioSavePath",
             f.LabelSavePath, "LabelSavePath");
        column->addWidget(f.Panel1);
        column->addWidget(f.Panel2);
        column->addWidget(f.Panel6);
        column->addStretch(1);
    }

    // Disk tools: the choice of the tool and its description.
    f.Panel7 = panelOn(f.TabSheetWizardDiskTools, "Panel7");
    {
        auto* column = new QVBoxLayout(f.Panel7);
        column->setContentsMargins(20, 20, 20, 20);
        f.PanelWizardDiskTools = named<QFrame>("PanelWizardDiskTools", f.Panel7);
        f.PanelWizardDiskTools->setFixedHeight(chooserHeight);
        columnOf(f.PanelWizardDiskTools);
        f.LabelWizardDiskTools = wrappingLabel("LabelWizardDiskTools", f.Panel7);
        column->addWidget(f.PanelWizardDiskTools);
        column->addWidget(f.LabelWizardDiskTools);
        column->addStretch(1);
    }
}

}  // namespace

// ---- Layout --------------------------------------------------------------------

TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
    buildLayout();
    FormCreate();
}

TForm1::~TForm1() {
    FormDestroy();
}

void TForm1::buildLayout() {
    setObjectName("Form1");
    resize(912, 600);
    setMinimumSize(800, 600);
    QFont windowFont = font();
    windowFont.setPixelSize(11);
    setFont(windowFont);

    // Toolbar with the tool buttons and, at the right, the search panel.
    ToolBar1 = named<QToolBar>("ToolBar1", this);
    ToolBar1->setMovable(false);
    ToolBar1->setFixedHeight(61);
    ToolBar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    addToolBar(Qt::TopToolBarArea, ToolBar1);
    const auto toolButton = [this](const char* name) {
        QToolButton* button = named<QToolButton>(name, ToolBar1);
        button->setFixedSize(56, 56);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        ToolBar1->addWidget(button);
        return button;
    };
    ToolButtonOptions = toolButton("ToolButtonOptions");
    ToolButtonRefreshDiskList = toolButton("ToolButtonRefreshDiskList");
    ToolButtonHelp = toolButton("ToolButtonHelp");
    ToolButtonRAID = toolButton("ToolButtonRAID");
    ToolButtonSave = toolButton("ToolButtonSave");
    ToolButtonCreateImageFile = toolButton("ToolButtonCreateImageFile");
    ToolButtonLoadImageFile = toolButton("ToolButtonLoadImageFile");
    ToolButtonWipe = toolButton("ToolButtonWipe");
    ToolButtonOpenSavePath = toolButton("ToolButtonOpenSavePath");
    ToolButtonAbout = toolButton("ToolButtonAbout");
    ToolButtonEmail = toolButton("ToolButtonEmail");
    auto* toolSpacer = new QWidget(ToolBar1);
    toolSpacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    ToolBar1->addWidget(toolSpacer);
    PanelSearch = named<QWidget>("PanelSearch", ToolBar1);
    {
        auto* row = new QHBoxLayout(PanelSearch);
        row->setContentsMargins(0, 0, 0, 0);
        ImageSearchPopup = named<QLabel>("ImageSearchPopup", PanelSearch);
        EditSearch = named<QLineEdit>("EditSearch", PanelSearch);
        ImageSearch = named<QLabel>("ImageSearch", PanelSearch);
        ImageSpinner = named<QLabel>("ImageSpinner", PanelSearch);
        row->addWidget(ImageSearchPopup);
        row->addWidget(EditSearch);
        row->addWidget(ImageSearch);
        row->addWidget(ImageSpinner);
    }
    ToolBar1->addWidget(PanelSearch);
    setToolButtonVisible(PanelSearch, false);

    auto* central = named<QWidget>("PanelCentral", this);
    setCentralWidget(central);
    QVBoxLayout* centralColumn = columnOf(central);

    // Header of the wizard pages.
    PanelWizardHeader = named<QFrame>("PanelWizardHeader", central);
    PanelWizardHeader->setFixedHeight(78);
    {
        auto* row = new QHBoxLayout(PanelWizardHeader);
        ImageWizardHeaderPanel = named<QLabel>("ImageWizardHeaderPanel", PanelWizardHeader);
        LabelWizardHeaderTitle = named<QLabel>("LabelWizardHeaderTitle", PanelWizardHeader);
        LabelWizardHeaderText = named<QLabel>("LabelWizardHeaderText", PanelWizardHeader);
        LabelWizardHeaderText->setWordWrap(true);
        ImageWizardHeaderStep = named<QLabel>("ImageWizardHeaderStep", PanelWizardHeader);
        LabelWizardHeaderStep = named<QLabel>("LabelWizardHeaderStep", ImageWizardHeaderStep);
        // The step number stands in the middle of its picture.
        LabelWizardHeaderStep->setAlignment(Qt::AlignCenter);
        auto* stepLayout = new QVBoxLayout(ImageWizardHeaderStep);
        stepLayout->setContentsMargins(0, 0, 0, 0);
        stepLayout->addWidget(LabelWizardHeaderStep);
        setBold(LabelWizardHeaderTitle, 14);
        auto* texts = new QVBoxLayout;
        texts->addWidget(LabelWizardHeaderTitle);
        texts->addWidget(LabelWizardHeaderText);
        row->addWidget(ImageWizardHeaderPanel);
        row->addLayout(texts, 1);
        row->addWidget(ImageWizardHeaderStep);
    }
    centralColumn->addWidget(PanelWizardHeader);

    // Content pages.
    PageControlWizardContent = named<QStackedWidget>("PageControlWizardContent", central);
    centralColumn->addWidget(PageControlWizardContent, 1);
    const auto page = [this](const char* name) {
        QWidget* sheet = named<QWidget>(name);
        PageControlWizardContent->addWidget(sheet);
        return sheet;
    };
    TabSheetWizardWelcome = page("TabSheetWizardWelcome");
    TabSheetWizardChooseMediaType = page("TabSheetWizardChooseMediaType");
    TabSheetWizardSelectVolume = page("TabSheetWizardSelectVolume");
    TabSheetWizardSelectSaveVol = page("TabSheetWizardSelectSaveVol");
    TabSheetWizardScenario = page("TabSheetWizardScenario");
    TabSheetWizardCheck = page("TabSheetWizardCheck");
    TabSheetWizardRecover = page("TabSheetWizardRecover");
    TabSheetWizardDiskDiags = page("TabSheetWizardDiskDiags");
    TabSheetWizardDiskTools = page("TabSheetWizardDiskTools");

    buildWizardPages(*this);

    // Recover page: folder tree at the left, list and thumbnails at the right.
    {
        QVBoxLayout* column = columnOf(TabSheetWizardRecover);
        Splitter1 = named<QSplitter>("Splitter1", Qt::Horizontal, TabSheetWizardRecover);
        PanelTreeViewRecover = named<QFrame>("PanelTreeViewRecover", Splitter1);
        PageControlRecover = named<QTabWidget>("PageControlRecover", Splitter1);
        TabSheetTable = named<QWidget>("TabSheetTable");
        TabSheetThumbnails = named<QWidget>("TabSheetThumbnails");
        PageControlRecover->addTab(TabSheetTable, QString());
        PageControlRecover->addTab(TabSheetThumbnails, QString());
        PanelTableItems = panelOn(TabSheetTable, "PanelTableItems");
        QVBoxLayout* thumbs = columnOf(TabSheetThumbnails);
        PanelThumbnails = named<QFrame>("PanelThumbnails", TabSheetThumbnails);
        auto* thumbControls = new QHBoxLayout;
        TrackBarThumbnails =
            named<QSlider>("TrackBarThumbnails", Qt::Horizontal, TabSheetThumbnails);
        CheckBoxThumbnailsAutoEnlarge =
            named<QCheckBox>("CheckBoxThumbnailsAutoEnlarge", TabSheetThumbnails);
        thumbControls->addWidget(TrackBarThumbnails, 1);
        thumbControls->addWidget(CheckBoxThumbnailsAutoEnlarge);
        thumbs->addWidget(PanelThumbnails, 1);
        thumbs->addLayout(thumbControls);
        Splitter1->setStretchFactor(1, 1);
        column->addWidget(Splitter1);
    }

    // Diagnostics page.
    {
        QVBoxLayout* column = columnOf(TabSheetWizardDiskDiags);
        LabelDiskDiagsTop = named<QLabel>("LabelDiskDiagsTop", TabSheetWizardDiskDiags);
        PanelDiskMap = named<QFrame>("PanelDiskMap", TabSheetWizardDiskDiags);
        PanelDiskMapLegend = named<QFrame>("PanelDiskMapLegend", TabSheetWizardDiskDiags);
        ButtonStartStopScan = named<QPushButton>("ButtonStartStopScan", TabSheetWizardDiskDiags);
        ButtonPauseResumeScan =
            named<QPushButton>("ButtonPauseResumeScan", TabSheetWizardDiskDiags);
        LabelBurstSize = named<QLabel>("LabelBurstSize", TabSheetWizardDiskDiags);
        ComboBoxScanBurst = named<QComboBox>("ComboBoxScanBurst", TabSheetWizardDiskDiags);
        ButtonBadBlocksList = named<QPushButton>("ButtonBadBlocksList", TabSheetWizardDiskDiags);
        ButtonSMART = named<QPushButton>("ButtonSMART", TabSheetWizardDiskDiags);
        ProgressBar1 = named<QProgressBar>("ProgressBar1", TabSheetWizardDiskDiags);
        LabelStatus = named<QLabel>("LabelStatus", TabSheetWizardDiskDiags);
        MemoLog = named<QPlainTextEdit>("MemoLog", TabSheetWizardDiskDiags);
        MemoLog->setReadOnly(true);
        auto* mapRow = new QHBoxLayout;
        mapRow->addWidget(PanelDiskMap, 1);
        mapRow->addWidget(PanelDiskMapLegend);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(ButtonStartStopScan);
        buttons->addWidget(ButtonPauseResumeScan);
        buttons->addWidget(LabelBurstSize);
        buttons->addWidget(ComboBoxScanBurst);
        buttons->addStretch(1);
        buttons->addWidget(ButtonBadBlocksList);
        buttons->addWidget(ButtonSMART);
        column->addWidget(LabelDiskDiagsTop);
        column->addLayout(mapRow, 3);
        column->addLayout(buttons);
        column->addWidget(ProgressBar1);
        column->addWidget(LabelStatus);
        column->addWidget(MemoLog, 1);
    }

    // Navigation strip.
    PageControlWizardNavigation = named<QStackedWidget>("PageControlWizardNavigation", central);
    PageControlWizardNavigation->setFixedHeight(79);
    centralColumn->addWidget(PageControlWizardNavigation);
    TabSheetWizardNavigation = named<QWidget>("TabSheetWizardNavigation");
    TabSheetWizardProgress = named<QWidget>("TabSheetWizardProgress");
    TabSheetWizardBlank = named<QWidget>("TabSheetWizardBlank");
    PageControlWizardNavigation->addWidget(TabSheetWizardNavigation);
    PageControlWizardNavigation->addWidget(TabSheetWizardProgress);
    PageControlWizardNavigation->addWidget(TabSheetWizardBlank);
    {
        auto* row = new QHBoxLayout(TabSheetWizardNavigation);
        GroupBoxLegend = named<QGroupBox>("GroupBoxLegend", TabSheetWizardNavigation);
        BitBtnWizardBack = named<QPushButton>("BitBtnWizardBack", TabSheetWizardNavigation);
        BitBtnWizardContinue = named<QPushButton>("BitBtnWizardContinue", TabSheetWizardNavigation);
        // The glyph stands right of the caption.
        BitBtnWizardContinue->setLayoutDirection(Qt::RightToLeft);
        row->addWidget(GroupBoxLegend, 1);
        row->addStretch(1);
        row->addWidget(BitBtnWizardBack);
        row->addWidget(BitBtnWizardContinue);
    }
    {
        auto* row = new QHBoxLayout(TabSheetWizardProgress);
        LabelProgressScan = named<QLabel>("LabelProgressScan", TabSheetWizardProgress);
        ProgressBarScan = named<QProgressBar>("ProgressBarScan", TabSheetWizardProgress);
        BitBtnWizardProgressCancel =
            named<QPushButton>("BitBtnWizardProgressCancel", TabSheetWizardProgress);
        row->addWidget(LabelProgressScan);
        row->addWidget(ProgressBarScan, 1);
        row->addWidget(BitBtnWizardProgressCancel);
    }
    {
        auto* row = new QHBoxLayout(GroupBoxLegend);
        ImageLegendLost = named<QLabel>("ImageLegendLost", GroupBoxLegend);
        LabelLostFolder = named<QLabel>("LabelLostFolder", GroupBoxLegend);
        ImageLegendNormal = named<QLabel>("ImageLegendNormal", GroupBoxLegend);
        LabelNormalFolder = named<QLabel>("LabelNormalFolder", GroupBoxLegend);
        row->addWidget(ImageLegendLost);
        row->addWidget(LabelLostFolder);
        row->addSpacing(20);
        row->addWidget(ImageLegendNormal);
        row->addWidget(LabelNormalFolder);
        row->addStretch(1);
    }
    // Continue and Back are actions; the buttons show them and follow them.
    ActionContinue = named<QAction>("ActionContinue", this);
    ActionGoBack = named<QAction>("ActionGoBack", this);
    connect(ActionContinue, &QAction::triggered, this,
            [this] { ActionContinueExecute(ActionContinue); });
    connect(ActionGoBack, &QAction::triggered, this, [this] { ActionGoBackExecute(ActionGoBack); });
    bindButtonToAction(BitBtnWizardContinue, ActionContinue);
    bindButtonToAction(BitBtnWizardBack, ActionGoBack);
    connect(BitBtnWizardProgressCancel, &QPushButton::clicked, this,
            [this] { BitBtnWizardProgressCancelClick(BitBtnWizardProgressCancel); });
    connect(CheckBoxThumbnailsAutoEnlarge, &QCheckBox::toggled, this,
            [this] { CheckBoxThumbnailsAutoEnlargeChange(CheckBoxThumbnailsAutoEnlarge); });

    // Status bar with its five panels.
    StatusBar1 = named<QStatusBar>("StatusBar1", this);
    setStatusBar(StatusBar1);
    for (size_t i = 0; i < StatusBarPanels.size(); ++i) {
        const std::string name = "StatusBar1Panel" + std::to_string(i);
        QLabel* panel = named<QLabel>(name.c_str(), StatusBar1);
        panel->setFixedWidth(StatusBarPanelWidths[i]);
        StatusBar1->addPermanentWidget(panel);
        StatusBarPanels[i] = panel;
    }

    MainMenu1 = named<QMenuBar>("MainMenu1", this);
    setMenuBar(MainMenu1);
    PopupMenuBrowse = named<QMenu>("PopupMenuBrowse", this);
    PopupMenuSearch = named<QMenu>("PopupMenuSearch", this);
    PopupMenuDiskSel = named<QMenu>("PopupMenuDiskSel", this);
    ActionList1 = named<QObject>("ActionList1", this);
    ImageListActions = named<TImageList>("ImageListActions", 48, 48, this);
    ImageListMediaTypes = named<TImageList>("ImageListMediaTypes", 48, 48, this);
    ImageListVolumeTypes = named<TImageList>("ImageListVolumeTypes", 48, 48, this);
    ImageListScenarioTypes = named<TImageList>("ImageListScenarioTypes", 48, 48, this);
    ImageListSpinner = named<TImageList>("ImageListSpinner", 16, 16, this);
    ImageListDiskTools = named<TImageList>("ImageListDiskTools", 48, 48, this);

    const auto timer = [this](const char* name, int interval, bool on) {
        QTimer* t = named<QTimer>(name, this);
        t->setInterval(interval);
        if (on) {
            t->start();
        }
        return t;
    };
    TimerSpinner = timer("TimerSpinner", 100, false);
    TimerSearchKeyword = timer("TimerSearchKeyword", 1000, false);
    TimerStatus = timer("TimerStatus", 5000, true);
    TimerVolumeHint = timer("TimerVolumeHint", 20, false);
    TimerUSBUpdate = timer("TimerUSBUpdate", 1000, false);
    connect(TimerSpinner, &QTimer::timeout, this, &TForm1::TimerSpinnerTimer);
    connect(TimerStatus, &QTimer::timeout, this, &TForm1::TimerStatusTimer);
    connect(TimerVolumeHint, &QTimer::timeout, this, &TForm1::TimerVolumeHintTimer);
    connect(TimerUSBUpdate, &QTimer::timeout, this, &TForm1::TimerUSBUpdateTimer);

    ImageSearchPopup->installEventFilter(this);
    ImageScenarioDetails->installEventFilter(this);
}

void TForm1::setToolButtonVisible(QWidget* button, bool visible) {
    // A widget on a toolbar is shown and hidden through its action.
    for (QAction* action : ToolBar1->actions()) {
        if (ToolBar1->widgetForAction(action) == button) {
            action->setVisible(visible);
            return;
        }
    }
}

// ---- Life cycle ----------------------------------------------------------------

void TForm1::FormCreate() {
    // A default configuration that failed its check ends the program;
    // creation goes on regardless.
    globalLogger().Log(TLogLevel::INFO, "TForm1.FormCreate");
    if (globalConfig && globalConfig->crcError()) {
        globalLogger().Log(TLogLevel::ERROR, "CRC error in CFG => exiting");
        if (TApplication* app = TApplication::Instance()) {
            app->Terminate();
        }
    }

    std::srand(std::random_device{}());

    // Colours of the header and the pages.
    setWidgetColor(PanelWizardHeader,
                   colorFromValue(cfgInt64("main", "wizardHeaderBGColor",
                                           colorToValue(widgetColor(PanelWizardHeader)))));
    setWidgetColor(PanelWizardWelcome,
                   colorFromValue(cfgInt64("main", "wizardBGColor",
                                           colorToValue(widgetColor(PanelWizardWelcome)))));
    const QColor welcomeColor = widgetColor(PanelWizardWelcome);
    setWidgetColor(
        PanelWizardWelcomeImagePanel,
        colorFromValue(cfgInt64("main", "wizardWelcomeImageBGColor", colorToValue(welcomeColor))));
    for (const char* name :
         {"Panel3", "PanelWizardMediaType", "Panel5", "PanelWizardSelectSaveVol",
          "PanelWizardSelectVolume", "Panel4", "PanelWizardScenario", "PanelScenarioDetails"}) {
        if (auto* panel = findChild<QWidget*>(name)) {
            setWidgetColor(panel, welcomeColor);
        }
    }
    PanelScenarioDetails->setVisible(cfgBool("main", "PanelScenarioDetailsVisible", true));
    for (const char* name :
         {"PanelWizardCheck", "Panel1", "Panel2", "Panel6", "Panel7", "Panel9", "Panel10"}) {
        if (auto* panel = findChild<QWidget*>(name)) {
            setWidgetColor(panel, welcomeColor);
        }
    }

    // Start page; the page controls show no tabs (stacked pages have none).
    PanelWizardHeader->hide();
    PageControlWizardContent->setCurrentWidget(TabSheetWizardWelcome);

    // Tool buttons the configuration may hide.
    setToolButtonVisible(ToolButtonOptions, cfgBool("main", "ToolButtonOptionsVisible", true));
    setToolButtonVisible(ToolButtonRefreshDiskList,
                         cfgBool("main", "ToolButtonRefreshDiskListVisible", true));
    setToolButtonVisible(ToolButtonAbout, cfgBool("main", "ToolButtonAboutVisible", true));
    setToolButtonVisible(ToolButtonRAID, cfgBool("main", "ToolButtonRaidVisible", true));
    setToolButtonVisible(ToolButtonSave, cfgBool("main", "ToolButtonSaveVisible", true));

    // The state the other parts of the window share.
    silentSave = false;
    CheckBoxScenarioUDF->hide();
    firstActivation = true;
    spinnerFrame = 0;
    hintTicks = 0;
    previousWizardPage = nullptr;
    scanCompleted = false;
    saveDisk = nullptr;
    pageContentsReady = false;
    clearSearchFieldOnce = true;
    savedStatusText.clear();

    // 1024 x 768 fitted into the screen less 150 pixels each way, at least
    // the minimum size, centred.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        int32_t boxWidth = area.width() - 150;
        int32_t boxHeight = area.height() - 150;
        FitSizeToBox(1024, 768, boxWidth, boxHeight);
        resize(std::max(boxWidth, 800), std::max(boxHeight, 600));
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }

    treeModel.reset();
    tableModel.reset();
    selectedDisk = nullptr;
    destinationDisk = nullptr;

    // The disk manager.
    diskManager_ = createDiskManager();
    diskManager = diskManager_.get();
    diskManager_->allowOSVolume = cfgBool("main", "allowOSVolume", true);
    diskManager_->allowOSDisk = cfgBool("main", "allowOSDisk", true);

    // The engine, with this window as its listener; its calls from the
    // worker threads come over through the dispatcher.
    dispatcher_ = std::make_unique<TQtMainThreadDispatcher>();
    recovery = std::make_unique<TRecovery>();
    recovery->setDispatcher(dispatcher_.get());
    recovery->setListener(this);

    // Cache sizes per disk type, taken only when both are given.
    for (int type = 0; type < DiskTypeCount; ++type) {
        const std::string name = DiskTypeName(static_cast<TDiskType>(type));
        const int64_t cacheSize = cfgInt64("cache", name + "_cachesize", 0);
        const int64_t readAheadSize = cfgInt64("cache", name + "_readaheadsize", 0);
        if (cacheSize > 0 && readAheadSize > 0) {
            // The engine keeps 32-bit sizes; larger values are capped.
            constexpr int64_t maxSize = std::numeric_limits<int32_t>::max();
            recovery->FCacheSettings[static_cast<size_t>(type)] = {
                static_cast<int32_t>(std::min(cacheSize, maxSize)),
                static_cast<int32_t>(std::min(readAheadSize, maxSize))};
        }
    }

    // The log sink of the engine's log view.
    logBridge_ = std::make_shared<TLogBridge>();
    logBridge_->window = this;
    {
        std::shared_ptr<TLogBridge> bridge = logBridge_;
        auto sink = std::make_unique<TCallbackLogSink>(
            globalLogger().level(), [bridge](TLogLevel level, const std::string& text) {
                std::shared_lock guard(bridge->lock);
                if (bridge->window != nullptr) {
                    bridge->window->OnLogMessage(level, text);
                }
            });
        logSink_ = sink.get();
        globalLogger().AddSink(std::move(sink));
    }

    setCurrItem(nullptr);

    // Device arrival and removal, delivered through the event loop.
    deviceWatcher = std::make_unique<TDeviceChange>();
    deviceWatcher->OnDeviceAdded = [this](TDeviceChange*) { DevicePlugInOutEvent(nullptr); };
    deviceWatcher->OnDeviceRemoved = [this](TDeviceChange*) { DevicePlugInOutEvent(nullptr); };
    if (deviceWatcher->fd() >= 0) {
        deviceNotifier_ =
            std::make_unique<QSocketNotifier>(deviceWatcher->fd(), QSocketNotifier::Read);
        connect(deviceNotifier_.get(), &QSocketNotifier::activated, this,
                [this] { deviceWatcher->dispatch(); });
    }
    deviceRefreshCountdown = 0;

    LabelStatus->clear();

    globalLogger().Log(TLogLevel::INFO, "Form1.FormCreate done");
}

void TForm1::FormActivate(QObject* /*sender*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.FormActivate");
    if (!firstActivation) {
        return;
    }
    if (OptionsForm != nullptr) {
        OptionsForm->setRecovery(recovery.get());
    }
    loadViewOptionsFromConfig();
    initWizardPageContents();
    updateToolbar();
    updateWizardNavControls();
    updateWizardPageContents();
    if (RAIDForm != nullptr) {
        RAIDForm->setDiskManager(diskManager_.get());
    }
    connectProgressForm();
    firstActivation = false;
}

bool TForm1::FormCloseQuery() {
    globalLogger().Log(TLogLevel::INFO, "FormCloseQuery");
    return true;
}

void TForm1::FormClose() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.FormClose");
    deleteTempPathOnExit = cfgBool("main", "deleteTempPath", false);
}

void TForm1::FormDestroy() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.FormDestroy");
    // No log line reaches the window from now on.
    if (logBridge_) {
        std::unique_lock guard(logBridge_->lock);
        logBridge_->window = nullptr;
    }
    if (logSink_ != nullptr) {
        logSink_->setEnabled(false);
        logSink_ = nullptr;
    }
    deviceNotifier_.reset();
    deviceWatcher.reset();
    // The progress window may outlive this window.
    if (ProgressForm != nullptr) {
        ProgressForm->OnCancel = nullptr;
        ProgressForm->OnVisible = nullptr;
        ProgressForm->OnPaused = nullptr;
        ProgressForm->OnResumed = nullptr;
    }
    DeleteTempPath();
    {
        const TWaitCursor hourglass;
        // The views let go of the engine's items before the engine ends a
        // running operation; the worker's last calls still come over through
        // the dispatcher while it waits.
        setTableModel(nullptr);
        setTreeModel(nullptr);
        recovery.reset();
        diskManager = nullptr;
        diskManager_.reset();
    }
    dispatcher_.reset();
}

void TForm1::FormResize() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.FormResize");
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
    // Closing the main window ends the application loop.
    if (TApplication* app = TApplication::Instance()) {
        app->Terminate();
    } else {
        QCoreApplication::quit();
    }
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    FormResize();
}

void TForm1::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        FormActivate(this);
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == ImageScenarioDetails) {
            ImageScenarioDetailsClick();
            return true;
        }
        if (watched == ImageSearchPopup) {
            ImageSearchPopupClick();
            return true;
        }
        if (watched == LabelWizardWelcomeURL) {
            LabelWizardWelcomeURLClick();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---- Operations ----------------------------------------------------------------

void TForm1::updateCaption() {
    const std::string version =
        Format("%d.%d.%d.%d", cfgInt64("version", "major", 0), cfgInt64("version", "minor", 0),
               cfgInt64("version", "build", 0), cfgInt64("version", "revision", 0));
    StatusBarPanels[3]->setText(
        QString::fromStdString(Format("r%s-%s", KV_SOURCE_REVISION, kPlatformName)));
    std::string caption = Format("%s (%s)", cfgString("appname", "long", ""), version);
    if (recovery && recovery->getDisk() != nullptr && selectedDisk != nullptr) {
        caption += Format(" - %s", selectedDisk->getName());
    }
    setWindowTitle(QString::fromStdString(caption));
}

void TForm1::enableControls(bool /*enable*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.enableControls");
}

void TForm1::loadViewOptionsFromConfig() {
    expertMode = cfgBool("optionsform", "expertMode", false);
    if (auto* expertItem = findChild<QAction*>("MenuItemExpert")) {
        expertItem->setVisible(expertMode);
    }
    openFileInTempNoQuestion = cfgBool("openfile", "OpenFileInTempNoQuestion", false);
    CheckBoxThumbnailsAutoEnlarge->setChecked(cfgBool("thumbnailbrowser", "autoenlarge", true));
    thumbnailGeneratorEnabled = cfgBool("main", "ThumbnailGeneratorEnabled", true);
    systemThumbsEnabled = cfgBool("main", "SystemThumbsEnabled", true);
    badBlksPopupEnabled = cfgBool("main", "badBlksPopupEnabled", false);
}

void TForm1::showSpinner(bool flag) {
    globalLogger().LogFmt(TLogLevel::DEBUG, "TForm1.showSpinner flag=%d", flag ? 1 : 0);
    ImageSpinner->setVisible(flag);
    if (flag) {
        TimerSpinner->start();
    } else {
        TimerSpinner->stop();
    }
}

void TForm1::OnLogMessage(TLogLevel level, const std::string& text) {
    logMessageCount_.fetch_add(1, std::memory_order_relaxed);
    if (recovery) {
        recovery->fireRecoveryLogMessage(static_cast<int32_t>(level), text);
    }
}

void TForm1::DevicePlugInOutEvent(QObject* /*sender*/) {
    const bool autoRefresh = cfgBool("main", "autoRefreshDevices", true);
    globalLogger().LogFmt(
        TLogLevel::INFO,
        "TForm1.DevicePlugInOutEvent: plugin/out event occured. AutoRefreshDevices=%d",
        autoRefresh ? 1 : 0);
    if (!autoRefresh) {
        return;
    }
    QWidget* current = PageControlWizardContent->currentWidget();
    if (current != TabSheetWizardWelcome && current != TabSheetWizardChooseMediaType &&
        current != TabSheetWizardSelectVolume) {
        return;
    }
    deviceRefreshCountdown += 5;
    if (!TimerUSBUpdate->isActive()) {
        // A timer has no start event of its own: the lock begins here.
        TimerUSBUpdateStartTimer(TimerUSBUpdate);
        TimerUSBUpdate->start();
    }
    // The device settles for two seconds while the window keeps working; a
    // timer instead of a nested loop, so a second event cannot nest a second
    // refresh inside the first.
    QTimer::singleShot(2000, this, [this] { ActionrefreshdiskTreeExecute(); });
}

int TForm1::imageCodeToIndex(int code) {
    if (code >= 50) {
        return code - 50;
    }
    switch (code) {
        case 1:
        case 2:
            return 2;
        case 3:
            return 6;
        case 5:
        case 16:
            return 7;
        case 15:
            return 8;
        case 7:
        case 8:
        case 17:
        case 18:
            return 5;
        default:
            return code;
    }
}

void TForm1::ImageScenarioDetailsClick() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.ImageScenarioDetailsClick");
    const bool show = PanelScenarioDetails->isHidden();
    PanelScenarioDetails->setVisible(show);
    LoadPNG4(*ImageScenarioDetails, show ? "details2" : "details1");
}

void TForm1::ImageSearchPopupClick() {
    PopupMenuSearch->popup(QCursor::pos());
}

void TForm1::LabelWizardWelcomeURLClick() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.LabelWelcomeURLClick");
    Launchwebbrowser(LabelWizardWelcomeURL->text().toStdString(), true);
}

// ---- Timers --------------------------------------------------------------------

void TForm1::TimerSpinnerTimer() {
    ImageSpinner->clear();
    if (spinnerFrame < ImageListSpinner->count()) {
        ImageSpinner->setPixmap(ImageListSpinner->picture(spinnerFrame));
    }
    ++spinnerFrame;
    if (spinnerFrame >= ImageListSpinner->count()) {
        spinnerFrame = 0;
    }
}

void TForm1::TimerStatusTimer() {
    // Read errors of the engine's disk, and the bad-block notice.
    if (recovery && recovery->getDisk() != nullptr) {
        const int64_t errors = recovery->getDisk()->getErrorCounter();
        if (BadBlksFrm != nullptr) {
            if (errors == 0) {
                BadBlksFrm->showAllowed = true;
            } else if (badBlksPopupEnabled && !BadBlksFrm->isVisible() && BadBlksFrm->showAllowed) {
                BadBlksFrm->show();
            }
        }
        // The translation's markers take 32-bit numbers; the count is 64-bit.
        StatusBarPanels[0]->setText(
            QString::fromStdString(trFmt("other_diskerrors", std::to_string(errors))));
    }

    // Memory and swap.
    int64_t totalMemory = 0;
    int64_t freeMemory = 0;
    int64_t totalSwap = 0;
    int64_t freeSwap = 0;
    GetMemoryStatus(totalMemory, freeMemory, totalSwap, freeSwap);
    StatusBarPanels[1]->setText(QString::fromStdString(
        trFmt("other_freemem", FormatProgressText(freeMemory, totalMemory))));
    StatusBarPanels[2]->setText(
        QString::fromStdString(trFmt("other_freeswap", FormatProgressText(freeSwap, totalSwap))));

    // Messages logged and errors caught by the engine.
    StatusBarPanels[4]->setText(QString::fromStdString(
        Format("%d, %d", logMessageCount(), recovery ? recovery->getFatalErrorCounter() : 0)));
}

void TForm1::TimerVolumeHintTimer() {
    if (hintTicks <= 0) {
        hintAmplitude = 10;
        ++hintTicks;
    } else if (hintAmplitude > 5) {
        const int d = std::max(20 - hintTicks, 1);
        const int swing = static_cast<int>(std::nearbyint(
            std::sin(static_cast<double>(hintTicks) / d * 2 * M_PI) * hintAmplitude));
        ImageSelectVolumeHint->move(ImageSelectVolumeHintBack->x() + 5 + hintAmplitude + swing,
                                    ImageSelectVolumeHint->y());
        if (hintTicks % 5 == 0 && hintAmplitude > 0) {
            --hintAmplitude;
        }
        ++hintTicks;
    } else {
        hintTicks = 0;
        TimerVolumeHint->stop();
    }
}

void TForm1::TimerUSBUpdateTimer() {
    if (deviceRefreshCountdown > 0) {
        --deviceRefreshCountdown;
    } else {
        // The first tick that finds the countdown at 0 ends the lock.
        TimerUSBUpdate->stop();
        TimerUSBUpdateStopTimer(TimerUSBUpdate);
    }
}

// ---- Engine events ----------------------------------------------------------------

namespace {

void showInformation(const std::string& text) {
    QuestionDlg(kv::tr("gui_Information"), text, TMsgDlgType::mtInformation,
                {{mrOk, kv::tr("gui_OK")}});
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Closes the progress window for a question and shows it again afterwards.
class TProgressHiddenForQuestion {
public:
    TProgressHiddenForQuestion() {
        // The operation is started before its window is shown modally, but
        // every call from the worker reaches the window from inside that
        // modal show, which shows the window before it runs a single event.
        if (ProgressForm != nullptr && ProgressForm->isVisible()) {
            ProgressForm->hideForQuestion();
            QCoreApplication::processEvents();
            hidden_ = true;
        }
    }
    ~TProgressHiddenForQuestion() {
        if (hidden_ && ProgressForm != nullptr) {
            ProgressForm->showAfterQuestion();
            QCoreApplication::processEvents();
        }
    }
    TProgressHiddenForQuestion(const TProgressHiddenForQuestion&) = delete;
    TProgressHiddenForQuestion& operator=(const TProgressHiddenForQuestion&) = delete;

private:
    bool hidden_ = false;
};

}  // namespace

bool TForm1::RecoveryProgress(double percent) {
    bool result = true;
    if (percent == -1.0) {
        if (!treeModel && recovery) {
            globalLogger().Log(TLogLevel::INFO, "TForm1.RecoveryProgress - setting tree model...");
            setTreeModel(std::make_unique<TVolumeTreeModel>(recovery.get()));
            setTableModel(nullptr);
        }
        if (ProgressForm != nullptr) {
            ProgressForm->stopwatch.Start();
        }
    }
    if (ProgressForm != nullptr && ProgressForm->isVisible()) {
        ProgressForm->setProgress(percent);
    }
    if (ProgressForm != nullptr && ProgressForm->cancelled) {
        result = false;
    }
    int64_t diskBlock = 0;
    int64_t diskErrors = 0;
    if (recovery) {
        diskBlock = recovery->getScanDiskBlock();
        if (recovery->getDisk() != nullptr) {
            diskErrors = recovery->getDisk()->getErrorCounter();
        }
    }
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TForm1.Progress %f percent, diskBlock %d, diskErrorCounter=%d", percent,
                          diskBlock, diskErrors);
    return result;
}

void TForm1::RecoveryLogMessage(int32_t level, const std::string& text) {
    if (dispatcher_ && !dispatcher_->isMainThread()) {
        // Never wait for the main thread for a log line.
        dispatcher_->post([this, level, text] { RecoveryLogMessage(level, text); });
        return;
    }
    if (ProgressForm != nullptr) {
        ProgressForm->addLogLine(level, text);
    }
}

void TForm1::RecoveryThreadFinished(TRecoveryThread* thread) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.RecoveryThreadFinished");
    // The window's modal show ends here. It is not waited for to become
    // visible: the user may have closed it after Cancel, and a thread that
    // ends while the next operation starts never had it shown again.
    if (ProgressForm != nullptr) {
        ProgressForm->Close();
    }
    QCoreApplication::processEvents();

    enableControls(true);
    PageControlWizardNavigation->setCurrentWidget(TabSheetWizardNavigation);
    QCoreApplication::processEvents();

    const std::string kind = thread != nullptr ? thread->ClassName() : "";
    if (kind == "TSearchItemsThread") {
        globalLogger().Log(TLogLevel::INFO, "TForm1.RecoveryThreadFinished search finished");
        QCoreApplication::processEvents();
        raise();
        activateWindow();
    }

    if (cfgBool("sounds", "enableCompleteSound", false)) {
        PlaySoundFile(GetResourceFilePath("complete", "wav", "sounds"));
    }

    scanCompleted = kind == "TScanRecoveryThread";

    if (!silentSave) {
        const int64_t processed = recovery ? recovery->ProcessedFiles : 0;
        // The engine's threads do not report an outcome yet: the disk tools'
        // texts are their "error" ones until they do.
        const bool succeeded = false;
        const auto outcome = [succeeded](const std::string& key) {
            return kv::tr(key + (succeeded ? "_success" : "_error"));
        };
        const auto message = [](const char* switchKey, const std::string& text) {
            if (cfgBool("main", switchKey, true)) {
                showInformation(text);
            }
        };
        const auto showVolumePage = [this] {
            setWizardContentPage(TabSheetWizardSelectVolume);
            refreshdiskTreeSelVol();
        };
        if (kind == "TSaveRecoveryThread") {
            message("show_SaveThread_FinishedMsg",
                    Format(kv::tr("other_savethread_finishedmsg"), processed));
        } else if (kind == "TCreateFolderReportRecoveryThread") {
            message("show_CreateFolderReportThread_FinishedMsg",
                    kv::tr("other_CreateFolderReportThread_finishedmsg"));
        } else if (kind == "TWipeRecoveryThread") {
            message("show_WipeThread_FinishedMsg",
                    Format(kv::tr("other_wipeThread_finishedmsg"), processed));
        } else if (kind == "TWipeDiskRecoveryThread") {
            message("show_WipeDiskThread_FinishedMsg",
                    Format(kv::tr("other_wipediskThread_finishedmsg"), processed));
            showVolumePage();
        } else if (kind == "TScanRecoveryThread") {
            const std::string scenario =
                recovery ? lowerCase(ScanTypeName(recovery->FScanType)) : std::string();
            if (!scenario.empty()) {
                const std::string switchKey = "show_" + scenario + "_finishedmsg";
                message(switchKey.c_str(), kv::tr("other_" + scenario + "_finishedmsg"));
            }
        } else if (kind == "TCreateImageFileRecoveryThread") {
            message("show_CreateImageThread_FinishedMsg",
                    outcome("other_CreateImageThread_finishedmsg"));
        } else if (kind == "TRestoreImageFileRecoveryThread") {
            message("show_RestoreImageThread_FinishedMsg",
                    outcome("other_RestoreImageThread_finishedmsg"));
            showVolumePage();
        } else if (kind == "TCopyDiskRecoveryThread") {
            message("show_CopyDiskThread_FinishedMsg", outcome("other_CopyDiskThread_finishedmsg"));
            fCopyDiskSelected = false;
            showVolumePage();
        } else if (kind == "TCleanupDiskRecoveryThread") {
            message("show_CleanupDiskThread_FinishedMsg",
                    outcome("other_CleanupDiskThread_finishedmsg"));
        } else if (kind == "TRefreshDiskRecoveryThread") {
            message("show_RefreshDiskThread_FinishedMsg",
                    outcome("other_RefreshDiskThread_finishedmsg"));
        }
    }

    const bool lostVolumes = recovery && recovery->FScanType == scanLostVolumes;
    LabelWizardHeaderTitle->setText(
        QString::fromStdString(kv::tr(lostVolumes ? "wiz_volume" : "wiz_save")));
    LabelWizardHeaderText->setText(
        QString::fromStdString(kv::tr(lostVolumes ? "wiz_volume_hint" : "wiz_save_hint")));

    if (recovery && recovery->getFatalErrorCounter() > 0) {
        QuestionDlg(kv::tr("gui_Error"), kv::tr("other_errorduringscan"), TMsgDlgType::mtError,
                    {{mrOk, kv::tr("gui_OK")}});
    }
}

void TForm1::RecoveryItemStatus(const std::string& text) {
    if (ProgressForm != nullptr) {
        ProgressForm->setDescription(WrapPathForDisplay(text));
    }
}

TOverwriteAnswer TForm1::RecoveryConfirmOverwrite(const std::string& fileName) {
    TModalResult answer = mrCancel;
    {
        const TProgressHiddenForQuestion hidden;
        answer = QuestionDlg(kv::tr("other_fileexists"), trFmt("other_confirmoverwrite", fileName),
                             TMsgDlgType::mtConfirmation,
                             {{mrYes, kv::tr("gui_Yes")},
                              {mrNo, kv::tr("gui_No")},
                              {mrYesToAll, kv::tr("gui_YesToAll")},
                              {mrNoToAll, kv::tr("gui_NoToAll")},
                              {mrCancel, kv::tr("gui_Cancel")}});
    }
    switch (answer) {
        case mrYes:
            return oaYes;
        case mrNo:
            return oaNo;
        case mrYesToAll:
            return oaYesToAll;
        case mrNoToAll:
            return oaNoToAll;
        default:
            // Cancel, and a dialog closed without a button: the save stops.
            return oaCancel;
    }
}

void TForm1::diskListChanged() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.diskListChanged");
    updateDiskTreeSelVol();
}

void TForm1::RecoveryTranslate(const std::string& key, std::string& text) {
    // The engine's keys have their own prefix in the language files.
    // A key the language files lack comes back as the engine's own key, so
    // the engine can tell it apart and fall back to its own text.
    const std::string coreKey = "core_" + key;
    text = kv::tr(coreKey);
    if (text == coreKey) {
        text = key;
    }
}

void TForm1::RecoveryInfoMsg(const std::string& text, int32_t /*code*/) {
    if (ProgressForm != nullptr) {
        ProgressForm->setDescription(text);
        QCoreApplication::processEvents();
    }
}

int32_t TForm1::RecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) {
    int32_t result = 1;
    const TProgressHiddenForQuestion hidden;
    int64_t total = 0;
    int64_t free = 0;
    GetDiskSpaceUNC(fileName, total, free);
    const TModalResult answer =
        QuestionDlg(kv::tr("gui_Error"),
                    trFmt("other_DiskFull", std::to_string(bytesNeeded / 1048576),
                          std::to_string(free / 1048576), ShortenPathForDisplay(fileName, 16)),
                    TMsgDlgType::mtConfirmation,
                    {{mrYes, kv::tr("gui_Yes")},
                     {mrIgnore, kv::tr("gui_Ignore")},
                     {mrCancel, kv::tr("gui_Cancel")}});
    if (answer == mrYes) {
        // Another destination, until one has the room or the user gives up.
        while (chooseSaveDestination()) {
            GetDiskSpaceUNC(recovery ? recovery->FSaveFolder : std::string(), total, free);
            if (free >= bytesNeeded) {
                result = 0;
                break;
            }
        }
    } else if (answer == mrIgnore) {
        result = 0;
    }
    return result;
}

void TForm1::RecoveryStatistics(TRecoveryStatistic* statistic) {
    if (ProgressForm == nullptr || statistic == nullptr) {
        return;
    }
    // The translation's markers take 32-bit numbers; the counters are 64-bit.
    ProgressForm->setFoundFilesText(trFmt("progressfrm_foundfilesfolders",
                                          std::to_string(statistic->TotalFilesFound),
                                          std::to_string(statistic->TotalFoldersFound)));
    ProgressForm->setFoundVolumesText(trFmt("progressfrm_foundvolumesdisks",
                                            std::to_string(statistic->TotalVolumesFound),
                                            std::to_string(statistic->TotalDisksFound)));
}

// ---- Progress window handlers ------------------------------------------------------

void TForm1::OnProgressFormCancel(QObject* /*sender*/) {}

void TForm1::OnProgressFormVisible(QObject* /*sender*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.OnProgressFormVisible");
}

void TForm1::OnProgressFormPaused(QObject* /*sender*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.OnProgressFormPaused");
    if (ProgressForm != nullptr) {
        // The elapsed time reads 0 while paused.
        ProgressForm->stopwatch.Start();
        ProgressForm->stopwatch.Stop();
    }
    if (TRecoveryThread* thread = recovery ? recovery->getActiveRecoveryThread() : nullptr) {
        thread->pause();
    }
}

void TForm1::OnProgressFormResumed(QObject* /*sender*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.OnProgressFormResumed");
    if (ProgressForm != nullptr) {
        ProgressForm->stopwatch.Start();
    }
    if (TRecoveryThread* thread = recovery ? recovery->getActiveRecoveryThread() : nullptr) {
        thread->resume();
    }
}

void TForm1::connectProgressForm() {
    if (ProgressForm == nullptr) {
        return;
    }
    ProgressForm->OnCancel = [this](QObject* sender) { OnProgressFormCancel(sender); };
    ProgressForm->OnVisible = [this](QObject* sender) { OnProgressFormVisible(sender); };
    ProgressForm->OnPaused = [this](QObject* sender) { OnProgressFormPaused(sender); };
    ProgressForm->OnResumed = [this](QObject* sender) { OnProgressFormResumed(sender); };
}

}  // namespace kv
