// The shell driven through its pipe with the keys a terminal sends, checked against the exact
// bytes it prints back: line editing, history, completions, command threads and their standard
// input, Ctrl+C and Ctrl+D, notifications, and the end of the shell.

#include <cli/cli_args.h>
#include <cli/cli_registry.h>
#include <cli/cli_shell.h>
#include <gtest/gtest.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

#include <regex>
#include <string>

#include "firmware_run.h"
#include "shell_driver.h"
#include "worker.h"

namespace {

// What follows every finished command: a new line and the default prompt.
const std::string kPrompt = "\r\n>: ";

// Names in help and completion lists fill 30-column cells, left-aligned.
std::string pad(const std::string& name) {
    return name + std::string(30 - name.size(), ' ');
}

// The exact not-found text, in red with a colour reset at the end.
std::string not_found(const std::string& name) {
    return "\033[31mcould not find command `" + name + "`, try `help`\033[0m";
}

// Prints the arguments in brackets, so a test sees exactly what the shell passed on, including
// leading and trailing spaces.
void show(PipeSide*, VemiString* args, void*) {
    vemi_thread_printf("[%s]", vemi_string_get_cstr(args));
}

// Shows which thread ran the command. A default command runs in a thread with its own name, and a
// shell-thread command runs in "CliShell".
void print_thread_name(PipeSide*, VemiString*, void*) {
    vemi_thread_printf("%s", vemi_thread_get_name(vemi_thread_get_current_id()));
}

// Asks for a name and reads it from standard input up to Enter.
void ask(PipeSide*, VemiString*, void*) {
    vemi_thread_printf("name? ");
    // The flush sends the question to the pipe before the blocking reads. Reading stops at Enter
    // or at EOF.
    vemi_thread_stdout_flush();
    std::string name;
    for (int c; (c = vemi_thread_getchar()) != '\r' && c != EOF;) name.push_back(char(c));
    vemi_thread_printf("hello %s", name.c_str());
}

// Runs until Ctrl+C, then prints the keys that came meanwhile (if `read_kept`).
void wait_for_ctrl_c(PipeSide* pipe, VemiString*, void* read_kept) {
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) vemi_delay_ms(20);
    // With read_kept set, the command reads whatever standard input holds without waiting, after
    // Ctrl+C ended the loop.
    if (!read_kept) return;
    char kept[32];
    size_t n = vemi_thread_stdin_read(kept, sizeof kept, 0);
    vemi_thread_printf("[kept:%.*s]", int(n), kept);
}

// Without attached stdio, printf output goes to the log. Only what is sent straight to the pipe
// reaches the screen.
void print_without_stdio(PipeSide* pipe, VemiString*, void*) {
    vemi_thread_printf("to the log\r\n");
    vemi_thread_stdout_flush();
    pipe_send(pipe, "direct", 6);
}

// Tries to destroy the "loader" record. A failed destroy means someone holds the record, which is
// what "loader held" reports.
void report_loader(PipeSide*, VemiString*, void*) {
    if (!vemi_record_exists("loader"))
        vemi_thread_printf("no loader");
    else
        vemi_thread_printf(vemi_record_destroy("loader") ? "loader free" : "loader held");
}

// free is a prefix of free_blocks, which gives the completion tests two candidates for "fr".
CliRegistry* test_registry() {
    CliRegistry* r = cli_registry_alloc();
    cli_registry_add_command(r, "show", CliCommandFlagDefault, show, nullptr);
    cli_registry_add_command(r, "free", CliCommandFlagDefault, show, nullptr);
    cli_registry_add_command(r, "free_blocks", CliCommandFlagDefault, show, nullptr);
    return r;
}

// A fresh registry and shell on the test thread; the greeting is already read.
template <typename Body>
void with_shell(Body body, const char* prompt = nullptr) {
    run_firmware([&] {
        CliRegistry* registry = test_registry();
        {
            // The driver lives in this inner scope, so it is hung up, joined and freed before the
            // registry it uses is freed. With a custom prompt, the greeting is followed by that
            // prompt plus ">: ".
            ShellDriver shell(registry, prompt);
            ASSERT_EQ(shell.settle(),
                      std::string(kTestGreeting) +
                          (prompt ? "\r\n" + std::string(prompt) + ">: " : kPrompt));
            body(shell, registry);
        }
        cli_registry_free(registry);
    });
}

class ShellDeathTest : public testing::Test {
   protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

// The arguments are everything after the first space, so a double space leaves one leading space
// and the trailing space stays. A line of blanks only echoes and prompts again, with no not-found
// hint.
TEST(Shell, UnknownCommandsGetTheRedHintAndANewPrompt) {
    with_shell([](ShellDriver& shell, CliRegistry*) {
        EXPECT_EQ(shell.type("frob\r"), "frob\r\n" + not_found("frob") + kPrompt);
        EXPECT_EQ(shell.type("show  two words \r"),
                  "show  two words \r\n[ two words]" + kPrompt);  // arguments after the first space
        EXPECT_EQ(shell.type("   \r"), "   " + kPrompt);
        EXPECT_EQ(shell.type("\r"), kPrompt) << "a line of blanks is not kept";
    });
}

struct EditCase {
    const char* name;
    const char* keys;    // typed after "show abc"
    const char* echo;    // what the shell prints for them
    const char* result;  // the arguments "show" then runs with
};

class ShellEditing : public testing::TestWithParam<EditCase> {};

// The prompt ">: " fills columns 1 to 3, so the line starts at column 4. After "show abc" the
// cursor is at column 12, which is why Home prints "\033[4G" and End "\033[12G".
TEST_P(ShellEditing, KeysEditTheLineAndRedrawOnlyWhatChanged) {
    const EditCase& c = GetParam();
    with_shell([&](ShellDriver& shell, CliRegistry*) {
        ASSERT_EQ(shell.type("show abc"), "show abc");
        EXPECT_EQ(shell.type(c.keys), c.echo);
        EXPECT_EQ(shell.type("\r"), "\r\n[" + std::string(c.result) + "]" + kPrompt);
    });
}

// Traces of three cases. In BackspaceInside, two Lefts put the cursor before b. Backspace then
// steps back over a, rewrites "bc", erases the tail and steps back two columns. In
// CtrlArrowsMoveOverRuns, Ctrl+Left goes from 12 to 9, the start of "abc", then to 8 over the one
// space, and Ctrl+Right returns to 9. CtrlL clears the screen and redraws the prompt and the line
// at column 12.
INSTANTIATE_TEST_SUITE_P(
    Keys, ShellEditing,
    testing::Values(
        // At the end nothing follows the cursor: no "\033[0D", which terminals read as 1.
        EditCase{"BackspaceAtTheEnd", "\x7f", "\033[1D\033[0K", "ab"},
        EditCase{"BackspaceKeyAtTheEnd", "\b", "\033[1D\033[0K", "ab"},
        EditCase{"BackspaceInside", "\033[D\033[D\x7f", "\033[1D\033[1D\033[1Dbc\033[0K\033[2D",
                 "bc"},
        EditCase{"InsertInside", "\033[DX", "\033[1D\033[4hX\033[4l", "abXc"},
        EditCase{"HomeAndEnd", "\033[H\033[F", "\033[4G\033[12G", "abc"},
        EditCase{"BellAtTheStart", "\033[H\x7f", "\033[4G\a", "abc"},
        // Home, Delete and End as a terminal like tmux sends them: no "~" reaches the line.
        EditCase{"NumberedHomeAndEnd", "\033[1~\033[4~", "\033[4G\033[12G", "abc"},
        EditCase{"DeleteInside", "\033[D\033[D\033[3~", "\033[1D\033[1Dc\033[0K\033[1D", "ac"},
        EditCase{"DeleteAtTheEndRings", "\033[3~", "\a", "abc"},
        EditCase{"UnusedNumberedKeysAreIgnored", "\033[2~\033[5~\033[15~", "", "abc"},
        EditCase{"RightAtTheEndStays", "\033[C", "", "abc"},
        EditCase{"CtrlArrowsMoveOverRuns", "\033[1;5D\033[1;5D\033[1;5CX",
                 "\033[9G\033[8G\033[9G\033[4hX\033[4l", "Xabc"},
        EditCase{"CtrlWAtTheEnd", "\x17", "\033[3D\033[0K", ""},
        EditCase{"CtrlWInside", "\033[D\x17", "\033[1D\033[2Dc\033[0K\033[1D", "c"},
        EditCase{"CtrlL", "\x0c", "\033[2J\033[3J\033[1;1H>: show abc\033[12G", "abc"},
        EditCase{"AltKeysAndControlCharactersAreIgnored", "\033x\x01\033[Z", "", "abc"},
        EditCase{"LoneEscIsIgnoredByTheLine", "\033", "", "abc"}),
    [](const testing::TestParamInfo<EditCase>& param) { return param.param.name; });

TEST(Shell, TheLineHoldsAtMost1024CharactersAndRingsBeyond) {
    with_shell([](ShellDriver& shell, CliRegistry*) {
        // The first 1024 keys are echoed, and each of the six keys beyond the limit only rings the
        // bell.
        EXPECT_EQ(shell.type(std::string(1030, 'a')),
                  std::string(1024, 'a') + std::string(6, '\a'));
        EXPECT_EQ(shell.type("\x03"), "^C" + kPrompt);
    });
}

// Up redraws from column 1 with the prompt and the entry, then erases the tail. Editing a recalled
// entry and running it adds "show ax" as a new entry; "show a" stays as it was. Down past the
// newest entry returns the empty editing line.
TEST(Shell, HistoryRecallsPastCommandsAndNeverChangesThem) {
    with_shell([](ShellDriver& shell, CliRegistry*) {
        shell.type("show a\r");
        shell.type("show b\r");
        EXPECT_EQ(shell.type("\033[A"), "\033[1G>: show b\033[0K");
        EXPECT_EQ(shell.type("\033[A"), "\033[1G>: show a\033[0K");
        EXPECT_EQ(shell.type("\033[A"), "") << "the oldest entry stops Up";
        EXPECT_EQ(shell.type("x\r"), "x\r\n[ax]" + kPrompt);
        EXPECT_EQ(shell.type("\033[A\033[A\033[A"),
                  "\033[1G>: show ax\033[0K\033[1G>: show b\033[0K\033[1G>: show a\033[0K");
        EXPECT_EQ(shell.type("\033[B\033[B\033[B"),
                  "\033[1G>: show b\033[0K\033[1G>: show ax\033[0K\033[1G>: \033[0K");
        EXPECT_EQ(shell.type("\033[B"), "") << "Down stops at the editing line";
    });
}

TEST(Shell, RunningAStoredCommandAgainKeepsOneEntryForIt) {
    with_shell([](ShellDriver& shell, CliRegistry*) {
        shell.type("help\r");
        // With "help" as the only entry, the second Up does nothing, and Enter runs the recalled
        // entry.
        std::string again = shell.type("\033[A\033[A\r");
        EXPECT_NE(again.find("Available commands:"), std::string::npos) << again;
        shell.type("show 1\r");
        shell.type("show 1\r");  // typed again, not recalled
        // Only two entries remain: running the newest entry again, whether recalled or retyped,
        // adds no new entry.
        EXPECT_EQ(shell.type("\033[A\033[A\033[A"), "\033[1G>: show 1\033[0K\033[1G>: help\033[0K");
    });
}

TEST(Shell, HistoryKeepsTheNineMostRecentCommands) {
    with_shell([](ShellDriver& shell, CliRegistry*) {
        // Twelve commands leave nine entries. The ninth Up reaches the entry for 12 - 9 + 1 = 4,
        // and a tenth Up prints nothing.
        for (int i = 1; i <= 12; i++) shell.type("show " + std::to_string(i) + "\r");
        std::string recalled;
        for (int i = 0; i < 9; i++) recalled = shell.type("\033[A");
        EXPECT_EQ(recalled, "\033[1G>: show 4\033[0K");
        EXPECT_EQ(shell.type("\033[A"), "");
    });
}

TEST(Shell, CtrlCDiscardsTheLine) {
    with_shell([](ShellDriver& shell, CliRegistry*) {
        EXPECT_EQ(shell.type("abc\x03"), "abc^C" + kPrompt);
        EXPECT_EQ(shell.type("\r"), kPrompt);
        shell.type("show kept\r");
        // Ctrl+C on a recalled entry discards only the line, and the entry stays in history.
        EXPECT_EQ(shell.type("\033[A\x03"), "\033[1G>: show kept\033[0K^C" + kPrompt);
        EXPECT_EQ(shell.type("\033[A"), "\033[1G>: show kept\033[0K");
    });
}

TEST(Shell, HelpListsBothRegistriesInThreeColumns) {
    with_shell([](ShellDriver& shell, CliRegistry*) {
        // The registry's commands come first and the shell's own "?", "exit" and "help" follow,
        // three cells per row, in green, followed by the reference line. "?" prints the same list.
        EXPECT_EQ(shell.type("help\r"),
                  "help\r\nAvailable commands:\r\n\033[32m" + pad("free") + pad("free_blocks") +
                      pad("show") + "\r\n" + pad("?") + pad("exit") + pad("help") +
                      "\r\n\033[0mFull command reference: https://plim-bar.example/docs/cli" +
                      kPrompt);
        EXPECT_EQ(shell.type("?\r").substr(0, 24), "?\r\nAvailable commands:\r\n");
    });
}

TEST(Shell, TabListsTheCandidatesAndTheArrowsAndEnterPickOne) {
    with_shell([](ShellDriver& shell, CliRegistry*) {
        // Several candidates open a list under the line, with the first one in reverse video. The
        // shell then clears below, goes up one row and returns to column 6, just after "fr".
        EXPECT_EQ(shell.type("fr\t"), "fr\r\n\033[7m" + pad("free") + "\033[0m" +
                                          pad("free_blocks") + "\033[0J\033[1A\033[6G");
        // Right redraws the old cell plain and then highlights the next cell at column 31, one
        // 30-column cell further on.
        EXPECT_EQ(shell.type("\033[C"), "\033[1B\033[1G" + pad("free") + "\033[1A\033[6G" +
                                            "\033[1B\033[31G\033[7m" + pad("free_blocks") +
                                            "\033[0m\033[1A\033[6G");
        // Enter writes the pick over the word from column 4, puts the cursor at 4 + 11 = 15 and
        // clears the list below.
        EXPECT_EQ(shell.type("\r"), "\033[4Gfree_blocks\033[0K\033[15G\033[15G\033[0J\033[15G");
        EXPECT_EQ(shell.type(" x\r"), " x\r\n[x]" + kPrompt);
    });
}

TEST(Shell, CompletionsOfOneCandidateNoneAndClosing) {
    with_shell([](ShellDriver& shell, CliRegistry*) {
        // A single candidate completes in place, leaving the cursor at 4 + 4 = 8.
        EXPECT_EQ(shell.type("he\t"), "he\033[4Ghelp\033[0K\033[8G");
        EXPECT_EQ(shell.type("\x03"), "^C" + kPrompt);
        // Tab after the command word and a space finds nothing and says so in red.
        EXPECT_EQ(shell.type("free \t"),
                  "free \r\n\033[31mno completions\033[0m\033[0J\033[1A\033[9G");
        EXPECT_EQ(shell.type("\033"), "\033[9G\033[0J\033[9G") << "Esc closes the list";
        EXPECT_EQ(shell.type("\x03"), "^C" + kPrompt);
        shell.type("fr\t");
        EXPECT_EQ(shell.type("e"), "\033[6G\033[0J\033[6Ge") << "another key closes and goes on";
    });
}

// Completion works on a recalled line too. Running the completed "free" adds its own entry, and
// the recalled "fr" stays in history.
TEST(Shell, CompletionWorksOnThePastCommandOnScreen) {
    with_shell([](ShellDriver& shell, CliRegistry*) {
        shell.type("fr\r");
        EXPECT_EQ(shell.type("\033[A"), "\033[1G>: fr\033[0K");
        EXPECT_EQ(shell.type("\t"), "\r\n\033[7m" + pad("free") + "\033[0m" + pad("free_blocks") +
                                        "\033[0J\033[1A\033[6G");
        EXPECT_EQ(shell.type("\r"), "\033[4Gfree\033[0K\033[8G\033[8G\033[0J\033[8G");
        EXPECT_EQ(shell.type("\r"), "\r\n[]" + kPrompt);
        EXPECT_EQ(shell.type("\033[A\033[A"), "\033[1G>: free\033[0K\033[1G>: fr\033[0K");
    });
}

struct MoveCase {
    const char* keys;
    const char* picked;
};

class ShellCompletionMoves : public testing::TestWithParam<MoveCase> {};

// Seven candidates in three columns:  a1 a2 a3 / a4 a5 a6 / a7
TEST_P(ShellCompletionMoves, ArrowsWalkTheGrid) {
    const MoveCase& c = GetParam();
    run_firmware([&] {
        CliRegistry* registry = cli_registry_alloc();
        for (int i = 1; i <= 7; i++)
            cli_registry_add_command(registry, ("a" + std::to_string(i)).c_str(),
                                     CliCommandFlagDefault, show, nullptr);
        {
            ShellDriver shell(registry);
            shell.settle();
            shell.type("a\t");
            shell.type(c.keys);
            std::string out = shell.type("\r");
            std::smatch m;
            // On Enter the pick is written at column 4, where the completed word starts.
            ASSERT_TRUE(std::regex_search(out, m, std::regex("\033\\[4G(a[0-9])\033\\[0K"))) << out;
            EXPECT_EQ(m[1], c.picked);
        }
        cli_registry_free(registry);
    });
}

INSTANTIATE_TEST_SUITE_P(Grid, ShellCompletionMoves,
                         testing::Values(MoveCase{"", "a1"}, MoveCase{"\033[B", "a4"},
                                         MoveCase{"\033[B\033[B", "a7"},
                                         MoveCase{"\033[B\033[B\033[B", "a2"},
                                         MoveCase{"\033[C\033[A", "a7"}, MoveCase{"\033[A", "a6"},
                                         MoveCase{"\033[A\033[B", "a1"}, MoveCase{"\033[D", "a7"},
                                         MoveCase{"\033[D\033[C", "a1"}, MoveCase{"\t\t", "a3"},
                                         MoveCase{"\033[B\033[C\033[C\033[B", "a1"}));

TEST(Shell, CommandsRunInTheirOwnThreadWithThePipeAsStandardIo) {
    with_shell([](ShellDriver& shell, CliRegistry* registry) {
        cli_registry_add_command(registry, "whoami", CliCommandFlagDefault, print_thread_name,
                                 nullptr);
        cli_registry_add_command(registry, "here", CliCommandFlagUseShellThread, print_thread_name,
                                 nullptr);
        cli_registry_add_command(registry, "ask", CliCommandFlagDefault, ask, nullptr);
        cli_registry_add_command(registry, "quiet", CliCommandFlagDontAttachStdio,
                                 print_without_stdio, nullptr);
        // "ask" reads bob from the shell's pipe through its standard input. "quiet" reaches the
        // screen only through its direct pipe_send.
        EXPECT_EQ(shell.type("whoami\r"), "whoami\r\nwhoami" + kPrompt);
        EXPECT_EQ(shell.type("here\r"), "here\r\nCliShell" + kPrompt);
        EXPECT_EQ(shell.type("ask\r"), "ask\r\nname? ");
        EXPECT_EQ(shell.type("bob\r"), "hello bob" + kPrompt) << "typed keys went to the command";
        EXPECT_EQ(shell.type("quiet\r"), "quiet\r\ndirect" + kPrompt);
        EXPECT_NE(firmware_log().find("to the log"), std::string::npos);
    });
}

// Ctrl+C ends the reader, and every other key typed while it ran stays readable, even keys typed
// after the Ctrl+C.
TEST(Shell, CtrlCStopsALongCommandAndKeepsTheOtherKeys) {
    with_shell([](ShellDriver& shell, CliRegistry* registry) {
        static int yes = 1;
        cli_registry_add_command(registry, "reader", CliCommandFlagDefault, wait_for_ctrl_c, &yes);
        cli_registry_add_command(registry, "poller", CliCommandFlagDefault, wait_for_ctrl_c,
                                 nullptr);
        EXPECT_EQ(shell.type("reader\r"), "reader\r\n");
        EXPECT_EQ(shell.type("ab"), "");
        EXPECT_EQ(shell.type("c\x03"), "[kept:abc]" + kPrompt);
        shell.type("reader\r");
        EXPECT_EQ(shell.type("x\x03y"), "[kept:xy]" + kPrompt);
        // Keys the command left unread reach the line editor when it ends.
        shell.type("poller\r");
        // The poller reads nothing, so its unread keys, without the Ctrl+C, become the next line:
        // "show 1".
        EXPECT_EQ(shell.type("sh\x03ow 1\r"), kPrompt + "show 1\r\n[1]" + kPrompt);
    });
}

// The shell holds the loader record only while a command runs. The destroy inside the command
// fails, and the one after it succeeds.
TEST(Shell, HoldsTheLoaderRecordWhileACommandRunsWhenThereIsOne) {
    with_shell([](ShellDriver& shell, CliRegistry* registry) {
        cli_registry_add_command(registry, "loader_state", CliCommandFlagDefault, report_loader,
                                 nullptr);
        EXPECT_EQ(shell.type("loader_state\r"), "loader_state\r\nno loader" + kPrompt);
        static int loader;
        vemi_record_create("loader", &loader);
        EXPECT_EQ(shell.type("loader_state\r"), "loader_state\r\nloader held" + kPrompt);
        EXPECT_TRUE(vemi_record_destroy("loader")) << "released after the command";
    });
}

TEST(Shell, NotificationsPrintAboveThePromptLine) {
    with_shell([](ShellDriver& shell, CliRegistry*) {
        shell.type("ab");
        Worker notifier("notifier",
                        [&] { cli_shell_notification_print(shell.shell(), "one\r\ntwo"); });
        notifier.join();
        // The cursor goes to column 1 and each message line gets the cyan tag and an erased tail.
        // Then the prompt and "ab" are redrawn, with the cursor at column 6.
        EXPECT_EQ(shell.settle(),
                  "\033[1G\033[96m[notification]\033[0m one\033[0m\033[0K\r\n"
                  "\033[96m[notification]\033[0m two\033[0m\033[0K\r\n>: ab\033[0K\033[6G");
        EXPECT_EQ(shell.type("\r"), "\r\n" + not_found("ab") + kPrompt);
    });
    with_shell(
        [](ShellDriver& shell, CliRegistry*) {
            shell.type("fr\t");
            Worker notifier("notifier", [&] { cli_shell_notification_print(shell.shell(), "hi"); });
            notifier.join();
            // With a custom prompt, the tag carries the prompt's name. The open list is drawn
            // again under the redrawn line, with the cursor at 7 + 2 = 10.
            EXPECT_EQ(shell.settle(),
                      "\033[1G\033[96m[plim]\033[0m hi\033[0m\033[0K\r\nplim>: fr\033[0K\033[10G"
                      "\r\n\033[7m" +
                          pad("free") + "\033[0m" + pad("free_blocks") + "\033[0J\033[1A\033[10G");
        },
        "plim");
}

TEST(Shell, EndsOnExitCtrlDOrABrokenPipe) {
    with_shell([](ShellDriver& shell, CliRegistry*) {
        // "exit" prints only its echo, and the shell ends by itself.
        EXPECT_EQ(shell.type("exit\r"), "exit\r\n");
        shell.join();
    });
    with_shell([](ShellDriver& shell, CliRegistry*) {
        EXPECT_EQ(shell.type("ab\x04"), "ab^D");
        shell.join();
    });
    with_shell([](ShellDriver& shell, CliRegistry* registry) {
        static int runs;
        runs = 0;
        cli_registry_add_command(
            registry, "count", CliCommandFlagDefault, [](PipeSide*, VemiString*, void*) { runs++; },
            nullptr);
        // What was sent before the break is still run.
        ASSERT_EQ(pipe_send(shell.transport(), "count\r", 6), 6u);
        shell.hang_up();
        EXPECT_EQ(runs, 1);
    });
    with_shell([](ShellDriver& shell, CliRegistry* registry) {
        cli_registry_add_command(registry, "reader", CliCommandFlagDefault, wait_for_ctrl_c,
                                 nullptr);
        shell.type("reader\r");
        shell.hang_up();  // the command sees the break and ends, then the shell
    });
}

TEST(Shell, AShellOnABrokenPipeEndsAtOnce) {
    // greeted is static because the greeting lambda must capture nothing to become a plain
    // function pointer.
    static bool greeted;
    greeted = false;
    uint32_t took = 0;
    run_firmware([&] {
        CliRegistry* registry = cli_registry_alloc();
        PipeSideBundle p = pipe_alloc(64, 1);
        pipe_free(p.alices_side);
        CliShell* shell =
            cli_shell_alloc([](void*) { greeted = true; }, nullptr, p.bobs_side, registry, nullptr);
        cli_shell_free_pipe_on_exit(shell);
        uint32_t start = vemi_get_tick();
        cli_shell_start(shell);
        cli_shell_join(shell);
        took = vemi_get_tick() - start;
        cli_shell_free(shell);
        cli_registry_free(registry);
    });
    // Nobody is there to greet, and nothing to wait for: the board clock hardly moves.
    EXPECT_FALSE(greeted);
    // The shell never calls its greeting and ends within 2 ticks, because its pipe is broken
    // before it starts.
    EXPECT_LE(took, 2u);
}

// Setting the prompt after the start is fatal. So is a shell-thread command that asks its own
// shell to print a notification, because the shell thread would have to wait for itself.
TEST_F(ShellDeathTest, MisuseIsFatal) {
    EXPECT_EXIT(with_shell([](ShellDriver& shell, CliRegistry*) {
                    cli_shell_set_prompt(shell.shell(), "late");
                }),
                testing::ExitedWithCode(70), "the shell has already started");
    EXPECT_EXIT(with_shell([](ShellDriver& shell, CliRegistry* registry) {
                    cli_registry_add_command(
                        registry, "note", CliCommandFlagUseShellThread,
                        [](PipeSide*, VemiString*, void* s) {
                            cli_shell_notification_print(static_cast<CliShell*>(s), "x");
                        },
                        shell.shell());
                    shell.type("note\r");
                }),
                testing::ExitedWithCode(70), "a shell cannot wait for itself");
}
