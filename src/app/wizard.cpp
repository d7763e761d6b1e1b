// The wizard's pages and the way through them: the one-time set-up of every
// page's texts, pictures and run-time controls, the page graph that Continue
// and Back follow, the navigation controls per page, the work done on
// entering a page, the step number in the header, and the lock that device
// events put on the navigation.
#include "app/wizard.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QMenu>
#include <QProgressBar>
#include <QStackedWidget>

#include "app/chooser.h"
#include "app/diagspage.h"
#include "app/disktoolactions.h"
#include "app/layouthelpers.h"
#include "app/main.h"
#include "app/mediasel.h"
#include "app/resulttree.h"
#include "app/resultviews.h"
#include "app/savedest.h"
#include "app/scenarios.h"
#include "app/wizardhelpers.h"
#include "disks/disks.h"
#include "engine/recoverydiags.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/launchers.h"
#include "foundation_gui/pictures.h"
#include "views/thumbbrowser.h"
#include "views/treelistview.h"

namespace kv {

using namespace layout;
using namespace wizard;

namespace {

void logWizardInfo(const char* text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

}  // namespace

// ---- Layout ------------------------------------------------------------------------

TWizardPages::TWizardPages(TForm1& form) : form_(form) {}

// Must run before buildNavigation for the strip to end up below the pages, if both get the same
// column. The header keeps its fixed height and the pages take the height that is left.
void TWizardPages::buildLayout(QWidget* central, QVBoxLayout* column) {
    // Header of the wizard pages.
    PanelWizardHeader_ = named<QFrame>("PanelWizardHeader", central);
    PanelWizardHeader_->setFixedHeight(78);
    {
        auto* row = new QHBoxLayout(PanelWizardHeader_);
        ImageWizardHeaderPanel_ = named<QLabel>("ImageWizardHeaderPanel", PanelWizardHeader_);
        LabelWizardHeaderTitle_ = named<QLabel>("LabelWizardHeaderTitle", PanelWizardHeader_);
        LabelWizardHeaderText_ = named<QLabel>("LabelWizardHeaderText", PanelWizardHeader_);
        LabelWizardHeaderText_->setWordWrap(true);
        ImageWizardHeaderStep_ = named<QLabel>("ImageWizardHeaderStep", PanelWizardHeader_);
        LabelWizardHeaderStep_ = named<QLabel>("LabelWizardHeaderStep", ImageWizardHeaderStep_);
        // The step number stands in the middle of its picture.
        LabelWizardHeaderStep_->setAlignment(Qt::AlignCenter);
        auto* stepLayout = new QVBoxLayout(ImageWizardHeaderStep_);
        // With the style's default margins the number's label would be smaller than the picture it
        // has to cover.
        stepLayout->setContentsMargins(0, 0, 0, 0);
        stepLayout->addWidget(LabelWizardHeaderStep_);
        setBold(LabelWizardHeaderTitle_, 14);
        auto* texts = new QVBoxLayout;
        texts->addWidget(LabelWizardHeaderTitle_);
        texts->addWidget(LabelWizardHeaderText_);
        row->addWidget(ImageWizardHeaderPanel_);
        // Only the texts stretch, so the two pictures keep to the edges of the header.
        row->addLayout(texts, 1);
        row->addWidget(ImageWizardHeaderStep_);
    }
    column->addWidget(PanelWizardHeader_);

    // Content pages.
    PageControlWizardContent_ = named<QStackedWidget>("PageControlWizardContent", central);
    column->addWidget(PageControlWizardContent_, 1);
    // The sheet is made without a parent; addWidget hands it to the stack, which owns it from then
    // on. The pages are told apart by pointer everywhere below, so their order matters only for
    // the first one, which the stack shows until another is set.
    const auto page = [this](const char* name) {
        QWidget* sheet = named<QWidget>(name);
        PageControlWizardContent_->addWidget(sheet);
        return sheet;
    };
    TabSheetWizardWelcome_ = page("TabSheetWizardWelcome");
    TabSheetWizardChooseMediaType_ = page("TabSheetWizardChooseMediaType");
    TabSheetWizardSelectVolume_ = page("TabSheetWizardSelectVolume");
    TabSheetWizardSelectSaveVol_ = page("TabSheetWizardSelectSaveVol");
    TabSheetWizardScenario_ = page("TabSheetWizardScenario");
    TabSheetWizardCheck_ = page("TabSheetWizardCheck");
    TabSheetWizardRecover_ = page("TabSheetWizardRecover");
    TabSheetWizardDiskDiags_ = page("TabSheetWizardDiskDiags");
    TabSheetWizardDiskTools_ = page("TabSheetWizardDiskTools");

    // Both builders put their panels on sheets made just above, so they cannot run earlier. The
    // other sheets stay empty here.
    buildWelcomePage();
    buildCheckPage();
}

void TWizardPages::buildWelcomePage() {
    // Welcome: the picture panel at the left, the texts at the right.
    PanelWizardWelcome_ = panelOn(TabSheetWizardWelcome_, "PanelWizardWelcome");
    {
        auto* row = new QHBoxLayout(PanelWizardWelcome_);
        row->setContentsMargins(0, 0, 0, 0);
        PanelWizardWelcomeImagePanel_ =
            named<QFrame>("PanelWizardWelcomeImagePanel", PanelWizardWelcome_);
        // initWizardPageContents reads this width to fit the picture, which works before the first
        // layout pass because the width is fixed.
        PanelWizardWelcomeImagePanel_->setFixedWidth(220);
        auto* imageColumn = new QVBoxLayout(PanelWizardWelcomeImagePanel_);
        ImageWizardWelcome_ = named<QLabel>("ImageWizardWelcome", PanelWizardWelcomeImagePanel_);
        ImageWizardWelcome_->setAlignment(Qt::AlignCenter);
        imageColumn->addWidget(ImageWizardWelcome_, 0, Qt::AlignHCenter | Qt::AlignTop);
        imageColumn->addStretch(1);

        auto* texts = new QVBoxLayout;
        texts->setContentsMargins(30, 30, 30, 20);
        texts->setSpacing(12);
        LabelWizardWelcome1_ = wrappingLabel("LabelWizardWelcome1", PanelWizardWelcome_);
        setBold(LabelWizardWelcome1_, 20);
        LabelWizardWelcome2_ = wrappingLabel("LabelWizardWelcome2", PanelWizardWelcome_);
        LabelWizardWelcome3_ = wrappingLabel("LabelWizardWelcome3", PanelWizardWelcome_);
        ImageWizardWelcomeRight_ = named<QLabel>("ImageWizardWelcomeRight", PanelWizardWelcome_);
        LabelWizardWelcome4_ = wrappingLabel("LabelWizardWelcome4", PanelWizardWelcome_);
        LabelWizardWelcome5_ = wrappingLabel("LabelWizardWelcome5", PanelWizardWelcome_);
        setBold(LabelWizardWelcome5_, 12);
        LabelWizardWelcomeURL_ = named<QLabel>("LabelWizardWelcomeURL", PanelWizardWelcome_);
        LabelWizardWelcomeURL_->setCursor(Qt::PointingHandCursor);
        // A QLabel has no clicked signal, so the main window watches the label's events instead.
        LabelWizardWelcomeURL_->installEventFilter(&form_);
        texts->addWidget(LabelWizardWelcome1_);
        texts->addWidget(LabelWizardWelcome2_);
        texts->addWidget(LabelWizardWelcome3_);
        // The picture and the stretch after it share the spare height equally, which keeps the
        // last three labels at the bottom of the page.
        texts->addWidget(ImageWizardWelcomeRight_, 1);
        texts->addStretch(1);
        texts->addWidget(LabelWizardWelcome4_);
        texts->addWidget(LabelWizardWelcome5_);
        texts->addWidget(LabelWizardWelcomeURL_);
        row->addWidget(PanelWizardWelcomeImagePanel_);
        row->addLayout(texts, 1);
    }
}

void TWizardPages::buildCheckPage() {
    // Check: a box for each choice made.
    PanelWizardCheck_ = panelOn(TabSheetWizardCheck_, "PanelWizardCheck");
    {
        auto* column = new QVBoxLayout(PanelWizardCheck_);
        column->setContentsMargins(40, 20, 40, 20);
        column->setSpacing(12);
        Panel1_ = named<QFrame>("Panel1", PanelWizardCheck_);
        Panel1_->setFixedHeight(72);
        // The label members go in by reference together with their object names, and checkBox
        // fills them in. enterCheckPage later writes the choice into them.
        checkBox(Panel1_, ImageWizardCheckMediaTypePanel_, "ImageWizardCheckMediaTypePanel",
                 ImageWizardCheckMediaTypeCheck_, "ImageWizardCheckMediaTypeCheck",
                 ImageWizardCheckMediaType_, "ImageWizardCheckMediaType",
                 LabelWizardCheckMediaTypeText_, "LabelWizardCheckMediaTypeText",
                 LabelWizardCheckMediaType_, "LabelWizardCheckMediaType");
        Panel2_ = named<QFrame>("Panel2", PanelWizardCheck_);
        Panel2_->setFixedHeight(72);
        checkBox(Panel2_, ImageWizardCheckVolumePanel_, "ImageWizardCheckVolumePanel",
                 ImageWizardCheckVolumeCheck_, "ImageWizardCheckVolumeCheck",
                 ImageWizardCheckVolume_, "ImageWizardCheckVolume", LabelWizardCheckVolumeText_,
                 "LabelWizardCheckVolumeText", LabelWizardCheckVolume_, "LabelWizardCheckVolume");
        Panel6_ = named<QFrame>("Panel6", PanelWizardCheck_);
        Panel6_->setFixedHeight(CheckScenarioBoxHeight);
        // This box alone keeps the returned text column, because two more rows are added to it
        // below.
        QVBoxLayout* texts = checkBox(
            Panel6_, ImageWizardCheckScenarioPanel_, "ImageWizardCheckScenarioPanel",
            ImageWizardCheckScenarioCheck_, "ImageWizardCheckScenarioCheck",
            ImageWizardCheckScenario_, "ImageWizardCheckScenario", LabelWizardCheckScenarioText_,
            "LabelWizardCheckScenarioText", LabelWizardCheckScenario_, "LabelWizardCheckScenario");
        ImageWizardCheckScenarioPanel_->setFixedHeight(CheckScenarioBoxHeight);
        // The file systems and the save path go under the scenario's caption.
        const auto line = [&](QLabel*& caption, const char* captionName, QLabel*& value,
                              const char* valueName) {
            auto* row = new QHBoxLayout;
            QWidget* owner = LabelWizardCheckScenario_->parentWidget();
            caption = named<QLabel>(captionName, owner);
            value = named<QLabel>(valueName, owner);
            row->addWidget(caption);
            row->addWidget(value, 1);
            texts->addLayout(row);
        };
        line(LabelWizardCheckScenarioFileSystems_, "LabelWizardCheckScenarioFileSystems",
             LabelSearchedFileSystems_, "LabelSearchedFileSystems");
        line(LabelWizardCheckScenarioSavePath_, "LabelWizardCheckScenarioSavePath", LabelSavePath_,
             "LabelSavePath");
        column->addWidget(Panel1_);
        column->addWidget(Panel2_);
        column->addWidget(Panel6_);
        column->addStretch(1);
    }
}

void TWizardPages::buildNavigation(QWidget* central, QVBoxLayout* column) {
    // Navigation strip.
    PageControlWizardNavigation_ = named<QStackedWidget>("PageControlWizardNavigation", central);
    // The fixed height keeps the pages above from jumping when the strip changes between its three
    // sheets.
    PageControlWizardNavigation_->setFixedHeight(79);
    column->addWidget(PageControlWizardNavigation_);
    TabSheetWizardNavigation_ = named<QWidget>("TabSheetWizardNavigation");
    TabSheetWizardProgress_ = named<QWidget>("TabSheetWizardProgress");
    TabSheetWizardBlank_ = named<QWidget>("TabSheetWizardBlank");
    // The third sheet gets no controls: showing it takes Continue and Back away while a scenario
    // runs.
    PageControlWizardNavigation_->addWidget(TabSheetWizardNavigation_);
    PageControlWizardNavigation_->addWidget(TabSheetWizardProgress_);
    PageControlWizardNavigation_->addWidget(TabSheetWizardBlank_);
    {
        auto* row = new QHBoxLayout(TabSheetWizardNavigation_);
        GroupBoxLegend_ = named<QGroupBox>("GroupBoxLegend", TabSheetWizardNavigation_);
        BitBtnWizardBack_ = named<QPushButton>("BitBtnWizardBack", TabSheetWizardNavigation_);
        BitBtnWizardContinue_ =
            named<QPushButton>("BitBtnWizardContinue", TabSheetWizardNavigation_);
        // The glyph stands right of the caption.
        BitBtnWizardContinue_->setLayoutDirection(Qt::RightToLeft);
        // Return goes on, as in every wizard: with the focus on it too.
        BitBtnWizardContinue_->setDefault(true);
        row->addWidget(GroupBoxLegend_, 1);
        // A hidden widget takes no room in a layout, so with the legend hidden this stretch is
        // what keeps the two buttons at the right.
        row->addStretch(1);
        row->addWidget(BitBtnWizardBack_);
        row->addWidget(BitBtnWizardContinue_);
    }
    {
        auto* row = new QHBoxLayout(TabSheetWizardProgress_);
        LabelProgressScan_ = named<QLabel>("LabelProgressScan", TabSheetWizardProgress_);
        ProgressBarScan_ = named<QProgressBar>("ProgressBarScan", TabSheetWizardProgress_);
        BitBtnWizardProgressCancel_ =
            named<QPushButton>("BitBtnWizardProgressCancel", TabSheetWizardProgress_);
        row->addWidget(LabelProgressScan_);
        row->addWidget(ProgressBarScan_, 1);
        row->addWidget(BitBtnWizardProgressCancel_);
    }
    {
        auto* row = new QHBoxLayout(GroupBoxLegend_);
        ImageLegendLost_ = named<QLabel>("ImageLegendLost", GroupBoxLegend_);
        LabelLostFolder_ = named<QLabel>("LabelLostFolder", GroupBoxLegend_);
        ImageLegendNormal_ = named<QLabel>("ImageLegendNormal", GroupBoxLegend_);
        LabelNormalFolder_ = named<QLabel>("LabelNormalFolder", GroupBoxLegend_);
        row->addWidget(ImageLegendLost_);
        row->addWidget(LabelLostFolder_);
        row->addSpacing(20);
        row->addWidget(ImageLegendNormal_);
        row->addWidget(LabelNormalFolder_);
        row->addStretch(1);
    }
    // Continue and Back are actions; the buttons show them and follow them.
    ActionContinue_ = named<QAction>("ActionContinue", &form_);
    ActionGoBack_ = named<QAction>("ActionGoBack", &form_);
    // The action passes itself as the sender, because triggered carries only a checked flag. With
    // this as the context object, the connection ends when the pages are destroyed.
    connect(ActionContinue_, &QAction::triggered, this,
            [this] { ActionContinueExecute(ActionContinue_); });
    connect(ActionGoBack_, &QAction::triggered, this,
            [this] { ActionGoBackExecute(ActionGoBack_); });
    // The code below switches the actions but often tests the buttons, as WizardContinue does with
    // isEnabled. That works only while the binding carries the action's state over to the button.
    bindButtonToAction(BitBtnWizardContinue_, ActionContinue_);
    bindButtonToAction(BitBtnWizardBack_, ActionGoBack_);
    // Cancel has no action behind it, so its enabled state is set on the button directly.
    connect(BitBtnWizardProgressCancel_, &QPushButton::clicked, this,
            [this] { BitBtnWizardProgressCancelClick(BitBtnWizardProgressCancel_); });
}

// ---- Set-up ------------------------------------------------------------------------

void TWizardPages::initWizardPageContents() {
    // Needs the finished layouts and the controls of the other page modules, as it fills them all
    // in one pass. It puts the wizard on the welcome page but calls none of the update methods
    // that a page change runs.
    logWizardInfo("TForm1.initWizardPageContents");
    form_.updateCaption();

    // The welcome page has no header, the same rule that updateWizardNavControls keeps on each
    // page change.
    PanelWizardHeader_->hide();
    setWizardContentPage(TabSheetWizardWelcome_);
    PageControlWizardNavigation_->setCurrentWidget(TabSheetWizardNavigation_);
    form_.resultViews().PageControlRecover()->setCurrentWidget(form_.resultViews().TabSheetTable());

    // Header, navigation strip, legend and the search panel's pictures.
    picture(ImageWizardHeaderStep_, "wiz_step");
    picture(ImageWizardHeaderPanel_, "wiz_hdr");
    glyph(BitBtnWizardBack_, "btn_back");
    glyph(BitBtnWizardContinue_, "btn_forward");
    LabelLostFolder_->setText(qtr("wiz_legend_lost"));
    LabelNormalFolder_->setText(qtr("wiz_legend_Normal"));
    picture(ImageLegendLost_, "wiz_legend_lost");
    picture(ImageLegendNormal_, "wiz_legend_normal");
    picture(form_.ImageSearch, "search");
    picture(form_.ImageSearchPopup, "details3");
    GroupBoxLegend_->hide();

    // Welcome page.
    const std::string appName = cfgString("appname", "long", "");
    // The product's names come from the configuration and go into the translated texts, so neither
    // is fixed in the code. A missing entry gives an empty name.
    LabelWizardWelcome1_->setText(labelText(trFmt("wiz_welcome_top1", appName)));
    LabelWizardWelcome2_->setText(
        labelText(trFmt("wiz_welcome_top2", cfgString("about", "company", ""))));
    LabelWizardWelcome3_->setText(labelText(trFmt("wiz_welcome_descr1", appName)));
    LabelWizardWelcome4_->setText(qtr("wiz_welcome_bottom"));
    LabelWizardWelcome5_->setText(qtr("wiz_welcome_clickcontinue"));
    LabelWizardWelcomeURL_->setText(QString::fromStdString(cfgString("web", "producturl", "")));
    picture(ImageWizardWelcome_, "wiz_logo_mac");
    // The room is the panel's width less its left margin twice, which takes the right margin to be
    // equal. With a margin of 9 the picture gets 220 - 18 = 202 pixels.
    fitPictureToWidth(ImageWizardWelcome_,
                      PanelWizardWelcomeImagePanel_->width() -
                          PanelWizardWelcomeImagePanel_->layout()->contentsMargins().left() * 2);
    // The optional picture takes the place of the first two labels. Without the setting the
    // picture's label stays empty and both texts show.
    if (cfgBool("main", "wiz_welcome_right_enabled", false)) {
        LabelWizardWelcome1_->hide();
        LabelWizardWelcome2_->hide();
        const bool autoSize = cfgBool("main", "wiz_welcome_right_autosize", false);
        // Fixed holds the label at its size hint, which is the picture's own size. Preferred lets
        // the layout give it more or less than that.
        ImageWizardWelcomeRight_->setSizePolicy(
            autoSize ? QSizePolicy::Fixed : QSizePolicy::Preferred,
            autoSize ? QSizePolicy::Fixed : QSizePolicy::Preferred);
        // Scaled contents fill the whole label without keeping the picture's proportions, so this
        // matters chiefly when the label may grow.
        ImageWizardWelcomeRight_->setScaledContents(
            cfgBool("main", "wiz_welcome_right_stretch", false));
        picture(ImageWizardWelcomeRight_, "wiz_welcome_right");
        // Has to follow the loading of the picture, since the label takes its size from the
        // contents it has at this moment.
        if (autoSize) {
            ImageWizardWelcomeRight_->adjustSize();
        }
    }

    form_.mediaSelection().initMediaAndVolumePages();
    form_.saveDestination().initSaveVolumePage();
    // Scenario and disk-tool pages.
    form_.scenarios().initScenarioAndToolPages();

    // Check page.
    LabelWizardCheckMediaTypeText_->setText(qtr("wiz_check_mediatype"));
    LabelWizardCheckVolumeText_->setText(qtr("wiz_check_volume"));
    LabelWizardCheckScenarioText_->setText(qtr("wiz_check_scenario"));
    LabelWizardCheckScenarioFileSystems_->setText(qtr("wiz_check_filesystems"));
    LabelWizardCheckScenarioSavePath_->setText(qtr("wiz_check_savepath"));
    // The three ticks share one picture, and so do the three box backgrounds. A further box on the
    // check page has to be added to both lists.
    for (QLabel* check : {ImageWizardCheckMediaTypeCheck_, ImageWizardCheckVolumeCheck_,
                          ImageWizardCheckScenarioCheck_}) {
        picture(check, "wiz_check");
    }
    for (QLabel* panel : {ImageWizardCheckMediaTypePanel_, ImageWizardCheckVolumePanel_,
                          ImageWizardCheckScenarioPanel_}) {
        picture(panel, "wiz_checkpanel");
    }

    form_.resultViews().initRecoverPage();
    form_.EditSearch->setText(qtr("other_searchkeyword"));
    form_.EditSearch->setEnabled(true);

    // Diagnostics page.
    form_.LabelDiskDiagsTop->setText(qtr("diskdiag_disksurface"));
    form_.diagnostics().initCaptions();
    form_.LabelBurstSize->setText(qtr("diskdiag_scanburstsize"));

    // Set last: until then updateToolbar returns at once, so a call that arrives during the set-up
    // does not work on half-filled pages.
    pageContentsReady_ = true;
}

// The one place where the content page changes, so previousWizardPage_ stays right. The page must
// not be null and must be one that buildLayout added to the stack.
void TWizardPages::setWizardContentPage(QWidget* page) {
    globalLogger().LogFmt(TLogLevel::INFO, "TForm1.setWizardContentPage - activepage=%s",
                          page->objectName().toStdString());
    // Read before the switch, as the stack knows only its current page. enterVolumePage needs it
    // to tell an arrival from the check page from any other.
    previousWizardPage_ = PageControlWizardContent_->currentWidget();
    PageControlWizardContent_->setCurrentWidget(page);
}

// The Tag of a chooser item is the scenario's number, which callers compare with the scan
// constants. The result is -1 while the chooser does not exist or nothing is selected in it.
int TScenarioPages::selectedScenario() const {
    return scenarioChooser_ != nullptr && scenarioChooser_->Selected != nullptr
               ? scenarioChooser_->Selected->Tag
               : -1;
}

// Works like selectedScenario for the disk tools. The -1 for no selection is a normal state here:
// WizardGoBack clears the tool on the way back to the disks.
int TScenarioPages::selectedDiskTool() const {
    return diskToolsChooser_ != nullptr && diskToolsChooser_->Selected != nullptr
               ? diskToolsChooser_->Selected->Tag
               : -1;
}

// ---- Continue and Back -------------------------------------------------------------

void TWizardPages::ActionContinueExecute(QObject* sender) {
    WizardContinue(sender);
}

void TWizardPages::ActionGoBackExecute(QObject* sender) {
    WizardGoBack(sender);
}

// Tells the caller whether the key was used. It answers false unless Continue is on show and
// enabled, and the caller can then treat the key in another way.
bool TWizardPages::pressDefaultButton() {
    if (PageControlWizardNavigation_->currentWidget() != TabSheetWizardNavigation_ ||
        !BitBtnWizardContinue_->isVisible() || !BitBtnWizardContinue_->isEnabled()) {
        return false;
    }
    logWizardInfo("TForm1: Return pressed Continue");
    // Goes through the button and not straight to WizardContinue, so the key takes the same path
    // as a mouse click.
    BitBtnWizardContinue_->click();
    return true;
}

// Picks the next page from the current one and the choices made so far. A null next means the
// wizard stays, either because something is still missing or because the step was only an action.
// Otherwise all pages share the same closing calls. WizardGoBack is the counterpart and has to be
// changed along with it.
void TWizardPages::WizardContinue(QObject* /*sender*/) {
    // Covers calls that do not come from the button, for instance while a device change has locked
    // the navigation.
    if (!BitBtnWizardContinue_->isEnabled()) {
        return;
    }
    logWizardInfo("TForm1.WizardContinue");
    // The disk popup belongs to the page being left and must not stay open over the next one.
    if (form_.PopupMenuDiskSel->isVisible()) {
        form_.PopupMenuDiskSel->close();
    }
    QWidget* const page = PageControlWizardContent_->currentWidget();
    const int scenario = form_.scenarios().selectedScenario();
    QWidget* next = nullptr;
    if (page == TabSheetWizardWelcome_) {
        next = TabSheetWizardChooseMediaType_;
    } else if (page == TabSheetWizardChooseMediaType_) {
        next = TabSheetWizardSelectVolume_;
        // The volume page needs a disk first. The switch comes before the page is entered, because
        // enterVolumePage turns Continue on again when the chosen disk's row is still selected.
        ActionContinue_->setEnabled(false);
    } else if (page == TabSheetWizardSelectVolume_) {
        // This page serves twice. For a disk copy it has just asked for the destination, and the
        // scenario and the tool are known already, so the check page is next.
        if (form_.fCopyDiskSelected) {
            next = TabSheetWizardCheck_;
        } else if (form_.selectedDisk == nullptr) {
            // Continue can only have been enabled by stale state: every
            // later page works on the chosen disk.
            logWizardInfo("TForm1.WizardContinue: no disk selected");
        } else if (cfgBool("save", "disableSaveDialog", false)) {
            // With this setting on, the save folder has a page of its own inside the wizard. The
            // same setting is read in WizardGoBack, updateWizardStep and enterCheckPage, and they
            // have to agree on it.
            next = TabSheetWizardSelectSaveVol_;
        } else {
            // No folder was asked for on this path, so the paths are applied here, before the
            // scenario page. The save page makes the same call with true.
            form_.saveDestination().ForcePathesAndApplyToEngine(false);
            next = TabSheetWizardScenario_;
        }
    } else if (page == TabSheetWizardSelectSaveVol_) {
        // The folder is read afresh before each step, because a call in between may empty it. If
        // it is empty at any of the three tests, next stays null and the user remains on this page
        // to choose again.
        if (!form_.saveDestination().EditSaveVolPath()->text().isEmpty()) {
            form_.saveDestination().CheckFreeSpaceForSavingPath();
            if (!form_.saveDestination().EditSaveVolPath()->text().isEmpty()) {
                form_.saveDestination().ForcePathesAndApplyToEngine(true);
            }
            if (!form_.saveDestination().EditSaveVolPath()->text().isEmpty()) {
                next = TabSheetWizardScenario_;
            }
        }
    } else if (page == TabSheetWizardScenario_) {
        // Browsing and wiping go straight to the results page, with no check page in between. That
        // is why updateWizardStep gives them a results step one lower than the scans.
        if (scenario == scanBrowse || scenario == scanWipe) {
            next = TabSheetWizardRecover_;
        } else if (scenario == scanDiskTools) {
            next = TabSheetWizardDiskTools_;
        } else {
            next = TabSheetWizardCheck_;
        }
    } else if (page == TabSheetWizardCheck_) {
        if (scenario == scanDiskTools) {
            // The tool is started from here and next stays null, so the check page remains in
            // place behind it.
            TDiskToolActions::StartChosenTool(form_, form_.scenarios().selectedDiskTool());
        } else if (scenario == scanLostVolumes) {
            // A volume scan has the disk list as its result, so it runs on the volume page.
            // enterVolumePage starts it when it sees that the check page came before.
            next = TabSheetWizardSelectVolume_;
        } else if (scenario == scanDiskDiags) {
            next = TabSheetWizardDiskDiags_;
        } else {
            next = TabSheetWizardRecover_;
        }
    } else if (page == TabSheetWizardDiskTools_) {
        // A copy needs a second disk, so it visits the volume page again to pick the destination.
        // The other tools have all they need and go to the check page.
        next = form_.scenarios().selectedDiskTool() == kToolCopyDisk ? TabSheetWizardSelectVolume_
                                                                     : TabSheetWizardCheck_;
    }
    // Staying on the page changes nothing (the recover and diagnostics pages
    // have no Continue).
    if (next == nullptr) {
        return;
    }
    // The order counts. All the later calls read the new current page; updateWizardNavControls
    // chooses the strip's sheet and updateWizardPageContents may then replace it with the blank
    // one, which the reverse order would undo. The toolbar and the focus follow once the page is
    // filled.
    setWizardContentPage(next);
    updateWizardNavControls();
    updateWizardPageContents();
    updateToolbar();
    focusPageControl();
}

// Finds the page before the current one by the same choices that WizardContinue used, not from a
// stored history. The welcome page has no branch, so next stays null there and nothing happens.
void TWizardPages::WizardGoBack(QObject* /*sender*/) {
    if (!BitBtnWizardBack_->isEnabled()) {
        return;
    }
    logWizardInfo("TForm1.WizardGoBack");
    if (form_.PopupMenuDiskSel->isVisible()) {
        form_.PopupMenuDiskSel->close();
    }
    QWidget* const page = PageControlWizardContent_->currentWidget();
    // Without a tool selectedDiskTool answers -1, and updateWizardPageContents then turns
    // fCopyDiskSelected off. If the copy tool stayed selected, the volume page would ask for a
    // destination and not for the disk to work on.
    const auto clearToolChoice = [this] {
        if (form_.scenarios().diskToolsChooser() != nullptr) {
            form_.scenarios().diskToolsChooser()->setSelected(nullptr);
        }
    };
    QWidget* next = nullptr;
    if (page == TabSheetWizardChooseMediaType_) {
        next = TabSheetWizardWelcome_;
        // The welcome page asks for nothing, so Continue is on there whatever state the media page
        // was in.
        ActionContinue_->setEnabled(true);
    } else if (page == TabSheetWizardSelectVolume_) {
        // For a copy the volume page came after the disk tools, otherwise after the media page.
        next = form_.fCopyDiskSelected ? TabSheetWizardDiskTools_ : TabSheetWizardChooseMediaType_;
        // The media page always has a kind chosen: Continue goes on from
        // there, whatever the volume page left it.
        if (next == TabSheetWizardChooseMediaType_) {
            ActionContinue_->setEnabled(true);
        }
    } else if (page == TabSheetWizardSelectSaveVol_) {
        clearToolChoice();
        next = TabSheetWizardSelectVolume_;
    } else if (page == TabSheetWizardScenario_) {
        if (cfgBool("save", "disableSaveDialog", false)) {
            next = TabSheetWizardSelectSaveVol_;
        } else {
            // Cleared only on the direct way to the disks. With the save page in between, the tool
            // stays selected until that page is left.
            clearToolChoice();
            next = TabSheetWizardSelectVolume_;
        }
    } else if (page == TabSheetWizardCheck_) {
        if (form_.scenarios().selectedScenario() == scanDiskTools) {
            // Of the disk tools only the copy had the destination page before the check page; the
            // others return to the list of tools.
            next = form_.fCopyDiskSelected ? TabSheetWizardSelectVolume_ : TabSheetWizardDiskTools_;
        } else {
            next = TabSheetWizardScenario_;
        }
    } else if (page == TabSheetWizardRecover_) {
        next = TabSheetWizardCheck_;
    } else if (page == TabSheetWizardDiskDiags_) {
        // Leaving the page pauses a running surface scan, so it does not go on working on the disk
        // behind the check page.
        if (form_.diskDiags && form_.diskDiags->isRunning()) {
            form_.diskDiags->pauseScan();
        }
        next = TabSheetWizardCheck_;
    } else if (page == TabSheetWizardDiskTools_) {
        next = TabSheetWizardScenario_;
    }
    if (next == nullptr) {
        return;
    }
    setWizardContentPage(next);
    updateWizardNavControls();
    updateWizardPageContents();
    updateToolbar();
    focusPageControl();
}

// ---- Navigation controls, page entry and step ------------------------------------------

void TWizardPages::updateWizardNavControls() {
    // Sets what Continue, Back, the header and the strip look like on the current page. It leaves
    // the enabled state of Continue alone except on the save page, because the other pages set it
    // by their own choices.
    logWizardInfo("TForm1.updateWizardNavControls");
    QWidget* const page = PageControlWizardContent_->currentWidget();
    const bool welcome = page == TabSheetWizardWelcome_;
    ActionGoBack_->setVisible(!welcome);
    // A countdown other than zero means that a device change holds the lock. A page change in that
    // time must not turn Back on again.
    ActionGoBack_->setEnabled(!welcome && form_.deviceRefreshCountdown == 0);
    PanelWizardHeader_->setVisible(!welcome);
    PanelWizardWelcome_->setVisible(welcome);
    // The results and the diagnostics are the last pages of their paths, so there is nothing to
    // continue to.
    ActionContinue_->setVisible(page != TabSheetWizardRecover_ && page != TabSheetWizardDiskDiags_);
    if (page == TabSheetWizardSelectSaveVol_) {
        ActionContinue_->setEnabled(!form_.saveDestination().EditSaveVolPath()->text().isEmpty());
    }
    // The choice made here for the results page lasts only until updateWizardPageContents runs,
    // which puts the blank sheet there before it starts the scenario.
    PageControlWizardNavigation_->setCurrentWidget(
        page == TabSheetWizardRecover_ ? TabSheetWizardProgress_ : TabSheetWizardNavigation_);
}

// Does the work of entering the current page, so a call is not a mere repaint: on the results and
// diagnostics pages it starts the scenario, and on the volume page it may start a scan.
void TWizardPages::updateWizardPageContents() {
    logWizardInfo("TForm1.updateWizardPageContents");
    QWidget* const page = PageControlWizardContent_->currentWidget();
    PanelWizardWelcomeImagePanel_->setVisible(page == TabSheetWizardWelcome_);
    // Hidden first for each page, so that only the results page has to show it.
    GroupBoxLegend_->hide();
    const int scenario = form_.scenarios().selectedScenario();
    const int tool = form_.scenarios().selectedDiskTool();
    // Worked out anew on each entry from scenario, tool and disk. It has to come before
    // updateWizardStep and the page branches, which read it to tell the destination page from the
    // first visit to the disks. It also guarantees that selectedDisk is set when it is true.
    form_.fCopyDiskSelected =
        scenario == scanDiskTools && tool == kToolCopyDisk && form_.selectedDisk != nullptr;
    updateWizardStep();

    if (page == TabSheetWizardChooseMediaType_) {
        setHeader(kv::tr("wiz_media"), kv::tr("wiz_media_hint"));
    } else if (page == TabSheetWizardSelectVolume_) {
        enterVolumePage(scenario);
    } else if (page == TabSheetWizardSelectSaveVol_) {
        setHeader(kv::tr("wiz_savevol"), kv::tr("wiz_savevol_hint"));
        form_.saveDestination().updateDiskTreeSaveVol();
        // Filling the list empties the folder: Continue waits for one again.
        ActionContinue_->setEnabled(!form_.saveDestination().EditSaveVolPath()->text().isEmpty());
    } else if (page == TabSheetWizardScenario_) {
        form_.scenarios().updateScenarioChooserItem(this);
        setHeader(kv::tr("wiz_scenario"), kv::tr("wiz_scenario_hint"));
    } else if (page == TabSheetWizardCheck_) {
        enterCheckPage(scenario);
    } else if (page == TabSheetWizardRecover_) {
        setHeader(kv::tr("wiz_scanning"), kv::tr("wiz_scanning_hint"));
        GroupBoxLegend_->setVisible(cfgBool("main", "wizardNavTabShowLegend", true));
        // Replaces the progress sheet that updateWizardNavControls has just put up.
        PageControlWizardNavigation_->setCurrentWidget(TabSheetWizardBlank_);
        // Comes last, so that the header, the legend and the strip are in place when the scenario
        // starts.
        form_.scenarios().processScenario();
    } else if (page == TabSheetWizardDiskDiags_) {
        PageControlWizardNavigation_->setCurrentWidget(TabSheetWizardBlank_);
        form_.scenarios().processScenario();
    } else if (page == TabSheetWizardDiskTools_) {
        setHeader(kv::tr("wiz_disktools_title"), kv::tr("wiz_disktools_subtext"));
        // Entering the page is no change of the choice, so the handler is called by hand to bring
        // the page in line with the current tool.
        form_.scenarios().ChooserDiskToolsChange(this);
    }
}

void TWizardPages::setHeader(const std::string& title, const std::string& text) {
    LabelWizardHeaderTitle_->setText(labelText(title));
    LabelWizardHeaderText_->setText(labelText(text));
}

// The volume page shows the disks, or for a disk copy the destinations; after
// the check page of a volume scan it runs the scan.
void TWizardPages::enterVolumePage(int scenario) {
    TMediaSelection& media = form_.mediaSelection();
    // selectedDisk is not null in this branch, as fCopyDiskSelected is true only with a disk
    // chosen.
    if (form_.fCopyDiskSelected) {
        setHeader(kv::tr("wiz_disktools_choosedestVol_title"),
                  kv::tr("wiz_disktools_choosedestVol_subtext"));
        picture(media.ImageSelectVolume(), "wiz_destdisk");
        // Tells how large the destination has to be. The size is signed, so it is held at 0 before
        // the cast: a size of -1 would otherwise turn into 18446744073709551615 bytes.
        media.LabelWizardSelectVolumeImportant()->setText(labelText(
            trFmt("wiz_selDestDisk_Note", FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(
                                              form_.selectedDisk->getSize(), 0))))));
    } else {
        std::string text = kv::tr("wiz_volume_hint");
        if (media.mediaTypeChooser() != nullptr && media.mediaTypeChooser()->Selected != nullptr &&
            media.mediaTypeChooser()->Selected->Tag == kRaidMedium) {
            text += " " + kv::tr("wiz_volume_raid_hint");
        }
        setHeader(kv::tr("wiz_volume"), text);
        picture(media.ImageSelectVolume(), "wiz_SelectVolume");
        media.showVolumeNote();
    }
    // Both conditions are needed. The user also comes to this page from the media page with an old
    // scenario still selected, and a disk copy comes back here from the check page; neither may
    // start a scan.
    if (previousWizardPage_ == TabSheetWizardCheck_ && scenario == scanLostVolumes) {
        logWizardInfo("TForm1.updateWizardPageContents volume scan");
        // Takes Continue and Back away during the scan. The header set above for choosing a volume
        // is replaced as well.
        PageControlWizardNavigation_->setCurrentWidget(TabSheetWizardBlank_);
        setHeader(kv::tr("wiz_scanning"), kv::tr("wiz_scanning_hint"));
        form_.scenarios().processScenario();
    } else if (media.selectVolumeTree() != nullptr) {
        // The list exists once the pages' contents are made.
        if (media.selectVolumeTree()->Items().Count() == 0) {
            // An empty list is read from the devices; a filled one is only updated.
            media.refreshdiskTreeSelVol();
        } else {
            media.updateDiskTreeSelVol();
        }
        // Back on the page with the chosen disk's row selected again:
        // that row's pick did nothing (it is the chosen disk), so the
        // choice still lets the wizard go on.
        const TTreeListItem* focused = media.selectVolumeTree()->Focused();
        // The lock is tested here too, since this line would otherwise turn Continue on while a
        // device change is still being dealt with.
        if (!form_.fCopyDiskSelected && form_.selectedDisk != nullptr && focused != nullptr &&
            focused->Selected() && focused->Data == form_.selectedDisk &&
            form_.deviceRefreshCountdown == 0) {
            ActionContinue_->setEnabled(true);
        }
        focusPageControl();
    }
}

// Puts the keyboard on the control the user needs next on the page. Pages without a list of their
// own, such as the welcome and check pages, use Continue.
void TWizardPages::focusPageControl() {
    QWidget* const page = PageControlWizardContent_->currentWidget();
    QWidget* target = BitBtnWizardContinue_;
    if (page == TabSheetWizardChooseMediaType_) {
        target = form_.mediaSelection().mediaTypeChooser();
    } else if (page == TabSheetWizardSelectVolume_) {
        target = form_.mediaSelection().selectVolumeTree();
    } else if (page == TabSheetWizardSelectSaveVol_) {
        target = form_.saveDestination().saveVolumeTree();
    } else if (page == TabSheetWizardScenario_) {
        target = form_.scenarios().scenarioChooser();
    } else if (page == TabSheetWizardDiskTools_) {
        target = form_.scenarios().diskToolsChooser();
    } else if (page == TabSheetWizardDiskDiags_) {
        target = form_.ButtonStartStopScan;
    } else if (page == TabSheetWizardRecover_) {
        return;  // the results place their own focus
    }
    // The choosers and lists may not exist yet, and a hidden or disabled widget cannot usefully
    // take the focus. In those cases the focus stays where it is.
    if (target != nullptr && target->isVisible() && target->isEnabled()) {
        target->setFocus(Qt::OtherFocusReason);
    }
}

// The check page sums up the choices: the medium, the volume (for a disk copy
// with its destination), the scenario with the file systems looked for, and
// the save path when the wizard chose it.
void TWizardPages::enterCheckPage(int scenario) {
    TMediaSelection& media = form_.mediaSelection();
    TScenarioPages& scenarios = form_.scenarios();
    // Has to come first: the summary below reads the file systems and the save folder from the
    // recovery, and these should reflect the options just chosen.
    scenarios.ApplyScenarioOptionsToRecovery(this);
    setHeader(kv::tr("wiz_check"),
              kv::tr(scenario == scanWipe ? "wiz_checkwipe_hint" : "wiz_check_hint"));

    // The file systems looked for, in the order of their types: by the
    // scans only (Explore reads the volume as it is).
    std::string fileSystems;
    // A range test, so it relies on the numbering of the constants: the scans must lie together
    // between these two, and a new constant placed among them counts as a scan. With no recovery
    // the list stays empty.
    if (scenario >= scanDeletedFiles && scenario <= scanLostVolumes && form_.recovery) {
        // FFileSystems is a set of bits, one for each type. With types 0 and 2 set, the text is
        // the first name, a comma and a space, then the third name. The comma goes in only when a
        // name is there already, so it never leads or trails.
        for (int type = 0; type < FileSystemTypeCount; ++type) {
            if ((form_.recovery->FFileSystems &
                 fileSystemBit(static_cast<TFileSystemType>(type))) != 0) {
                if (!fileSystems.empty()) {
                    fileSystems += ", ";
                }
                fileSystems += FileSystemNames[type];
            }
        }
        if (scenarios.CheckBoxScenarioQuickScan()->isChecked()) {
            fileSystems += " (" + kv::tr("wiz_check_quickscan") + ")";
        }
    }
    // With no file systems to name, the caption goes away and the value beside it is left blank.
    LabelWizardCheckScenarioFileSystems_->setVisible(!fileSystems.empty());
    LabelSearchedFileSystems_->setText(labelText(fileSystems));

    // The save path, when the wizard chose it.
    const bool savePathShown = cfgBool("save", "disableSaveDialog", false);
    LabelWizardCheckScenarioSavePath_->setVisible(savePathShown);
    LabelSavePath_->setVisible(savePathShown);
    // The save path row needs 40 more pixels. The height is worked out from the constant and not
    // from the present height, so repeated visits do not make the box grow. The frame and its
    // background picture must get the same value.
    const int boxHeight = CheckScenarioBoxHeight + (savePathShown ? 40 : 0);
    Panel6_->setFixedHeight(boxHeight);
    ImageWizardCheckScenarioPanel_->setFixedHeight(boxHeight);
    if (savePathShown) {
        // The path is cut to fit the box for display only; the recovery keeps its full folder.
        LabelSavePath_->setText(QString::fromStdString(
            ShortenPathForDisplay(form_.recovery ? form_.recovery->FSaveFolder : "", 40)));
    }

    // Medium.
    if (media.mediaTypeChooser() != nullptr && media.mediaTypeChooser()->Selected != nullptr) {
        // The picture and the caption come from the chooser's own item, so the summary matches
        // what the user clicked. With nothing selected the label keeps its previous text.
        ImageWizardCheckMediaType_->setPixmap(
            form_.ImageListMediaTypes->picture(media.mediaTypeChooser()->Selected->ImageIndex));
        LabelWizardCheckMediaType_->setText(
            QString::fromStdString(media.mediaTypeChooser()->Selected->Caption));
    }

    // Volume.
    ImageWizardCheckVolume_->setPixmap(form_.ImageListVolumeTypes->picture(0));
    if (form_.selectedDisk != nullptr) {
        if (form_.fCopyDiskSelected) {
            // Source and destination go on two lines. Copying Disk A to Disk B shows "   Disk A"
            // above "=> Disk B", the spaces standing in for the arrow. Without a destination the
            // arrow is followed by nothing.
            LabelWizardCheckVolume_->setText(QString::fromStdString(
                "   " + form_.selectedDisk->getName() + "\n=> " +
                (form_.destinationDisk != nullptr ? form_.destinationDisk->getName()
                                                  : std::string())));
        } else {
            LabelWizardCheckVolume_->setText(QString::fromStdString(form_.selectedDisk->getName()));
        }
    }

    // Scenario, and for the disk tools the tool.
    if (scenarios.scenarioChooser() != nullptr &&
        scenarios.scenarioChooser()->Selected != nullptr) {
        const TChooserItem* item = scenarios.scenarioChooser()->Selected;
        ImageWizardCheckScenario_->setPixmap(
            form_.ImageListScenarioTypes->picture(item->ImageIndex));
        std::string caption = item->Caption;
        // A tool is named under its scenario: captions "Tools" and "Copy" give "Tools: " with
        // "Copy" on the next line. Without a selected tool the second line stays empty.
        if (scenario == scanDiskTools) {
            caption += ": \n";
            if (scenarios.diskToolsChooser() != nullptr &&
                scenarios.diskToolsChooser()->Selected != nullptr) {
                caption += scenarios.diskToolsChooser()->Selected->Caption;
            }
        }
        LabelWizardCheckScenario_->setText(QString::fromStdString(caption));
    }
}

// Gives each page its number on the path that leads to it. A copy without the save page counts
// media 1, disk 2, scenario 3, tools 4, destination 5 and check 6. The welcome page has no branch;
// it keeps the old number, which the hidden header does not show.
void TWizardPages::updateWizardStep() {
    // The save page takes number 3 when the wizard has it, so s moves all later pages up by one:
    // the scenario page is 3 without it and 4 with it.
    const int s = cfgBool("save", "disableSaveDialog", false) ? 1 : 0;
    const int scenario = form_.scenarios().selectedScenario();
    QWidget* const page = PageControlWizardContent_->currentWidget();
    if (page == TabSheetWizardChooseMediaType_) {
        wizardStep_ = 1;
    } else if (page == TabSheetWizardSelectVolume_) {
        // The second visit, for the destination, follows the tools page at s + 4.
        wizardStep_ = form_.fCopyDiskSelected ? s + 5 : 2;
    } else if (page == TabSheetWizardSelectSaveVol_) {
        wizardStep_ = 3;
    } else if (page == TabSheetWizardScenario_) {
        wizardStep_ = s + 3;
    } else if (page == TabSheetWizardCheck_) {
        // The check page comes after the scenario for a scan (s + 4), after the tools page for a
        // tool (s + 5), and after the destination for a copy (s + 6).
        wizardStep_ = form_.fCopyDiskSelected ? s + 6 : (scenario == scanDiskTools ? s + 5 : s + 4);
    } else if (page == TabSheetWizardRecover_) {
        // Browsing and wiping skip the check page: without the save page they reach the results as
        // step 4, a scan as step 5.
        wizardStep_ = scenario == scanBrowse || scenario == scanWipe ? s + 4 : s + 5;
    } else if (page == TabSheetWizardDiskDiags_) {
        wizardStep_ = s + 5;
    } else if (page == TabSheetWizardDiskTools_) {
        wizardStep_ = s + 4;
    }
    LabelWizardHeaderStep_->setText(
        QString::fromStdString(Format(kv::tr("wiz_stepx"), wizardStep_)));
}

// Brings the main window's actions in line with the page and the chosen disks. It keeps no state
// of its own, so it can be called again after any change of either.
void TWizardPages::updateToolbar() {
    if (!pageContentsReady_) {
        return;
    }
    logWizardInfo("TForm1.updateToolbar");
    QWidget* const page = PageControlWizardContent_->currentWidget();
    const bool volumePage = page == TabSheetWizardSelectVolume_;
    const bool recoverPage = page == TabSheetWizardRecover_;
    // The actions are looked up by name: the rules apply to those the window
    // has.
    const auto enable = [this](const char* name, bool on) {
        // An action that the window lacks is passed over in silence, so a mistyped name shows no
        // error.
        if (auto* action = form_.findChild<QAction*>(name)) {
            action->setEnabled(on);
        }
    };
    const auto show = [this](const char* name, bool on) {
        if (auto* action = form_.findChild<QAction*>(name)) {
            action->setVisible(on);
        }
    };
    enable("ActionRefreshDiskTree", volumePage || page == TabSheetWizardSelectSaveVol_);
    const bool raidMedium = form_.mediaSelection().mediaTypeChooser() != nullptr &&
                            form_.mediaSelection().mediaTypeChooser()->Selected != nullptr &&
                            form_.mediaSelection().mediaTypeChooser()->Selected->Tag == kRaidMedium;
    show("ActionReconstructRAID",
         volumePage && raidMedium && cfgBool("main", "ActionReconstructRAIDVisible", true));
    // There is nothing to save after a wipe, which uses the same results page as the scans.
    const bool saveVisible = recoverPage && form_.scenarios().selectedScenario() != scanWipe &&
                             cfgBool("main", "ActionSaveVisible", true);
    show("ActionSave", saveVisible);
    // Depends on saveVisible and on the save page setting, so the folder can be opened only when
    // the save action shows and the wizard asked for the folder.
    show("ActionOpenSavePath", saveVisible && cfgBool("save", "disableSaveDialog", false) &&
                                   cfgBool("main", "actionOpenSavePath", true));
    show("ActionWipeItem", recoverPage && cfgBool("main", "actionWipeItemVisible", true));
    if (auto* action = form_.findChild<QAction*>("ActionLoadImageFile")) {
        // The action's own visibility is taken into account, so an action that has been hidden
        // elsewhere does not get its button back on the volume page.
        form_.setToolButtonVisible(form_.ToolButtonLoadImageFile,
                                   volumePage && action->isVisible());
    }
    if (auto* action = form_.findChild<QAction*>("ActionCreateImageFile")) {
        form_.setToolButtonVisible(form_.ToolButtonCreateImageFile,
                                   volumePage && action->isVisible());
    }
    enable("ActionLoadImageFile", volumePage);
    for (const char* name : {"ActionCreateImageFile", "ActionRestoreImageFile", "ActionWipeDisk",
                             "ActionViewDisk", "ActionDiskInfo", "ActionRefreshDisk"}) {
        // These work on the chosen disk and on no particular page, so they stay enabled after the
        // volume page is left.
        enable(name, form_.selectedDisk != nullptr);
    }
    enable("ActionCopyDisk", form_.selectedDisk != nullptr && form_.destinationDisk != nullptr);
    // Must follow the line above, because it reads from the action whether copying is enabled.
    explainCopyDisk();
    enable("ActionSelectAll", recoverPage);
    form_.setToolButtonVisible(form_.PanelSearch, recoverPage);
}

void TWizardPages::explainCopyDisk() {
    auto* action = form_.findChild<QAction*>("ActionCopyDisk");
    if (action == nullptr) {
        return;
    }
    // The destination is chosen only in the disk tools' scenario, which the
    // configuration may hide: a greyed item says where to go, and how to
    // show the scenario when it is hidden.
    std::string text;
    if (!action->isEnabled()) {
        // The two settings have different defaults. With neither in the configuration, shown is
        // false and the text explains how to make the scenario visible.
        const bool shown = cfgBool("main", "visibleScanDiskTools", false) &&
                           cfgBool("main", "enableScanDiskTools", true);
        // The text names the user's configuration file, or has an empty name in its place when no
        // configuration is loaded.
        const std::string configFile = globalConfig ? globalConfig->userFileName() : std::string();
        text = shown ? kv::tr("hint_copydisk_scenario") : trFmt("hint_copydisk_hidden", configFile);
    }
    // For an enabled action the text is empty, which also removes an explanation set earlier.
    action->setToolTip(QString::fromStdString(text));
    // Qt answers the action's caption when its tool tip is empty, so an enabled item gets its own
    // name as status text.
    action->setStatusTip(action->toolTip());
}

// ---- Small handlers ----------------------------------------------------------------------

void TWizardPages::LabelWizardWelcomeURLClick() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.LabelWelcomeURLClick");
    // Opens the text the label shows, so the address the user reads is the one that is launched.
    Launchwebbrowser(LabelWizardWelcomeURL_->text().toStdString(), true);
}

void TWizardPages::BitBtnWizardProgressCancelClick(QObject* /*sender*/) {
    logWizardInfo("TForm1.BitBtnWizardProgressCancelClick");
    // Turned off on the first click, so an impatient second click has no effect.
    BitBtnWizardProgressCancel_->setEnabled(false);
    updateWizardNavControls();
}

void TResultViews::CheckBoxThumbnailsAutoEnlargeChange(QObject* /*sender*/) {
    // The check box can change before the browser exists, and the setting then has nothing to act
    // on.
    if (thumbBrowser_ != nullptr) {
        thumbBrowser_->EnlargeHot = CheckBoxThumbnailsAutoEnlarge_->isChecked();
    }
}

// Opens a folder from the file list by moving the tree's selection to it. Files, unnamed items and
// calls made before both models and the tree exist are ignored.
void TResultViews::FolderDblClick(TVolumeItem* item) {
    logWizardInfo("TForm1.FolderDblClick");
    if (item == nullptr || item->getName().empty() || !item->isContainer() || !form_.tableModel ||
        !form_.treeModel || resultTree_ == nullptr) {
        return;
    }
    TResultTreeNode* selected = resultTree_->getFirstSelected();
    if (selected == nullptr) {
        return;
    }
    // The item is looked up among the children of the selected node by its index in its parent, so
    // the list must be showing that node's contents. If no child has the index, the selection
    // stays as it is.
    TResultTreeNode* node = findChildNodeByIndex(selected, item->getIndexInParent());
    if (node == nullptr) {
        return;
    }
    // The node is opened and brought into view before it is selected, and the change handler is
    // then called directly to follow the new selection.
    expandNodeLevels(node, 1);
    resultTree_->scrollIntoView(node);
    resultTree_->selectNode(node);
    resultTreeChange(node);
}

// ---- Device-change navigation lock -------------------------------------------------------

void TWizardPages::TimerUSBUpdateStartTimer(QObject* /*sender*/) {
    // The two states are kept before anything is switched off, as the stop handler gives them
    // back. Read after the lock they would both be false, and the wizard would stay stuck.
    continueEnabledBeforeLock_ = ActionContinue_->isEnabled();
    goBackEnabledBeforeLock_ = ActionGoBack_->isEnabled();
    ActionContinue_->setEnabled(false);
    ActionGoBack_->setEnabled(false);
}

void TWizardPages::TimerUSBUpdateStopTimer(QObject* /*sender*/) {
    // The disk list may have been read again meanwhile, which forgets the
    // chosen disk, and a row may have been picked while the lock held: on the
    // volume page Continue follows the choice as it is now.
    bool continueEnabled = continueEnabledBeforeLock_;
    if (PageControlWizardContent_->currentWidget() == TabSheetWizardSelectVolume_) {
        // The saved state is dropped on this page only. If Continue was on for a disk that has
        // since disappeared, restoring it would let the user go on without one.
        continueEnabled = form_.mediaSelection().volumeChoiceComplete();
    }
    ActionContinue_->setEnabled(continueEnabled);
    ActionGoBack_->setEnabled(goBackEnabledBeforeLock_);
    // Zero ends the lock for updateWizardNavControls and enterVolumePage as well, which test it
    // before they turn Back or Continue on.
    form_.deviceRefreshCountdown = 0;
}

}  // namespace kv
