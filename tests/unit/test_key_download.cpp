/*
 * Tests DownloadKeyFiles against a ScriptedMonitor answering over a LinkRig. A run gets the
 * password from its callback, fetches the terminal's challenge and sends that challenge encrypted
 * under the password key as proof. For each file it then checks the header, size and flag bytes,
 * decrypts the body with kKeyFileKey, re-encrypts it under the password key and sends it in one
 * KeyData request headed by the record count. A bad file, a cancelled prompt, a refused proof, a
 * refused KeyData or a stop ends the run before any later file's records go.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/des.h"
#include "formats/key_file.h"
#include "monitor/download.h"
#include "support/link_rig.h"
#include "support/scripted_monitor.h"

namespace dorvanes {
namespace {

namespace fs = std::filesystem;
using test::LinkRig;
using test::ScriptedMonitor;
using Bytes = std::vector<std::uint8_t>;

// The terminal's answer to GetChallenge; the expected proof is this block encrypted under
// kAbcdKey.
constexpr std::array<std::uint8_t, 8> kChallenge = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
// "abcd" padded with "F" to eight bytes, written out rather than derived.
constexpr DesKey kAbcdKey = {'a', 'b', 'c', 'd', 'F', 'F', 'F', 'F'};

// A record with an 8-byte key derived from `seed` and the given flag byte.
Bytes Record(std::uint8_t seed, std::uint8_t flag) {
    // Each record is 10 bytes: 8 key bytes of seed × 17 + i, wrapping within a byte, then the seed
    // and the flag. Seed 2 gives key bytes 34 to 41.
    Bytes r(10);
    for (std::uint8_t i = 0; i < 8; ++i)
        r[i] = static_cast<std::uint8_t>(seed * 17 + i);
    r[8] = seed;
    r[9] = flag;
    return r;
}

// A key file: the header, then `plain` encrypted under the key-file key and cut to bodySize.
Bytes KeyFile(const Bytes& plain, std::size_t bodySize) {
    // The ciphertext is cut to bodySize or padded with 0x5A, so a body can end in a partial block:
    // 24 plain bytes with bodySize 25 leave one stray byte.
    Bytes encrypted = DesBuffer(plain, kKeyFileKey, DesMode::Encrypt);
    encrypted.resize(bodySize, 0x5A);
    Bytes file;
    file.reserve(kKeyFileMagicSize + encrypted.size());
    file.assign(kKeyFileMagic, kKeyFileMagic + kKeyFileMagicSize);
    file.insert(file.end(), encrypted.begin(), encrypted.end());
    return file;
}

Bytes Join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class KeyDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dorvanes-key-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        rig.Open();
        // Queued replies win: the default answer is given only when nothing is pending, so a test
        // can script refusals by queuing statuses ahead of time.
        terminal.onRequest = [this](const Bytes& frame) {
            if (terminal.Pending() != 0) return;
            if (frame[1] == monitor_cmd::GetChallenge) {
                terminal.Reply(0, Bytes(kChallenge.begin(), kChallenge.end()));
            } else {
                terminal.Reply(0);
            }
        };
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string File(const std::string& name, const Bytes& content) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return path.string();
    }

    std::vector<Bytes> Requests(std::uint8_t command) const {
        std::vector<Bytes> out;
        for (const Bytes& r : terminal.requests)
            if (r[1] == command) out.push_back(r);
        return out;
    }
    // The records count and the data of each KeyData request.
    std::vector<std::pair<std::uint8_t, Bytes>> KeyDataSent() const {
        std::vector<std::pair<std::uint8_t, Bytes>> out;
        for (const Bytes& r : Requests(monitor_cmd::KeyData))
            out.push_back({r[4], Bytes(r.begin() + 5, r.end() - 1)});
        return out;
    }

    ResultCode Run(const std::vector<std::string>& paths, const std::string& password = "abcd") {
        // The callback hands back the password; an empty optional stands for a cancelled prompt.
        return DownloadKeyFiles(session, paths, [&] { return std::optional(password); });
    }

    fs::path dir_;
    LinkRig rig;
    // Declared after rig because members are built in declaration order, and both terminal and
    // session draw on rig.
    ScriptedMonitor terminal{rig};
    MonitorSession session{rig.link, rig.context};
};

TEST_F(KeyDownloadTest, RecordsAreNumberedAndSentUnderTheSuperPassword) {
    // 12 + 25 bytes: two whole records, the 32 decrypted bytes all travel.
    const Bytes first = Join({Record(1, 0x85), Record(2, 0x80), Bytes(4, 0)});
    const Bytes second =
        Join({Record(3, 0x81), Record(4, 0x85), Record(5, 0x80), Bytes(2, 0)});  // whole blocks
    const std::string a = File("a.key", KeyFile(first, 25));                     // 12 + 25 bytes
    const std::string b = File("b.key", KeyFile(second, 32));

    ASSERT_EQ(Run({a, b}), result::Ok);
    EXPECT_EQ(rig.host.statuses,
              (std::vector<std::string>{"Please Enter Super Password...", "Verifying ..."}));

    const auto proofs = Requests(monitor_cmd::ProveSuperPassword);
    // Two files but one proof: the password is proved once per run.
    ASSERT_EQ(proofs.size(), 1u);
    std::array<std::uint8_t, 8> proof{};
    DesBlock(kChallenge.data(), proof.data(), kAbcdKey.data(), DesMode::Encrypt);
    EXPECT_EQ(Bytes(proofs[0].begin() + 4, proofs[0].end() - 1), Bytes(proof.begin(), proof.end()));

    const auto sent = KeyDataSent();
    ASSERT_EQ(sent.size(), 2u);
    // The count for file a is 2, because its 25-byte body holds two whole records.
    EXPECT_EQ(sent[0].first, 2);
    ASSERT_EQ(sent[0].second.size(), 32u);
    const Bytes plainA = DesBuffer(sent[0].second, kAbcdKey, DesMode::Decrypt);
    EXPECT_EQ(Bytes(plainA.begin(), plainA.begin() + 10), Record(1, 0x85));  // kept
    // Flag 0x85 is kept, while 0x80 takes the record's position in its file, so the second record
    // becomes 0x82.
    EXPECT_EQ(Bytes(plainA.begin() + 10, plainA.begin() + 20), Record(2, 0x82));
    // The partial last block decrypts as the padded block would; it is sent as it came out.
    const Bytes fileA = KeyFile(first, 25);
    const Bytes fileBody(fileA.begin() + 12, fileA.end());
    const Bytes asDecrypted = DesBuffer(fileBody, kKeyFileKey, DesMode::Decrypt);
    EXPECT_EQ(Bytes(plainA.begin() + 20, plainA.end()),
              Bytes(asDecrypted.begin() + 20, asDecrypted.end()));

    EXPECT_EQ(sent[1].first, 3);
    ASSERT_EQ(sent[1].second.size(), 32u);
    const Bytes plainB = DesBuffer(sent[1].second, kAbcdKey, DesMode::Decrypt);
    // Record 5 is third in file b, so its 0x80 becomes 0x83.
    EXPECT_EQ(Bytes(plainB.begin() + 20, plainB.begin() + 30), Record(5, 0x83));
    EXPECT_EQ(Bytes(plainB.begin() + 10, plainB.begin() + 20), Record(4, 0x85));
}

TEST_F(KeyDownloadTest, CancelAndRefusedPassword) {
    const std::string a = File("a.key", KeyFile(Join({Record(1, 0x81), Bytes(6, 0)}), 16));
    // Cancelling ends the run with Stopped before anything is sent to the terminal.
    EXPECT_EQ(DownloadKeyFiles(session, {a}, [] { return std::optional<std::string>(); }),
              result::Stopped);
    EXPECT_TRUE(terminal.requests.empty());

    // Replies are queued ahead: the challenge, then status 1 for the proof.
    terminal.Reply(0, Bytes(kChallenge.begin(), kChallenge.end()));
    terminal.Reply(1);  // the terminal does not take the proof
    EXPECT_EQ(Run({a}, "wrong1"), result::VerificationFail);
    EXPECT_TRUE(Requests(monitor_cmd::KeyData).empty());
}

TEST_F(KeyDownloadTest, InvalidKeyFilesAreRefusedBeforeTheirRecordsGo) {
    Bytes wrongMagic = KeyFile(Join({Record(1, 0x81), Bytes(6, 0)}), 16);
    // Alters the last of the twelve header bytes.
    wrongMagic[11] = '1';
    Bytes manyRecords;
    // 128 records flagged 0x85, which is kept as it is, so no position is added to any of them.
    for (int i = 0; i < 128; ++i)
        manyRecords = Join({manyRecords, Record(static_cast<std::uint8_t>(i), 0x85)});
    Bytes wrapping = manyRecords;
    wrapping[127 * 10 + 9] = 0x80;  // position 128: 0x80 + 128 does not fit a byte

    struct Case {
        const char* what;
        Bytes file;
        ResultCode code;
    };
    // Every bad file ends the run with code 24 and sends no KeyData.
    const Case cases[] = {
        {"shorter than the header", Bytes(kKeyFileMagic, kKeyFileMagic + 11), 24},
        {"wrong header", wrongMagic, 24},
        {"no body", KeyFile({}, 0), 24},
        {"body over 2000 bytes", KeyFile(Bytes(2008, 0x85), 2001), 24},
        {"flag without its top bit",
         KeyFile(Join({Record(1, 0x81), Record(2, 0x7F), Bytes(4, 0)}), 24), 24},
        {"numbering past 0xFF", KeyFile(wrapping, wrapping.size()), 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        terminal.requests.clear();
        EXPECT_EQ(Run({File("k.key", c.file)}), c.code);
        EXPECT_TRUE(Requests(monitor_cmd::KeyData).empty());
    }

    // The same 128 records without the wrapping number are fine.
    terminal.requests.clear();
    // A count of 128 fits a byte; only a 0x80 flag at position 128 overflows.
    EXPECT_EQ(Run({File("ok.key", KeyFile(manyRecords, manyRecords.size()))}), result::Ok);
    ASSERT_EQ(KeyDataSent().size(), 1u);
    EXPECT_EQ(KeyDataSent()[0].first, 128);

    terminal.requests.clear();
    // A file that cannot be found gives FileNotFound, again before any KeyData.
    EXPECT_EQ(Run({(dir_ / "missing.key").string()}), result::FileNotFound);
    EXPECT_TRUE(Requests(monitor_cmd::KeyData).empty());
}

TEST_F(KeyDownloadTest, StopOrARefusalEndsBeforeTheNextFile) {
    const std::string a = File("a.key", KeyFile(Join({Record(1, 0x81), Bytes(6, 0)}), 16));
    const std::string b = File("b.key", KeyFile(Join({Record(2, 0x82), Bytes(6, 0)}), 16));

    // Queued replies: the challenge, an accepted proof, then status 1 for the first KeyData. The
    // run stops with KeyDownloadRefused, and b's records never go.
    terminal.Reply(0, Bytes(kChallenge.begin(), kChallenge.end()));
    terminal.Reply(0);  // proof taken
    terminal.Reply(1);  // first file's keys refused
    EXPECT_EQ(Run({a, b}), result::KeyDownloadRefused);
    EXPECT_EQ(KeyDataSent().size(), 1u);

    terminal.requests.clear();
    auto answer = terminal.onRequest;
    // Raises the stop as a KeyData request arrives, then answers it as before, so a.key's records
    // are answered and the stop is seen before b.key.
    terminal.onRequest = [&](const Bytes& frame) {
        if (frame[1] == monitor_cmd::KeyData) rig.context.stopRequested = 1;
        answer(frame);
    };
    EXPECT_EQ(Run({a, b}), result::Stopped);
    EXPECT_EQ(KeyDataSent().size(), 1u);
}

}  // namespace
}  // namespace dorvanes
