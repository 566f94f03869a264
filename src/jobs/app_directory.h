// The terminal's application directory as last read, the window's application list built from
// it, and the Refresh and Delete jobs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/job_context.h"
#include "formats/app_image.h"
#include "jobs/download_job.h"
#include "jobs/result.h"
#include "monitor/session.h"
#include "monitor/syspara.h"

namespace dorvanes {

class LzariEncoder;
class TerminalLink;

inline constexpr std::size_t kMaxFileEntries = 256;
inline constexpr char kErrorAppMarker[] = "Error APP -";

struct AppDirectory {
    using SysParaRecord = std::array<std::uint8_t, kSysParaEntrySize>;

    std::uint8_t appCount = 0;                           // slots in use
    std::array<std::uint8_t, kSlotCount> slotStatus{};   // "SysPara" status byte of each slot
    std::array<std::uint8_t, kSlotCount> slotOfEntry{};  // slot of each entry, in slot order
    std::array<SysParaRecord, kSlotCount> sysParaEntry{};
    std::array<AppInfoBlock, kSlotCount> appInfoRecord{};  // all zero when unreadable
    std::vector<TerminalFileEntry> fileEntries;            // at most kMaxFileEntries

    // The list as the window shows it: one line per readable application, the directory entry
    // behind each line, and the selected line (-1: none).
    std::vector<std::string> listLines;
    std::vector<std::uint8_t> listEntries;
    int selectedLine = -1;

    std::uint16_t FileCount() const { return static_cast<std::uint16_t>(fileEntries.size()); }
    // Entry k's program file name (offset 0) and display name (offset 17), up to a zero byte.
    std::string ProgramFileName(std::size_t k) const;
    std::string SysParaName(std::size_t k) const;
    // The first file list entry named `name`, or null.
    const TerminalFileEntry* FindFile(const std::string& name) const;
    void Clear() { *this = AppDirectory{}; }
};

// `text` without trailing spaces, as names are compared everywhere.
std::string TrimTrailingSpaces(const std::string& text);

// The list line that shows `name` (both compared without trailing spaces), or -1.
int FindListLine(const AppDirectory& dir, const std::string& name);

// Clears `dir` and reads "SysPara", each program's information record and the file list.
// An application whose record cannot be read stays all zero (and is not listed).
ResultCode ReadAppDirectory(MonitorSession& session, int variant, AppDirectory& dir);

// "Reading application data...", reads the directory, rebuilds the list and selects line
// `selectIndex`. A failed read leaves `dir` and the host's list as they were.
ResultCode ListApplications(MonitorSession& session, int variant, int selectIndex,
                            AppDirectory& dir);

// Up to `rounds` of MonitorHandshake and ("Verifying ...") IdentifyTerminal; a failed handshake
// ends at once, otherwise the last identification's result is returned.
ResultCode HandshakeAndIdentify(MonitorSession& session, int rounds);

// A session on the job's port and rate, on the Application tab (USB allowed).
MonitorSession SessionForJob(const DownloadJob& job, TerminalLink& link, JobContext& context,
                             LzariEncoder* encoder);

// The Refresh button's job: identify the terminal, list its applications, end the session.
ResultCode ListApplicationsJob(const DownloadJob& job, JobContext& context, AppDirectory& dir,
                               TerminalLink& link, LzariEncoder* encoder = nullptr);

// The Delete button's job for list line `listIndex` of the last listing: removes the
// application's parameter files, its program file and its "SysPara" slot, then lists again.
ResultCode DeleteApplicationJob(const DownloadJob& job, JobContext& context, int listIndex,
                                AppDirectory& dir, TerminalLink& link,
                                LzariEncoder* encoder = nullptr);

}  // namespace dorvanes
