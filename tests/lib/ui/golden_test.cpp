// The golden comparison itself: it fails on a changed picture, and a run that rewrites the
// fixtures fails too, so that neither can pass for a green run.
#include "golden.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

TEST(Golden, AChangedPictureAndAnUpdateRunBothFail) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("plim-golden-" + std::to_string(getpid()));
    fs::create_directories(dir);
    TestBuffer drawn = back_buffer();
    ui_buffer_set_pixel(drawn.get(), 7, 3, ui_color_make(200, 200, 200));

    setenv("PLIM_UPDATE_GOLDEN", "1", 1);
    EXPECT_NONFATAL_FAILURE(expect_golden_in(dir, drawn.get(), "probe"), "fixture rewritten");
    unsetenv("PLIM_UPDATE_GOLDEN");
    EXPECT_TRUE(fs::exists(dir / "probe.png"));

    // The rewritten fixture is what a normal run now compares with.
    expect_golden_in(dir, drawn.get(), "probe");
    ui_buffer_set_pixel(drawn.get(), 150, 70, ui_color_make(90, 90, 90));
    EXPECT_NONFATAL_FAILURE(expect_golden_in(dir, drawn.get(), "probe"),
                            "1 pixels differ, the first at (150, 70)");
    fs::remove_all(dir);
    fs::remove("probe.actual.png");
}
