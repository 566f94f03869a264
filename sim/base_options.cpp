/*
 * Registers the base station's command-line options and turns the typed power-up parameters into
 * bytes. Flags and numbers bind straight into BaseOptions, but --stored lands in BaseTyped as
 * text. ApplyBaseTyped must run after parsing to check that text and decode it into base.stored.
 */
#include "sim/base_options.h"

#include <cctype>

#include "formats/bytes.h"

namespace dorvanes::sim {

// Options left off the command line keep whatever the passed BaseOptions already holds.
void AddBaseOptions(CLI::App& app, BaseOptions& base, BaseTyped& typed) {
    app.add_option("--stored", typed.stored,
                   "base: what a read answers at power-up, 36 hex digits (default 00 and "
                   "seventeen FF: the factory settings)");
    app.add_flag("--no-c8", base.noHandshakeAnswer, "base: never answer the 0xB8 handshake");
    app.add_flag("--zero-answers", base.zeroAnswers, "base: answer each 0xB8 with 0x00");
    app.add_flag("--no-c9", base.noAccessAnswer, "base: no 0xC9 after the access phrase");
    app.add_option("--c9-delay-ms", base.accessDelayMs,
                   "base: milliseconds before the 0xC9 goes out");
    app.add_option("--answer-delay-ms", base.answerDelayMs,
                   "base: milliseconds of quiet before each answer frame");
    app.add_option("--noise", base.noiseBytes, "base: bytes of noise before each answer frame");
    app.add_flag("--bad-etx", base.badEtx, "base: 0x04 in place of each answer's ETX");
    app.add_flag("--bad-frame-check", base.badCheck, "base: a wrong check byte on each answer");
    app.add_flag("--short-frame", base.shortFrame,
                 "base: each answer frame stops before its last data byte");
    app.add_option("--answer-length", base.answerLength,
                   "base: data bytes of a read answer, the parameters cut or padded with zeros");
    app.add_flag("--one-frame", base.oneFrameAfterWrite,
                 "base: answer a write with its first frame only");
}

std::optional<CLI::ValidationError> ApplyBaseTyped(const BaseTyped& typed, BaseOptions& base) {
    // An empty text means --stored was not typed, so base.stored keeps its value.
    if (typed.stored.empty()) return std::nullopt;
    // The text needs two digits per byte of a write, the 36 named in the error. Characters are
    // taken as unsigned char so that bytes above 0x7F never reach std::isxdigit as negative
    // values.
    const bool hex = typed.stored.size() == 2 * kBaseWriteLength &&
                     std::all_of(typed.stored.begin(), typed.stored.end(),
                                 [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!hex) {
        return CLI::ValidationError("--stored",
                                    "expected 36 hexadecimal digits, got " + typed.stored);
    }
    // base.stored changes only here, after the check, so a rejected text leaves it as it was.
    HexToBytes(typed.stored, base.stored);
    return std::nullopt;
}

}  // namespace dorvanes::sim
