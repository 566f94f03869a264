// The files a Driver or System Init job writes into the terminal's flash, each read whole and
// judged before the terminal hears a byte: a refused file never leaves an area erased or half
// rewritten, whichever row it sits in.
#pragma once

#include <string>

#include "boot/loader.h"
#include "common/result.h"
#include "jobs/download_job.h"

namespace dorvanes {

// The largest driver the monitor's flash commands can place: their offsets and length are
// 16-bit, and a longer image would be written over its own start.
inline constexpr std::size_t kMonitorDriverLimit = 65535;

struct FlashFiles {
    // 0 when every ticked row's file can go. Otherwise the refusal of the first one in the order
    // the job sends them, with the code that file's problem gives: 2 (cannot be read, not a
    // regular file, empty), 33 (a name or content the area does not take, too large), 35 (font),
    // 24 or 31 (the wrong kind of image); 12 for a model the tab does not serve, 32 for a Q23-A
    // without its system image.
    ResultCode code = result::Ok;
    // Why, naming the file, for the operator (empty when the code says it all).
    std::string reason;
    // The bytes each ticked row sends, as they go into flash. The Driver tab: driver and font;
    // System Init: bios and monitor (the Q23-A's system image is `monitor`; the Q14-S1's and
    // Q23's are the headered images converted from ".dwn").
    LoaderImage driver;
    LoaderImage font;
    LoaderImage bios;
    LoaderImage monitor;
};

// Reads and judges the files of `job` for `tab` (Driver or System Init), its model and its ticked
// rows: each name by its extension (FileExtension), its size, its kind, and never S-record text
// raw into a flash area (33, whatever the file is called). A ".dwn" that the model takes is
// converted into the ".bin" beside it here. Sends nothing.
FlashFiles PrepareFlashFiles(JobTab tab, const DownloadJob& job);

// What each model's row judges (the model table names one for each tab it serves); each keeps
// the first refusal in `files`.
// Driver tab: the driver as the resident loader writes it raw, and the font library.
void LoaderDriverFiles(const DownloadJob& job, FlashFiles& files);
// Driver tab: the driver the monitor programs into flash (at most kMonitorDriverLimit).
void MonitorDriverFiles(const DownloadJob& job, FlashFiles& files);
// System Init: the one system image the loader writes (32 without it).
void SystemImageFiles(const DownloadJob& job, FlashFiles& files);
// System Init: a raw boot image and the monitor, through the family's loader.
void BootAndMonitorFiles(const DownloadJob& job, FlashFiles& files);
// System Init: BIOS and monitor as the downloader takes them (".dwn" converted to headered).
void DownloaderSystemFiles(const DownloadJob& job, FlashFiles& files);

}  // namespace dorvanes
