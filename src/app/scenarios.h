// The scenario and disk-tool pages: the scenarios the engine's disk allows,
// the file systems each looks for (configured per scenario and medium, plus
// what a trial mount finds), the options handed to the engine, the disk
// tools, and the start of the chosen scenario. The main window owns it.
#pragma once

#include <QObject>
#include <array>

#include "engine/params.h"
#include "engine/recoverymounter.h"

class QCheckBox;
class QFrame;
class QLabel;
class QWidget;

namespace kv {

class TChooser;
class TForm1;

class TScenarioPages : public QObject {
public:
    explicit TScenarioPages(TForm1& form);

    // Makes the controls of the scenario page and of the disk-tools page.
    void buildLayout(QWidget* scenarioPage, QWidget* toolsPage);
    // The scenario and disk-tool pages' part of the wizard's one-time set-up.
    void initScenarioAndToolPages();
    void updateScenarioChooserItem(QObject* sender);
    void ChooserScenarioChange(QObject* sender);
    void ChooserScenarioSelChange(QObject* sender);
    TFileSystemSet getScenarioFileSystems(int medium, int scenario, bool& quick);
    void SetCheckBoxesToFSSet(TFileSystemSet set, bool quick);
    void ApplyScenarioOptionsToRecovery(QObject* sender);
    void ChooserDiskToolsChange(QObject* sender);
    void ImageScenarioDetailsClick();
    // Starts the chosen scenario in the engine.
    void processScenario();
    // Drops the results shown.
    void clearResults();
    // Gives the result tree the focus when one of its folders is selected.
    void focusResults();
    // The tags of the selected scenario and disk tool; -1 for none.
    int selectedScenario() const;
    int selectedDiskTool() const;

    TChooser* scenarioChooser() const { return scenarioChooser_; }
    TChooser* diskToolsChooser() const { return diskToolsChooser_; }
    QFrame* PanelScenarioDetails() const { return PanelScenarioDetails_; }
    QLabel* ImageScenarioDetails() const { return ImageScenarioDetails_; }
    QCheckBox* CheckBoxScenarioUDF() const { return CheckBoxScenarioUDF_; }
    QCheckBox* CheckBoxScenarioQuickScan() const { return CheckBoxScenarioQuickScan_; }

    QCheckBox* CheckBoxScenarioEXFAT() const { return CheckBoxScenarioEXFAT_; }
    QCheckBox* CheckBoxScenarioEXT2() const { return CheckBoxScenarioEXT2_; }
    QCheckBox* CheckBoxScenarioFAT() const { return CheckBoxScenarioFAT_; }
    QCheckBox* CheckBoxScenarioHFS() const { return CheckBoxScenarioHFS_; }
    QCheckBox* CheckBoxScenarioISO() const { return CheckBoxScenarioISO_; }
    QCheckBox* CheckBoxScenarioNTFS() const { return CheckBoxScenarioNTFS_; }
    QCheckBox* CheckBoxScenarioRAW() const { return CheckBoxScenarioRAW_; }
    QLabel* LabelWizardDiskTools() const { return LabelWizardDiskTools_; }
    QLabel* LabelWizardScenarioInfo() const { return LabelWizardScenarioInfo_; }

private:
    TForm1& form_;

    // The check boxes of the file systems and the kinds they stand for.
    struct TFileSystemBox {
        QCheckBox* box;
        TFileSystemType type;
    };
    std::array<TFileSystemBox, 8> fileSystemBoxes() const;

    // Scenario page.
    QFrame* Panel4_ = nullptr;
    QFrame* PanelWizardScenario_ = nullptr;
    QLabel* LabelWizardScenarioInfo_ = nullptr;
    QLabel* LabelWizardScenarioDetails_ = nullptr;
    QLabel* ImageScenarioDetails_ = nullptr;
    QFrame* PanelScenarioDetails_ = nullptr;
    QLabel* LabelWizardScenarioDetailsText_ = nullptr;
    QCheckBox* CheckBoxScenarioFAT_ = nullptr;
    QCheckBox* CheckBoxScenarioEXFAT_ = nullptr;
    QCheckBox* CheckBoxScenarioHFS_ = nullptr;
    QCheckBox* CheckBoxScenarioISO_ = nullptr;
    QCheckBox* CheckBoxScenarioNTFS_ = nullptr;
    QCheckBox* CheckBoxScenarioEXT2_ = nullptr;
    QCheckBox* CheckBoxScenarioUDF_ = nullptr;
    QCheckBox* CheckBoxScenarioRAW_ = nullptr;
    QCheckBox* CheckBoxScenarioQuickScan_ = nullptr;
    // Disk-tools page.
    QFrame* Panel7_ = nullptr;
    QFrame* PanelWizardDiskTools_ = nullptr;
    QLabel* LabelWizardDiskTools_ = nullptr;

    TChooser* scenarioChooser_ = nullptr;
    TChooser* diskToolsChooser_ = nullptr;
};

}  // namespace kv
