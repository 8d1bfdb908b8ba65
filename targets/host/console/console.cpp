#include "console.h"

#include <cli/cli_main.h>
#include <cli/cli_shell.h>
#include <containers/pipe.h>
#include <fcntl.h>
#include <kernel/board.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#include <vemi/core/check.h>
#include <vemi/core/event_loop.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>
#include <vemi/core/thread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console_screen.h"
#include "control/board_controls.h"

namespace {

// The terminal's settings from before the first start, kept in the environment so that the
// process started again by a reset still knows them.
constexpr const char* kSavedTerminalEnv = "PLIM_CONSOLE_TERMINAL";
constexpr size_t kPipeCapacity = 1024;
constexpr char kEndOfTransmission = 4;  // Ctrl+D
// The device's controls on the keyboard (see plim-bar --help).
constexpr char kKeyOk = 0x0F;               // Ctrl+O
constexpr char kKeyBack = 0x0B;             // Ctrl+K
constexpr char kKeyStart = 0x14;            // Ctrl+T
constexpr char kKeyEncoderForward = 0x10;   // Ctrl+P
constexpr char kKeyEncoderBackward = 0x0E;  // Ctrl+N
constexpr char kKeySwitch = 0x18;           // Ctrl+X

void write_stdout(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

struct Console {
    ConsoleScreen screen{write_stdout};
    bool terminal = false;  // standard input is a terminal, now in raw mode
    termios original{};
    int wake[2] = {-1, -1};  // tells the input thread to stop
    PipeSide* transport = nullptr;
    VemiEventLoop* loop = nullptr;
    char last_input = 0;
};

Console console;

std::string encode(const termios& t) {
    std::string out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&t);
    char hex[3];
    for (size_t i = 0; i < sizeof t; i++) {
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        out += hex;
    }
    return out;
}

bool decode(const char* text, termios* t) {
    std::string s = text;
    if (s.size() != 2 * sizeof *t) return false;
    auto* bytes = reinterpret_cast<unsigned char*>(t);
    for (size_t i = 0; i < sizeof *t; i++) {
        char* end = nullptr;
        std::string pair = s.substr(2 * i, 2);
        bytes[i] = static_cast<unsigned char>(std::strtoul(pair.c_str(), &end, 16));
        if (!end || *end) return false;
    }
    return true;
}

// A crash halts the device with _exit, past any clean-up: a small watcher process, alone on the
// other end of a pipe that only this process (and its resets) holds, puts the terminal back
// when that pipe closes.
void start_terminal_guard(const termios& original) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        close(fds[1]);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        char byte;
        for (;;) {
            ssize_t n = read(fds[0], &byte, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        tcsetattr(STDIN_FILENO, TCSANOW, &original);
        _exit(0);
    }
    close(fds[0]);
    if (pid < 0) close(fds[1]);
    // fds[1] stays open, across a reset's exec too, until the last start ends.
}

void restore_terminal() {
    if (console.terminal) tcsetattr(STDIN_FILENO, TCSANOW, &console.original);
}

void log_to_screen(const uint8_t* data, size_t size, void*) {
    console.screen.log_output(reinterpret_cast<const char*>(data), size);
}

void on_shell_output(PipeSide* pipe, void*) {
    char buffer[512];
    size_t n = pipe_bytes_available(pipe);
    if (n > sizeof buffer) n = sizeof buffer;
    n = pipe_receive(pipe, buffer, n);
    console.screen.shell_output(buffer, n);
}

void on_shell_gone(PipeSide* pipe, void*) {
    if (pipe_bytes_available(pipe) == 0) vemi_event_loop_stop(console.loop);
}

// Keys from a file or another program: a line end ("\n" or "\r\n") is Enter.
size_t as_keys(char* data, size_t size) {
    size_t out = 0;
    for (size_t i = 0; i < size; i++) {
        char c = data[i];
        if (c == '\n') {
            if (console.last_input == '\r') {
                console.last_input = c;
                continue;
            }
            c = '\r';
        }
        console.last_input = data[i];
        data[out++] = c;
    }
    return out;
}

// Keys the shell has no use for stand for the device's controls: they act on the board and
// never reach the shell.
bool control_key(char c) {
    switch (c) {
        case kKeyOk:
        case kKeyBack:
        case kKeyStart: {
            auto button = c == kKeyOk     ? BoardButton::Ok
                          : c == kKeyBack ? BoardButton::Back
                                          : BoardButton::Start;
            board_button_press(button);
            board_button_release(button);
            return true;
        }
        case kKeyEncoderForward:
            board_encoder_turn(1);
            return true;
        case kKeyEncoderBackward:
            board_encoder_turn(-1);
            return true;
        case kKeySwitch:
            board_switch_set(BoardSwitch((uint8_t(board_switch_position()) + 1) % 5));
            return true;
        default:
            return false;
    }
}

size_t take_control_keys(char* data, size_t size) {
    size_t out = 0;
    for (size_t i = 0; i < size; i++)
        if (!control_key(data[i])) data[out++] = data[i];
    return out;
}

int32_t input_thread(void*) {
    char buffer[256];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {console.wake[0], POLLIN, 0}};
        kernel_host_wait_begin();
        int ready = poll(fds, 2, -1);
        kernel_host_wait_end();
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents) break;
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // The end of the input leaves the shell as Ctrl+D does.
            pipe_send(console.transport, &kEndOfTransmission, 1);
            break;
        }
        size_t length = take_control_keys(buffer, size_t(n));
        if (!console.terminal) length = as_keys(buffer, length);
        if (length) pipe_send(console.transport, buffer, length);
    }
    return 0;
}

int32_t console_thread(void*) {
    // The loader's start hook makes the registry; the shell waits for it.
    auto* registry = static_cast<CliRegistry*>(vemi_record_open(RECORD_CLI));

    PipeSideBundle pipe = pipe_alloc(kPipeCapacity, 1);
    console.transport = pipe.alices_side;
    CliShell* shell = cli_shell_alloc(cli_main_motd, nullptr, pipe.bobs_side, registry, nullptr);
    cli_shell_free_pipe_on_exit(shell);

    console.loop = vemi_event_loop_alloc();
    pipe_attach_to_event_loop(console.transport, console.loop);
    pipe_set_data_arrived_callback(console.transport, on_shell_output, VemiEventLoopEvent(0));
    pipe_set_broken_callback(console.transport, on_shell_gone, VemiEventLoopEvent(0));
    vemi_check(pipe2(console.wake, O_CLOEXEC) == 0, "console: no wake-up pipe");
    VemiThread* input = vemi_thread_alloc_ex("CliConsoleIn", 2048, input_thread, nullptr);
    vemi_thread_start(input);
    cli_shell_start(shell);

    vemi_event_loop_run(console.loop);

    if (write(console.wake[1], "", 1) != 1) vemi_crash("console: cannot stop its input");
    vemi_thread_join(input);
    vemi_thread_free(input);
    pipe_detach_from_event_loop(console.transport);
    vemi_event_loop_free(console.loop);
    pipe_free(console.transport);
    cli_shell_join(shell);
    cli_shell_free(shell);
    vemi_record_close(RECORD_CLI);

    write_stdout("\r\n", 2);
    restore_terminal();
    kernel_halt(0);
}

}  // namespace

void console_prepare_terminal() {
    if (!isatty(STDIN_FILENO)) return;
    termios original{};
    const char* saved = std::getenv(kSavedTerminalEnv);
    if (!saved || !decode(saved, &original)) {
        if (tcgetattr(STDIN_FILENO, &original) != 0) return;
        setenv(kSavedTerminalEnv, encode(original).c_str(), 1);
        start_terminal_guard(original);
    }
    termios raw = original;
    raw.c_iflag &= tcflag_t(~(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT));
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Output processing stays: host messages ending in "\n" still start their next line at
    // the first column.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    console.terminal = true;
    console.original = original;
}

void console_attach_log() {
    vemi_log_add_handler({log_to_screen, nullptr});
}

void console_start() {
    VemiThread* thread = vemi_thread_alloc_service("CliConsole", 4096, console_thread, nullptr);
    vemi_thread_start(thread);
}
