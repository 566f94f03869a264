/*
 * Implements `keyfile create` and `keyfile list` on top of the key file format routines. Both read
 * an existing file through ReadKeyFileAsGenerator, which applies the generator's size limit and
 * editing parser and keeps the raw bytes. Create then loads the held keys with LoadKeysHeldBy,
 * merges or replaces them in a KeyTable and writes the table back. List reports the used indexes
 * and runs the same bytes through the download parser, whose result becomes the exit code.
 * AddKeyfileCommands registers both under `keyfile`, sharing one held path string.
 */
#include "cli/keyfile_commands.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "formats/bytes.h"
#include "formats/file_io.h"
#include "formats/key_file.h"

namespace dorvanes::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A usage error ends with kUsageExit and no final line, so nothing further goes to stdout.
Outcome Usage(Console& con, const std::string& text) {
    con.err << text << '\n';
    return Outcome{kUsageExit, std::nullopt};
}

}  // namespace

// Splits at the first '=' and allows one to three digits before it, so "100=" passes this length
// test, "1000=" and "=..." fail, and the range check below then rejects "0=".
std::optional<KeySpec> ParseKeySpec(std::string_view text) {
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq > 3) return std::nullopt;
    KeySpec parsed;
    for (char c : text.substr(0, eq)) {
        if (c < '0' || c > '9') return std::nullopt;
        // Digits accumulate left to right: "42" gives 4*10 + 2.
        parsed.index = parsed.index * 10 + (c - '0');
    }
    if (parsed.index < 1 || parsed.index > kKeyMaxIndex) return std::nullopt;
    // The generator's own check, so both write the same bytes for the same keys.
    const auto key = ParseKeyHex(text.substr(eq + 1));
    if (!key) return std::nullopt;
    parsed.key = *key;
    return parsed;
}

namespace {

// FILE read as the key generator reads it; on failure the outcome to end with (stderr says why).
std::optional<Outcome> ReadKeyFileAsGenerator(const std::string& path, json& doc, Console& con,
                                              std::vector<std::uint8_t>& bytes,
                                              KeyFileContents& contents) {
    FileError error;
    // kKeyFileMaxEditBytes caps the read. A larger file yields FileRefusal::TooLarge, which is
    // mapped below to a format error rather than to a missing file.
    auto read = ReadWholeFile(path, kKeyFileMaxEditBytes, &error);
    if (!read) {
        // The specific reason comes first, then the generator's error text, which also becomes the
        // final line.
        con.err << DescribeFileError(path, error) << '\n' << kKeyFileErrorText << '\n';
        return Finish(
            doc,
            error.refusal == FileRefusal::TooLarge ? result::FileFormatError : result::FileNotFound,
            std::string(kKeyFileErrorText));
    }
    std::string message;
    // Any refusal from the editing parser is reported as a key past kKeyFileMaxRecords.
    if (!ParseKeyFileForEditing(*read, contents, message)) {
        con.err << path << " holds a key past record " << kKeyFileMaxRecords
                << ", more than a key file can carry\n"
                << kKeyFileErrorText << '\n';
        return Finish(doc, result::FileFormatError, std::string(kKeyFileErrorText));
    }
    // The raw bytes are handed back only on success, for the download check that `list` runs on
    // the same content.
    bytes = std::move(*read);
    return std::nullopt;
}

// The keys OUT holds already: none when there is no such file. On failure, the outcome to end
// with (stderr says why), and OUT is left as it is: a file that is not a key file, or one the key
// generator would not open, is never written over.
std::optional<Outcome> LoadKeysHeldBy(const std::string& path, json& doc, Console& con,
                                      KeyTable& table) {
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link counts as present. It is then read,
    // fails, and is refused instead of being replaced. Only a path that does not exist at all
    // yields an empty table.
    if (fs::symlink_status(path, ignored).type() == fs::file_type::not_found) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    KeyFileContents contents;
    if (auto failed = ReadKeyFileAsGenerator(path, doc, con, bytes, contents)) return failed;
    // A file that parsed but lacks the magic is still refused, so data that is not a key file is
    // never overwritten.
    if (!contents.hasMagic) {
        con.err << path << ": not a key file; it is left as it is\n";
        return Finish(doc, result::FileFormatError);
    }
    // The table starts from every record the file held; --add decides below whether they survive.
    table = KeyTable(std::move(contents.keys));
    return std::nullopt;
}

}  // namespace

Outcome RunKeyfileCreate(const std::string& outPath, const std::vector<std::string>& keySpecs,
                         bool add, Console& con) {
    // Every --key is validated before OUT is touched, so a usage error leaves OUT unread and
    // unwritten.
    if (keySpecs.empty()) return Usage(con, "keyfile create: at least one --key INDEX=HEX16");
    std::vector<KeyEntry> entries;
    std::set<int> given;
    for (const std::string& text : keySpecs) {
        auto parsed = ParseKeySpec(text);
        if (!parsed) {
            return Usage(con, "--key " + Printable(text) +
                                  ": expected INDEX=HEX16, an index from 1 to 100 and exactly "
                                  "16 hexadecimal digits");
        }
        // A second value for an index would silently replace the first: refuse it.
        if (!given.insert(parsed->index).second) {
            return Usage(con, "--key: index " + std::to_string(parsed->index) + " given twice");
        }
        entries.push_back(KeyEntry{parsed->index, parsed->key});
    }

    json doc;
    doc["path"] = Printable(outPath);
    KeyTable table;
    // An existing OUT is read even without --add, so a file that is not a key file is refused in
    // both modes.
    if (auto failed = LoadKeysHeldBy(outPath, doc, con, table)) return std::move(*failed);
    // Without --add the keys given replace the whole file.
    if (!add) table.Clear();
    std::vector<int> replaced;
    for (const KeyEntry& entry : entries) {
        // With --add, a Replaced result means OUT already held a key at that index; duplicate
        // --key indexes were refused above.
        if (table.Store(entry) == KeyTable::Put::Replaced) replaced.push_back(entry.index);
    }
    std::string message;
    // The whole table is written, including the old keys when --add kept them. A write failure
    // exits as FileNotFound with the generator's error text as the final line.
    if (!WriteKeyFile(outPath, table.Records(), message)) {
        con.err << (message.empty() ? std::string(kKeyFileErrorText) : message) << '\n';
        return Finish(doc, result::FileNotFound, std::string(kKeyFileErrorText));
    }
    // The indexes of the table after the merge, used for both the summary and the report.
    const std::vector<int> indexes = table.Indexes();
    if (!con.json) {
        // Replacement notices go to stderr, so stdout carries only the summary.
        for (int index : replaced)
            con.err << "The key at index " << index << " was replaced\n";
        std::string summary = KeyInfoSummary(indexes);
        con.out << summary;
        // Exactly one trailing newline is ensured, whether or not KeyInfoSummary ends with one,
        // and even when it is empty.
        if (summary.empty() || summary.back() != '\n') con.out << '\n';
    }
    doc["total"] = indexes.size();
    doc["indexes"] = indexes;
    doc["replaced"] = replaced;
    return Finish(doc, result::Ok);
}

Outcome RunKeyfileList(const std::string& path, Console& con) {
    json doc;
    doc["path"] = Printable(path);
    // The generator's limit: a longer file is refused unread.
    std::vector<std::uint8_t> bytes;
    KeyFileContents contents;
    // The same read rules as `create`, so a file that `create` would refuse is refused here too.
    if (auto failed = ReadKeyFileAsGenerator(path, doc, con, bytes, contents)) return *failed;
    if (!contents.hasMagic) {
        con.err << path << ": not a key file\n";
        return Finish(doc, result::FileFormatError);
    }

    std::vector<int> indexes;
    for (const auto& [index, record] : contents.keys) {
        // Only used records count; contents.keys may also hold records that are not in use.
        if (record.Used()) indexes.push_back(index);
    }
    std::vector<KeyRecord> records;
    // The download parser sees exactly the bytes the editing parser read. Its records are not
    // shown; only whether it accepts them is reported.
    const ResultCode check = ParseKeyFileForDownload(bytes, records);

    if (!con.json) {
        std::string summary = KeyInfoSummary(indexes);
        con.out << summary;
        if (summary.empty() || summary.back() != '\n') con.out << '\n';
        con.out << "Next Index: " << contents.nextIndex << '\n';
        con.out << "Download check: " << (check == result::Ok ? "accepted" : "refused") << '\n';
    }
    doc["total"] = indexes.size();
    doc["indexes"] = indexes;
    doc["records"] = contents.recordCount;
    doc["next_index"] = contents.nextIndex;
    doc["download_result"] = check;
    doc["download_accepted"] = check == result::Ok;
    // The exit code is the download verdict, so a file that parses for editing can still exit with
    // a refusal.
    return Finish(doc, check);
}

void AddKeyfileCommands(CommandRegistry& commands) {
    // One path string serves both `create` OUT and `list` FILE; require_subcommand(1) makes
    // exactly one of them run.
    auto& path = commands.Hold<std::string>();
    auto& keySpecs = commands.Hold<std::vector<std::string>>();
    auto& add = commands.Hold<bool>();

    auto* keyfile = commands.App().add_subcommand("keyfile", "Create or inspect key files");
    keyfile->require_subcommand(1);
    auto* keyCreate = keyfile->add_subcommand("create", "Write a key file");
    keyCreate->add_option("OUT", path, "Key file to write")->required();
    keyCreate
        ->add_option("--key", keySpecs,
                     "INDEX=HEX16: a key index from 1 to 100 and its 16 hexadecimal digits "
                     "(repeatable)")
        ->required();
    keyCreate->add_flag("--add", add,
                        "Add the keys to the key file OUT holds (replacing a key at an index that "
                        "holds one) instead of writing a new file; without a file OUT, one is "
                        "created");
    keyCreate->footer(
        "An existing OUT that is not a key file, or one the key generator does not open, is "
        "left as it is.\nExit status: 0; 2 when OUT cannot be read or written; 24 when OUT is "
        "there and is not a key file, or is one the key generator does not open (\"Key file "
        "error !\"); 64 for a usage error.");
    // The lambda captures the held values by reference, so it reads whatever CLI11 parsed into
    // them.
    commands.Add(keyCreate, [&path, &keySpecs, &add](const GlobalOptions&, Console& con) {
        return RunKeyfileCreate(path, keySpecs, add, con);
    });

    auto* keyList = keyfile->add_subcommand(
        "list", "List the key indexes of a key file and check it as the key download would");
    keyList->add_option("FILE", path, "Key file")->required();
    keyList->footer(
        "Exit status: 0 when the key download would accept the file; 24 when it would refuse "
        "it or it is not a key file; 2 when it cannot be opened.");
    commands.Add(keyList,
                 [&path](const GlobalOptions&, Console& con) { return RunKeyfileList(path, con); });
}

}  // namespace dorvanes::cli
