// Strict integer parsing, and the smaller text helpers: the value table lookup and the
// key/value printer.

#include <gtest/gtest.h>
#include <toolbox/property.h>
#include <toolbox/strint.h>
#include <toolbox/value_index.h>

#include <string>
#include <vector>

#include "firmware_run.h"

namespace {

// One parse case. A base of 0 lets the prefix choose the base, and end is counted from the start
// of text, leading whitespace included.
struct IntCase {
    const char* text;
    uint8_t base;
    StrintParseError error;
    int64_t value;
    size_t end;  // characters consumed
};

}  // namespace

TEST(Strint, Int32) {
    // "0x" alone has no digits, so it counts as absent. "017" in base 0 is octal 15. "0x1fZ" in
    // base 16 accepts the prefix and stops at Z after 4 characters. "zz" in base 36 is 35*36 + 35
    // = 1295. "19" in base 8 stops at the 9.
    const IntCase cases[] = {
        {"  -0x10", 0, StrintParseNoError, -16, 7},
        {"\t\n+42 rest", 10, StrintParseNoError, 42, 5},
        {"2147483647", 0, StrintParseNoError, 2147483647, 10},
        {"-2147483648", 0, StrintParseNoError, -2147483648LL, 11},
        {"2147483648", 0, StrintParseOverflowError, 0, 0},
        {"-2147483649", 0, StrintParseOverflowError, 0, 0},
        {"99999999999999999999", 10, StrintParseOverflowError, 0, 0},
        {"+-5", 0, StrintParseSignError, 0, 0},
        {"--5", 0, StrintParseSignError, 0, 0},
        {"abc", 0, StrintParseAbsentError, 0, 0},
        {"", 0, StrintParseAbsentError, 0, 0},
        {"0x", 0, StrintParseAbsentError, 0, 0},
        {"0", 0, StrintParseNoError, 0, 1},
        {"017", 0, StrintParseNoError, 15, 3},
        {"017", 10, StrintParseNoError, 17, 3},
        {"0b101x", 0, StrintParseNoError, 5, 5},
        {"0x1fZ", 16, StrintParseNoError, 31, 4},
        {"zz", 36, StrintParseNoError, 35 * 36 + 35, 2},
        {"19", 8, StrintParseNoError, 1, 1},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Preset with a sentinel, so the test can see that a failed parse leaves out alone.
        int32_t out = 1234;
        char* end = nullptr;
        EXPECT_EQ(strint_to_int32(c.text, &end, &out, c.base), c.error);
        if (c.error == StrintParseNoError) {
            EXPECT_EQ(out, c.value);
            EXPECT_EQ(size_t(end - c.text), c.end);
        } else {
            EXPECT_EQ(out, 1234) << "left unchanged";
            EXPECT_EQ(end, nullptr);
        }
    }
}

TEST(Strint, Uint32) {
    uint32_t out = 7;
    // A null end pointer is accepted.
    EXPECT_EQ(strint_to_uint32("4294967295", nullptr, &out, 0), StrintParseNoError);
    EXPECT_EQ(out, 4294967295u);
    EXPECT_EQ(strint_to_uint32("4294967296", nullptr, &out, 0), StrintParseOverflowError);
    EXPECT_EQ(strint_to_uint32("0x100000000", nullptr, &out, 0), StrintParseOverflowError);
    EXPECT_EQ(strint_to_uint32("-1", nullptr, &out, 0), StrintParseSignError);
    // A minus sign is refused even on zero.
    EXPECT_EQ(strint_to_uint32("-0", nullptr, &out, 0), StrintParseSignError);
    // Still the value from the first successful parse, since none of the failures changed it.
    EXPECT_EQ(out, 4294967295u);
}

TEST(ValueIndex, FirstMatchOrZero) {
    const char* const values[] = {"off", nullptr, "on", "on"};
    // Entries are compared in order, the null one is skipped and the first match wins, so "on" is
    // found at 2, not 3.
    EXPECT_EQ(value_index_string("on", values, 4), 2u);
    EXPECT_EQ(value_index_string("off", values, 4), 0u);
    // No match also gives 0, the same result as a match on the first entry.
    EXPECT_EQ(value_index_string("auto", values, 4), 0u);
    EXPECT_EQ(value_index_string("on", values, 2), 0u) << "only the first count entries";
}

TEST(Property, KeyPartsAndValue) {
    std::vector<std::string> lines;
    run_firmware([&] {
        // The fields in order are the key and value strings, the callback, the separator between
        // key parts, the last flag, and the context passed to the callback.
        PropertyValueContext ctx = {
            vemi_string_alloc(),
            vemi_string_alloc(),
            [](const char* key, const char* value, bool last, void* context) {
                static_cast<std::vector<std::string>*>(context)->push_back(
                    std::string(key) + "=" + value + (last ? "." : ""));
            },
            '.',
            false,
            &lines};
        // The count says how many key parts follow, and the remaining arguments fill the format:
        // 87 with "%d%%" prints "87%" under the key "charge.level".
        property_value_out(&ctx, "%d%%", 2, "charge", "level", 87);
        // With no format, the next argument after the key parts is taken as the value.
        property_value_out(&ctx, nullptr, 1, "state", "charging");
        // The last flag reaches the callback, which marks the line with a trailing dot. The new
        // separator joins "a", "b" and "c".
        ctx.last = true;
        ctx.sep = '_';
        property_value_out(&ctx, "%s-%u", 3, "a", "b", "c", "x", 5u);
        vemi_string_free(ctx.key);
        vemi_string_free(ctx.value);
    });
    EXPECT_EQ(lines,
              (std::vector<std::string>{"charge.level=87%", "state=charging", "a_b_c=x-5."}));
}
