// Path texts: names, extensions, parents and joining.

#include <gtest/gtest.h>
#include <toolbox/path.h>

#include <string>

#include "firmware_run.h"

namespace {

// Takes ownership of s: it copies the text out and frees the string, so callers can pass a freshly
// allocated string inline.
std::string text(VemiString* s) {
    std::string t = vemi_string_get_cstr(s);
    vemi_string_free(s);
    return t;
}

}  // namespace

TEST(Path, Names) {
    run_firmware([] {
        struct Case {
            const char* path;
            const char* name;
            const char* name_no_ext;
            const char* dirname;
            const char* extension;  // "-" when left unchanged
        };
        // The cases cover surrounding whitespace being trimmed, a trailing slash naming the last
        // directory, and a dot that appears only in a directory name. They also cover a bare name,
        // whose dirname is the whole text, and the empty path.
        const Case cases[] = {
            {"/ext/dir/file.txt", "file.txt", "file", "/ext/dir", ".txt"},
            {"/ext/dir/archive.tar.gz", "archive.tar.gz", "archive.tar", "/ext/dir", ".gz"},
            {"/ext/dir/", "dir", "dir", "/ext", "-"},
            {" /ext/dir/file \r\n", "file", "file", "/ext/dir", "-"},
            {"/ext/.hidden", ".hidden", ".hidden", "/ext", ".hidden"},
            {"/ext/dir.d/file", "file", "file", "/ext/dir.d", "-"},
            {"file.txt", "file.txt", "file", "file.txt", "-"},
            {"/ext", "ext", "ext", "", "-"},
            {"", "", "", "", "-"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            // One string is reused for all four extractions, and each call replaces its contents.
            VemiString* out = vemi_string_alloc();
            path_extract_filename(c.path, out, false);
            EXPECT_STREQ(vemi_string_get_cstr(out), c.name);
            path_extract_filename(c.path, out, true);
            EXPECT_STREQ(vemi_string_get_cstr(out), c.name_no_ext);
            path_extract_filename_no_ext(c.path, out);
            EXPECT_STREQ(vemi_string_get_cstr(out), c.name_no_ext);
            path_extract_dirname(c.path, out);
            EXPECT_STREQ(vemi_string_get_cstr(out), c.dirname);
            vemi_string_free(out);
            // Declared inside the loop so it is reset to "-" for each case, which shows when the
            // function writes nothing.
            char ext[8] = "-";
            path_extract_extension(c.path, ext, sizeof ext);
            EXPECT_STREQ(ext, c.extension);
        }
        // Four bytes leave room for three characters and the terminator, so ".json" comes back as
        // ".js".
        char ext[4] = "";
        path_extract_extension("/ext/a.json", ext, sizeof ext);
        EXPECT_STREQ(ext, ".js") << "cut to the buffer";
    });
}

TEST(Path, AppendAndConcat) {
    run_firmware([] {
        VemiString* path = vemi_string_alloc_set_str("/ext/");
        // The appended part loses its surrounding spaces and slashes, and exactly one separator
        // joins it to the path. A trailing tab is dropped the same way.
        path_append(path, " /a/ ");
        EXPECT_STREQ(vemi_string_get_cstr(path), "/ext/a");
        path_append(path, "b\t");
        EXPECT_STREQ(vemi_string_get_cstr(path), "/ext/a/b");
        vemi_string_free(path);
        VemiString* out = vemi_string_alloc();
        // Duplicate slashes on both sides of the join collapse to one.
        path_concat("/ext//", "//x.txt", out);
        EXPECT_EQ(text(out), "/ext/x.txt");
    });
}
