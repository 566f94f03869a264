/*
 * Runs the application-table jobs over a monitor session: listing the applications on a terminal,
 * rebuilding a damaged table, and deleting one application. Each job builds a session from the
 * DownloadJob, handshakes and identifies the terminal, does its work and ends through
 * EndMonitorJob. A listing is read into a fresh AppDirectory and only on success replaces the
 * caller's directory and the host's list. Deletion copies what it needs from the previous listing
 * before touching the terminal, then lists again to refresh.
 */
#include "jobs/app_directory.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "common/job_host.h"
#include "formats/bytes.h"
#include "jobs/end_step.h"
#include "jobs/link_messages.h"
#include "link/terminal_link.h"
#include "monitor/file_commands.h"

namespace dorvanes {

namespace {

// Types 0 to 3 are programs, fonts and the like; above them lie an application's own files.
constexpr std::uint8_t kLastNonParameterType = 3;

// Listing and repair run up to three handshake-and-identify rounds; a deletion gets one.
constexpr int kListingRounds = 3;
constexpr int kDeletionRounds = 1;
constexpr std::uint8_t kHighestSlot = static_cast<std::uint8_t>(kSlotCount - 1);

// The slot named by an "Error APP -<n>" line, or `fallback` when the number is missing or
// beyond the last slot.
std::uint8_t SlotFromErrorLine(const std::string& line, std::uint8_t fallback) {
    // Reading starts just after the first '-'; spaces before the digits are skipped.
    const auto dash = line.find('-');
    std::size_t i = dash + 1;
    while (i < line.size() && line[i] == ' ')
        ++i;
    unsigned value = 0;
    bool digits = false;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        digits = true;
        value = value * 10 + static_cast<unsigned>(line[i] - '0');
        // Checking after each digit stops the value as soon as it passes the last slot, so it can
        // never overflow.
        if (value > kHighestSlot) return fallback;
    }
    return digits ? static_cast<std::uint8_t>(value) : fallback;
}

}  // namespace

std::string TrimTrailingSpaces(const std::string& text) {
    // Text of spaces only, or empty text, gives an empty string.
    const auto end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Both sides are trimmed before comparing; the first matching line wins, and -1 means no line
// matches.
int FindListLine(const AppDirectory& dir, const std::string& name) {
    const std::string wanted = TrimTrailingSpaces(name);
    for (std::size_t i = 0; i < dir.listLines.size(); ++i) {
        if (TrimTrailingSpaces(dir.listLines[i]) == wanted) return static_cast<int>(i);
    }
    return -1;
}

namespace {

constexpr char kTableDamagedMessage[] =
    "The POS application table (\"SysPara\") is damaged: it is shorter than its table of "
    "applications, so no job can use it. The applications themselves may be intact.\n\n"
    "Refresh offers to rebuild the table from the programs on the POS, keeping them "
    "(dorvanes-cli: app repair). A file system rebuild would delete every application.";
constexpr char kRepairQuestion[] =
    "The POS application table (\"SysPara\") is damaged: it is shorter than its table of "
    "applications, so no job can use it.\n\n"
    "Rebuild it from the programs on the POS? The installed applications are kept; a program "
    "whose download stopped part-way is left out.";

// The listing without a word about a damaged table; `damaged` says whether it found one.
ResultCode ReadAndList(MonitorSession& session, int variant, int selectIndex, AppDirectory& dir,
                       bool& damaged) {
    JobHost& host = session.context.host;
    host.SetStatus("Reading application data...");
    // Read aside: a failed listing must leave the list and the directory behind it unchanged.
    AppDirectory fresh;
    const ResultCode code = ReadAppDirectory(session, variant, fresh);
    // Set before the result is checked, so callers learn of a damaged table even when the read
    // fails.
    damaged = fresh.tableDamaged;
    if (code != result::Ok) return code;

    // listLines and listEntries grow together, so listEntries[j] is the table index behind list
    // line j; entries with no name are left off both.
    for (std::size_t k = 0; k < fresh.appCount; ++k) {
        const std::string name = fresh.SysParaName(k);
        // A damaged program is never hidden: the operator must see it to delete or replace it.
        if (fresh.Damaged(k)) {
            // The line carries the entry's slot number, which DeleteApplicationJob reads back with
            // SlotFromErrorLine.
            fresh.listLines.push_back(kErrorAppMarker + std::to_string(fresh.slotOfEntry[k]));
        } else if (!fresh.appInfoRecord[k].TrimmedName().empty() && !name.empty()) {
            fresh.listLines.push_back(name);
        } else {
            continue;
        }
        fresh.listEntries.push_back(static_cast<std::uint8_t>(k));
    }
    // An index past the new list, as after deleting the last line, selects nothing (-1).
    const bool selectable =
        selectIndex >= 0 && static_cast<std::size_t>(selectIndex) < fresh.listLines.size();
    fresh.selectedLine = selectable ? selectIndex : -1;
    dir = std::move(fresh);
    host.SetApplicationList(dir.listLines, dir.selectedLine);
    return result::Ok;
}

// Tells the operator which program files a rebuild could not register.
void ReportLeftOut(const TableRebuild& rebuild, JobHost& host) {
    if (rebuild.leftOut.empty()) return;
    std::string text = "Not registered in the rebuilt application table:";
    for (const auto& file : rebuild.leftOut)
        text += "\n" + file.file + ": " + file.reason;
    text += "\n\nDownload these applications again.";
    host.ShowMessage("Remarks", text, MessageIcon::Warning);
}

ResultCode RebuildAndList(MonitorSession& session, AppDirectory& dir, TableRebuild& rebuild) {
    session.context.host.SetStatus("Rebuilding application table...");
    // Uses the variant found by IdentifyTerminal earlier in the session.
    ResultCode code = RebuildAppTable(session, session.variant, rebuild);
    if (code != result::Ok) return code;
    ReportLeftOut(rebuild, session.context.host);
    bool damaged = false;
    // After a rebuild the first line is selected; the damaged flag of this second read is not
    // looked at.
    return ReadAndList(session, session.variant, 0, dir, damaged);
}

}  // namespace

ResultCode ListApplications(MonitorSession& session, int variant, int selectIndex,
                            AppDirectory& dir) {
    bool damaged = false;
    const ResultCode code = ReadAndList(session, variant, selectIndex, dir, damaged);
    // Shown even when the read failed, since ReadAndList sets the flag before returning.
    if (damaged)
        session.context.host.ShowMessage("ERROR", kTableDamagedMessage, MessageIcon::Error);
    return code;
}

ResultCode HandshakeAndIdentify(MonitorSession& session, int rounds) {
    JobHost& host = session.context.host;
    // Returned as it stands only when rounds is zero or less.
    ResultCode code = result::VerificationFail;
    for (int round = 0; round < rounds; ++round) {
        code = MonitorHandshake(session);
        // A failed handshake ends the attempts at once; an identification that fails other than by
        // Stopped starts a new round with a fresh handshake.
        if (code != result::Ok) return code;
        host.SetStatus("Verifying ...");
        code = IdentifyTerminal(session);
        if (code == result::Ok || code == result::Stopped) return code;
    }
    return code;
}

MonitorSession SessionForJob(const DownloadJob& job, TerminalLink& link, JobContext& context,
                             LzariEncoder* encoder) {
    MonitorSession session(link, context);
    session.portName = job.PortName();
    session.baud = job.BaudRate();
    session.useUsb = UsbAppliesTo(JobTab::Application, job.useUsb);
    session.encoder = encoder;
    return session;
}

ResultCode ListApplicationsJob(const DownloadJob& job, JobContext& context, AppDirectory& dir,
                               TerminalLink& link, LzariEncoder* encoder) {
    MonitorSession session = SessionForJob(job, link, context, encoder);
    ResultCode code = HandshakeAndIdentify(session, kListingRounds);
    bool damaged = false;
    // The listing is read only after the terminal has been identified.
    if (code == result::Ok) code = ReadAndList(session, session.variant, 0, dir, damaged);
    TableRebuild rebuild;
    // The rebuild's result replaces the listing's, so a successful rebuild turns the job into a
    // success.
    if (damaged && context.host.AskYesNo("Remarks", kRepairQuestion))
        code = RebuildAndList(session, dir, rebuild);
    // The session is ended before any status is set, so each status below reflects the final
    // result.
    EndMonitorJob(code, session);

    if (code == result::Ok) {
        // Only a listing that succeeded may say the terminal is empty; a failure keeps its
        // own message.
        if (rebuild.rebuilt)
            context.host.SetStatus(kAppTableRebuiltText);
        else
            context.host.SetStatus(dir.appCount == 0 ? "No Application!" : "");
    } else if (code == result::Stopped) {
        // A stopped job clears both the directory and the host's list, so no stale lines stay
        // selectable.
        dir.Clear();
        context.host.SetApplicationList({}, -1);
    } else if (damaged && code == kAppTableDamaged) {
        context.host.SetStatus(kAppTableDamagedText);
    }
    return code;
}

ResultCode RepairAppTableJob(const DownloadJob& job, JobContext& context, AppDirectory& dir,
                             TerminalLink& link, LzariEncoder* encoder, TableRebuild* report) {
    MonitorSession session = SessionForJob(job, link, context, encoder);
    TableRebuild rebuild;
    ResultCode code = HandshakeAndIdentify(session, kListingRounds);
    if (code == result::Ok) code = RebuildAndList(session, dir, rebuild);
    EndMonitorJob(code, session);
    // The report is filled even when the job failed, with whatever the rebuild recorded.
    if (report != nullptr) *report = rebuild;
    if (code == result::Ok)
        context.host.SetStatus(rebuild.rebuilt ? kAppTableRebuiltText : kAppTableIntactText);
    return code;
}

ResultCode DeleteApplicationJob(const DownloadJob& job, JobContext& context, int listIndex,
                                AppDirectory& dir, TerminalLink& link, LzariEncoder* encoder) {
    // Also catches an empty list and the -1 of nothing selected.
    if (listIndex < 0 || static_cast<std::size_t>(listIndex) >= dir.listLines.size()) {
        // Nothing selected: nothing is opened, the controls come back at once.
        ShowResult(result::NoApplication, context.host);
        // The controls are not re-enabled while the host is closing.
        if (!context.closing.load()) context.host.EnableControls();
        return result::NoApplication;
    }

    // Everything the deletion needs from the last listing, which the new listing replaces.
    const std::size_t line = static_cast<std::size_t>(listIndex);
    const std::size_t entry = dir.listEntries[line];
    // The slot normally comes from the program's own record; an error line names its slot itself.
    std::uint8_t slot = dir.appInfoRecord[entry].AppNumber();
    if (dir.listLines[line].find(kErrorAppMarker) != std::string::npos)
        slot = SlotFromErrorLine(dir.listLines[line], slot);
    const std::string programFile = dir.ProgramFileName(entry);
    // Copied because the listing at the end replaces dir and its file entries.
    const std::vector<TerminalFileEntry> files = dir.fileEntries;

    MonitorSession session = SessionForJob(job, link, context, encoder);
    ResultCode code = HandshakeAndIdentify(session, kDeletionRounds);
    if (code != result::Ok) {
        EndMonitorJob(code, session);
        return code;
    }

    auto fail = [&](ResultCode failure) {
        EndMonitorJob(failure, session);
        return failure;
    };
    for (const auto& file : files) {
        // Only this slot's own files above type 3 are deleted here; the program file follows
        // separately.
        if (file.Owner() != slot || file.Type() <= kLastNonParameterType) continue;
        const std::string name = file.Name();
        // EnvFile is deleted under the downloaded-parameter type, every other parameter file under
        // the plain one.
        const std::uint8_t type =
            name == "EnvFile" ? file_type::DownloadedParameter : file_type::Parameter;
        code = FileDeleteForced(session, name, slot, type);
        if (code != result::Ok) return fail(code);
    }
    // The program goes after its parameter files, and the slot is cleared last.
    code = FileDelete(session, programFile, file_owner::System);
    // A program file that is already gone still leaves its slot to be freed.
    if (code != result::Ok && code != result::FileNotFound) return fail(code);
    code = ClearAppSlot(session, slot);
    if (code != result::Ok) return fail(code);

    // Reselects the deleted line's index; when that index is now past the end, the last line is
    // selected below instead.
    code = ListApplications(session, session.variant, listIndex, dir);
    EndMonitorJob(code, session);
    if (code == result::Ok) {
        context.host.SetStatus("Delete Application Complete!");
        if (line >= dir.listLines.size() && !dir.listLines.empty()) {
            dir.selectedLine = static_cast<int>(dir.listLines.size() - 1);
            context.host.SetApplicationList(dir.listLines, dir.selectedLine);
        }
    }
    return code;
}

}  // namespace dorvanes
