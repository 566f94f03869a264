#include "jobs/flash_files.h"

#include <utility>

#include "formats/app_image.h"
#include "formats/file_io.h"
#include "formats/srecord.h"
#include "jobs/model_table.h"

namespace dorvanes {

namespace {

// The smallest headered image: magic and load address.
constexpr std::size_t kHeaderedMinimum = 16;

struct Verdict {
    ResultCode code = result::Ok;
    std::string reason;
};

Verdict Refuse(ResultCode code, std::string reason) {
    return Verdict{code, std::move(reason)};
}

// A row whose file goes into flash as it is must be named ".bin".
Verdict NamedBin(const std::string& path, const char* what) {
    if (HasExtension(path, ".bin")) return {};
    const std::string extension = FileExtension(path);
    return Refuse(result::FileTypeError,
                  path + ": the " + what +
                      " is written into flash as it is and must be a \".bin\" " +
                      "image; this is " +
                      (extension.empty() ? std::string("a file without an extension")
                                         : "a \"" + extension + "\" file"));
}

Verdict NotSRecordText(const std::string& path, const LoaderImage& image) {
    if (!IsSRecordText(image.bytes)) return {};
    return Refuse(result::FileTypeError,
                  path +
                      " holds S-record text, which is never written into flash as it is; "
                      "convert it into a \".bin\" image first");
}

// Reads a file whole for a raw flash write: 2 when it cannot be read or is empty, `tooLarge` past
// `limit` (unread), 33 for S-record text.
Verdict ReadRaw(const std::string& path, LoaderImage& image, std::uint64_t limit = kLoaderFileLimit,
                ResultCode tooLarge = result::FileTypeError) {
    FileError error;
    auto bytes = ReadWholeFile(path, limit, &error);
    if (!bytes) {
        return Refuse(error.refusal == FileRefusal::TooLarge ? tooLarge : result::FileNotFound,
                      DescribeFileError(path, error));
    }
    // An empty image would erase the area and write nothing back.
    if (bytes->empty()) return Refuse(result::FileNotFound, path + " is empty");
    image.bytes = std::move(*bytes);
    image.code = result::Ok;
    return NotSRecordText(path, image);
}

// A boot or system image is neither an application nor a monitor image. `shortCode` is what a
// file too short to classify gives; any kind found gives 24.
Verdict RawImageKind(const std::string& path, const LoaderImage& image, const char* what,
                     ResultCode shortCode) {
    const AppClassification c = ClassifyAppImageBytes(path, image.bytes);
    if (c.code != result::Ok) return Refuse(shortCode, path + " is too short for a " + what);
    if (c.kind == AppImageKind::Unknown) return {};
    return Refuse(result::FileFormatError, path + " is an application or monitor image (" +
                                               AppImageKindName(c.kind) + "), not a " + what);
}

Verdict MonitorDriverSize(const std::string& path, const LoaderImage& image) {
    if (image.bytes.size() <= kMonitorDriverLimit) return {};
    return Refuse(result::FileTypeError,
                  path + " is " + std::to_string(image.bytes.size()) +
                      " bytes; the Q23's monitor takes a driver of at most 65535");
}

// The headered image converted from `dwnPath` into `binPath`, read whole: 2, 33 past the
// loader's limit, 31 shorter than its header (a ".dwn" without data records, an empty one too).
Verdict ReadConverted(const std::string& dwnPath, const std::string& binPath, LoaderImage& image) {
    FileError error;
    auto bytes = ReadWholeFile(binPath, kLoaderFileLimit, &error);
    if (!bytes) {
        return Refuse(
            error.refusal == FileRefusal::TooLarge ? result::FileTypeError : result::FileNotFound,
            DescribeFileError(binPath, error));
    }
    if (bytes->size() < kHeaderedMinimum) {
        return Refuse(result::HeaderInconsistent,
                      dwnPath + " holds no data records: it converts into no image");
    }
    image.bytes = std::move(*bytes);
    image.code = result::Ok;
    return NotSRecordText(binPath, image);
}

// A ".dwn" converted into the ".bin" beside it, then read: the converter's refusals with its own
// message (33 when the name is not ".dwn").
Verdict Converted(const std::string& path, LoaderImage& image, const char* what) {
    std::string bin;
    std::string message;
    const ResultCode code = ConvertDwnToBin(path, bin, message);
    if (code != result::Ok) {
        if (message.empty()) {
            return Refuse(code, path + ": the " + what + " is taken as a \".dwn\" file, " +
                                    "converted before it is sent");
        }
        // A failure to open the ".dwn" names it already; the rest get its name in front.
        return Refuse(code, message.rfind(path, 0) == 0 ? message : path + ": " + message);
    }
    return ReadConverted(path, bin, image);
}

// The downloader's monitor: a ".bin" must be a headered image (24 otherwise, or when it is too
// short to classify); anything else is a ".dwn", converted.
Verdict DownloaderMonitor(const std::string& path, LoaderImage& image) {
    if (!HasExtension(path, ".bin")) return Converted(path, image, "monitor");
    FileError error;
    auto bytes = ReadWholeFile(path, kLoaderFileLimit, &error);
    if (!bytes) {
        return Refuse(
            error.refusal == FileRefusal::TooLarge ? result::FileTypeError : result::FileNotFound,
            DescribeFileError(path, error));
    }
    const AppClassification c = ClassifyAppImageBytes(path, *bytes);
    if (c.code != result::Ok || c.kind != AppImageKind::Headered) {
        return Refuse(result::FileFormatError,
                      path + " is not a headered monitor image (\"KOVAPP23\"); choose the " +
                          "monitor's \".dwn\" file");
    }
    image.bytes = std::move(*bytes);
    image.code = result::Ok;
    return NotSRecordText(path, image);
}

// Keeps the first refusal; false once there is one.
class Judge {
  public:
    explicit Judge(FlashFiles& files) : files_(files) {}
    bool operator()(Verdict verdict) {
        if (verdict.code == result::Ok) return true;
        files_.code = verdict.code;
        files_.reason = std::move(verdict.reason);
        return false;
    }

  private:
    FlashFiles& files_;
};

}  // namespace

// The Q14-S1's loader: the driver as it goes into flash, the font library within its limit.
void LoaderDriverFiles(const DownloadJob& job, FlashFiles& files) {
    Judge take(files);
    if (job.driverEnabled) {
        if (!take(NamedBin(job.driverFile, "driver"))) return;
        if (!take(ReadRaw(job.driverFile, files.driver))) return;
    }
    if (job.driverFontEnabled) {
        take(ReadRaw(job.driverFontFile, files.font, kFontLibraryLimit, result::FontTooLarge));
    }
}

void MonitorDriverFiles(const DownloadJob& job, FlashFiles& files) {
    Judge take(files);
    // The font row is not used for this model.
    if (!job.driverEnabled) return;
    if (!take(NamedBin(job.driverFile, "driver"))) return;
    if (!take(ReadRaw(job.driverFile, files.driver))) return;
    take(MonitorDriverSize(job.driverFile, files.driver));
}

void SystemImageFiles(const DownloadJob& job, FlashFiles& files) {
    Judge take(files);
    if (!job.monitorEnabled) {
        files.code = result::NothingSelected;
        return;
    }
    if (!take(NamedBin(job.monitorFile, "system image"))) return;
    if (!take(ReadRaw(job.monitorFile, files.monitor))) return;
    take(RawImageKind(job.monitorFile, files.monitor, "system image", result::FileFormatError));
}

void BootAndMonitorFiles(const DownloadJob& job, FlashFiles& files) {
    Judge take(files);
    if (job.biosEnabled) {
        if (!take(NamedBin(job.biosFile, "boot image"))) return;
        if (!take(ReadRaw(job.biosFile, files.bios))) return;
        // The boot image's kind holds whether or not a monitor goes with it.
        if (!take(RawImageKind(job.biosFile, files.bios, "boot image", result::HeaderInconsistent)))
            return;
    }
    if (job.monitorEnabled) take(ReadRaw(job.monitorFile, files.monitor));
}

void DownloaderSystemFiles(const DownloadJob& job, FlashFiles& files) {
    Judge take(files);
    if (job.biosEnabled && !take(Converted(job.biosFile, files.bios, "BIOS"))) return;
    if (job.monitorEnabled) take(DownloaderMonitor(job.monitorFile, files.monitor));
}

FlashFiles PrepareFlashFiles(JobTab tab, const DownloadJob& job) {
    FlashFiles files;
    const auto judge = StepsFor(tab, job.posModel).files;
    if (judge == nullptr) {
        files.code = result::ModelNotSupported;
    } else {
        judge(job, files);
    }
    return files;
}

}  // namespace dorvanes
