// A source of key bytes for the simulated PC: the host's (a terminal, a file
// or a pipe), or keys that a test or tool schedules.
#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <string>

namespace sim {

class Keyboard {
public:
    virtual ~Keyboard() = default;

    // True when a byte waits at `cycle`. A file reads as DOS reads one: a
    // byte waits until the end of the file.
    virtual bool waiting(uint64_t cycle) = 0;
    // The next byte, waiting for one if need be. `available` is false at the
    // end of the input (or of the scheduled keys), and the byte is 1Ah.
    virtual uint8_t read(uint64_t cycle, bool* available = nullptr) = 0;
    // The byte that waits at `cycle`, left waiting; call only after waiting().
    virtual uint8_t peek(uint64_t cycle) = 0;
    // True when `byte` is among the bytes that wait at `cycle`, however many
    // are typed ahead of it (Ctrl-Break is seen through typeahead).
    virtual bool holds(uint8_t byte, uint64_t cycle) = 0;
    // Waits until read() has a byte (or the end of input) to give at once;
    // false, without waiting, once `stop` is set by SIGINT's handler, and
    // when SIGINT comes during the wait.
    virtual bool awaitByte(const volatile std::sig_atomic_t& stop) = 0;

    // Drops every byte that waits now (typeahead).
    void discard(uint64_t cycle) {
        while (waiting(cycle)) read(cycle);
    }
};

// Only the keys given to typeAt, each from its cycle on.
class ScriptedKeyboard : public Keyboard {
public:
    // Schedules keys: they become available once the CPU clock has reached
    // `cycle` (0: typed ahead).
    void typeAt(uint64_t cycle, const std::string& keys);

    bool waiting(uint64_t cycle) override;
    uint8_t read(uint64_t cycle, bool* available = nullptr) override;
    uint8_t peek(uint64_t cycle) override;
    bool holds(uint8_t byte, uint64_t cycle) override;
    // Scheduled keys never keep anyone waiting.
    bool awaitByte(const volatile std::sig_atomic_t& stop) override { return !stop; }

private:
    struct ScheduledKey {
        uint64_t cycle;
        uint8_t byte;
    };
    std::deque<ScheduledKey> scheduled_;
};

// Bytes read from a host descriptor. A terminal is put in raw mode at the
// first use (or by takeTerminal) and back as it was at the end, or when a
// signal ends the program.
class HostKeyboard : public Keyboard {
public:
    // `fd` is closed at the end when `ownsFd`.
    HostKeyboard(int fd, bool ownsFd);
    ~HostKeyboard() override;
    HostKeyboard(const HostKeyboard&) = delete;
    HostKeyboard& operator=(const HostKeyboard&) = delete;

    bool waiting(uint64_t cycle) override;
    uint8_t read(uint64_t cycle, bool* available = nullptr) override;
    uint8_t peek(uint64_t cycle) override;
    bool holds(uint8_t byte, uint64_t cycle) override;
    bool awaitByte(const volatile std::sig_atomic_t& stop) override;

    // Puts a terminal in raw mode now, so that keys typed before the first
    // read (Ctrl-C among them) wait as bytes.
    void takeTerminal();

    // Restores the terminal's mode; safe to call from a signal handler.
    // With `on`, Ctrl-C and Ctrl-\ typed on the terminal stay the host's
    // SIGINT and SIGQUIT (the program ends at once, the terminal put back)
    // instead of reaching the program as keys. Before the terminal is taken.
    static void keepTerminalSignals(bool on);
    static void restoreTerminal();

private:
    bool fetchHostByte(bool block);

    int fd_;
    bool ownsFd_;
    bool terminal_ = false;
    bool pipe_ = false;
    bool endOfInput_ = false;
    std::deque<uint8_t> ahead_;  // bytes already taken from the host
};

}  // namespace sim
