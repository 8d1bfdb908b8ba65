/*
 * Runs a shell on one side of a pipe pair, while the test writes keys to and reads output from the
 * other side. The shell frees its own pipe side when it exits. The driver frees its side only in
 * hang_up. The destructor calls hang_up unless it was already called, so the shell is always
 * joined before it is freed.
 */
#include "shell_driver.h"

#include <gtest/gtest.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>

namespace {

// settle waits in 50 ms steps and stops after the first step that brings no new bytes. A step is
// well above the shell's 10 ms key time-out.
constexpr uint32_t kQuietMs = 50;

void greet(void*) {
    vemi_thread_printf("%s", kTestGreeting);
}

}  // namespace

ShellDriver::ShellDriver(CliRegistry* registry, const char* prompt) {
    pipes_ = pipe_alloc(1024, 1);
    shell_ = cli_shell_alloc(greet, nullptr, pipes_.bobs_side, registry, nullptr);
    if (prompt) cli_shell_set_prompt(shell_, prompt);
    cli_shell_free_pipe_on_exit(shell_);
    cli_shell_start(shell_);
}

ShellDriver::~ShellDriver() {
    if (!hung_up_) hang_up();
    cli_shell_free(shell_);
}

std::string ShellDriver::settle() {
    std::string out;
    for (;;) {
        vemi_delay_ms(kQuietMs);
        size_t n = pipe_bytes_available(pipes_.alices_side);
        if (n == 0) return out;
        size_t at = out.size();
        out.resize(at + n);
        // The string is cut back to the bytes actually received, in case the pipe returns fewer
        // than announced.
        out.resize(at + pipe_receive(pipes_.alices_side, out.data() + at, n));
    }
}

std::string ShellDriver::type(const std::string& keys) {
    EXPECT_EQ(pipe_send(pipes_.alices_side, keys.data(), keys.size()), keys.size());
    return settle();
}

void ShellDriver::hang_up() {
    pipe_free(pipes_.alices_side);
    hung_up_ = true;
    if (!joined_) join();
}

void ShellDriver::join() {
    cli_shell_join(shell_);
    joined_ = true;
}
