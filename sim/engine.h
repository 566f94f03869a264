// The virtual terminal's engine: a pseudo-terminal whose far end behaves like a real line at
// the rate the tool set, with a personality that answers and faults on request.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dorvanes::sim {

// One byte on the line. Times are microseconds since the engine started.
struct WireEvent {
    std::uint64_t timeUs;
    char direction;  // '>' tool to terminal, '<' terminal to tool
    std::uint8_t byte;
    bool garbled;  // the two ends' rates disagreed
};

// What a personality uses to answer.
class Wire {
  public:
    virtual ~Wire() = default;
    // Queues one reply; its bytes leave paced at the terminal's rate.
    virtual void Send(std::span<const std::uint8_t> bytes) = 0;
    // Switches the terminal's own rate once everything queued has gone out.
    virtual void SetBaud(std::uint32_t baud) = 0;
    // Leaves the line quiet this long after what is queued before the next reply goes out; a
    // wire without a clock has nothing to wait for.
    virtual void Hold(std::uint32_t /*us*/) {}
    virtual std::uint32_t Baud() const = 0;
    // Inside OnByte: the rate the tool sent that byte at, so a personality can tell which rate a
    // stage of its was spoken to at. Elsewhere the tool's rate as last read. A wire that cannot
    // tell gives the terminal's own rate.
    virtual std::uint32_t ToolBaud() const { return Baud(); }
    // Inside OnByte: when that byte arrived, the terminal's now however late the engine's
    // thread got to it, so what a personality times from it agrees with its replies, which
    // leave from the same instant. Elsewhere the time now.
    virtual std::uint64_t NowUs() const = 0;
};

// The terminal's software: gets each byte as it arrives at the terminal.
class Personality {
  public:
    virtual ~Personality() = default;
    virtual void OnByte(std::uint8_t byte, Wire& wire) = 0;
    // The tool opened or closed its end, or changed its rate.
    virtual void OnLineChange(Wire& /*wire*/) {}
};

struct EngineOptions {
    std::uint32_t terminalBaud = 9600;  // the terminal's rate at power-up
    // false: bytes take no time on the line (for fast unit tests); holds and stalls still do,
    // and the transcript keeps the line's clock all the same.
    bool pace = true;
    std::string linkPath;  // if set, a symlink to the slave is made there
};

class Engine {
  public:
    Engine(std::unique_ptr<Personality> personality, EngineOptions options);
    ~Engine();  // stops the thread and removes the symlink
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Opens the pseudo-terminal pair and starts the engine thread.
    bool Start(std::string* error = nullptr);
    void Stop();
    // The path the tool opens (/dev/pts/N, or the symlink when one was asked for).
    const std::string& PortPath() const;
    const std::string& SlavePath() const;

    std::uint32_t TerminalBaud() const;
    std::uint32_t ToolBaud() const;  // as the tool last set it on its end

    // Faults, each applied once to the terminal's next reply (thread-safe).
    void InjectNoise(std::vector<std::uint8_t> bytes);  // sent before the reply
    void FlipBit(std::size_t byteIndex, int bit);       // in the reply
    void DropByte(std::size_t byteIndex);
    void DuplicateByte(std::size_t byteIndex);
    void Stall(std::uint32_t ms);  // the reply starts this much later
    // Closes the line now: the tool sees a hang-up. From the engine's thread (a personality's
    // callback) nothing more goes out and the line drops once the current byte is handled.
    void HangUp();

    // Now, on the clock the transcript's times are on.
    std::uint64_t NowUs() const;

    // Every byte so far, in line order, each stamped with when it had wholly crossed the line.
    // A byte from the tool is on the line from when the engine read it. A byte to the tool that
    // the engine's thread wrote late (the machine paused it) keeps its time on the line; only a
    // tool that stops reading holds the line up.
    std::vector<WireEvent> Transcript() const;
    void ClearTranscript();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dorvanes::sim
