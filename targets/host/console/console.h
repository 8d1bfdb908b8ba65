// The command shell on the terminal that started plim-bar (--console): a transport like the
// device's socket and co-processor shells, with the process's standard input as its keys and
// standard output as its screen, shared with the serial console's log.
#pragma once

// Before the kernel starts: puts a terminal on standard input into raw mode (keys reach the
// shell one by one, Ctrl+C included) and makes sure its settings come back however the process
// ends, resets included.
void console_prepare_terminal();

// Instead of the serial console's log handler: log lines and the shell share the screen.
void console_attach_log();

// Once the firmware has booted: starts the shell on the terminal. When the shell ends (exit,
// Ctrl+D, or the end of standard input, which counts as Ctrl+D) plim-bar ends with status 0.
void console_start();
