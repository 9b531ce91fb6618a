// A built program run on a pseudo-terminal of its own, as a person runs it:
// what it sent to the terminal, how it ended, and the terminal's mode after.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct TerminalSession {
    std::string screen;  // everything the program sent to the terminal
    int status = -1;     // the exit status, -1 when a signal ended it
    int signal = 0;      // the signal that ended it, 0 when it exited
    bool cookedAfter = false;  // the terminal had line editing and echo again once the program ended
    double secondsAfterLastAnswer = -1;  // from the last answer typed to the program's end (-1: none typed)
};

struct TerminalRun {
    std::string program;
    std::vector<std::string> args;         // after the program's name
    std::vector<std::string> environment;  // NAME=value, added to the test's own
    std::string directory = ".";
    // At each prompt (a screen text ending in `prompt`), the next answer is typed.
    std::string prompt = "PRESS <RETURN> ";
    std::vector<std::string> answers;
    // At the first prompt after the answers have run out, instead of typing:
    // this signal is sent to the program (0: none).
    int signalAtPrompt = 0;
    // In the child, just before the program starts (limits, descriptors).
    std::function<void()> beforeStart;
};

inline TerminalSession runOnTerminal(const TerminalRun& run) {
    TerminalSession session;
    int master = -1;
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        if (chdir(run.directory.c_str()) != 0) _exit(120);
        for (const std::string& setting : run.environment) putenv(const_cast<char*>(setting.c_str()));
        if (run.beforeStart) run.beforeStart();
        std::vector<char*> argv = {const_cast<char*>(run.program.c_str())};
        for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(run.program.c_str(), argv.data());
        _exit(121);
    }
    if (child < 0) return session;
    size_t answered = 0, promptsSeen = 0;
    bool signalled = false;
    std::chrono::steady_clock::time_point lastAnswer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    bool ended = false;
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            break;
        }
        // The terminal's mode is read while the program is gone but the
        // terminal is still open.
        if (!ended && waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            if (answered > 0)
                session.secondsAfterLastAnswer =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - lastAnswer).count();
            struct termios mode;
            session.cookedAfter = tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO);
        }
        struct pollfd p = {master, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready == 0) {
            if (ended) break;
            continue;
        }
        char buffer[4096];
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) {
            if (ended) break;  // EIO once the program has closed the terminal
            continue;
        }
        session.screen.append(buffer, size_t(got));
        promptsSeen = 0;
        for (size_t at = 0; (at = session.screen.find(run.prompt, at)) != std::string::npos; ++at) {
            if (++promptsSeen <= answered) continue;
            if (answered < run.answers.size()) {
                const std::string& answer = run.answers[answered++];
                if (write(master, answer.data(), answer.size()) != ssize_t(answer.size())) break;
                lastAnswer = std::chrono::steady_clock::now();
            } else if (run.signalAtPrompt != 0 && !signalled) {
                signalled = true;
                kill(child, run.signalAtPrompt);
            }
        }
    }
    if (!ended) waitpid(child, &status, 0);
    close(master);
    if (WIFEXITED(status)) session.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) session.signal = WTERMSIG(status);
    return session;
}

}  // namespace testsupport
