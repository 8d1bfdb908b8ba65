// Drives a shell the way a transport does: keys go into one side of a pipe, the screen output
// comes back from it. Everything runs on the virtual clock, so "settle" means: let the shell
// (and its 10 ms key time-out) run until nothing more comes.
#pragma once

#include <cli/cli_registry.h>
#include <cli/cli_shell.h>
#include <containers/pipe.h>

#include <string>

class ShellDriver {
   public:
    explicit ShellDriver(CliRegistry* registry, const char* prompt = nullptr);
    ~ShellDriver();

    // Sends keys and returns everything the shell printed until it went quiet.
    std::string type(const std::string& keys);
    std::string settle();
    // Breaks the pipe from the transport's side and waits for the shell to end.
    void hang_up();
    // Waits for the shell to end by itself (exit, Ctrl+D).
    void join();

    CliShell* shell() { return shell_; }
    PipeSide* transport() { return pipes_.alices_side; }

   private:
    PipeSideBundle pipes_;
    CliShell* shell_;
    bool joined_ = false;
    bool hung_up_ = false;
};

// The motd the driver's shells print.
constexpr const char* kTestGreeting = "test shell";
