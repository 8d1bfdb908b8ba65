// VemiString: building, comparing, searching and cutting.

#include <gtest/gtest.h>
#include <vemi/core/vemi_string.h>

#include "firmware_run.h"

TEST(VemiString, BuildCompareSearchCut) {
    run_firmware([] {
        // The %zu and %lu conversions are paired with size_t and unsigned long arguments.
        VemiString* s = vemi_string_alloc_printf("%zu items, %lu ms", size_t(3), 25ul);
        EXPECT_STREQ(vemi_string_get_cstr(s), "3 items, 25 ms");
        vemi_string_cat_printf(s, "%s", "!");
        vemi_string_cat_str(s, " ok");
        // "3 items, 25 ms" is 14 characters, plus "!" and " ok" gives 18.
        EXPECT_EQ(vemi_string_size(s), 18u);
        EXPECT_EQ(vemi_string_search_str(s, "ms", 0), 5u) << "inside \"items\"";
        // Starting at 6 skips the "ms" at 5, so the next match is the "ms" of "25 ms" at index 12.
        EXPECT_EQ(vemi_string_search_str(s, "ms", 6), 12u);
        EXPECT_EQ(vemi_string_search_str(s, "xyz", 0), VEMI_STRING_FAILURE);
        EXPECT_EQ(vemi_string_search_char(s, 's', 7), 13u);
        // The reverse search finds the last 'm', at 12. Nothing after it is an 'm'.
        EXPECT_EQ(vemi_string_search_rchar(s, 'm', 0), 12u);
        EXPECT_TRUE(vemi_string_start_with_str(s, "3 it"));
        EXPECT_TRUE(vemi_string_end_with_str(s, "! ok"));

        VemiString* t = vemi_string_alloc_set_str("  Hello World \r\n");
        // A null character set trims whitespace at both ends, including CR and LF.
        vemi_string_trim(t, nullptr);
        EXPECT_STREQ(vemi_string_get_cstr(t), "Hello World");
        EXPECT_EQ(vemi_string_cmpi_str(t, "hello world"), 0);
        EXPECT_NE(vemi_string_cmp_str(t, "hello world"), 0);
        EXPECT_EQ(vemi_str_cmpi("WPA2", "wpa2"), 0);
        EXPECT_LT(vemi_str_cmpi("dhcp", "DHCPX"), 0) << "a prefix orders first";
        EXPECT_GT(vemi_str_cmpi("Static", "dhcp"), 0);
        vemi_string_to_upper(t);
        EXPECT_TRUE(vemi_string_equal_str(t, "HELLO WORLD"));
        vemi_string_mid(t, 6, 3);
        EXPECT_STREQ(vemi_string_get_cstr(t), "WOR");
        // Keeping from index 10 on a 3-character text leaves nothing.
        vemi_string_right(t, 10);
        EXPECT_TRUE(vemi_string_empty(t));

        vemi_string_set_str(t, "a-b-c");
        // Returns the number of replacements, 2. Inserted text is not searched again, so "--" is
        // not re-expanded.
        EXPECT_EQ(vemi_string_replace_all_str(t, "-", "--"), 2u);
        EXPECT_STREQ(vemi_string_get_cstr(t), "a--b--c");
        vemi_string_set_str(t, "Привет ✓");
        // The text counts 8 code points: six Cyrillic letters, a space and the check mark. It is
        // more bytes than that.
        EXPECT_EQ(vemi_string_utf8_length(t), 8u);
        vemi_string_set_strn(t, "abcdef", 3);
        // s gets t's content, "abc", the first 3 characters from set_strn.
        vemi_string_set(s, t);
        EXPECT_TRUE(vemi_string_equal(s, t));
        vemi_string_free(s);
        vemi_string_free(t);
    });
}
