// The shell's parts on their own: the command registry, the ANSI key parser, the argument
// helpers and the start hook that publishes the global registry.

#include <cli/cli_ansi.h>
#include <cli/cli_args.h>
#include <cli/cli_main.h>
#include <cli/cli_registry.h>
#include <gtest/gtest.h>
#include <startup/korvane.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_string.h>

#include <string>
#include <vector>

#include "firmware_run.h"

namespace {

// Two separate no-op bodies, so a test can tell by pointer that a command was replaced.
void body_a(PipeSide*, VemiString*, void*) {}
void body_b(PipeSide*, VemiString*, void*) {}

// Lists the command names in dictionary order while holding the registry lock. The names come back
// sorted even when the commands were added out of order.
std::vector<std::string> names(CliRegistry* registry) {
    std::vector<std::string> out;
    cli_registry_lock(registry);
    CliCommandDict* commands = cli_registry_get_commands(registry);
    for (size_t i = 0; i < cli_command_dict_size(commands); i++)
        out.push_back(cli_command_dict_get_at(commands, i, nullptr));
    cli_registry_unlock(registry);
    return out;
}

// Wraps the C string in a VemiString for the lookup and frees it afterwards. Returns whether the
// name was found; on success out holds the command.
bool lookup(CliRegistry* registry, const char* name, CliRegistryCommand* out) {
    VemiString* key = vemi_string_alloc_set_str(name);
    bool found = cli_registry_get_command(registry, key, out);
    vemi_string_free(key);
    return found;
}

// The "threadsafe" death-test style re-runs the test binary for each death test. That keeps the
// firmware's threads out of the fork.
class CliDeathTest : public testing::Test {
   protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

// Shows several registry rules. Names are listed sorted. add_command gives a 4096-byte stack and
// add_command_ex the given one. Lookup needs the exact name, so "fre" fails. Re-adding a name
// replaces its entry without adding one. Deleting trims the name and reads inner spaces as
// underscores, so "  free blocks " removes free_blocks. Deleting an unknown name changes nothing.
TEST(CliRegistry, AddsReplacesFindsAndDeletesCommands) {
    run_firmware([] {
        CliRegistry* r = cli_registry_alloc();
        int context = 0;
        cli_registry_add_command(r, "storage", CliCommandFlagDefault, body_a, nullptr);
        cli_registry_add_command_ex(r, "free_blocks", CliCommandFlagParallelSafe, body_a, &context,
                                    2048);
        cli_registry_add_command(r, "free", CliCommandFlagDefault, body_a, nullptr);
        EXPECT_EQ(names(r), (std::vector<std::string>{"free", "free_blocks", "storage"}));

        CliRegistryCommand c;
        ASSERT_TRUE(lookup(r, "free_blocks", &c));
        EXPECT_EQ(c.execute_callback, body_a);
        EXPECT_EQ(c.context, &context);
        EXPECT_EQ(c.flags, CliCommandFlagParallelSafe);
        EXPECT_EQ(c.stack_depth, 2048u);
        ASSERT_TRUE(lookup(r, "storage", &c));
        EXPECT_EQ(c.stack_depth, 4096u);
        EXPECT_FALSE(lookup(r, "fre", &c));

        cli_registry_add_command(r, "storage", CliCommandFlagUseShellThread, body_b, nullptr);
        ASSERT_TRUE(lookup(r, "storage", &c));
        EXPECT_EQ(c.execute_callback, body_b);
        EXPECT_EQ(names(r).size(), 3u);

        cli_registry_delete_command(r, "  free blocks ");  // trimmed, spaces read as "_"
        cli_registry_delete_command(r, "missing");
        EXPECT_EQ(names(r), (std::vector<std::string>{"free", "storage"}));
        cli_registry_free(r);
    });
}

// The start hook publishes RECORD_CLI. The registry must hold exactly the build's command table,
// each entry with its table stack size, so duplicates or extra commands would change the count.
TEST(CliMain, TheStartHookPublishesTheRegistryWithTheBuildsCommands) {
    run_firmware([] {
        cli_on_system_start();
        auto* registry = static_cast<CliRegistry*>(vemi_record_open(RECORD_CLI));
        ASSERT_NE(registry, nullptr);
        std::vector<std::string> listed = names(registry);
        ASSERT_EQ(listed.size(), KORVANE_CLI_COMMANDS_COUNT);
        for (size_t i = 0; i < KORVANE_CLI_COMMANDS_COUNT; i++) {
            CliRegistryCommand c;
            ASSERT_TRUE(lookup(registry, KORVANE_CLI_COMMANDS[i].name, &c));
            EXPECT_EQ(c.stack_depth, KORVANE_CLI_COMMANDS[i].stack_size);
        }
        vemi_record_close(RECORD_CLI);
    });
}

// Each misuse runs in its own child process. The child must exit with code 70, and its stderr must
// match the given text. A name with a space is rejected on add, even though delete turns spaces
// into underscores. The shell-thread and no-stdio flags together are also rejected, as is a null
// callback.
TEST_F(CliDeathTest, RegistryMisuseIsFatal) {
    EXPECT_EXIT(run_firmware([] {
                    cli_registry_add_command(cli_registry_alloc(), "two words",
                                             CliCommandFlagDefault, body_a, nullptr);
                }),
                testing::ExitedWithCode(70), "command name with a space");
    EXPECT_EXIT(run_firmware([] {
                    cli_registry_add_command(cli_registry_alloc(), "log",
                                             CliCommandFlag(CliCommandFlagUseShellThread |
                                                            CliCommandFlagDontAttachStdio),
                                             body_a, nullptr);
                }),
                testing::ExitedWithCode(70), "a command in the shell thread always has the pipe");
    EXPECT_EXIT(run_firmware([] {
                    cli_registry_add_command(cli_registry_alloc(), "log", CliCommandFlagDefault,
                                             nullptr, nullptr);
                }),
                testing::ExitedWithCode(70), "vemi_check failed");
}

// bytes are fed one at a time. done is the expected state after the last byte, or after the
// time-out when timeout is set. modifiers and key are compared only when done.
struct AnsiCase {
    const char* bytes;
    bool timeout;  // the parsing time-out passes after the bytes
    bool done;
    CliModKey modifiers;
    int key;
};

class CliAnsiParserKeys : public testing::TestWithParam<AnsiCase> {};

// Every byte but the last must leave the key unfinished. Afterwards the parser must be back in its
// initial state, whether it finished a key or dropped one at the time-out. The following 'q' must
// give a key at once, which shows no state was left over.
TEST_P(CliAnsiParserKeys, TurnsBytesIntoKeyCombos) {
    const AnsiCase& c = GetParam();
    run_firmware([&] {
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        CliAnsiParserResult result = {};
        std::string bytes = c.bytes;
        for (size_t i = 0; i < bytes.size(); i++) {
            result = cli_ansi_parser_feed(parser, bytes[i]);
            if (i + 1 < bytes.size()) {
                EXPECT_FALSE(result.is_done) << "at byte " << i;
            }
        }
        if (c.timeout) result = cli_ansi_parser_feed_timeout(parser);
        EXPECT_EQ(result.is_done, c.done);
        if (c.done) {
            EXPECT_EQ(result.result.modifiers, c.modifiers);
            EXPECT_EQ(int(result.result.key), c.key);
        }
        EXPECT_EQ(cli_ansi_parser_get_state(parser), CliAnsiParserStateInitial);
        // The next key is read afresh.
        result = cli_ansi_parser_feed(parser, 'q');
        EXPECT_TRUE(result.is_done);
        EXPECT_EQ(int(result.result.key), 'q');
        cli_ansi_parser_free(parser);
    });
}

// In these cases a "1;N" parameter sets the modifier: 5 is Ctrl, 3 is Alt and 9 is Meta. Unknown
// final bytes, unused numbers and even an oversized number are all consumed as one unrecognized
// key. Esc followed by a letter is Alt plus that letter, and Esc Esc is Esc. A lone Esc becomes
// Esc only at the time-out, while an unfinished "\033[" sequence is dropped there without a key.
INSTANTIATE_TEST_SUITE_P(
    Sequences, CliAnsiParserKeys,
    testing::Values(AnsiCase{"a", false, true, CliModKeyNo, 'a'},
                    AnsiCase{"\x03", false, true, CliModKeyNo, CliKeyETX},
                    AnsiCase{"\x7f", false, true, CliModKeyNo, CliKeyDEL},
                    AnsiCase{"\033[A", false, true, CliModKeyNo, CliKeyUp},
                    AnsiCase{"\033[B", false, true, CliModKeyNo, CliKeyDown},
                    AnsiCase{"\033[C", false, true, CliModKeyNo, CliKeyRight},
                    AnsiCase{"\033[D", false, true, CliModKeyNo, CliKeyLeft},
                    AnsiCase{"\033[H", false, true, CliModKeyNo, CliKeyHome},
                    AnsiCase{"\033[F", false, true, CliModKeyNo, CliKeyEnd},
                    AnsiCase{"\033[Z", false, true, CliModKeyNo, CliKeyUnrecognized},
                    AnsiCase{"\033[1;5C", false, true, CliModKeyCtrl, CliKeyRight},
                    AnsiCase{"\033[1;3D", false, true, CliModKeyAlt, CliKeyLeft},
                    AnsiCase{"\033[1;9H", false, true, CliModKeyMeta, CliKeyHome},
                    // The numbered forms: Home, Delete and End as most terminals send them,
                    // and keys the shell has no use for read whole.
                    AnsiCase{"\033[1~", false, true, CliModKeyNo, CliKeyHome},
                    AnsiCase{"\033[7~", false, true, CliModKeyNo, CliKeyHome},
                    AnsiCase{"\033[3~", false, true, CliModKeyNo, CliKeyDelete},
                    AnsiCase{"\033[4~", false, true, CliModKeyNo, CliKeyEnd},
                    AnsiCase{"\033[8~", false, true, CliModKeyNo, CliKeyEnd},
                    AnsiCase{"\033[3;5~", false, true, CliModKeyCtrl, CliKeyDelete},
                    AnsiCase{"\033[2~", false, true, CliModKeyNo, CliKeyUnrecognized},
                    AnsiCase{"\033[15~", false, true, CliModKeyNo, CliKeyUnrecognized},
                    AnsiCase{"\033[24;5~", false, true, CliModKeyCtrl, CliKeyUnrecognized},
                    AnsiCase{"\033[99999999~", false, true, CliModKeyNo, CliKeyUnrecognized},
                    AnsiCase{"\033[3x", false, true, CliModKeyNo, CliKeyUnrecognized},
                    AnsiCase{"\033[3", true, false, CliModKeyNo, 0},
                    AnsiCase{"\033x", false, true, CliModKeyAlt, 'x'},
                    AnsiCase{"\033\033", false, true, CliModKeyNo, CliKeyEsc},
                    AnsiCase{"\033", true, true, CliModKeyNo, CliKeyEsc},
                    AnsiCase{"\033[", true, false, CliModKeyNo, 0},
                    AnsiCase{"\033[1;", true, false, CliModKeyNo, 0}));

// word is the text read, or the int printed back as text, or "untouched" when the reader fails.
// rest is what remains of args afterwards.
struct ArgsCase {
    const char* args;
    bool ok;
    const char* word;  // or the number, as text
    const char* rest;
};

class CliArgs : public testing::TestWithParam<std::pair<const char*, ArgsCase>> {};

// word starts as "untouched" and value as -7, so a failed read must leave both as they were. The
// int is written back as text only on success.
TEST_P(CliArgs, TakeTheFirstWordOffTheArguments) {
    const char* reader = GetParam().first;
    const ArgsCase& c = GetParam().second;
    run_firmware([&] {
        VemiString* args = vemi_string_alloc_set_str(c.args);
        VemiString* word = vemi_string_alloc_set_str("untouched");
        bool ok;
        if (std::string(reader) == "int") {
            int value = -7;
            ok = args_read_int_and_trim(args, &value);
            vemi_string_set_str(word, ok ? std::to_string(value).c_str() : "untouched");
            if (!ok) {
                EXPECT_EQ(value, -7);
            }
        } else if (std::string(reader) == "quoted") {
            ok = args_read_probably_quoted_string_and_trim(args, word);
        } else {
            ok = args_read_string_and_trim(args, word);
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_STREQ(vemi_string_get_cstr(word), c.word);
        EXPECT_STREQ(vemi_string_get_cstr(args), c.rest);
        vemi_string_free(word);
        vemi_string_free(args);
    });
}

// In these cases the string reader takes the first word and trims the rest at both ends, but keeps
// inner double spaces; an empty input fails. The int reader accepts one + or - sign and the lowest
// 32-bit value. It rejects trailing letters, 2147483648 and a double sign, and leaves args
// unchanged when it fails. The quoted reader keeps the spaces inside quotes and returns an empty
// word for "". It fails on an unclosed quote, reads an unquoted word like the string reader, and
// reads a lone quote as a plain word.
INSTANTIATE_TEST_SUITE_P(
    Readers, CliArgs,
    testing::Values(
        std::make_pair("string",
                       ArgsCase{"front show  /ext/a.bin ", true, "front", "show  /ext/a.bin"}),
        std::make_pair("string", ArgsCase{"single", true, "single", ""}),
        std::make_pair("string", ArgsCase{"", false, "untouched", ""}),
        std::make_pair("int", ArgsCase{"42 rest", true, "42", "rest"}),
        std::make_pair("int", ArgsCase{"-2147483648", true, "-2147483648", ""}),
        std::make_pair("int", ArgsCase{"+7 x", true, "7", "x"}),
        std::make_pair("int", ArgsCase{"0", true, "0", ""}),
        std::make_pair("int", ArgsCase{"12abc 5", false, "untouched", "12abc 5"}),
        std::make_pair("int", ArgsCase{"2147483648", false, "untouched", "2147483648"}),
        std::make_pair("int", ArgsCase{"+-5", false, "untouched", "+-5"}),
        std::make_pair("int", ArgsCase{"abc", false, "untouched", "abc"}),
        std::make_pair("int", ArgsCase{"", false, "untouched", ""}),
        std::make_pair("quoted", ArgsCase{"\"My file.txt\" 3", true, "My file.txt", "3"}),
        std::make_pair("quoted", ArgsCase{"\"\" 3", true, "", "3"}),
        std::make_pair("quoted", ArgsCase{"\"open end", false, "untouched", "\"open end"}),
        std::make_pair("quoted", ArgsCase{"plain word", true, "plain", "word"}),
        std::make_pair("quoted", ArgsCase{"\"", true, "\"", ""})));

// The usage line has the form "cmd: illegal option -- arg\r\nusage: cmd usage". The flush sends it
// into the pipe before the test reads it back.
TEST(CliArgs, UsageErrorsAndTheCtrlCCheck) {
    run_firmware([] {
        PipeSideBundle out = pipe_alloc(128, 1);
        PipeSideBundle in = pipe_alloc(16, 1);
        // Printing goes to the thread's standard output.
        pipe_install_as_stdio(out.alices_side);
        cli_print_usage("sysctl", "<1|0>", "2");
        vemi_thread_stdout_flush();
        std::string printed(pipe_bytes_available(out.bobs_side), '\0');
        pipe_receive(out.bobs_side, printed.data(), printed.size());
        EXPECT_EQ(printed, "sysctl: illegal option -- 2\r\nusage: sysctl <1|0>");
        // The stdio callbacks are detached so nothing later writes into pipes this test frees.
        vemi_thread_set_stdout_callback(nullptr, nullptr);
        vemi_thread_set_stdin_callback(nullptr, nullptr);

        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(in.bobs_side));
        pipe_send(in.alices_side, "ab", 2);
        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(in.bobs_side));
        EXPECT_EQ(pipe_bytes_available(in.bobs_side), 2u) << "keys other than Ctrl+C stay";
        pipe_send(in.alices_side, "c\x03", 2);
        // The ETX found behind "abc" is itself consumed: exactly the three other bytes remain, and
        // no further ETX is left.
        EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(in.bobs_side));
        char kept[3];
        ASSERT_EQ(pipe_receive(in.bobs_side, kept, 3), 3u);
        EXPECT_EQ(std::string(kept, 3), "abc");
        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(in.bobs_side));
        pipe_free(in.alices_side);
        // Once the sending side is freed, the check reports the broken pipe even though no ETX is
        // pending.
        EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(in.bobs_side));
        pipe_free(in.bobs_side);
        pipe_free(out.alices_side);
        pipe_free(out.bobs_side);
    });
}
