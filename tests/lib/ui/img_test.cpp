// Image objects: file sources through a file-system driver, sources in memory, the load-error
// glyph, recolouring, opacity, blending, stretching and the front picture mirrored on the back.
#include <gtest/gtest.h>
#include <image_encode.h>

#include <map>
#include <string>
#include <vector>

#include "ui_device.h"

namespace {

// A drive in memory: files by path, and the paths it was asked to open.
struct RamDrive {
    // File contents keyed by the path as the driver receives it, which has no drive letter: the
    // image test expects "/ext/icons/ring.bin" to be recorded even when it asks for
    // "C:/ext/icons/ring.bin".
    std::map<std::string, std::vector<uint8_t>> files;
    // Every path passed to ram_open, in order, including paths that are not found or that fail the
    // mode check.
    std::vector<std::string> opened;
    // Successful opens minus closes; the image test checks it is back at zero, meaning each file
    // the loader opened was also closed.
    int open_files = 0;
};

// A read cursor into one entry of RamDrive::files; the pointer stays valid because std::map nodes
// do not move while other entries are added.
struct RamFile {
    const std::vector<uint8_t>* bytes;
    uint32_t pos;
};

// The path is recorded before the lookup, so misses show up in `opened` too. Only the exact mode
// UiFsModeRead succeeds; a combined read and write mode returns nullptr.
void* ram_open(UiFsDriver* drv, const char* path, uint32_t mode) {
    auto* drive = (RamDrive*)drv->user_data;
    drive->opened.push_back(path);
    auto it = drive->files.find(path);
    if (it == drive->files.end() || mode != UiFsModeRead) return nullptr;
    drive->open_files++;
    // The handle is heap-allocated here and deleted by ram_close.
    return new RamFile{&it->second, 0};
}

// Reverses ram_open: it lowers the open count and frees the handle.
UiFsResult ram_close(UiFsDriver* drv, void* file) {
    ((RamDrive*)drv->user_data)->open_files--;
    delete (RamFile*)file;
    return UiFsResultOk;
}

// Copies up to count bytes from the cursor and advances it; at end of file done is 0 and the
// result is still Ok. For example, a 14-byte file at pos 10 asked for 8 bytes gives done 4 and pos
// 14.
UiFsResult ram_read(UiFsDriver*, void* file, void* buffer, uint32_t count, uint32_t* done) {
    auto* f = (RamFile*)file;
    *done = std::min<uint32_t>(count, (uint32_t)f->bytes->size() - f->pos);
    memcpy(buffer, f->bytes->data() + f->pos, *done);
    f->pos += *done;
    return UiFsResultOk;
}

// Builds an RGBA image row by row from pixel(x, y) and encodes it into the named format. A failure
// is a non-fatal test failure that prints the encoder's error, and whatever is in out is still
// returned.
std::vector<uint8_t> encode(uint32_t w, uint32_t h, const char* format,
                            uint32_t (*pixel)(uint32_t, uint32_t)) {
    PngImage png;
    png.width = w;
    png.height = h;
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            uint32_t argb = pixel(x, y);
            // ARGB is split into R, G, B, A bytes: 0xFF16A34A becomes 0x16, 0xA3, 0x4A, 0xFF.
            png.rgba.insert(png.rgba.end(), {(uint8_t)(argb >> 16), (uint8_t)(argb >> 8),
                                             (uint8_t)argb, (uint8_t)(argb >> 24)});
        }
    }
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(image_encode(png, image_format_from_name(format), false, 0, &out, &error)) << error;
    return out;
}

// An 8 x 8 icon: a green ring with a transparent hole and corners.
uint32_t ring(uint32_t x, uint32_t y) {
    // Doubling and subtracting 7 measures from the centre (3.5, 3.5) in half pixels, so r from 16
    // to 64 means a distance of 2 to 4 pixels. At (0, 0), r is 98, giving a clear corner. At (3,
    // 3), r is 2, which is in the hole. At (3, 0), r is 50, which is green.
    int dx = 2 * (int)x - 7, dy = 2 * (int)y - 7, r = dx * dx + dy * dy;
    return r <= 64 && r >= 16 ? 0xFF16A34A : 0x00000000;
}

// An alpha-only 6 x 6 arrow pointing right (recoloured when drawn).
uint32_t arrow(uint32_t x, uint32_t y) {
    // Opaque where x <= 2 * min(y, 5 - y). Rows 0 and 5 keep only x = 0, rows 1 and 4 keep x up to
    // 2, and rows 2 and 3 keep x up to 4.
    return x <= 2 * std::min(y, 5 - y) ? 0xFF000000 : 0;
}

// The driver's user_data points at this fixture's own drive, so a Fixture is registered and used
// only inside the device run that builds it.
struct Fixture {
    RamDrive drive;
    UiFsDriver driver = {};
    Fixture() {
        drive.files["/ext/icons/ring.bin"] = encode(8, 8, "argb8888", ring);
        drive.files["/ext/icons/arrow.bin"] = encode(6, 6, "a1", arrow);
        // A short fixed byte sequence; the loader reports it as a truncated image file.
        drive.files["/ext/icons/broken.bin"] = {0x19, 0x0F, 0, 0, 8, 0, 8, 0, 24, 0, 0, 0, 1, 2};
        driver.letter = 'C';
        driver.user_data = &drive;
        driver.open_cb = ram_open;
        driver.close_cb = ram_close;
        // Seek, tell, write and directory callbacks stay null from the zero initialisation above.
        driver.read_cb = ram_read;
    }
};

// Filled by keep_log in the order the library prints; tests clear it themselves before use.
std::vector<std::pair<UiLogLevel, std::string>> log_lines;
void keep_log(UiLogLevel level, const char* line) {
    log_lines.push_back({level, line});
}

// The driver is registered before any image asks for a file, and the log callback is set after the
// list is cleared, so log_lines holds only what this test's loads print.
TEST(UiImg, FileSourcesThroughTheDriver) {
    ui_device_run([](UiDevice& d) {
        Fixture f;
        ui_fs_driver_register(&f.driver);
        log_lines.clear();
        ui_log_set_print_cb(keep_log);
        UiObj* img = ui_img_alloc(d.front_screen());
        // With and without the drive prefix: the same file.
        EXPECT_TRUE(ui_img_set_src_file(img, "C:/ext/icons/ring.bin"));
        EXPECT_TRUE(ui_img_set_src_file(img, "/ext/icons/ring.bin"));
        // Each successful set opens the file again, and the driver sees the same path with or
        // without the "C:" prefix.
        EXPECT_EQ(f.drive.opened,
                  (std::vector<std::string>{"/ext/icons/ring.bin", "/ext/icons/ring.bin"}));
        // The size is read after a layout pass, and it comes from the image (8 x 8), not from a
        // size set on the object.
        ui_obj_update_layout(img);
        EXPECT_EQ(ui_obj_get_width(img), 8);
        EXPECT_EQ(ui_obj_get_height(img), 8);
        EXPECT_TRUE(log_lines.empty());

        EXPECT_FALSE(ui_img_set_src_file(img, "/ext/icons/missing.bin"));
        // A failed set leaves the object with no image, so the ring loaded earlier is dropped.
        EXPECT_EQ(ui_img_get_image(img), nullptr);
        EXPECT_FALSE(ui_img_set_src_file(img, "/ext/icons/broken.bin"));
        EXPECT_FALSE(ui_img_set_src_file(img, "D:/ext/icons/ring.bin")) << "no drive D";
        // Three warnings follow: the missing file, the broken file and the unknown drive. Only the
        // first two texts are checked.
        ASSERT_EQ(log_lines.size(), 3u);
        EXPECT_EQ(log_lines[0].first, UiLogLevelWarn);
        EXPECT_EQ(log_lines[0].second, "image /ext/icons/missing.bin: cannot read it (3)\n");
        EXPECT_EQ(log_lines[1].second, "image /ext/icons/broken.bin: image file is truncated\n");
        ui_obj_update_layout(img);
        EXPECT_EQ(ui_obj_get_width(img), 0) << "an image without a source has no size";
        EXPECT_EQ(f.drive.open_files, 0) << "every file opened was closed";
        ui_obj_free(img);
    });
}

// The front: the ring centred in a larger object, half transparent, recoloured, added onto a
// red square; the arrow in two recolours; and the load-error glyph a module puts up when a
// file cannot be read.
TEST(UiImg, LooksOnTheFront) {
    ui_device_run([](UiDevice& d) {
        Fixture f;
        ui_fs_driver_register(&f.driver);
        UiObj* screen = d.front_screen();
        // Each image is placed on the front screen at (x, y), and its load is expected to succeed.
        auto image = [&](const char* path, int32_t x, int32_t y) {
            UiObj* img = ui_img_alloc(screen);
            EXPECT_TRUE(ui_img_set_src_file(img, path));
            ui_obj_set_pos(img, x, y);
            return img;
        };
        UiObj* boxed = image("/ext/icons/ring.bin", 0, 0);
        ui_obj_set_size(boxed, 14, 14);
        ui_obj_set_style_bg_color(boxed, ui_color_hex(0x303030), UiPartMain);
        ui_obj_set_style_bg_opa(boxed, UI_OPA_COVER, UiPartMain);
        ui_obj_set_style_image_opa(image("/ext/icons/ring.bin", 15, 0), UI_OPA_50, UiPartMain);
        UiObj* recoloured = image("/ext/icons/ring.bin", 24, 0);
        ui_obj_set_style_image_recolor(recoloured, ui_color_hex(0xAAAAAA), UiPartMain);
        ui_obj_set_style_image_recolor_opa(recoloured, UI_OPA_COVER, UiPartMain);
        UiObj* red = ui_obj_alloc(screen);
        ui_obj_set_style_bg_color(red, ui_color_hex(0xC00000), UiPartMain);
        ui_obj_set_style_bg_opa(red, UI_OPA_COVER, UiPartMain);
        ui_obj_set_size(red, 8, 8);
        // The red square shares its position with the next image, so the additive blend adds the
        // ring onto red.
        ui_obj_set_pos(red, 33, 0);
        UiObj* added = image("/ext/icons/ring.bin", 33, 0);
        ui_obj_set_style_blend_mode(added, UiBlendModeAdditive, UiPartMain);
        UiObj* white_arrow = image("/ext/icons/arrow.bin", 43, 1);
        ui_obj_set_style_image_recolor(white_arrow, ui_color_hex(0xFFFFFF), UiPartMain);
        UiObj* green_arrow = image("/ext/icons/arrow.bin", 43, 9);
        ui_obj_set_style_image_recolor(green_arrow, ui_color_hex(0x16A34A), UiPartMain);
        UiObj* failed = ui_img_alloc(screen);
        // The fallback pattern: if the file cannot be read, the built-in load-error image is shown
        // instead.
        if (!ui_img_set_src_file(failed, "/ext/icons/missing.bin")) {
            ui_img_set_src_image(failed, &ui_image_load_error);
        }
        ui_obj_set_pos(failed, 52, 2);
        refresh_all();
        expect_display(d.front, "img_front");
    });
}

// The display mirror: the back shows the front's frame buffer at twice its size, stretched
// without smoothing, redrawn on the front's refresh-ready events.
void mirror_front(UiEvent* e) {
    // user_data is the mirror object. Invalidating it makes the back redraw from the front's
    // buffer.
    ui_obj_invalidate((UiObj*)e->user_data);
}

TEST(UiImg, TheFrontMirroredOnTheBack) {
    ui_device_run([](UiDevice& d) {
        UiImage front_frame;
        // Describes the front display's frame buffer as an image, so the mirror draws whatever the
        // front last rendered.
        ui_image_from_buffer(&front_frame, ui_display_get_buffer(d.front));
        UiObj* mirror = ui_img_alloc(d.back_screen());
        ui_img_set_src_image(mirror, &front_frame);
        ui_img_set_inner_align(mirror, UiImgAlignStretch);
        // 144 x 32 is twice the front's size; UiImgAlignStretch scales the frame to fill it.
        ui_obj_set_size(mirror, 144, 32);
        ui_obj_align(mirror, UiAlignCenter, 0, 0);
        ui_display_add_event_cb(d.front, mirror_front, UiEventRefreshReady, mirror);

        UiObj* label = ui_label_alloc(d.front_screen());
        ui_label_set_text(label, "25:00");
        ui_obj_set_style_text_color(label, ui_color_hex(0xFFFFFF), UiPartMain);
        ui_obj_align(label, UiAlignCenter, 0, 0);
        UiObj* bar = ui_obj_alloc(d.front_screen());
        ui_obj_set_size(bar, 40, 2);
        ui_obj_align(bar, UiAlignBottomMid, 0, -1);
        ui_obj_set_style_bg_color(bar, ui_color_hex(0xFF7778), UiPartMain);
        ui_obj_set_style_bg_opa(bar, UI_OPA_COVER, UiPartMain);
        advance(16);  // the front draws; the mirror is told
        advance(16);  // the back shows it
        expect_display(d.back, "img_mirror_back");
        EXPECT_EQ(d.mismatched_refreshes, 0);
    });
}

}  // namespace

namespace {

// A driver that records what reaches it.
std::vector<std::string> calls;

// Returns the driver itself as the file handle. The letter in the record shows which of the two
// drivers got the call.
void* rec_open(UiFsDriver* d, const char* path, uint32_t mode) {
    calls.push_back(std::string(1, d->letter) + " open " + path + " " + std::to_string(mode));
    return d;
}
UiFsResult rec_close(UiFsDriver*, void*) {
    calls.push_back("close");
    return UiFsResultOk;
}
// Reports one byte fewer than asked, so the test can tell that done comes from the driver.
UiFsResult rec_write(UiFsDriver*, void*, const void*, uint32_t count, uint32_t* done) {
    *done = count - 1;
    calls.push_back("write " + std::to_string(count));
    return UiFsResultOk;
}
UiFsResult rec_seek(UiFsDriver*, void*, uint32_t offset, UiFsWhence whence) {
    calls.push_back("seek " + std::to_string(offset) + " " + std::to_string(whence));
    // Fails only for UiFsWhenceEnd, to show that the driver's error is passed back unchanged.
    return whence == UiFsWhenceEnd ? UiFsResultHwError : UiFsResultOk;
}
UiFsResult rec_tell(UiFsDriver*, void*, uint32_t* position) {
    *position = 77;
    return UiFsResultOk;
}
void* rec_dir_open(UiFsDriver* d, const char* path) {
    calls.push_back(std::string("dir ") + path);
    return d;
}
UiFsResult rec_dir_read(UiFsDriver*, void*, char* name, uint32_t size) {
    snprintf(name, size, "icons");
    return UiFsResultOk;
}

TEST(UiFs, CallsReachTheDriverOfTheirDrive) {
    ui_device_run([](UiDevice&) {
        // The null fifth entry is the read callback, which the NotReady check below relies on.
        UiFsDriver c = {'C',      nullptr,  rec_open,     rec_close,    nullptr, rec_write,
                        rec_seek, rec_tell, rec_dir_open, rec_dir_read, nullptr};
        // A copy with only the letter changed; both drives share the recording callbacks.
        UiFsDriver s = c;
        s.letter = 'S';
        ui_fs_driver_register(&c);
        ui_fs_driver_register(&s);
        calls.clear();
        UiFsFile f;
        EXPECT_EQ(ui_fs_open(&f, "S:/int/log.txt", UiFsModeRead | UiFsModeWrite), UiFsResultOk);
        uint32_t done, pos;
        EXPECT_EQ(ui_fs_write(&f, "abc", 3, &done), UiFsResultOk);
        EXPECT_EQ(done, 2u) << "the count the driver reports";
        EXPECT_EQ(ui_fs_seek(&f, 5, UiFsWhenceEnd), UiFsResultHwError);
        EXPECT_EQ(ui_fs_tell(&f, &pos), UiFsResultOk);
        EXPECT_EQ(pos, 77u);
        EXPECT_EQ(ui_fs_read(&f, &pos, 4, &done), UiFsResultNotReady) << "the driver cannot read";
        EXPECT_EQ(ui_fs_close(&f), UiFsResultOk);
        UiFsDir dir;
        char name[16];
        EXPECT_EQ(ui_fs_dir_open(&dir, "/ext/apps_assets"), UiFsResultOk);
        EXPECT_EQ(ui_fs_dir_read(&dir, name, sizeof(name)), UiFsResultOk);
        EXPECT_STREQ(name, "icons");
        EXPECT_EQ(ui_fs_dir_close(&dir), UiFsResultOk);
        ui_fs_set_default_letter('S');
        EXPECT_EQ(ui_fs_open(&f, "/data/x", UiFsModeRead), UiFsResultOk);
        EXPECT_EQ(ui_fs_open(&f, "Q:/data/x", UiFsModeRead), UiFsResultNotReady);
        // tell, the failed read, the directory read and the directory close leave no entry. The
        // open on the unregistered Q drive never reaches a driver. Mode 3 is read plus write, and
        // whence 2 is the end.
        EXPECT_EQ(calls,
                  (std::vector<std::string>{"S open /int/log.txt 3", "write 3", "seek 5 2", "close",
                                            "dir /ext/apps_assets", "S open /data/x 1"}));
        EXPECT_EQ(ui_fs_get_letter("C:/ext"), 'C');
        EXPECT_STREQ(ui_fs_get_path("C:/ext"), "/ext");
        EXPECT_STREQ(ui_fs_get_path("/ext"), "/ext");
    });
}

}  // namespace
