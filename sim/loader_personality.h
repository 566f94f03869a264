// The terminal's resident loaders: the framed loader that takes drivers and font libraries (and
// a whole system image), and the Q35 family's loader that takes a boot image and a monitor. They
// answer "D" with "A", acknowledge each well-formed frame with ACK, reply with a status frame,
// and keep what reached each flash area for tests to inspect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/engine.h"

namespace dorvanes::sim {

namespace loader_command {
inline constexpr std::uint8_t Identify = 0xE1;
inline constexpr std::uint8_t EraseDriver = 0xE2;  // the Q35 family: erase the monitor area
inline constexpr std::uint8_t EraseFont = 0xE3;
inline constexpr std::uint8_t DriverBlock = 0xE4;  // the Q35 family: a monitor block
inline constexpr std::uint8_t FontBlock = 0xE5;
inline constexpr std::uint8_t End = 0xE6;
inline constexpr std::uint8_t EraseBoot = 0xE8;  // the Q35 family only
inline constexpr std::uint8_t BootBlock = 0xE9;  // the Q35 family only
}  // namespace loader_command

inline constexpr std::uint8_t kAck = 0x06;

enum class LoaderFamily {
    Framed,  // areas "driver" (0xE2/0xE4) and "font" (0xE3/0xE5)
    Q35,     // areas "boot" (0xE8/0xE9) and "monitor" (0xE2/0xE4)
};

// The Nth block frame of an area's write command (counted from 1 over every arrival, resends
// included) is answered with `status` (1 failed, 2 resend).
struct BlockFault {
    std::uint8_t command = 0;
    unsigned nth = 1;
    std::uint8_t status = 1;
};

// 0, 25, 50, 75, 100; out of line, as GCC 12 at -O2 misreads an inline list of bytes.
std::vector<std::uint8_t> DefaultEraseSteps();

struct LoaderOptions {
    LoaderFamily family = LoaderFamily::Framed;
    std::uint8_t identifyStatus = 0x53;  // "S"; the font also takes "T"
    bool silent = false;                 // never answers "D"
    std::size_t areaSize = 4u << 20;     // bytes each flash area holds
    // What the flash areas hold at power-up, by name ("boot", "monitor"; "driver", "font"): a
    // terminal already in service, whose areas a refused job must leave as they were.
    std::map<std::string, std::vector<std::uint8_t>> areas;
    // The progress statuses an erase reports, the first in the reply and each later one in a
    // frame of its own; a list that stops short of 100 is a terminal that goes quiet. Empty is
    // taken as {100}.
    std::vector<std::uint8_t> eraseSteps = DefaultEraseSteps();
    std::uint32_t eraseStepMs = 5;  // between progress frames
    std::uint8_t endStatus = 0;     // the reply to the end frame
    std::vector<BlockFault> blockFaults;
    // These status replies (from 1, progress frames not counted) carry a wrong check byte.
    std::vector<unsigned> badCheckReplies;
    // These well-formed request frames (from 1) are ignored: no ACK, no reply, nothing done; they
    // still count in `commands` and as arrivals of their command.
    std::vector<unsigned> droppedAcks;
    // Called on the engine's thread for every well-formed frame it answers, with how many times
    // that command has arrived (from 1), after the state has changed and before the ACK and the
    // reply go out in one Wire::Send (so an engine fault's byte 0 is the ACK): a test can hang up
    // or stall there.
    std::function<void(std::uint8_t command, unsigned arrival)> beforeReply;
};

// One block as the loader took it.
struct LoaderBlock {
    std::uint8_t command = 0;
    std::uint16_t number = 0;
    std::size_t size = 0;     // data bytes, without the block number
    std::uint8_t status = 0;  // what the loader answered
};

struct LoaderSnapshot {
    // The bytes of each area in block order, by name; an area never erased still holds what it
    // held at power-up (absent when it held nothing).
    std::map<std::string, std::vector<std::uint8_t>> areas;
    std::map<std::string, unsigned> erases;  // erase requests taken, by area
    std::vector<LoaderBlock> blocks;         // every block frame, in arrival order
    std::vector<std::uint8_t> commands;      // every well-formed frame's command, in order
    unsigned handshakes = 0;                 // "A"s sent
    unsigned toolAcks = 0;                   // ACKs the tool sent
    unsigned ends = 0;                       // end frames taken
};

class LoaderPersonality final : public Personality {
  public:
    explicit LoaderPersonality(LoaderOptions options);
    ~LoaderPersonality() override;

    void OnByte(std::uint8_t byte, Wire& wire) override;

    // A thread-safe copy of the state.
    LoaderSnapshot Snapshot() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace dorvanes::sim
