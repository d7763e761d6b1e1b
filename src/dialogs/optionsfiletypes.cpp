// The file-type page of the options window: seven fixed groups of file
// types and a custom choice, turned into a filter expression over the MIME
// texts of the carving analyser's registry.
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <vector>

#include "carving/mimetypes.h"
#include "dialogs/dialoghelpers.h"
#include "dialogs/optionsform.h"
#include "foundation/format.h"
#include "foundation/lang.h"
#include "foundation/logging.h"

namespace kv {

namespace {

constexpr const char* kOfficeFilter =
    "(application/msword)|(application/msexcel)|(application/mspowerpoint)";

// The position in this list is the group number: MimeFilterForGroup switches on it and the
// configuration stores it. Entries must therefore not be reordered. The custom entry comes last,
// at index 7, which is where kCustomMimeGroup has to point.
constexpr const char* kGroupKeys[] = {
    "opt_filetypesfilter_all",   "opt_filetypesfilter_images", "opt_filetypesfilter_videos",
    "opt_filetypesfilter_audio", "opt_filetypesfilter_apps",   "opt_filetypesfilter_office",
    "opt_filetypesfilter_text",  "opt_filetypesfilter_custom",
};

}  // namespace

// Only creates and arranges the widgets. The captions and the group names come later from
// translateFileTypesPage, and the rows from UpdateTabSheetMimeTypes once the registry is set.
void TOptionsForm::buildFileTypesPage() {
    TabSheetFileTypes = addPage("TabSheetFileTypes");
    auto* column = new QVBoxLayout(TabSheetFileTypes);
    Label2 = named(new QLabel(TabSheetFileTypes), "Label2");
    Label2->setWordWrap(true);
    Label3 = named(new QLabel(TabSheetFileTypes), "Label3");
    ComboBoxMimeFilter = named(new QComboBox(TabSheetFileTypes), "ComboBoxMimeFilter");
    Label4 = named(new QLabel(TabSheetFileTypes), "Label4");
    ListViewFileTypes = named(new QTreeWidget(TabSheetFileTypes), "ListViewFileTypes");
    ListViewFileTypes->setColumnCount(2);
    ListViewFileTypes->setRootIsDecorated(false);
    ListViewFileTypes->setSortingEnabled(false);
    ListViewFileTypes->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListViewFileTypes->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The type names take the room the short extensions leave: at a fixed
    // 160 pixels "application/mspowerpoint" was cut.
    ListViewFileTypes->header()->setStretchLastSection(false);
    // A header has sections only for columns that exist, so setColumnCount(2) has to come before
    // the resize mode and width of single sections are set.
    ListViewFileTypes->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    ListViewFileTypes->header()->resizeSection(1, 80);
    LabelEnabledFileTypesCount = named(new QLabel(TabSheetFileTypes), "LabelEnabledFileTypesCount");
    column->addWidget(Label2);
    column->addWidget(Label3);
    column->addWidget(ComboBoxMimeFilter);
    // The count is a bare number: it reads as the caption's figure only
    // beside it ("Enabled file types: 258").
    auto* caption = new QHBoxLayout;
    caption->addWidget(Label4);
    caption->addWidget(LabelEnabledFileTypesCount);
    caption->addStretch(1);
    column->addLayout(caption);
    column->addWidget(ListViewFileTypes, 1);
}

void TOptionsForm::translateFileTypesPage() {
    TabSheetFileTypes->setWindowTitle(qs(kv::tr("opt_tabSheetFileTypes")));
    Label2->setText(qs(kv::tr("opt_tabSheetFileTypes_lbltop")));
    Label3->setText(qs(kv::tr("opt_tabSheetFileTypes_lblfilter")));
    Label4->setText(qs(kv::tr("opt_tabSheetFileTypes_lbltypes")));
    if (ListViewFileTypes->columnCount() >= 2) {
        ListViewFileTypes->setHeaderLabels({qs(kv::tr("opt_tabSheetFileTypes_filetype")),
                                            qs(kv::tr("opt_tabSheetFileTypes_extension"))});
    }
    ComboBoxMimeFilter->clear();
    for (const char* key : kGroupKeys) {
        ComboBoxMimeFilter->addItem(qs(kv::tr(key)));
    }
    // Adding the first item to an empty combo box makes it current, which would look like a choice
    // of "all". The selection stays empty until LoadOptionsFromConfig sets the stored group.
    ComboBoxMimeFilter->setCurrentIndex(-1);
}

std::string TOptionsForm::MimeFilterForGroup(int group, const std::string& custom) {
    switch (group) {
        case 1:
            return "image/*";
        case 2:
            return "video/*";
        case 3:
            return "audio/*";
        case 4:
            return "application/*";
        case 5:
            return kOfficeFilter;
        case 6:
            return "text/*";
        case kCustomMimeGroup:
            return custom;
        default:
            return "*";
    }
}

// Rebuilds all rows from the registry and checks those the current group's filter matches. Without
// a registry it returns before EvalTabSheetMimeTypes, so the loaded custom filter is not
// overwritten from an empty list.
void TOptionsForm::UpdateTabSheetMimeTypes() {
    globalLogger().Log(TLogLevel::INFO, "TOptionsForm.UpdateTabSheetMimeTypes");
    if (mimeTypes == nullptr) {
        return;
    }
    {
        // Filling the rows is no click of the user's.
        const QSignalBlocker quiet(ListViewFileTypes);
        ListViewFileTypes->clear();
        const std::string expression =
            MimeFilterForGroup(ComboBoxMimeFilter->currentIndex(), customMimeFilter_);
        std::vector<uint16_t> ids;
        ids.reserve(16);
        try {
            mimeTypes->getFilteredIds(expression, &ids);
        } catch (const std::exception& e) {
            // A hand-edited custom filter that does not parse checks nothing.
            globalLogger().LogFmt(TLogLevel::ERROR,
                                  "TOptionsForm.UpdateTabSheetMimeTypes: filter %s: %s", expression,
                                  e.what());
        }
        // Turns the list of matching ids into one flag per registry id, so the row loop looks each
        // id up directly. With ids {0, 2} and four types the flags are true, false, true, false.
        std::vector<bool> selected(static_cast<size_t>(mimeTypes->getCount()), false);
        for (const uint16_t id : ids) {
            if (id < selected.size()) {
                selected[id] = true;
            }
        }
        for (int32_t id = 0; id < mimeTypes->getCount(); ++id) {
            const TMimeType* type = mimeTypes->getById(static_cast<uint16_t>(id));
            if (type == nullptr) {
                continue;
            }
            auto* row =
                new QTreeWidgetItem(ListViewFileTypes, {qs(type->MimeType), qs(type->Extension)});
            row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
            row->setCheckState(0, selected[static_cast<size_t>(id)] ? Qt::Checked : Qt::Unchecked);
        }
    }
    // The blocker kept the check marks from reporting themselves, so the count has to be refreshed
    // by hand here.
    EvalTabSheetMimeTypes();
}

// Counts the checked rows and, in the custom group only, rebuilds customMimeFilter_ from them.
// With image/png and image/gif checked, in that row order, the filter becomes
// "image/png|image/gif" and the count 2. In the fixed groups the custom filter stays untouched, so
// the user can come back to it.
void TOptionsForm::EvalTabSheetMimeTypes() {
    globalLogger().Log(TLogLevel::INFO, "TOptionsForm.EvalTabSheetMimeTypes");
    const bool custom = ComboBoxMimeFilter->currentIndex() == kCustomMimeGroup;
    if (custom) {
        // The text is rebuilt from nothing, so a wildcard typed into the configuration is replaced
        // by the names of the rows it checked.
        customMimeFilter_.clear();
    }
    int count = 0;
    for (int i = 0; i < ListViewFileTypes->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = ListViewFileTypes->topLevelItem(i);
        if (row->checkState(0) != Qt::Checked) {
            continue;
        }
        ++count;
        if (custom) {
            if (!customMimeFilter_.empty()) {
                customMimeFilter_ += "|";
            }
            customMimeFilter_ += row->text(0).toStdString();
        }
    }
    LabelEnabledFileTypesCount->setText(qs(Format("%d", count)));
}

void TOptionsForm::ComboBoxMimeFilterSelect() {
    UpdateTabSheetMimeTypes();
}

void TOptionsForm::ListViewFileTypesClick() {
    // The rows keep their check marks: the current set becomes the custom
    // filter.
    if (ComboBoxMimeFilter->currentIndex() != kCustomMimeGroup) {
        // Setting the index from code does not emit activated, so UpdateTabSheetMimeTypes does not
        // run and the user's check marks survive. With three images checked under group 1,
        // clearing one moves the box to the custom group, and the call below builds the filter
        // from the two that remain, replacing any earlier custom filter.
        ComboBoxMimeFilter->setCurrentIndex(kCustomMimeGroup);
    }
    EvalTabSheetMimeTypes();
}

}  // namespace kv
