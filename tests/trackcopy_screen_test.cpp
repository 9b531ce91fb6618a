// The simulated PC's text screen: its cells, cursor and scrolling, and the
// ANSI picture of it on a terminal.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "keyboard.h"
#include "screen.h"

using sim::Screen;

namespace {

void type(Screen& screen, const std::string& text) {
    for (char c : text) screen.write(uint8_t(c));
}

TEST(TrackcopyScreen, WrapsAfterColumn80AndScrollsKeepingTheLinesThatLeave) {
    Screen screen;
    screen.moveCursor(0, 1);
    screen.markStart();
    type(screen, std::string(85, 'x'));
    EXPECT_EQ(screen.cursorColumn(), 5);
    EXPECT_EQ(screen.cursorRow(), 2);
    for (int i = 0; i < 30; ++i) screen.lineBreak();
    EXPECT_EQ(screen.cursorRow(), Screen::Rows - 1);
    EXPECT_EQ(screen.lineText(0), std::string(80, 'x'));  // scrolled off, still line 0 of the run
    EXPECT_EQ(screen.lineText(1), "xxxxx");
    EXPECT_EQ(screen.lineCount(), 32u);
    EXPECT_EQ(screen.rowText(0), "");
}

TEST(TrackcopyScreen, MoveOutsideTheScreenLeavesTheCursor) {
    Screen screen;
    ASSERT_TRUE(screen.moveCursor(79, 24));
    for (auto position : {std::make_pair(80, 0), std::make_pair(0, 25), std::make_pair(-1, 3)}) {
        EXPECT_FALSE(screen.moveCursor(position.first, position.second));
        EXPECT_EQ(screen.cursorColumn(), 79);
        EXPECT_EQ(screen.cursorRow(), 24);
    }
}

TEST(TrackcopyScreen, AttributesBellAndTeletype) {
    Screen screen;
    std::string picture;
    screen.mirrorTo(&picture);
    screen.markStart();
    type(screen, "ab");
    screen.setAttribute(0x8F);
    screen.moveCursor(1, 0);
    type(screen, "B\a");
    screen.setAttribute(0x1E);  // yellow on blue
    type(screen, "c");
    screen.moveCursor(1, 0);
    screen.teletype('Z');  // DOS's CON keeps the cell's attribute
    screen.lineBreak();
    screen.finish();
    EXPECT_EQ(screen.cell(0, 0).attribute, 0x07);
    EXPECT_EQ(screen.cell(1, 0).attribute, 0x8F);
    EXPECT_EQ(screen.cell(1, 0).character, 'Z');
    EXPECT_EQ(screen.cell(2, 0).attribute, 0x1E);
    EXPECT_EQ(screen.bells(), 1);
    EXPECT_EQ(picture,
              "\x1b[0;37mab\x1b[1D\x1b[0;5;97mB\a\x1b[0;93;44mc\x1b[2D\x1b[0;5;97mZ\x1b[0m\r\n");
}

// The terminal's cursor follows the screen's by relative moves, scrolling
// with it at the bottom.
TEST(TrackcopyScreen, MirrorFollowsTheCursorThroughScrolling) {
    Screen screen;
    std::string picture;
    screen.mirrorTo(&picture);
    screen.moveCursor(0, 24);
    screen.markStart();
    type(screen, "12");
    screen.lineBreak();
    screen.lineBreak();
    type(screen, "3");
    screen.moveCursor(1, 22);  // the "2", two lines up after scrolling twice
    type(screen, "x");
    screen.flush();
    EXPECT_EQ(screen.lineText(0), "1x");
    EXPECT_EQ(screen.lineText(2), "3");
    EXPECT_EQ(picture, "\x1b[0;37m12\r\n\n3\x1b[2Ax");
}

// Line input: at most 80 characters kept and echoed, the rest of the line
// skipped; Backspace takes one back; CR, LF or CR LF end a line.
TEST(TrackcopyConsole, LineInputKeepsEightyCharactersAndSkipsTheRest) {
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
        sim::Keyboard keyboard;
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

// SIGINT, once caught as Ctrl-Break, ends a prompt that waits on an input
// with nothing typed (a pipe held open), not only at the next key.
TEST(TrackcopyConsole, CaughtInterruptSignalEndsTheWaitForAKey) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    {
        Screen screen;
        sim::Keyboard keyboard(STDIN_FILENO, false);
        sim::Console console(screen, keyboard, keyboard);
        console.catchBreak(255);
        screen.markStart();
        const pthread_t reader = pthread_self();
        // The key comes long after the signal: a wait that the signal did not
        // end takes it into the line.
        std::thread user([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pthread_kill(reader, SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(write(ends[1], "x\r", 2), 2);
        });
        std::string line;
        EXPECT_EQ(console.readLine(&line, 80, 0), sim::Console::LineEnd::Break);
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
