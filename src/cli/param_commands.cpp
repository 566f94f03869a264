/*
 * Runs `param show`, `param set` and `param delete` over the format layer. Each command checks its
 * arguments first, so a usage error (exit 64) never reads or writes the file. It then loads the
 * file into a ParamTable with LoadParamFile, and `set` and `delete` edit that table in memory
 * before SaveParamFile writes it back whole. Each command builds a json doc as it goes, and Finish
 * turns it into the Outcome, so the --json report and the exit status come from the same place.
 */
#include "cli/param_commands.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>

#include "formats/file_io.h"
#include "formats/param_file.h"

namespace dorvanes::cli {

namespace {

using nlohmann::json;

// The message goes to stderr and the Outcome has no final line, so stdout stays empty after a
// usage error.
Outcome Usage(Console& con, const std::string& text) {
    con.err << text << '\n';
    return Outcome{kUsageExit, std::nullopt};
}

// `text` filled with blanks to `width`, on the left (numbers) or the right.
std::string Padded(const std::string& text, std::size_t width, bool right) {
    // Text already at or past the width comes back whole rather than cut, so a wide name pushes
    // the later columns right.
    if (text.size() >= width) return text;
    const std::string blanks(width - text.size(), ' ');
    return right ? blanks + text : text + blanks;
}

// `records` can differ from what the table holds later: it counts the file's records at load time,
// and `show` lists only those.
struct LoadedFile {
    ParamTable table = EmptyParamTable();
    std::size_t records = 0;  // as many as the file held
    bool created = false;     // there was no file: it starts empty
};

// Reads the file as the editor does; on failure, the outcome to end with (stderr says why): the
// path and " could not be created" (2) when it cannot be opened, "File Format Error!" (24) when it
// is not a parameter file.
std::optional<Outcome> LoadParamFile(const std::string& path, bool createIfMissing, json& doc,
                                     Console& con, LoadedFile& loaded) {
    // Only a path with nothing at it counts as missing. symlink_status reports a dangling link as
    // a link, so such a path is read and fails instead of being treated as a new empty file.
    std::error_code ignored;
    if (createIfMissing && std::filesystem::symlink_status(path, ignored).type() ==
                               std::filesystem::file_type::not_found) {
        loaded.created = true;
        return std::nullopt;
    }
    FileError error;
    // The read is capped at kParamMaxReadRecords whole records; a longer file is refused as
    // TooLarge rather than read in part.
    auto bytes = ReadWholeFile(path, kParamMaxReadRecords * kParamRecordSize, &error);
    if (!bytes) {
        con.err << DescribeFileError(path, error) << '\n';
        if (error.refusal == FileRefusal::TooLarge)
            return Finish(doc, result::FileFormatError, std::string(kParamFormatErrorText));
        return Finish(doc, result::FileNotFound, ParamFileErrorText(path));
    }
    std::string message;
    // ParseParamFile accepts only a whole number of records, so the size is the only cause the
    // stderr line names.
    if (!ParseParamFile(*bytes, loaded.table, message)) {
        con.err << path << " holds " << bytes->size()
                << " bytes, not a whole number of 128-byte records\n";
        return Finish(doc, result::FileFormatError, message);
    }
    // For example, a 384-byte file gives 3 records.
    loaded.records = bytes->size() / kParamRecordSize;
    return std::nullopt;
}

// Writes the table as the editor saves it. A table with more records than a file holds is
// refused rather than saved without its last ones.
Outcome SaveParamFile(const std::string& path, const ParamTable& table, json& doc, Console& con) {
    // The check runs before WriteParamFile, so a refused table leaves the existing file unchanged
    // on disk.
    if (const auto unsaved = FirstUnsavedRecord(table)) {
        con.err << path << ": a parameter file holds at most " << kParamMaxWriteRecords
                << " records, and this one would hold " << NamedRecordCount(table) << "; record \""
                << Printable(table[*unsaved].Name())
                << "\" and those after it would be lost. Nothing was written.\n";
        return Finish(doc, result::FileFormatError);
    }
    std::string message;
    if (!WriteParamFile(path, table, message)) {
        con.err << message << '\n';
        return Finish(doc, result::FileNotFound, message);
    }
    const std::size_t count = NamedRecordCount(table);
    doc["count"] = count;
    Field(con, "Records:", std::to_string(count));
    return Finish(doc, result::Ok);
}

// `name` is everything before the first '=' and `content` everything after it, so the content may
// itself hold '='.
struct Assignment {
    std::string name;
    std::string content;
};

// "NAME=CONTENT" each, within the editor's limits; nullopt after a usage message.
std::optional<std::vector<Assignment>> ParseAssignments(const std::vector<std::string>& texts,
                                                        Console& con) {
    std::vector<Assignment> parsed;
    std::set<std::string> seen;
    for (const std::string& text : texts) {
        // find takes the first '=': "ABC=x=y" gives name "ABC" and content "x=y", and "ABC=" gives
        // an empty content.
        const auto eq = text.find('=');
        std::string why;
        if (eq == std::string::npos || eq == 0) {
            why = "expected NAME=CONTENT with a name of 1 to 7 characters";
        } else if (eq >= kParamNameSize) {
            why = "a name has at most 7 characters";
        } else if (text.size() - eq - 1 >= kParamContentSize) {
            why = "a content has at most 119 characters";
        } else if (!seen.insert(text.substr(0, eq)).second) {
            why = "the name is given twice";
        }
        if (!why.empty()) {
            Usage(con, "param set: " + Printable(text) + ": " + why);
            return std::nullopt;
        }
        parsed.push_back({text.substr(0, eq), text.substr(eq + 1)});
    }
    return parsed;
}

}  // namespace

Outcome RunParamShow(const std::string& path, Console& con) {
    json doc;
    doc["path"] = Printable(path);
    LoadedFile file;
    if (auto failed = LoadParamFile(path, false, doc, con, file)) return std::move(*failed);

    json records = json::array();
    // Under --json the header and rows are skipped, but `records` is still built for the report.
    if (!con.json) con.out << "No.  Name     Length  Content\n";
    for (std::size_t i = 0; i < file.records; ++i) {
        const ParamRecord& record = file.table[i];
        const std::string name = Printable(record.Name());
        const std::string content = Printable(record.Content());
        // The length is that of the raw content, before Printable escapes it; a content holding
        // one control byte has length 1 but shows as four characters.
        const std::size_t length = record.Content().size();
        records.push_back(
            {{"number", i + 1}, {"name", name}, {"content", content}, {"length", length}});
        if (con.json) continue;
        // Columns: the number is right-aligned in 3, the name left-aligned in 8 and the length
        // right-aligned in 6. The two blanks before the content are left out when it is empty, so
        // no line ends in blanks.
        con.out << Padded(std::to_string(i + 1), 3, true) << "  " << Padded(name, 8, false) << ' '
                << Padded(std::to_string(length), 6, true) << (content.empty() ? "" : "  ")
                << content << '\n';
    }
    doc["count"] = file.records;
    doc["records"] = std::move(records);
    return Finish(doc, result::Ok);
}

Outcome RunParamSet(const std::string& path, const std::vector<std::string>& assignments,
                    Console& con) {
    // Assignments are parsed before the file is loaded, so a bad argument neither reads nor
    // creates the file.
    const auto parsed = ParseAssignments(assignments, con);
    if (!parsed) return Outcome{kUsageExit, std::nullopt};
    json doc;
    doc["path"] = Printable(path);
    LoadedFile file;
    if (auto failed = LoadParamFile(path, true, doc, con, file)) return std::move(*failed);

    json replaced = json::array();
    json appended = json::array();
    for (const Assignment& a : *parsed) {
        const ParamSetResult done = SetParamRecord(file.table, a.name, a.content);
        // Earlier assignments were applied only to the in-memory table, and SaveParamFile is never
        // reached, so the file is left as it was.
        if (done == ParamSetResult::Full) {
            con.err << path << ": a parameter file holds at most " << kParamMaxWriteRecords
                    << " records; \"" << Printable(a.name)
                    << "\" cannot be added. Nothing was written.\n";
            return Finish(doc, result::FileFormatError);
        }
        (done == ParamSetResult::Appended ? appended : replaced).push_back(Printable(a.name));
    }
    // All replacements are reported before all appends, whatever order the arguments came in.
    for (const auto& name : replaced)
        Field(con, "Replaced:", name.get<std::string>());
    for (const auto& name : appended)
        Field(con, "Appended:", name.get<std::string>());
    doc["created"] = file.created;
    doc["replaced"] = std::move(replaced);
    doc["appended"] = std::move(appended);
    return SaveParamFile(path, file.table, doc, con);
}

Outcome RunParamDelete(const std::string& path, const std::vector<std::string>& names,
                       Console& con) {
    // Every name is checked before the file is read, so one bad name stops the whole command.
    for (const std::string& name : names) {
        // Eight characters: a name that fills its field, as files from elsewhere may hold.
        if (name.empty() || name.size() > kParamNameSize)
            return Usage(con,
                         "param delete: " + Printable(name) + ": a name has 1 to 8 characters");
    }
    json doc;
    doc["path"] = Printable(path);
    LoadedFile file;
    if (auto failed = LoadParamFile(path, false, doc, con, file)) return std::move(*failed);

    json deleted = json::array();
    json notFound = json::array();
    for (const std::string& name : names) {
        const std::size_t removed = DeleteParamRecords(file.table, name);
        // A missing name is reported but does not fail the command; it still ends with result::Ok.
        if (removed == 0) {
            con.err << "No record named \"" << Printable(name) << "\"\n";
            notFound.push_back(Printable(name));
            continue;
        }
        deleted.push_back(Printable(name));
        Field(con, "Deleted:",
              Printable(name) +
                  (removed > 1 ? " (" + std::to_string(removed) + " records)" : std::string()));
    }
    // `deleted` is copied, not moved, because `deleted.empty()` is tested below; a moved-from json
    // is null and would test as empty.
    doc["deleted"] = deleted;
    doc["not_found"] = std::move(notFound);
    // Nothing to delete: the file stays as it is, byte for byte.
    if (deleted.empty()) {
        doc["count"] = NamedRecordCount(file.table);
        return Finish(doc, result::Ok);
    }
    return SaveParamFile(path, file.table, doc, con);
}

void AddParamCommands(CommandRegistry& commands) {
    // One path and one item list serve all three subcommands. `require_subcommand(1)` lets exactly
    // one of them run per invocation, so they never compete for these values.
    auto& path = commands.Hold<std::string>();
    auto& items = commands.Hold<std::vector<std::string>>();

    auto* param = commands.App().add_subcommand("param", "Show or edit parameter files (.env)");
    param->require_subcommand(1);
    param->footer(
        "Exit status: 0; 2 when the file cannot be opened or written (\"FILE could not be "
        "created\"); 24 when it is not a parameter file, or an edit would leave more than 499 "
        "records (\"File Format Error!\"); 64 for a usage error.");

    auto* show = param->add_subcommand("show", "List every record of a parameter file");
    show->add_option("FILE", path, "Parameter file")->required();
    commands.Add(show,
                 [&path](const GlobalOptions&, Console& con) { return RunParamShow(path, con); });

    auto* set = param->add_subcommand(
        "set",
        "Set records: replace the content of every record of the name, or append one; "
        "a missing file is created");
    set->add_option("FILE", path, "Parameter file")->required();
    // As a positional vector option it collects every remaining argument, so the later
    // NAME=CONTENT texts all arrive in `items`.
    set->add_option("NAME=CONTENT", items,
                    "A name of 1 to 7 characters and a content of at most 119 (repeatable)")
        ->required();
    commands.Add(set, [&path, &items](const GlobalOptions&, Console& con) {
        return RunParamSet(path, items, con);
    });

    auto* del = param->add_subcommand(
        "delete", "Remove every record of each name; the later records move up");
    del->add_option("FILE", path, "Parameter file")->required();
    del->add_option("NAME", items, "Record name (repeatable)")->required();
    commands.Add(del, [&path, &items](const GlobalOptions&, Console& con) {
        return RunParamDelete(path, items, con);
    });
}

}  // namespace dorvanes::cli
