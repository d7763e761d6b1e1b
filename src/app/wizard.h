// The wizard's pages and the way through them: the header, the page control
// with its pages, the welcome and check pages, the navigation strip with
// Continue and Back, the one-time set-up of every page's texts and pictures,
// the page graph that Continue and Back follow, the work done on entering a
// page, the step number in the header, the toolbar's state per page, and the
// lock that device events put on the navigation. The main window owns it.
#pragma once

#include <QObject>
#include <string>

class QAction;
class QFrame;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace kv {

class TForm1;

class TWizardPages : public QObject {
public:
    explicit TWizardPages(TForm1& form);

    // Makes the header, the page control with its pages, the welcome and
    // check pages and the navigation strip, in the window's central column.
    void buildLayout(QWidget* central, QVBoxLayout* column);
    // The navigation strip goes under the pages.
    void buildNavigation(QWidget* central, QVBoxLayout* column);

    // ---- Pages and navigation
    // One-time set-up of texts, pictures and the controls made at run time.
    void initWizardPageContents();
    void setWizardContentPage(QWidget* page);
    void WizardContinue(QObject* sender);
    // Return that no control took: presses Continue, the page's default
    // button, when it is shown and enabled. True when it did.
    bool pressDefaultButton();
    void WizardGoBack(QObject* sender);
    void ActionContinueExecute(QObject* sender);
    void ActionGoBackExecute(QObject* sender);
    void updateWizardNavControls();
    // The work on entering the current page.
    void updateWizardPageContents();
    void updateWizardStep();
    // Visibility and enabling of the toolbar's actions by page; nothing
    // before the page contents are built.
    void updateToolbar();
    void BitBtnWizardProgressCancelClick(QObject* sender);
    void LabelWizardWelcome3Click() {}
    void LabelWizardWelcomeURLClick();
    // The device-change navigation lock around TimerUSBUpdate (the enabled
    // states of Continue and Back from before the lock are kept below).
    void TimerUSBUpdateStartTimer(QObject* sender);
    void TimerUSBUpdateStopTimer(QObject* sender);
    // The wizard contents have been built; the toolbar update waits for it.
    bool pageContentsReady() const { return pageContentsReady_; }

    // Height of the check page's scenario box in the stored layout; 40 more
    // while the save path is shown.
    static constexpr int CheckScenarioBoxHeight = 96;

    // ---- Controls others work with
    QFrame* PanelWizardHeader() const { return PanelWizardHeader_; }
    QLabel* LabelWizardHeaderTitle() const { return LabelWizardHeaderTitle_; }
    QLabel* LabelWizardHeaderText() const { return LabelWizardHeaderText_; }
    QStackedWidget* PageControlWizardContent() const { return PageControlWizardContent_; }
    QWidget* TabSheetWizardWelcome() const { return TabSheetWizardWelcome_; }
    QWidget* TabSheetWizardChooseMediaType() const { return TabSheetWizardChooseMediaType_; }
    QWidget* TabSheetWizardSelectVolume() const { return TabSheetWizardSelectVolume_; }
    QWidget* TabSheetWizardSelectSaveVol() const { return TabSheetWizardSelectSaveVol_; }
    QWidget* TabSheetWizardScenario() const { return TabSheetWizardScenario_; }
    QWidget* TabSheetWizardCheck() const { return TabSheetWizardCheck_; }
    QWidget* TabSheetWizardRecover() const { return TabSheetWizardRecover_; }
    QWidget* TabSheetWizardDiskDiags() const { return TabSheetWizardDiskDiags_; }
    QWidget* TabSheetWizardDiskTools() const { return TabSheetWizardDiskTools_; }
    QFrame* PanelWizardWelcome() const { return PanelWizardWelcome_; }
    QFrame* PanelWizardWelcomeImagePanel() const { return PanelWizardWelcomeImagePanel_; }
    QLabel* LabelWizardWelcomeURL() const { return LabelWizardWelcomeURL_; }
    QStackedWidget* PageControlWizardNavigation() const { return PageControlWizardNavigation_; }
    QWidget* TabSheetWizardNavigation() const { return TabSheetWizardNavigation_; }
    QWidget* TabSheetWizardProgress() const { return TabSheetWizardProgress_; }
    QWidget* TabSheetWizardBlank() const { return TabSheetWizardBlank_; }
    QPushButton* BitBtnWizardContinue() const { return BitBtnWizardContinue_; }
    QPushButton* BitBtnWizardBack() const { return BitBtnWizardBack_; }
    // Continue and Back; the two buttons of the navigation strip follow them.
    QAction* ActionContinue() const { return ActionContinue_; }
    QAction* ActionGoBack() const { return ActionGoBack_; }

    QPushButton* BitBtnWizardProgressCancel() const { return BitBtnWizardProgressCancel_; }
    QGroupBox* GroupBoxLegend() const { return GroupBoxLegend_; }
    QLabel* LabelSavePath() const { return LabelSavePath_; }
    QLabel* LabelSearchedFileSystems() const { return LabelSearchedFileSystems_; }
    QLabel* LabelWizardCheckMediaType() const { return LabelWizardCheckMediaType_; }
    QLabel* LabelWizardCheckScenario() const { return LabelWizardCheckScenario_; }
    QLabel* LabelWizardCheckScenarioFileSystems() const {
        return LabelWizardCheckScenarioFileSystems_;
    }
    QLabel* LabelWizardCheckScenarioSavePath() const { return LabelWizardCheckScenarioSavePath_; }
    QLabel* LabelWizardCheckVolume() const { return LabelWizardCheckVolume_; }
    QLabel* LabelWizardHeaderStep() const { return LabelWizardHeaderStep_; }
    QLabel* LabelWizardWelcome1() const { return LabelWizardWelcome1_; }
    QLabel* LabelWizardWelcome2() const { return LabelWizardWelcome2_; }
    QFrame* Panel6() const { return Panel6_; }

private:
    // The tooltip of the Copy disk action while it is greyed: where its
    // destination is chosen, and how to show that scenario when hidden.
    void explainCopyDisk();
    TForm1& form_;

    void buildWelcomePage();
    void buildCheckPage();
    void enterVolumePage(int scenario);
    // Gives the focus to what the page asks for (its choices, its list, or
    // Continue), so that the keys act on the page and not on whatever the
    // focus fell to when the last page's control went.
    void focusPageControl();
    void enterCheckPage(int scenario);
    void setHeader(const std::string& title, const std::string& text);

    // Header.
    QFrame* PanelWizardHeader_ = nullptr;
    QLabel* ImageWizardHeaderPanel_ = nullptr;
    QLabel* ImageWizardHeaderStep_ = nullptr;
    QLabel* LabelWizardHeaderTitle_ = nullptr;
    QLabel* LabelWizardHeaderText_ = nullptr;
    QLabel* LabelWizardHeaderStep_ = nullptr;

    // Pages.
    QStackedWidget* PageControlWizardContent_ = nullptr;
    QWidget* TabSheetWizardWelcome_ = nullptr;
    QWidget* TabSheetWizardChooseMediaType_ = nullptr;
    QWidget* TabSheetWizardSelectVolume_ = nullptr;
    QWidget* TabSheetWizardSelectSaveVol_ = nullptr;
    QWidget* TabSheetWizardScenario_ = nullptr;
    QWidget* TabSheetWizardCheck_ = nullptr;
    QWidget* TabSheetWizardRecover_ = nullptr;
    QWidget* TabSheetWizardDiskDiags_ = nullptr;
    QWidget* TabSheetWizardDiskTools_ = nullptr;

    // Welcome page.
    QFrame* PanelWizardWelcome_ = nullptr;
    QFrame* PanelWizardWelcomeImagePanel_ = nullptr;
    QLabel* LabelWizardWelcomeURL_ = nullptr;
    QLabel* LabelWizardWelcome1_ = nullptr;
    QLabel* LabelWizardWelcome2_ = nullptr;
    QLabel* LabelWizardWelcome3_ = nullptr;
    QLabel* LabelWizardWelcome4_ = nullptr;
    QLabel* LabelWizardWelcome5_ = nullptr;
    QLabel* ImageWizardWelcome_ = nullptr;
    QLabel* ImageWizardWelcomeRight_ = nullptr;

    // Check page: one box each for the medium (Panel1), the volume (Panel2)
    // and the scenario (Panel6).
    QFrame* PanelWizardCheck_ = nullptr;
    QFrame* Panel1_ = nullptr;
    QFrame* Panel2_ = nullptr;
    QFrame* Panel6_ = nullptr;
    QLabel* ImageWizardCheckMediaTypePanel_ = nullptr;
    QLabel* ImageWizardCheckVolumePanel_ = nullptr;
    QLabel* ImageWizardCheckScenarioPanel_ = nullptr;
    QLabel* ImageWizardCheckMediaTypeCheck_ = nullptr;
    QLabel* ImageWizardCheckVolumeCheck_ = nullptr;
    QLabel* ImageWizardCheckScenarioCheck_ = nullptr;
    QLabel* ImageWizardCheckMediaType_ = nullptr;
    QLabel* ImageWizardCheckVolume_ = nullptr;
    QLabel* ImageWizardCheckScenario_ = nullptr;
    QLabel* LabelWizardCheckMediaTypeText_ = nullptr;
    QLabel* LabelWizardCheckVolumeText_ = nullptr;
    QLabel* LabelWizardCheckScenarioText_ = nullptr;
    QLabel* LabelWizardCheckMediaType_ = nullptr;
    QLabel* LabelWizardCheckVolume_ = nullptr;
    QLabel* LabelWizardCheckScenario_ = nullptr;
    QLabel* LabelWizardCheckScenarioFileSystems_ = nullptr;
    QLabel* LabelSearchedFileSystems_ = nullptr;
    QLabel* LabelWizardCheckScenarioSavePath_ = nullptr;
    QLabel* LabelSavePath_ = nullptr;

    // Navigation strip with its legend.
    QStackedWidget* PageControlWizardNavigation_ = nullptr;
    QWidget* TabSheetWizardNavigation_ = nullptr;
    QWidget* TabSheetWizardProgress_ = nullptr;
    QWidget* TabSheetWizardBlank_ = nullptr;
    QPushButton* BitBtnWizardBack_ = nullptr;
    QPushButton* BitBtnWizardContinue_ = nullptr;
    QGroupBox* GroupBoxLegend_ = nullptr;
    QLabel* LabelProgressScan_ = nullptr;
    QProgressBar* ProgressBarScan_ = nullptr;
    QPushButton* BitBtnWizardProgressCancel_ = nullptr;
    QLabel* ImageLegendLost_ = nullptr;
    QLabel* ImageLegendNormal_ = nullptr;
    QLabel* LabelLostFolder_ = nullptr;
    QLabel* LabelNormalFolder_ = nullptr;
    QAction* ActionContinue_ = nullptr;
    QAction* ActionGoBack_ = nullptr;

    QWidget* previousWizardPage_ = nullptr;
    int wizardStep_ = 0;
    bool pageContentsReady_ = false;
    // The enabled states of Continue and Back from before the device-change
    // navigation lock.
    bool continueEnabledBeforeLock_ = false;
    bool goBackEnabledBeforeLock_ = false;
};

}  // namespace kv
