// The console: line input from the keyboard, Ctrl-Break, and DOS's own
// Ctrl-C check on standard input.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dos/console.h"
#include "devices/keyboard.h"
#include "devices/screen.h"

using sim::Screen;

namespace {

// Line input: at most 80 characters kept and echoed, the rest of the line
// skipped; Backspace takes one back; CR, LF or CR LF end a line.
TEST(Console, LineInputKeepsEightyCharactersAndSkipsTheRest) {
    struct Case {
        const char* name;
        std::string keys;
        std::vector<std::string> lines;
        std::string echo;  // of the first line
    } cases[] = {
        {"too long", std::string(100, 'a') + "\rnext\r", {std::string(80, 'a'), "next"}, std::string(80, 'a')},
        {"backspace", "ab\x7f\x08\x08" "cd\r", {"cd"}, "cd"},
        {"CR LF from a file", "one\r\ntwo\nthree\r\n", {"one", "two", "three"}, "one"},
        {"control keys ignored", "a\x1b\tb\r", {"ab"}, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen;
        sim::ScriptedKeyboard keyboard;
        sim::Console console(screen, keyboard, keyboard);
        keyboard.typeAt(0, c.keys);
        screen.markStart();
        for (const std::string& expected : c.lines) {
            std::string line;
            EXPECT_EQ(console.readLine(&line, 80, 0), sim::Console::LineEnd::Return);
            EXPECT_EQ(line, expected);
        }
        std::string line;
        EXPECT_EQ(console.readLine(&line, 80, 0), sim::Console::LineEnd::EndOfInput);
        EXPECT_EQ(screen.lineText(0), c.echo);
    }
}

// A line ended by Return or by the end of the input is an answered prompt;
// one ended by Ctrl-C is not.
TEST(Console, AnsweredPromptsAreReportedToTheListeners) {
    Screen screen;
    sim::ScriptedKeyboard keyboard;
    sim::Console console(screen, keyboard, keyboard);
    int answered = 0;
    console.onPromptAnswered([&answered] { ++answered; });
    keyboard.typeAt(0, "a\r\x03");
    std::string line;
    EXPECT_EQ(console.readLine(&line, 80, 0), sim::Console::LineEnd::Return);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(console.readLine(&line, 80, 0), sim::Console::LineEnd::Break);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(console.readLine(&line, 80, 0), sim::Console::LineEnd::EndOfInput);
    EXPECT_EQ(answered, 2);
}

// Function 0Bh reads standard input, which need not be the keyboard: a
// Ctrl-C waiting there ends the program with DOS's own status, one waiting
// at the keyboard is not seen.
TEST(Console, DosLooksForCtrlCOnStandardInputOnly) {
    Screen screen;
    sim::ScriptedKeyboard keyboard, standardInput;
    sim::Console console(screen, keyboard, standardInput);
    std::string output, error;
    console.captureInto(&output, &error);
    keyboard.typeAt(0, "\x03");
    standardInput.typeAt(0, "k\x03");
    EXPECT_TRUE(console.standardInputWaiting(0));
    EXPECT_EQ(console.readStandardInput(0), 'k');
    try {
        console.standardInputWaiting(0);
        ADD_FAILURE() << "Ctrl-C on standard input must end the program";
    } catch (const sim::ProgramEnded& ended) {
        EXPECT_EQ(ended.status, sim::Console::DosBreakExitStatus);
    }
    EXPECT_EQ(output, "^C\r\n");
    EXPECT_TRUE(keyboard.waiting(0)) << "the keyboard's Ctrl-C is left alone";
}

// Whether the thread `id` of this process sleeps (in a wait), as /proc shows it.
bool sleeping(pid_t id) {
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name = text.rfind(')');
    return name != std::string::npos && text.compare(name, 4, ") S ") == 0;
}

// SIGINT, once caught as Ctrl-Break, ends a prompt that waits on an input
// with nothing typed (a pipe held open), not only at the next key.
TEST(Console, CaughtInterruptSignalEndsTheWaitForAKey) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    {
        Screen screen;
        sim::HostKeyboard keyboard(STDIN_FILENO, false);
        sim::Console console(screen, keyboard, keyboard);
        console.catchBreak(255);
        screen.markStart();
        const pthread_t reader = pthread_self();
        const pid_t readerId = gettid();
        std::mutex lock;
        std::condition_variable ended;
        bool lineEnded = false;
        // The signal comes once the reader sleeps in its wait, and the key
        // only when the line has ended or 10 s after the signal: a wait that
        // the signal did not end takes the key into the line, however slowly
        // a loaded machine runs either thread.
        std::thread user([&] {
            for (int i = 0; i < 10000 && !sleeping(readerId); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pthread_kill(reader, SIGINT);
            {
                std::unique_lock<std::mutex> hold(lock);
                ended.wait_for(hold, std::chrono::seconds(10), [&] { return lineEnded; });
            }
            EXPECT_EQ(write(ends[1], "x\r", 2), 2);
        });
        std::string line;
        const sim::Console::LineEnd end = console.readLine(&line, 80, 0);
        {
            std::lock_guard<std::mutex> hold(lock);
            lineEnded = true;
        }
        ended.notify_one();
        EXPECT_EQ(end, sim::Console::LineEnd::Break);
        EXPECT_EQ(line, "");
        EXPECT_EQ(screen.lineText(0), "");
        user.join();
    }
    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
    close(ends[0]);
    close(ends[1]);
}

}  // namespace
