// The harnesses themselves: a body that never gets to return fails the test that ran it.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <kernel/kernel.h>

#include "firmware_run.h"
#include "kernel_run.h"

TEST(Harness, ARunWhoseBodyNeverReturnsFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(run_on_kernel([] { kernel_stop(0); }),
                            "the kernel stopped before the test body returned");
    EXPECT_NONFATAL_FAILURE(run_firmware([] { kernel_stop(0); }),
                            "the kernel stopped before the test body returned");
    // And a body that returns passes, run after run.
    int runs = 0;
    run_on_kernel([&] { runs++; });
    run_firmware([&] { runs++; });
    EXPECT_EQ(runs, 2);
}
