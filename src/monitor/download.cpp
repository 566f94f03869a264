#include "monitor/download.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "formats/app_image.h"
#include "formats/bytes.h"
#include "formats/file_io.h"
#include "formats/lzari.h"
#include "link/terminal_link.h"
#include "monitor/file_commands.h"

namespace dorvanes {

std::string AppFileName(std::uint8_t appNumber) {
    return "AppFile" + std::to_string(appNumber);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBlockBase = 8192;
constexpr std::size_t kProgramHead = kProgramHeadSize;
constexpr std::size_t kProgramProbe = 40;   // the head and the image's first words
constexpr std::size_t kEntryTableSize = 8;  // X0 then X1
constexpr std::size_t kAddressDigits = 8;
constexpr std::size_t kTerminalNameChars = 16;
constexpr std::size_t kStructuredInfoLimit = 1048576;
constexpr std::size_t kStructuredTrailerSize = 12;
constexpr std::uint8_t kAllSent = 100;

constexpr std::size_t kInfoTimeSize = 14;

constexpr char kSysParaStatus[] = "Updating System Parameter...";

JobHost& Host(MonitorSession& session) {
    return session.context.host;
}

bool IsKnownKind(std::uint8_t kind) {
    return kind == download_kind::Manager || kind == download_kind::Application ||
           kind == download_kind::FontLibrary || kind == download_kind::Parameter ||
           kind == download_kind::DownloadedParameter;
}

bool IsProgram(std::uint8_t kind) {
    return kind == download_kind::Manager || kind == download_kind::Application;
}

std::string TerminalName(const DownloadState& state, const std::string& path, std::uint8_t kind) {
    if (IsProgram(kind)) return AppFileName(state.currentAppNumber);
    if (kind == download_kind::FontLibrary) return kFontLibName;
    return ParameterFileTerminalName(path);
}

// The PC file, checked and read before the terminal is touched: 2 when it cannot be read, is
// not a regular file or is empty, 33 when it is too large to send (then it is not read).
ResultCode ReadPcFile(const std::string& path, Bytes& data) {
    FileError error;
    std::optional<Bytes> bytes = ReadWholeFile(path, kMaxDownloadFileSize, &error);
    if (!bytes && error.refusal == FileRefusal::TooLarge) return result::FileTypeError;
    if (!bytes || bytes->empty()) return result::FileNotFound;
    data = std::move(*bytes);
    return result::Ok;
}
static_assert(kMaxDownloadFileSize == kMaxAppImageFileSize);

std::string LoadTimeDigits(const DownloadState& state) {
    std::tm t{};
    if (state.localTime) {
        t = state.localTime();
    } else {
        const std::time_t now = std::time(nullptr);
        localtime_r(&now, &t);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string digits(text);
    digits.resize(kInfoTimeSize, '0');
    return digits;
}

void KeepRegistration(DownloadState& state, std::span<const std::uint8_t> info, std::uint32_t load,
                      std::uint32_t main, std::uint32_t event) {
    SysParaChange& reg = state.registration;
    reg.slot = state.currentAppNumber;
    std::copy_n(info.begin(), reg.appName.size(), reg.appName.begin());
    reg.loadAddress = load;
    reg.mainAddress = main;
    reg.eventAddress = event;
}

// Where a headered program's parts lie: its load address, and the image offsets (after the
// 16-byte head) of its entry table and information block.
struct HeaderedLayout {
    std::uint64_t load = 0;
    std::uint64_t entry = 0;
    std::uint64_t info = 0;
};

// 31 when the entry table or information block does not lie wholly inside the image that
// follows the head of `file` (the whole PC file).
ResultCode LocateHeaderedParts(std::span<const std::uint8_t> file, HeaderedLayout& layout) {
    if (file.size() < kProgramProbe) return result::HeaderInconsistent;
    std::array<std::uint8_t, 4> loadBytes{};
    const std::string_view digits(reinterpret_cast<const char*>(file.data()) + 8, kAddressDigits);
    HexToBytes(digits, loadBytes);
    const std::uint64_t load = ReadU32Be(loadBytes.data());
    const std::uint64_t entry = ReadU32Be(file.data() + kProgramHead);
    const std::uint64_t info = ReadU32Be(file.data() + kProgramHead + 4);
    const std::size_t imageSize = file.size() - kProgramHead;

    if (entry < load || entry - load + kEntryTableSize > imageSize)
        return result::HeaderInconsistent;
    if (info < load || info - load + kAppInfoSize > imageSize) return result::HeaderInconsistent;
    layout = {load, entry - load, info - load};
    return result::Ok;
}

// Stamps a headered program image in place; 31 when its entry table or information block does
// not lie wholly inside the file. `file` is the whole PC file, `image` what follows its head.
ResultCode StampHeaderedImage(DownloadState& state, const Bytes& file, Bytes& image) {
    HeaderedLayout layout;
    const ResultCode located = LocateHeaderedParts(file, layout);
    if (located != result::Ok) return located;
    const std::uint64_t load = layout.load;

    const std::uint8_t* table = image.data() + layout.entry;
    const std::uint32_t x0 = ReadU32Be(table);
    const std::uint32_t x1 = ReadU32Be(table + 4);

    const auto at = static_cast<std::ptrdiff_t>(layout.info);
    AppInfoBlock block;
    std::copy_n(image.begin() + at, kAppInfoSize, block.bytes.begin());
    block.SetLoadTime(LoadTimeDigits(state));
    block.SetMainAddress(std::span<const std::uint8_t, 4>(table, 4));
    block.SetEventAddress(std::span<const std::uint8_t, 4>(table + 4, 4));
    block.SetAppNumber(state.currentAppNumber);
    std::copy(block.bytes.begin(), block.bytes.end(), image.begin() + at);
    KeepRegistration(state, block.bytes, static_cast<std::uint32_t>(load), x0, x1);
    return result::Ok;
}

std::uint32_t ReadU24Le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// One block (or the end marker) under the three-write rule: between failed writes the
// terminal file is positioned back at `offset`. `write` makes one FileWrite.
template <typename Write>
ResultCode WriteWithRetries(MonitorSession& session, std::uint8_t handle, std::uint32_t offset,
                            const Write& write) {
    constexpr int kWrites = 3;
    ResultCode code = result::NoReply;
    for (int i = 0; i < kWrites; ++i) {
        if (i > 0) {
            const ResultCode sought = FileSeek(session, handle, offset);
            if (sought != result::Ok) return sought;
        }
        code = write();
        if (code == result::Ok) break;
    }
    return code;
}

// A file's blocks in the form they travel in. Compressed blocks are made one ahead: the next
// block is compressed while the current one is on the line and its reply awaited, so the line
// never waits for the compressor. Both use the session's one working area, one after the other
// on the job's thread.
class TravellingBlocks {
  public:
    TravellingBlocks(MonitorSession& session, std::span<const std::uint8_t> data,
                     std::size_t blockSize, bool compress)
        : data_(data), blockSize_(blockSize), compress_(compress), encoder_(session.encoder) {
        if (compress_ && encoder_ == nullptr) {
            own_ = std::make_unique<LzariEncoder>();
            encoder_ = own_.get();
        }
    }

    std::size_t Count() const { return (data_.size() + blockSize_ - 1) / blockSize_; }
    std::size_t Offset(std::size_t i) const { return i * blockSize_; }
    std::span<const std::uint8_t> Raw(std::size_t i) const {
        return data_.subspan(Offset(i), std::min(blockSize_, data_.size() - Offset(i)));
    }

    // Block i as it travels; compressed now unless that was done ahead.
    std::span<const std::uint8_t> Block(std::size_t i) {
        if (!compress_) return Raw(i);
        if (aheadIndex_ == i) {
            std::swap(ready_, ahead_);
            readyIndex_ = i;
            aheadIndex_ = kNone;
        }
        if (readyIndex_ != i) {
            Compress(i, ready_);
            readyIndex_ = i;
        }
        return ready_;
    }

    // Makes the block after i ready ahead, once; what runs while block i is on its way.
    void PrepareAfter(std::size_t i) {
        if (!compress_ || i + 1 >= Count() || aheadIndex_ == i + 1) return;
        Compress(i + 1, ahead_);
        aheadIndex_ = i + 1;
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    void Compress(std::size_t i, Bytes& into) {
        into.clear();
        encoder_->Encode(Raw(i), into);
    }

    std::span<const std::uint8_t> data_;
    std::size_t blockSize_;
    bool compress_;
    LzariEncoder* encoder_;
    std::unique_ptr<LzariEncoder> own_;
    Bytes ready_;
    Bytes ahead_;
    std::size_t readyIndex_ = kNone;
    std::size_t aheadIndex_ = kNone;
};

// Sends every block of `data` with its progress; the first failure ends it.
ResultCode SendBlocks(MonitorSession& session, DownloadState& state, std::uint8_t handle,
                      const Bytes& data, bool font, const std::function<void(int)>& show) {
    const std::size_t total = data.size();
    const std::size_t blockSize = kBlockBase / std::max<std::uint8_t>(state.blockDivisor, 1);
    TravellingBlocks blocks(session, data, blockSize, FileWriteCompresses(session, font));
    const std::size_t count = blocks.Count();
    for (std::size_t i = 0; i < count; ++i) {
        if (session.context.StopRequested()) return result::Stopped;
        const std::size_t offset = blocks.Offset(i);
        const std::uint8_t percent =
            i + 1 == count ? kAllSent : static_cast<std::uint8_t>(offset * 100 / total);
        show(percent);
        const auto prepareNext = [&blocks, i] { blocks.PrepareAfter(i); };
        const ResultCode code = WriteWithRetries(
            session, handle, static_cast<std::uint32_t>(offset),
            [&] { return FileWriteAsIs(session, handle, blocks.Block(i), percent, prepareNext); });
        if (code != result::Ok) return code;
    }
    return result::Ok;
}

// Opens the terminal file "W", sends `data` in blocks with progress, the end marker for
// programs, sets the length and closes. A failed write leaves the terminal file open.
ResultCode SendToTerminal(MonitorSession& session, DownloadState& state, const std::string& name,
                          std::uint8_t owner, std::uint8_t kind, const Bytes& data) {
    JobHost& host = Host(session);
    const bool font = kind == download_kind::FontLibrary;

    std::uint8_t handle = 0;
    state.fileOpened = false;
    ResultCode code = FileOpen(session, FileMode::Write, name, owner, kind, handle);
    if (code != result::Ok) return code;
    state.fileOpened = true;

    const auto show = [&](int percent) {
        char text[128];
        if (IsProgram(kind)) {
            std::snprintf(text, sizeof text, "Downloading program[%d%%]...", percent);
        } else if (font) {
            std::snprintf(text, sizeof text, "Downloading font[%d%%]...", percent);
        } else {
            std::snprintf(text, sizeof text, "Downloading parameter<%s>[%d%%] ...", name.c_str(),
                          percent);
        }
        host.SetStatus(text);
        host.SetProgress(percent);
    };

    show(0);
    code = SendBlocks(session, state, handle, data, font, show);
    if (code != result::Ok) return code;

    std::size_t length = data.size();
    if (IsProgram(kind)) {
        const std::string_view marker(kAppCrcMarker);
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size());
        code = WriteWithRetries(session, handle, static_cast<std::uint32_t>(length),
                                [&] { return FileWrite(session, handle, bytes, kAllSent, font); });
        if (code != result::Ok) return code;
        length += marker.size();
    }

    const ResultCode sized = FileSetLength(session, handle, static_cast<std::uint32_t>(length));
    const ResultCode closed = FileClose(session, handle);
    return sized != result::Ok ? sized : closed;
}

bool HeaderTextIs(std::span<const std::uint8_t> header, std::size_t at, std::string_view text,
                  bool terminated) {
    if (header.size() < at + text.size() + (terminated ? 1 : 0)) return false;
    if (!std::equal(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(at)))
        return false;
    return !terminated || header[at + text.size()] == 0;
}

}  // namespace

bool ProgramAddressRefused(std::string_view address, int variant) {
    return address.compare("00800000") >= 0 || address == "00610000" || address == "00600000" ||
           (variant == 0 && address == "00608000");
}

bool FontHeaderAccepted(std::span<const std::uint8_t> header, int variant) {
    const bool kovFont = variant >= 1 && variant <= 5 && HeaderTextIs(header, 0, "KOV-FONT", false);
    return HeaderTextIs(header, 2, "FONT4.0", true) || HeaderTextIs(header, 2, "FONTQ23", true) ||
           kovFont;
}

std::string ParameterFileTerminalName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (ContainsNoCase(name, ".env")) return "EnvFile";
    if (name.size() > kTerminalNameChars) name.erase(0, name.size() - kTerminalNameChars);
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::optional<std::pair<std::size_t, std::size_t>> FindTerminalNameClash(
    const std::vector<std::string>& paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string name = ToLowerAscii(ParameterFileTerminalName(paths[i]));
        for (std::size_t j = i + 1; j < paths.size(); ++j) {
            if (ToLowerAscii(ParameterFileTerminalName(paths[j])) == name) return {{i, j}};
        }
    }
    return std::nullopt;
}

namespace {

// Sends a PC file's bytes as the terminal file `name`: a program stamped first, a font library
// compressed whole where the terminal takes it so. Nothing reaches the terminal for bytes that
// are refused.
ResultCode SendFileBytes(MonitorSession& session, DownloadState& state, const std::string& name,
                         std::uint8_t owner, std::uint8_t kind, Bytes file) {
    ResultCode code = result::Ok;
    Bytes data;
    if (IsProgram(kind)) {
        if (file.size() < kProgramProbe) return result::HeaderInconsistent;
        data.assign(file.begin() + kProgramHead, file.end());
        code = StampHeaderedImage(state, file, data);
        if (code != result::Ok) return code;
    } else if (kind == download_kind::FontLibrary && session.termCompress && session.variant != 4) {
        Bytes stream;
        if (session.encoder != nullptr) {
            session.encoder->Encode(file, stream);
        } else {
            stream = LzariEncode(file);
        }
        data = WrapCompressedFont(stream);
    } else {
        data = std::move(file);
    }
    return SendToTerminal(session, state, name, owner, kind, data);
}

// A structured program's kind from its trailer, and where its information block starts: 31
// without a manager or application trailer or with the block past the end, 33 with the block
// beyond 1 MiB.
ResultCode LocateStructuredParts(std::span<const std::uint8_t> data, std::uint8_t& kind,
                                 std::uint64_t& info) {
    // Without a manager or application trailer the image's kind is unknown: never send it.
    if (data.size() < kStructuredTrailerSize) return result::HeaderInconsistent;
    const std::string_view tail(reinterpret_cast<const char*>(data.data()) + data.size() - 4, 4);
    if (tail == "MAPP") {
        kind = download_kind::Manager;
    } else if (tail == "SAPP") {
        kind = download_kind::Application;
    } else {
        return result::HeaderInconsistent;
    }
    info = StructuredInfoOffset(data);
    if (info > kStructuredInfoLimit) return result::FileTypeError;
    if (info + kAppInfoSize > data.size()) return result::HeaderInconsistent;
    return result::Ok;
}

ResultCode SendStructuredProgram(MonitorSession& session, DownloadState& state, Bytes data,
                                 std::uint8_t owner, std::uint8_t& kind) {
    std::uint64_t info = 0;
    const ResultCode located = LocateStructuredParts(data, kind, info);
    if (located != result::Ok) return located;

    const std::uint32_t k0 = ReadU24Le(data.data());
    const std::uint32_t k1 = ReadU24Le(data.data() + 4);

    const std::uint32_t main = k0 * 4 + 8;
    const std::uint32_t event = k1 * 4 + 12;
    // The block may end before its 260 bytes do, at the end of the file: stamp what is there.
    const auto at = static_cast<std::ptrdiff_t>(info);
    const std::size_t held = std::min(StructuredInfoBlock::kSize, data.size() - info);
    StructuredInfoBlock block;
    std::copy_n(data.begin() + at, held, block.bytes.begin());
    block.SetLoadTime(LoadTimeDigits(state));
    block.SetMainAddress(U32Be(main));
    block.SetEventAddress(U32Be(event));
    block.SetAppNumber(state.currentAppNumber);
    std::copy_n(block.bytes.begin(), held, data.begin() + at);
    KeepRegistration(state, block.bytes, 0, main, event);

    return SendToTerminal(session, state, AppFileName(state.currentAppNumber), owner, kind, data);
}

}  // namespace

ResultCode DownloadFile(MonitorSession& session, DownloadState& state, const std::string& path,
                        std::uint8_t owner, std::uint8_t kind) {
    if (!IsKnownKind(kind)) return result::FileTypeError;
    // Everything about the PC file is settled before the terminal file is created, so a bad
    // file never leaves an empty or truncated file in the terminal.
    Bytes file;
    const ResultCode code = ReadPcFile(path, file);
    if (code != result::Ok) return code;
    return SendFileBytes(session, state, TerminalName(state, path, kind), owner, kind,
                         std::move(file));
}

ResultCode DownloadStructuredProgram(MonitorSession& session, DownloadState& state,
                                     const std::string& path, std::uint8_t owner,
                                     std::uint8_t& kind) {
    Bytes data;
    const ResultCode code = ReadPcFile(path, data);
    if (code != result::Ok) return code;
    return SendStructuredProgram(session, state, std::move(data), owner, kind);
}

ResultCode CheckProgramImage(const ProgramImage& image, int variant) {
    if (image.bytes.empty()) return result::FileNotFound;
    if (image.bytes.size() < kProgramHeadSize) return result::FileFormatError;
    if (variant >= 2) {
        if (StructuredInfoOffset(image.bytes) > kStructuredInfoLimit) return result::FileTypeError;
        std::uint8_t kind = 0;
        std::uint64_t info = 0;
        return LocateStructuredParts(image.bytes, kind, info);
    }
    const std::string address(image.bytes.begin() + 8, image.bytes.begin() + 16);
    if (ProgramAddressRefused(address, variant)) return result::FileTypeError;
    HeaderedLayout layout;
    return LocateHeaderedParts(image.bytes, layout);
}

ResultCode DownloadProgram(MonitorSession& session, DownloadState& state, const std::string& path) {
    ProgramImage image;
    // Classification is the job's; here the file is what the terminal's variant expects.
    const ResultCode code = LoadProgramImage(path, AppImageKind::Unknown, image);
    if (code != result::Ok) return code;
    return DownloadProgram(session, state, image);
}

ResultCode DownloadProgram(MonitorSession& session, DownloadState& state,
                           const ProgramImage& image) {
    JobHost& host = Host(session);
    state.fileOpened = false;
    const int variant = session.variant;
    if (variant < 0 || variant > 5) return result::ModelNotSupported;
    ResultCode code = CheckProgramImage(image, variant);
    if (code != result::Ok) return code;
    std::uint8_t kind = download_kind::Application;

    if (variant == 0 || variant == 1) {
        const std::string address(image.bytes.begin() + 8, image.bytes.begin() + 16);
        const bool manager =
            variant == 0 ? address.compare(0, 4, "0070") == 0 : address == "00700000";
        if (manager) {
            host.SetStatus("Loading MANAGER...");
            state.currentAppNumber = 0;
            kind = download_kind::Manager;
        } else {
            host.SetStatus("Loading APPLICATION...");
        }
        code = SendFileBytes(session, state, AppFileName(state.currentAppNumber),
                             file_owner::System, kind, image.bytes);
    } else {
        host.SetStatus("Loading APPLICATION...");
        code = SendStructuredProgram(session, state, image.bytes, file_owner::System, kind);
    }
    if (code != result::Ok) return code;

    host.SetStatus(kSysParaStatus);
    return RegisterInSysPara(session, kind, state.registration);
}

ResultCode DownloadFontLibrary(MonitorSession& session, DownloadState& state,
                               const std::string& path) {
    // The header is judged before anything touches the terminal: a refused font must not
    // cost the terminal its font library.
    const std::optional<Bytes> header = ReadFileBytes(path, kFontHeaderSize);
    if (!header) return result::FileNotFound;
    if (header->size() < kFontHeaderSize) return result::FileFormatError;
    if (!FontHeaderAccepted(*header, session.variant)) return result::FileTypeError;

    JobHost& host = Host(session);
    host.SetStatus("Download font ...");
    const ResultCode code =
        DownloadFile(session, state, path, file_owner::System, download_kind::FontLibrary);
    if (code != result::Ok) return code;

    host.SetStatus(kSysParaStatus);
    state.registration.fontName = kFontLibName;
    return RegisterInSysPara(session, download_kind::FontLibrary, state.registration);
}

ResultCode DownloadParameterFiles(MonitorSession& session, DownloadState& state,
                                  const std::vector<std::string>& paths,
                                  std::uint8_t applicationNumber) {
    // Every PC file is checked before any terminal copy is deleted: a missing file must not
    // cost the terminal the parameters it has.
    for (const std::string& path : paths) {
        Bytes ignored;
        const ResultCode code = ReadPcFile(path, ignored);
        if (code != result::Ok) return code;
    }
    // Two files for one terminal name: the second would silently replace the first.
    if (FindTerminalNameClash(paths)) return result::FileTypeError;

    JobHost& host = Host(session);
    host.SetStatus("Reading application data...");
    std::vector<TerminalFileEntry> entries;
    ResultCode code = ReadFileList(session, entries);
    if (code != result::Ok) return code;

    for (const std::string& path : paths) {
        const std::string wanted = ToLowerAscii(ParameterFileTerminalName(path));
        for (const TerminalFileEntry& entry : entries) {
            if (entry.Type() != file_type::DownloadedParameter ||
                entry.Owner() != applicationNumber || ToLowerAscii(entry.Name()) != wanted) {
                continue;
            }
            code = FileDeleteForced(session, entry.Name(), applicationNumber,
                                    file_type::DownloadedParameter);
            if (code != result::Ok) return code;
            break;
        }
    }

    host.SetStatus("Download parameters ...");
    for (const std::string& path : paths) {
        code = DownloadFile(session, state, path, applicationNumber,
                            download_kind::DownloadedParameter);
        if (code != result::Ok) return code;
    }
    return result::Ok;
}

}  // namespace dorvanes
