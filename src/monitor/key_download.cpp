/*
 * Sends key files to the terminal after proving the super password. DownloadKeyFiles asks for the
 * password, gets a challenge and proves the password before any file is read. Each file is then
 * read, parsed, decrypted under the file key, has its records overwritten by the parser's copies,
 * and is re-encrypted under the password key for KeyData. Files go in the given order, and the
 * first failure or Stop ends the job.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/des.h"
#include "formats/file_io.h"
#include "formats/key_file.h"
#include "link/terminal_link.h"
#include "monitor/download.h"

namespace dorvanes {

namespace {

// One key file's records re-encrypted under the super password, ready for KeyData.
struct KeyPayload {
    std::uint8_t records = 0;
    std::vector<std::uint8_t> data;
};

ResultCode PrepareKeyFile(const std::string& path, const DesKey& passwordKey, KeyPayload& out) {
    FileError error;
    const std::optional<std::vector<std::uint8_t>> file =
        ReadWholeFile(path, kKeyFileMaxDownloadBytes, &error);
    if (!file) return KeyFileReadFailure(error);

    // The parser judges the shape and numbers the records; the rest of the decrypted area
    // beyond the last whole record travels as it decrypted.
    std::vector<KeyRecord> records;
    const ResultCode code = ParseKeyFileForDownload(*file, records);
    if (code != result::Ok) return code;

    const std::span<const std::uint8_t> body =
        std::span<const std::uint8_t>(*file).subspan(kKeyFileMagicSize);
    std::vector<std::uint8_t> plain = DesBuffer(body, kKeyFileKey, DesMode::Decrypt);
    // Record i lands at offset i * kKeyRecordSize; for example, the third record starts at 2 *
    // kKeyRecordSize.
    for (std::size_t i = 0; i < records.size(); ++i)
        std::copy(records[i].bytes.begin(), records[i].bytes.end(),
                  plain.begin() + static_cast<std::ptrdiff_t>(i * kKeyRecordSize));

    out.records = static_cast<std::uint8_t>(records.size());
    out.data = DesBuffer(plain, passwordKey, DesMode::Encrypt);
    return result::Ok;
}

}  // namespace

ResultCode DownloadKeyFiles(MonitorSession& session, const std::vector<std::string>& paths,
                            const PasswordRequest& askPassword) {
    JobContext& context = session.context;
    context.host.SetStatus("Please Enter Super Password...");
    const std::optional<std::string> password =
        askPassword ? askPassword() : std::optional<std::string>();
    // No callback, or a prompt that gave no password, counts as Stop, and nothing is sent.
    if (!password) return result::Stopped;

    context.host.SetStatus("Verifying ...");
    std::array<std::uint8_t, 8> challenge{};
    ResultCode code = GetChallenge(session, challenge);
    if (code != result::Ok) return code;
    code = ProveSuperPassword(session, challenge, *password);
    if (code != result::Ok) return code;

    // The key derived from the proven password is built once and encrypts every file's payload.
    const DesKey passwordKey = SuperPasswordKey(*password);
    for (const std::string& path : paths) {
        // Stop is checked only between files, so files already sent stay sent.
        if (context.StopRequested()) return result::Stopped;
        KeyPayload payload;
        code = PrepareKeyFile(path, passwordKey, payload);
        if (code != result::Ok) return code;
        code = KeyData(session, payload.records, payload.data);
        if (code != result::Ok) return code;
    }
    return result::Ok;
}

}  // namespace dorvanes
