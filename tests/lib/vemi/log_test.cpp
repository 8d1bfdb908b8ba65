// The log: the exact line format, levels, handlers and level texts.

#include <gtest/gtest.h>
#include <kernel/kernel.h>
#include <vemi/core/log.h>

#include <string>

#include "firmware_run.h"

namespace {

// Collects every byte a log handler receives and counts how many times the handler ran.
struct Sink {
    std::string text;
    int calls = 0;
};

// Handler callback: context is the Sink registered with it, so each handler/context pair writes to
// its own Sink.
void sink(const uint8_t* data, size_t size, void* context) {
    auto* s = static_cast<Sink*>(context);
    s->text.append(reinterpret_cast<const char*>(data), size);
    s->calls++;
}

}  // namespace

TEST(Log, LineFormatByteForByte) {
    std::string line;
    run_firmware([&] {
        // The delay sets the tick to 1233, and the log line starts with that tick count.
        kernel_task_delay(1233);
        Sink s;
        vemi_log_add_handler({sink, &s});
        vemi_log_print_format(VemiLogLevelInfo, "Loader", "Starting %s (%d)", "plim", 7);
        vemi_log_remove_handler({sink, &s});
        line = s.text;
    });
    // Layout: tick, space, colour escape (green for info), [level letter][tag], space, reset
    // escape, formatted message, CR LF.
    EXPECT_EQ(line, "1233 \033[0;32m[I][Loader] \033[0mStarting plim (7)\r\n");
}

TEST(Log, LevelsFilterAndColourTheirLines) {
    run_firmware([] {
        Sink s;
        vemi_log_add_handler({sink, &s});
        vemi_log_set_level(VemiLogLevelWarn);
        vemi_log_print_format(VemiLogLevelInfo, "T", "quiet");
        EXPECT_EQ(s.text, "");
        vemi_log_print_format(VemiLogLevelWarn, "T", "loud");
        // Without a delay the tick is 0. Warn lines are yellow, and the info line before was
        // filtered out.
        EXPECT_EQ(s.text, "0 \033[0;33m[W][T] \033[0mloud\r\n");
        s.text.clear();
        vemi_log_set_level(VemiLogLevelTrace);
        vemi_log_print_format(VemiLogLevelError, "T", "%s", std::string(300, 'x').c_str());
        EXPECT_EQ(s.text, "0 \033[0;31m[E][T] \033[0m" + std::string(300, 'x') + "\r\n")
            << "long messages are not cut";
        s.text.clear();
        vemi_log_print_format(VemiLogLevelDefault, "T", "plain");
        // The default level gets a reset escape in place of a colour and a blank level letter.
        EXPECT_EQ(s.text, "0 \033[0m[ ][T] \033[0mplain\r\n");
        vemi_log_set_level(VemiLogLevelDefault);
        // Setting Default makes Info the effective level.
        EXPECT_EQ(vemi_log_get_level(), VemiLogLevelInfo);
        vemi_log_remove_handler({sink, &s});
    });
}

TEST(Log, HandlersAreAddedOnceNewestFirstAndRemoved) {
    run_firmware([] {
        Sink a, b;
        EXPECT_TRUE(vemi_log_add_handler({sink, &a}));
        // A second add of the same function/context pair is refused, so the sink is not called
        // twice.
        EXPECT_FALSE(vemi_log_add_handler({sink, &a}));
        EXPECT_TRUE(vemi_log_add_handler({sink, &b}));
        vemi_log_puts("x");
        EXPECT_EQ(a.calls, 1) << "called once per write";
        // putu32 prints unsigned decimal, so 4000000000 is not shown as negative. puthex32 prints
        // lower-case hex with no prefix or padding.
        vemi_log_putu32(4000000000u);
        vemi_log_puthex32(0xBEEF);
        EXPECT_EQ(a.text, "x4000000000beef");
        EXPECT_TRUE(vemi_log_remove_handler({sink, &a}));
        // Removing a pair that is no longer registered returns false.
        EXPECT_FALSE(vemi_log_remove_handler({sink, &a}));
        vemi_log_puts("y");
        EXPECT_EQ(a.text, "x4000000000beef");
        EXPECT_EQ(b.text, "x4000000000beefy");
        vemi_log_remove_handler({sink, &b});
    });
}

TEST(Log, LevelTexts) {
    // Each name's index is its enum value, 0 (default) to 6 (trace).
    const char* names[] = {"default", "none", "error", "warn", "info", "debug", "trace"};
    for (int i = 0; i < 7; i++) {
        const char* text = nullptr;
        ASSERT_TRUE(vemi_log_level_to_string(VemiLogLevel(i), &text));
        EXPECT_STREQ(text, names[i]);
        VemiLogLevel level;
        ASSERT_TRUE(vemi_log_level_from_string(names[i], &level));
        EXPECT_EQ(level, VemiLogLevel(i));
    }
    const char* text;
    VemiLogLevel level;
    // 7 is one past trace and has no text. Parsing is case sensitive, so "Info" is rejected.
    EXPECT_FALSE(vemi_log_level_to_string(VemiLogLevel(7), &text));
    EXPECT_FALSE(vemi_log_level_from_string("Info", &level));
}

TEST(LogDeathTest, LevelAboveTraceIsMisuse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An out-of-range level is fatal misuse rather than being clamped.
    EXPECT_EXIT(run_firmware([] { vemi_log_set_level(VemiLogLevel(7)); }),
                testing::ExitedWithCode(70), "log level out of range");
}
