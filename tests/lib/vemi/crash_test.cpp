// The crash report: its context line, register dump and heap figures, from a thread, from an
// interrupt and before the scheduler runs; kernel faults and C assertions end there too.

#include <gtest/gtest.h>
#include <kernel/board.h>
#include <kernel/kernel.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>

#include "firmware_run.h"
#include "firmware_stdio.h"

class CrashDeathTest : public testing::Test {
   protected:
    // Threadsafe style re-executes the binary for each death check, as the firmware runs several
    // threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CrashDeathTest, CheckInTheGuiThreadReportsThreadRegistersAndHeap) {
    // The thread name given to run_firmware appears in brackets; '.*' skips the registers between
    // r0 and r11.
    EXPECT_EXIT(run_firmware([] { vemi_check(1 + 1 == 3); }, {.thread_name = "Gui"}),
                testing::ExitedWithCode(KERNEL_HALT_EXIT_STATUS),
                "\r\n\033\\[0;31m\\[CRASH\\]\\[Gui\\] vemi_check failed\r\n\tr0 : [0-9a-f]+\r\n"
                ".*\tr11 : [0-9a-f]+\r\n\tlr : [0-9a-f]+\r\n\tstack watermark: [0-9]+"
                "\r\n\t     heap total: 2097152\r\n\t      heap free: [0-9]+\r\n\t heap watermark: "
                "[0-9]+\r\n\nNo additional crash handler defined.\r\n\r\nSystem halted\\. Connect "
                "debugger for more info\r\n");
}

TEST_F(CrashDeathTest, MessagesOfAssertAndCrash) {
    // Without a thread name, the context is test.
    EXPECT_EXIT(run_firmware([] { vemi_assert(false); }), testing::ExitedWithCode(70),
                "\\[test\\] vemi_assert failed");
    // A null message is reported as Fatal Error.
    EXPECT_EXIT(run_firmware([] { vemi_crash(nullptr); }), testing::ExitedWithCode(70),
                "\\[test\\] Fatal Error");
    EXPECT_EXIT(run_firmware([] { vemi_check(false, "the reason"); }), testing::ExitedWithCode(70),
                "\\[test\\] the reason");
}

TEST_F(CrashDeathTest, InAnInterruptTheHandlerIsNamedAndNoStackIsShown) {
    // [^w]* allows no 'w' between r0 and heap total, so the stack watermark line must be absent
    // for an interrupt.
    EXPECT_EXIT(run_firmware([] {
                    board_irq_attach(
                        12, "DMA1_CH2", 3, [](void*) { vemi_crash("bad dma"); }, nullptr);
                    // The yield gives the raised interrupt its chance to run, and its handler
                    // crashes inside it.
                    board_irq_raise(12);
                    kernel_task_yield();
                }),
                testing::ExitedWithCode(70),
                "\\[CRASH\\]\\[ISR DMA1_CH2\\] bad dma\r\n\tr0 [^w]*heap total");
}

TEST_F(CrashDeathTest, BeforeTheSchedulerItIsMain) {
    // No run_firmware here: kernel and log are started by hand and logs go to stderr, where the
    // death check reads them; the context is main.
    EXPECT_EXIT(
        {
            kernel_init();
            vemi_log_init();
            vemi_log_add_handler(
                {[](const uint8_t* d, size_t n, void*) { fwrite(d, 1, n, stderr); }, nullptr});
            vemi_crash("Kernel is Dead");
        },
        testing::ExitedWithCode(70),
        "\\[CRASH\\]\\[main\\] Kernel is Dead\r\n\tr0 [^w]*heap total");
}

TEST_F(CrashDeathTest, KernelMisuseAndFailedAssertionsAreFatalChecks) {
    EXPECT_EXIT(run_firmware([] {
                    // Blocking with the scheduler suspended ends in a fatal check rather than a
                    // hang.
                    kernel_scheduler_suspend();
                    kernel_task_delay(3);
                }),
                testing::ExitedWithCode(70),
                "\\[CRASH\\]\\[test\\] blocking kernel_task_delay with the scheduler suspended");
    // A failed assertion reports its expression as the message.
    EXPECT_EXIT(run_firmware([] { fw_assert_positive(-2); }), testing::ExitedWithCode(70),
                "\\[CRASH\\]\\[test\\] n > 0");
}
