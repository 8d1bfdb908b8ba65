// Fonts and text: every font on both displays, text features, measurement, line breaking
// and UTF-8.
#include <gtest/gtest.h>
#include <ui/draw.h>
#include <ui/fonts.h>

#include <cstring>

#include "golden.h"

namespace {

UiDrawTextParams text_params(const UiFont* font, uint32_t rgb = 0xFFFFFF) {
    UiDrawTextParams t;
    ui_draw_text_params_init(&t);
    t.font = font;
    t.color = ui_color_hex(rgb);
    return t;
}

// A sample that each font is meant for, as the firmware would show it.
const char* sample(const UiFont* font) {
    // Fonts are matched by name. rfind with position 0 is a prefix test, so it catches every bf_
    // font.
    std::string n = font->name;
    if (n == "ark_numerals_regular_10") return "25:00 1h 30m";
    if (n == "ark_numerals_condensed_10") return "10:00 3497-011";
    if (n == "ark_numerals_small_10") return "59:08";
    if (n == "somybmp_7") return "3/12";
    if (n.rfind("bf_", 0) == 0) return "Wi-Fi Ärger Съешь 0123";
    // These samples use arrows and symbols, which the coverage test checks only for these three
    // fonts.
    if (n == "ark_regular_10" || n == "ark_regular_20" || n == "tiny5_8") return "Focus ▹ ∞ ◃ ←↑→↓";
    return "Focus Mode 42%";
}

// Each font on its own strip, one line per font, in the firmware's font order.
void draw_fonts(UiBuffer* buffer) {
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, buffer);
    int32_t y = 0;
    // Each strip is one line high, followed by a 2-pixel gap. The test sizes its buffers with the
    // same sum so that the last strip fits.
    for (const UiFont* font : ui_fonts) {
        UiDrawTextParams t = text_params(font, 0xFFD070);
        UiArea area = ui_area_make(1, y, buffer->width - 1, font->line_height);
        ui_draw_text(&ctx, &area, sample(font), &t);
        y += font->line_height + 2;
    }
}

TEST(UiText, EveryFontIntoBothBufferFormats) {
    int32_t height = 0;
    // The same line height plus 2 per font as draw_fonts, so the buffer height is exactly what all
    // the strips need.
    for (const UiFont* font : ui_fonts) height += font->line_height + 2;
    TestBuffer rgb(UiBufferFormatRgb888, 170, (uint16_t)height);
    TestBuffer grey(UiBufferFormatL8, 170, (uint16_t)height);
    draw_fonts(rgb.get());
    draw_fonts(grey.get());
    expect_golden(rgb.get(), "fonts_rgb888");
    expect_golden(grey.get(), "fonts_l8");
}

TEST(UiText, FontsHaveTheirLineHeightsAndCoverage) {
    struct Case {
        const UiFont* font;
        uint8_t line_height;
        const char* covered;
    };
    const Case cases[] = {
        {&ui_font_ark_numerals_condensed_10, 7, "0123456789:-"},
        {&ui_font_ark_numerals_regular_10, 7, "0123456789:hm"},
        {&ui_font_ark_numerals_small_10, 5, "0123456789:"},
        {&ui_font_ark_regular_10, 10, " ~AZaz09▹∞◃←↑→↓▲▶▼◀▵▿●"},
        {&ui_font_ark_regular_12, 12, " ~AZaz09"},
        {&ui_font_ark_regular_20, 20, " ~AZaz09▹∞◃←↑→↓▲▶▼◀▵▿●"},
        {&ui_font_bf_4x5, 8, " ~AZaz09ÄéÿŁЖжЁё–…"},
        {&ui_font_bf_5x7_condensed_numerals, 11, " ~AZaz09ÄéÿŁЖжЁё–…"},
        {&ui_font_bf_5x7, 11, " ~AZaz09ÄéÿŁЖжЁё–…"},
        {&ui_font_bf_7x10, 14, " ~AZaz09ÄéÿŁЖжЁё–…"},
        {&ui_font_cubic_12, 13, " ~AZaz09"},
        {&ui_font_somybmp_7, 5, "0123456789/"},
        {&ui_font_tiny_6, 5, " ~AZaz09"},
        {&ui_font_tiny5_8, 7, " ~AZaz09▹∞◃←↑→↓▲▶▼◀▵▿●"},
    };
    // Every font must have a row here. Adding a font to ui_fonts fails this assertion until a case
    // is added.
    ASSERT_EQ(std::size(cases), (size_t)UI_FONT_COUNT);
    for (const Case& c : cases) {
        EXPECT_EQ(c.font->line_height, c.line_height) << c.font->name;
        size_t pos = 0, len = strlen(c.covered);
        while (pos < len) {
            // ui_utf8_next advances pos past one code point. Each code point in covered must have
            // its own glyph, not just the missing glyph.
            uint32_t cp = ui_utf8_next(c.covered, len, &pos);
            EXPECT_NE(ui_font_get_glyph(c.font, cp), nullptr)
                << c.font->name << " U+" << std::hex << cp;
        }
    }
    // Condensed numerals are narrower than the regular ones, in both families.
    EXPECT_LT(ui_text_get_width(&ui_font_ark_numerals_condensed_10, "10:00", 5, 0, 0),
              ui_text_get_width(&ui_font_ark_numerals_regular_10, "10:00", 5, 0, 0));
    EXPECT_LT(ui_text_get_width(&ui_font_bf_5x7_condensed_numerals, "2024", 4, 0, 0),
              ui_text_get_width(&ui_font_bf_5x7, "2024", 4, 0, 0));
    // Condensed numerals differ only in digits: letters keep the same width.
    EXPECT_EQ(ui_text_get_width(&ui_font_bf_5x7_condensed_numerals, "Wi", 2, 0, 0),
              ui_text_get_width(&ui_font_bf_5x7, "Wi", 2, 0, 0));
}

// Recolour runs, letter and line spacing, alignment, wrapping, a missing glyph and invalid
// UTF-8, on either display.
void draw_features(UiBuffer* buffer) {
    UiDrawContext ctx;
    ui_draw_context_init(&ctx, buffer);
    // Buffers taller than 16 pixels get the larger ark_regular_10 font; shorter ones get tiny5_8.
    const UiFont* font = buffer->height > 16 ? &ui_font_ark_regular_10 : &ui_font_tiny5_8;
    int32_t w = buffer->width;
    UiDrawTextParams t = text_params(font, 0x777777);
    t.flags = UiTextFlagRecolor;
    UiArea line1 = ui_area_make(0, 0, w, font->line_height);
    // The line holds a recolour run from "#FFFFFF " to the closing "#", an escaped "##" that draws
    // one literal '#', and a lone lead byte at the end that ui_utf8_next replaces with U+FFFD.
    ui_draw_text(&ctx, &line1, ">  Menu  >  #FFFFFF Wi-Fi # ## \xC3", &t);

    UiDrawTextParams spaced = text_params(font);
    spaced.letter_space = 1;
    spaced.line_space = 1;
    spaced.align = UiTextAlignRight;
    // The area is two lines plus the 1-pixel line space high, enough for both lines of
    // right-aligned text split at "\n".
    UiArea right = ui_area_make(w / 2, font->line_height, w / 2, 2 * font->line_height + 1);
    ui_draw_text(&ctx, &right, "a\xE2\x82\xAC b\nEND", &spaced);

    UiDrawTextParams wrapped = text_params(font, 0x16A34A);
    wrapped.wrap = true;
    wrapped.align = UiTextAlignCenter;
    // The column is half the width and reaches the bottom of the buffer, so the sentence wraps
    // onto several centred lines.
    UiArea column = ui_area_make(0, font->line_height, w / 2, buffer->height);
    ui_draw_text(&ctx, &column, "Connect to Wi-Fi to pair the device", &wrapped);
}

TEST(UiText, RecolourSpacingAlignmentWrappingOnBothDisplays) {
    TestBuffer front = front_buffer(), back = back_buffer();
    draw_features(front.get());
    draw_features(back.get());
    expect_golden(front.get(), "text_front");
    expect_golden(back.get(), "text_back");
}

TEST(UiText, WidthCountsGlyphsNotCommandsOrBytes) {
    const UiFont* f = &ui_font_tiny5_8;  // 5 pixels a glyph
    auto width = [&](const char* s, int32_t letter_space = 0, uint32_t flags = UiTextFlagRecolor) {
        return ui_text_get_width(f, s, strlen(s), letter_space, flags);
    };
    int32_t ab = width("ab");
    EXPECT_EQ(ab, 2 * ui_font_get_advance(f, 'a'));
    // Letter space is added only between glyphs: two glyphs have one gap, so the width grows by 3.
    EXPECT_EQ(width("ab", 3), ab + 3);  // between glyphs only
    // With the recolour flag, the "#FF0000 " command and the closing "#" take no width.
    EXPECT_EQ(width("#FF0000 ab#"), ab);
    EXPECT_EQ(width("#FF0000 ab#", 0, UiTextFlagNone), width("#FF0000 ab#", 0, UiTextFlagNone));
    EXPECT_GT(width("#FF0000 ab#", 0, UiTextFlagNone), width("#FF0000 ab#"));
    // With the flag, "##" escapes one '#', so it measures like a single '#' drawn without the
    // flag.
    EXPECT_EQ(width("a##b"), width("a#b", 0, UiTextFlagNone));
    // "#12 " is not a six-digit colour command, so it is measured as ordinary glyphs.
    EXPECT_EQ(width("#12 a"), width("#12 a", 0, UiTextFlagNone));  // not a colour: drawn
    EXPECT_EQ(width("∞"), ui_font_get_advance(f, 0x221E));
    // The byte 0xFF is invalid, so it measures as the font's missing glyph.
    EXPECT_EQ(width("a\xFF"), ui_font_get_advance(f, 'a') + ui_font_get_missing_glyph(f).advance);
    EXPECT_EQ(width(""), 0);
    // somybmp_7 has no glyph for 'x', so it uses the missing glyph's advance.
    EXPECT_EQ(ui_font_get_advance(&ui_font_somybmp_7, 'x'),
              ui_font_get_missing_glyph(&ui_font_somybmp_7).advance);
}

TEST(UiText, LinesBreakAtNewlinesAndSpacesThatFit) {
    const UiFont* f = &ui_font_tiny5_8;
    int32_t a = ui_font_get_advance(f, 'a');
    struct Case {
        const char* text;
        int32_t max_width;
        size_t expected;
    };
    // expected is the byte length of the first line. Tracing "#FF0000 ab# cd" at 3a: the 8-byte
    // command, "ab", the closing "#" and the space make 12 bytes. Only the two glyphs take width,
    // and "cd" would need 2 more a.
    const Case cases[] = {
        {"ab cd", UI_TEXT_NO_WRAP, 5},
        {"ab\ncd", UI_TEXT_NO_WRAP, 3},  // the newline belongs to the line
        {"ab cd", 4 * a, 3},             // after the space
        {"ab cd", 2 * a, 3},             // the space that does not fit goes too
        {"abcdef", 4 * a, 4},            // a word longer than the line breaks anywhere
        {"abc", 1, 1},                   // at least one glyph a line
        {"#FF0000 ab# cd", 3 * a, 12},   // commands take no room
        {"", 10, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            ui_text_get_next_line(f, c.text, strlen(c.text), 0, c.max_width, UiTextFlagRecolor),
            c.expected)
            << c.text << " in " << c.max_width;
    }
    int32_t w, h;
    // Three lines result: "ab " and "cd\n" wrap at 3a, then "xyz". The height is 3 lines of 7 plus
    // 2 line spaces of 2.
    ui_text_get_size(f, "ab cd\nxyz", 0, 2, 3 * a, 0, &w, &h);
    EXPECT_EQ(w, 3 * a);
    EXPECT_EQ(h, 3 * 7 + 2 * 2);
    // Empty text still measures as one line: 7 high and 0 wide.
    ui_text_get_size(f, "", 0, 2, UI_TEXT_NO_WRAP, 0, &w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 7);
    // A trailing newline starts a second, empty line, so the height is 2 × 7.
    ui_text_get_size(f, "ab\n", 0, 0, UI_TEXT_NO_WRAP, 0, &w, &h);
    EXPECT_EQ(h, 14);
}

TEST(UiText, Utf8DecodingReplacesWhatIsNotValid) {
    struct Case {
        const char* bytes;
        std::vector<uint32_t> code_points;
    };
    // Each invalid byte becomes its own U+FFFD. A lead byte followed by ASCII consumes only
    // itself, so the 'a' after it still decodes.
    const Case cases[] = {
        {"A\xC3\xA9", {'A', 0xE9}},
        {"\xE2\x88\x9E", {0x221E}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"\xC0\xAF", {0xFFFD, 0xFFFD}},                          // overlong
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // surrogate
        {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // beyond U+10FFFF
        {"\xE2\x88", {0xFFFD, 0xFFFD}},                          // cut short
        {"\x80"
         "a",
         {0xFFFD, 'a'}},  // stray continuation byte
        {"\xE2"
         "a",
         {0xFFFD, 'a'}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> got;
        size_t pos = 0, len = strlen(c.bytes);
        while (pos < len) got.push_back(ui_utf8_next(c.bytes, len, &pos));
        EXPECT_EQ(got, c.code_points) << c.bytes;
    }
}

}  // namespace
