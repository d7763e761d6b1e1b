// The RAID dialog's notices: members that cannot be read together, the
// warnings OK gives before the set is read, and the member left out and
// rebuilt from parity.
#include "dialogs/raidform.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "dialogs/dialoghelpers.h"
#include "dialogs/raidformhelpers.h"
#include "disks/diskmanager.h"
#include "disks/raiddisk.h"
#include "disks/raidmembers.h"
#include "disks/raidtypes.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/soundplayer.h"
#include "foundation_gui/pictures.h"

namespace kv {

using namespace raidform;

namespace {

std::string memberIssueText(const TRAIDMemberIssue& issue) {
    switch (issue.kind) {
        case TRAIDMemberIssue::Kind::sameDisk:
            return trFmt("raid_error_samedisk", issue.member, issue.name, issue.other);
        case TRAIDMemberIssue::Kind::emptyMember:
            return trFmt("raid_error_emptymember", issue.member, issue.name);
        case TRAIDMemberIssue::Kind::firstSectorPastEnd:
            return trFmt("raid_error_firstsectorpastend", issue.firstSector, issue.member,
                         issue.name, issue.memberBlocks);
        case TRAIDMemberIssue::Kind::shortMember:
            return trFmt(issue.parity ? "raid_warn_shortmember_parity" : "raid_warn_shortmember",
                         issue.member, issue.name, issue.cutBlocks);
        case TRAIDMemberIssue::Kind::otherArray:
        case TRAIDMemberIssue::Kind::otherRole:
        case TRAIDMemberIssue::Kind::sameBytes:
        case TRAIDMemberIssue::Kind::staleMember:
        case TRAIDMemberIssue::Kind::impossibleRole:
            // Told with the parity warnings when OK is pressed.
            return issue.describe();
    }
    return "";
}

}  // namespace

std::string TRAIDForm::memberError() const {
    if (raidDisk_ == nullptr) {
        return "";
    }
    for (const TRAIDMemberIssue& issue : CheckRAIDMembers(*raidDisk_)) {
        if (issue.isError()) {
            return memberIssueText(issue);
        }
    }
    return "";
}

std::string TRAIDForm::memberWarning() const {
    if (raidDisk_ == nullptr) {
        return "";
    }
    for (const TRAIDMemberIssue& issue : CheckRAIDMembers(*raidDisk_)) {
        if (!issue.isError()) {
            return memberIssueText(issue);
        }
    }
    return "";
}

void TRAIDForm::ButtonOKClick() {
    logInfo("TRAIDForm.ButtonOKClick");
    if (!UpdateRAIDParams()) {
        // The dialog stays open with the error shown.
        updateGUIControls();
        return;
    }
    // Members that do not belong together are told before the set is read:
    // the first OK shows the warning, the next one reads the set as it is.
    const std::string key = setKey();
    if (parityWarnedFor_ != key) {
        std::vector<std::string> texts;
        doubtedMembers_.clear();
        std::vector<TRAIDMemberIssue> issues = CheckRAIDMemberContents(*raidDisk_);
        if (leaveOutMember(issues)) {
            return;
        }
        for (const TRAIDMemberIssue& issue : issues) {
            texts.push_back(issue.describe());
            for (const int member : issue.doubtedMembers()) {
                doubtedMembers_.push_back(member);
            }
        }
        for (const std::string& text : CheckRAIDParity(*raidDisk_).warnings()) {
            texts.push_back(text);
        }
        std::string warning;
        for (const std::string& text : texts) {
            warning += (warning.empty() ? "" : "; ") + text;
        }
        if (!warning.empty()) {
            globalLogger().Log(TLogLevel::WARNING, "TRAIDForm.ButtonOKClick: " + warning);
            parityWarning_ = trFmt("raid_warn_parity", warning);
            parityWarnedFor_ = key;
            updateGUIControls();
            return;
        }
    }
    raidDisk_->setDoubtedMembers(parityWarnedFor_ == key ? doubtedMembers_ : std::vector<int>());
    accept();
}

bool TRAIDForm::leaveOutMember(std::vector<TRAIDMemberIssue>& issues) {
    const int slot = ChooseMemberToLeaveOut(*raidDisk_, issues);
    TDisk* disk = slot > 0 ? raidDisk_->getMember(slot - 1, false) : nullptr;
    // A member the user chose again after it was left out is read.
    if (disk == nullptr || disk == leftOutDisk_) {
        for (TRAIDMemberIssue& issue : issues) {
            issue.leftOut = false;
        }
        return false;
    }
    leftOutDisk_ = disk;
    const std::string text = issues.front().describe();
    globalLogger().Log(TLogLevel::WARNING, "TRAIDForm.ButtonOKClick: " + text);
    // The row shows the member missing; choosing its disk again puts it back.
    diskCombos[slot - 1]->setCurrentIndex(0);
    UpdateRAIDParams();
    parityWarning_ = trFmt("raid_warn_leftout", text);
    parityWarnedFor_ = setKey();
    doubtedMembers_.clear();
    updateGUIControls();
    return true;
}

std::string TRAIDForm::setKey() const {
    if (raidDisk_ == nullptr) {
        return "";
    }
    const TRAIDParameters& p = raidDisk_->params();
    std::string key =
        Format("%d %d %d %s", static_cast<int64_t>(p.raidType()),
               static_cast<int64_t>(p.parityRotation()), p.stripeSectors(), p.getDiskOrderStr());
    for (int i = 0; i < p.diskCount(); ++i) {
        const TDisk* member = raidDisk_->getMember(i, false);
        key += Format(" %p:%d", static_cast<const void*>(member), p.getFirstSector(i));
    }
    return key;
}

}  // namespace kv
