// fontconv: makes the firmware's bitmap fonts.
//
//   fontconv FONT_FILE BDF_DIR GLYPH_DIR OUT.cpp
//
// FONT_FILE describes one font, a line per setting (a line starting with '#' is a comment):
//   name ark_regular_10        the C name is ui_font_<name>
//   line_height 10             pixels from one line's top to the next
//   base_line 2                pixels from the line's bottom up to the baseline
//   bdf 6x10                   glyphs from BDF_DIR/6x10.bdf (misc-fixed, converted by pcf2bdf)
//   range 0x20-0x7E            code points taken from the BDF (repeatable)
//   glyphs symbols_10 [LO-HI]  glyphs drawn in GLYPH_DIR/symbols_10.glyphs; they replace the
//                              BDF's for the same code points
// A .glyphs file starts with "ascent N" and "descent N", then per glyph a line
// "glyph U+XXXX [name]" followed by ascent + descent rows of '.' and '#', all as wide as the
// glyph's advance. Every glyph is cropped to its inked box.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Glyph {
    int advance = 0;
    int ofs_x = 0;
    int ofs_y = 0;                  // bottom of the box from the baseline, up
    std::vector<std::string> rows;  // top to bottom, '#' inked
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    std::fprintf(stderr, "fontconv: %s: %s\n", where.c_str(), what.c_str());
    std::exit(1);
}

std::string strip(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Settings and glyph headers skip blank lines and comments ("# ..."); glyph rows are read
// as they are, so a row may start with '#'.
bool is_comment(const std::string& s) {
    return s.empty() || s[0] == '#';
}

std::pair<uint32_t, uint32_t> parse_range(const std::string& where, const std::string& text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) fail(where, "bad range " + text);
    return {(uint32_t)std::stoul(text.substr(0, dash), nullptr, 0),
            (uint32_t)std::stoul(text.substr(dash + 1), nullptr, 0)};
}

// Removes blank rows and columns around the ink, moving the offsets with them.
void crop(Glyph& g) {
    int h = (int)g.rows.size();
    int top = 0, bottom = h - 1, left = 1 << 30, right = -1;
    while (top < h && g.rows[top].find('#') == std::string::npos) top++;
    while (bottom >= top && g.rows[bottom].find('#') == std::string::npos) bottom--;
    if (top > bottom) {
        g.rows.clear();
        g.ofs_x = g.ofs_y = 0;
        return;
    }
    for (int r = top; r <= bottom; r++) {
        size_t l = g.rows[r].find('#'), rr = g.rows[r].rfind('#');
        if (l != std::string::npos) {
            left = std::min(left, (int)l);
            right = std::max(right, (int)rr);
        }
    }
    std::vector<std::string> rows;
    for (int r = top; r <= bottom; r++) rows.push_back(g.rows[r].substr(left, right - left + 1));
    g.ofs_x += left;
    g.ofs_y += h - 1 - bottom;
    g.rows = rows;
}

std::map<uint32_t, Glyph> read_bdf(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail(path, "cannot open");
    std::map<uint32_t, Glyph> glyphs;
    std::string line;
    long enc = -1;
    Glyph g;
    int w = 0, h = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "ENCODING") {
            ls >> enc;
        } else if (key == "DWIDTH") {
            ls >> g.advance;
        } else if (key == "BBX") {
            ls >> w >> h >> g.ofs_x >> g.ofs_y;
        } else if (key == "BITMAP") {
            g.rows.clear();
            for (int r = 0; r < h && std::getline(in, line); r++) {
                uint64_t bits = std::stoull(strip(line), nullptr, 16);
                int nbits = (int)strip(line).size() * 4;
                std::string row;
                for (int c = 0; c < w; c++) row += (bits >> (nbits - 1 - c)) & 1 ? '#' : '.';
                g.rows.push_back(row);
            }
        } else if (key == "ENDCHAR") {
            if (enc >= 0) {
                crop(g);
                glyphs[(uint32_t)enc] = g;
            }
            g = Glyph();
            enc = -1;
        }
    }
    return glyphs;
}

std::map<uint32_t, Glyph> read_glyphs(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail(path, "cannot open");
    std::map<uint32_t, Glyph> glyphs;
    int ascent = -1, descent = -1, line_no = 0;
    std::string line;
    auto where = [&] { return path + ":" + std::to_string(line_no); };
    while (std::getline(in, line)) {
        line_no++;
        std::string s = strip(line);
        if (is_comment(s)) continue;
        std::istringstream ls(s);
        std::string key;
        ls >> key;
        if (key == "ascent") {
            ls >> ascent;
        } else if (key == "descent") {
            ls >> descent;
        } else if (key == "glyph") {
            if (ascent < 0 || descent < 0) fail(where(), "ascent and descent come first");
            std::string cp;
            ls >> cp;
            if (cp.rfind("U+", 0) != 0) fail(where(), "expected U+XXXX");
            uint32_t code = (uint32_t)std::stoul(cp.substr(2), nullptr, 16);
            Glyph g;
            for (int r = 0; r < ascent + descent; r++) {
                if (!std::getline(in, line)) fail(where(), "glyph ends early");
                line_no++;
                std::string row = strip(line);
                if (row.find_first_not_of(".#") != std::string::npos || row.empty()) {
                    fail(where(), "rows are made of '.' and '#'");
                }
                if (r > 0 && row.size() != g.rows[0].size()) fail(where(), "rows differ in width");
                g.rows.push_back(row);
            }
            g.advance = (int)g.rows[0].size();
            g.ofs_y = -descent;
            crop(g);
            if (glyphs.count(code)) fail(where(), "glyph " + cp + " twice");
            glyphs[code] = g;
        } else {
            fail(where(), "unknown line: " + s);
        }
    }
    return glyphs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: fontconv FONT_FILE BDF_DIR GLYPH_DIR OUT.cpp\n");
        return 2;
    }
    std::string font_file = argv[1], bdf_dir = argv[2], glyph_dir = argv[3], out_path = argv[4];
    std::ifstream in(font_file);
    if (!in) fail(font_file, "cannot open");
    std::string name, bdf_name;
    int line_height = -1, base_line = -1, line_no = 0;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> glyph_files;
    std::string line;
    while (std::getline(in, line)) {
        line_no++;
        std::string where = font_file + ":" + std::to_string(line_no);
        std::string s = strip(line);
        if (is_comment(s)) continue;
        std::istringstream ls(s);
        std::string key, value, extra;
        ls >> key >> value >> extra;
        if (key == "name") {
            name = value;
        } else if (key == "line_height") {
            line_height = std::stoi(value);
        } else if (key == "base_line") {
            base_line = std::stoi(value);
        } else if (key == "bdf") {
            bdf_name = value;
        } else if (key == "range") {
            ranges.push_back(parse_range(where, value));
        } else if (key == "glyphs") {
            auto r = extra.empty() ? std::make_pair(0u, 0x10FFFFu) : parse_range(where, extra);
            glyph_files.push_back({value, r});
        } else {
            fail(where, "unknown setting " + key);
        }
    }
    if (name.empty() || line_height <= 0 || base_line < 0) {
        fail(font_file, "name, line_height and base_line are required");
    }

    std::map<uint32_t, Glyph> glyphs;
    if (!bdf_name.empty()) {
        for (auto& [cp, g] : read_bdf(bdf_dir + "/" + bdf_name + ".bdf")) {
            for (auto& [lo, hi] : ranges) {
                if (cp >= lo && cp <= hi) glyphs[cp] = g;
            }
        }
    }
    for (auto& [file, r] : glyph_files) {
        for (auto& [cp, g] : read_glyphs(glyph_dir + "/" + file + ".glyphs")) {
            if (cp >= r.first && cp <= r.second) glyphs[cp] = g;
        }
    }
    if (glyphs.empty()) fail(font_file, "no glyphs");

    std::ostringstream bitmap, table, runs;
    uint32_t offset = 0, index = 0, run_count = 0;
    uint32_t run_first = 0, run_count_cps = 0, run_index = 0, prev = 0;
    auto flush_run = [&] {
        if (run_count_cps == 0) return;
        runs << "    {0x" << std::hex << run_first << std::dec << ", " << run_count_cps << ", "
             << run_index << "},\n";
        run_count++;
    };
    for (auto& [cp, g] : glyphs) {
        int box_w = g.rows.empty() ? 0 : (int)g.rows[0].size();
        int box_h = (int)g.rows.size();
        if (g.advance > 255 || box_w > 255 || box_h > 255 || g.ofs_x < -128 || g.ofs_x > 127 ||
            g.ofs_y < -128 || g.ofs_y > 127) {
            fail(font_file, "glyph too large");
        }
        table << "    {" << offset << ", " << g.advance << ", " << box_w << ", " << box_h << ", "
              << g.ofs_x << ", " << g.ofs_y << "},  // U+" << std::hex << cp << std::dec << "\n";
        std::string bits;
        for (auto& row : g.rows) bits += row;
        if (!bits.empty()) bitmap << "   ";
        for (size_t i = 0; i < bits.size(); i += 8) {
            unsigned byte = 0;
            for (size_t b = 0; b < 8; b++) {
                byte = (byte << 1) | (i + b < bits.size() && bits[i + b] == '#' ? 1 : 0);
            }
            char hex[8];
            std::snprintf(hex, sizeof hex, " 0x%02X,", byte);
            bitmap << hex;
            offset++;
        }
        if (!bits.empty()) bitmap << "\n";
        if (run_count_cps == 0 || cp != prev + 1 || run_count_cps == 0xFFFF) {
            flush_run();
            run_first = cp;
            run_count_cps = 0;
            run_index = index;
        }
        run_count_cps++;
        prev = cp;
        index++;
    }
    flush_run();

    std::ofstream out(out_path);
    out << "// Generated by tools/fontconv from " << font_file << ". Do not edit.\n"
        << "#include \"ui/fonts.h\"\n\n"
        << "static const uint8_t bitmap[] = {\n"
        << bitmap.str() << "    0x00,\n};\n\n"
        << "static const UiGlyph glyphs[] = {\n"
        << table.str() << "};\n\n"
        << "static const UiFontRun runs[] = {\n"
        << runs.str() << "};\n\n"
        << "extern \"C\" const UiFont ui_font_" << name << " = {\"" << name << "\", " << line_height
        << ", " << base_line << ", " << run_count << ", runs, glyphs, bitmap};\n";
    if (!out) fail(out_path, "cannot write");
    return 0;
}
