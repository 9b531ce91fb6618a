#include "devices/keyboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "signal_cleanup.h"

namespace sim {

namespace {

// One terminal in raw mode at a time: the settings to put back.
volatile std::sig_atomic_t rawFd = -1;
struct termios savedMode;
bool terminalSignals = false;  // see HostKeyboard::keepTerminalSignals

// Puts the terminal back when a signal ends the program (the one cleanup
// set-up of the host process runs it, then ends the program as the signal
// would have). The screen's colours too: a program killed in mid-run never
// reaches Screen::finish. write() is safe here, stdio is not.
void restoreAfterSignal() {
    if (rawFd >= 0) {
        static const char normal[] = "\x1b[0m";
        ssize_t ignored = ::write(rawFd, normal, sizeof normal - 1);
        (void)ignored;
    }
    HostKeyboard::restoreTerminal();
}

void enterRawMode(int fd) {
    if (rawFd >= 0 || tcgetattr(fd, &savedMode) != 0) return;
    struct termios raw = savedMode;
    // One key press counts, without Return and without echo; Ctrl-C arrives
    // as the byte 03h, as DOS sees it, unless it is to stay the host's.
    raw.c_lflag &= ~(ICANON | ECHO | IEXTEN);
    if (!terminalSignals) raw.c_lflag &= ~ISIG;
    raw.c_iflag &= ~(ICRNL | IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // The handlers and the mode to put back first, so that a signal coming
    // while the mode changes still finds them.
    hostfiles::runOnEndingSignal(restoreAfterSignal);
    rawFd = fd;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        rawFd = -1;
        return;
    }
    static bool restoredAtExit = false;
    if (!restoredAtExit) restoredAtExit = std::atexit(HostKeyboard::restoreTerminal) == 0;
}

}  // namespace

// ------------------------------------------------------------ scheduled keys

void ScriptedKeyboard::typeAt(uint64_t cycle, const std::string& keys) {
    for (char c : keys) scheduled_.push_back({cycle, uint8_t(c)});
}

bool ScriptedKeyboard::waiting(uint64_t cycle) { return !scheduled_.empty() && scheduled_.front().cycle <= cycle; }

uint8_t ScriptedKeyboard::read(uint64_t, bool* available) {
    if (available) *available = !scheduled_.empty();
    if (scheduled_.empty()) return 0x1A;
    uint8_t byte = scheduled_.front().byte;
    scheduled_.pop_front();
    return byte;
}

uint8_t ScriptedKeyboard::peek(uint64_t cycle) { return waiting(cycle) ? scheduled_.front().byte : 0; }

bool ScriptedKeyboard::holds(uint8_t byte, uint64_t cycle) {
    for (const ScheduledKey& key : scheduled_)
        if (key.cycle <= cycle && key.byte == byte) return true;
    return false;
}

// ---------------------------------------------------------- the host's keys

void HostKeyboard::keepTerminalSignals(bool on) { terminalSignals = on; }

void HostKeyboard::restoreTerminal() {
    if (rawFd < 0) return;
    tcsetattr(rawFd, TCSANOW, &savedMode);
    rawFd = -1;
}

HostKeyboard::HostKeyboard(int fd, bool ownsFd) : fd_(fd), ownsFd_(ownsFd) {
    terminal_ = isatty(fd_) == 1;
    struct stat info;
    pipe_ = !terminal_ && fstat(fd_, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

HostKeyboard::~HostKeyboard() {
    if (terminal_ && rawFd == fd_) restoreTerminal();
    if (ownsFd_) close(fd_);
}

void HostKeyboard::takeTerminal() {
    if (terminal_) enterRawMode(fd_);
}

bool HostKeyboard::fetchHostByte(bool block) {
    if (fd_ < 0 || endOfInput_) return false;
    takeTerminal();
    if (!block) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
    }
    uint8_t byte;
    ssize_t got;
    do got = ::read(fd_, &byte, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1) {
        endOfInput_ = true;
        return false;
    }
    ahead_.push_back(byte);
    return true;
}

bool HostKeyboard::awaitByte(const volatile std::sig_atomic_t& stop) {
    if (fd_ < 0 || endOfInput_ || !ahead_.empty()) return !stop;
    takeTerminal();
    // SIGINT held back from the look at `stop` until ppoll waits, so that
    // one arriving in between still ends the wait.
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
    bool interrupted = stop;
    if (!interrupted) {
        struct pollfd p = {fd_, POLLIN, 0};
        // Any other failure is left to read(), which ends the input.
        interrupted = ppoll(&p, 1, nullptr, &previous) < 0 && errno == EINTR;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return !interrupted && !stop;
}

bool HostKeyboard::waiting(uint64_t) {
    if (!ahead_.empty()) return true;
    // A file is never "not ready": DOS reports a byte until its end.
    return fetchHostByte(!terminal_ && !pipe_);
}

uint8_t HostKeyboard::read(uint64_t, bool* available) {
    if (available) *available = true;
    if (ahead_.empty() && !fetchHostByte(true)) {
        if (available) *available = false;
        return 0x1A;
    }
    uint8_t byte = ahead_.front();
    ahead_.pop_front();
    return byte;
}

uint8_t HostKeyboard::peek(uint64_t cycle) { return waiting(cycle) ? ahead_.front() : 0; }

bool HostKeyboard::holds(uint8_t byte, uint64_t) {
    // Take in what the host has ready now (a terminal or a pipe), without
    // waiting; a file is read on demand only.
    if (terminal_ || pipe_)
        while (ahead_.size() < 4096 && fetchHostByte(false)) {
        }
    for (uint8_t waitingByte : ahead_)
        if (waitingByte == byte) return true;
    return false;
}

}  // namespace sim
