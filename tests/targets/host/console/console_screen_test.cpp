// The terminal shared by the log and the --console shell: log lines start on a line of their
// own and the prompt line comes back after them as it was.

#include "console/console_screen.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The writer lambda appends to `written`, so a test sees exactly the bytes sent to the terminal.
// `written` is declared first, so it is built before `screen`.
struct Screen {
    std::string written;
    ConsoleScreen screen{[this](const char* data, size_t size) { written.append(data, size); }};

    void shell(const std::string& text) { screen.shell_output(text.data(), text.size()); }
    void log(const std::string& text) { screen.log_output(text.data(), text.size()); }
    // Returns everything written since the last take and empties the buffer, so each expectation
    // covers only the calls made after the previous take.
    std::string take() { return std::exchange(written, std::string()); }
};

}  // namespace

TEST(ConsoleScreen, LogLinesPassUnchangedWhileNoPromptLineIsOpen) {
    Screen s;
    s.log("5 [I][Korvane] Startup complete\r\n");
    s.shell("\r\nPLIM Bar command line\r\n");
    s.log("6 [I][Gui] up\r\n");
    EXPECT_EQ(s.take(),
              "5 [I][Korvane] Startup complete\r\n\r\nPLIM Bar command line\r\n6 [I][Gui] up\r\n");
}

TEST(ConsoleScreen, ALogLineMovesThePromptLineBelowIt) {
    Screen s;
    s.shell("\r\n>: he");
    s.take();
    s.log("12 [I][Wifi] ");  // a log line comes in pieces
    s.shell("l");            // held until the line is complete
    s.log("connected");
    s.log("\r\n");
    // "\r\033[K" returns to column zero and erases the prompt line. The whole log line follows,
    // then the prompt line replayed with the held "l" already in it.
    EXPECT_EQ(s.take(), "\r\033[K12 [I][Wifi] connected\r\n>: hel");
    s.shell("p");
    // Once the prompt line is back, shell output passes straight through again.
    EXPECT_EQ(s.take(), "p");
}

TEST(ConsoleScreen, EditsAreReplayedAsTheLineEditorMadeThem) {
    Screen s;
    s.shell("\r\n>: abc\033[1D\033[0K\033[1D\033[4hX\033[4l\033[4G");
    s.take();
    s.log("1 [W][X] w\r\n");
    // The replay is the editor's bytes as they came, escape sequences included, not a line rebuilt
    // from its text.
    EXPECT_EQ(s.take(), "\r\033[K1 [W][X] w\r\n>: abc\033[1D\033[0K\033[1D\033[4hX\033[4l\033[4G");
}

TEST(ConsoleScreen, AfterCtrlLTheLineIsReplayedWithoutClearingTheScreenAgain) {
    Screen s;
    s.shell("\r\n>: ab\033[2J\033[3J\033[1;1H>: ab\033[6G");
    s.take();
    s.log("2 [I][X] y\r\n");
    // Only what followed the clear-screen sequences is replayed, so the screen is not wiped a
    // second time.
    EXPECT_EQ(s.take(), "\r\033[K2 [I][X] y\r\n>: ab\033[6G");
}

TEST(ConsoleScreen, AnOpenCompletionListIsClearedAndNotReplayed) {
    Screen s;
    s.shell("\r\n>: fr\r\n\033[7mfree   \033[0mfree_blocks   \033[0J\033[1A\033[6G");
    s.take();
    s.log("3 [I][X] z\r\n");
    // "\033[J" erases from the cursor to the end of the screen, which removes the completion list
    // below the prompt as well.
    EXPECT_EQ(s.take(), "\r\033[J3 [I][X] z\r\n");
    s.log("4 [I][X] again\r\n");
    EXPECT_EQ(s.take(), "4 [I][X] again\r\n") << "nothing of the shell is on the screen now";
    s.shell("\r\n>: ");
    s.log("5 [I][X] back\r\n");
    // A prompt written after "\r\n" is recorded again and comes back after the next log line.
    EXPECT_EQ(s.take(), "\r\n>: \r\033[K5 [I][X] back\r\n>: ");
}
