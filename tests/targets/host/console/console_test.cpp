// The --console shell of plim-bar as people use it: typed into a terminal (tmux, read back
// from the screen), or fed from another program through standard input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "host_process.h"

namespace {

std::filesystem::path fresh_dir(const char* name) {
    auto dir = std::filesystem::temp_directory_path() /
               (std::string("plim-console-") + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The text as one word for the shell.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A terminal in its own tmux server, with a plain bash in it.
class Terminal {
   public:
    Terminal() : server_("plim-console-" + std::to_string(getpid())) {
        tmux(
            "new-session -d -x 120 -y 40 'env -i PATH=/usr/bin:/bin TERM=xterm "
            "bash --norc --noprofile'");
        tmux("set-option -g status off");
    }
    ~Terminal() { tmux("kill-server"); }

    std::string tmux(const std::string& args) {
        return run_command("TERM=xterm tmux -L " + server_ + " " + args + " 2>&1");
    }
    // Keys as tmux names them ("Enter", "C-c", "Up") or literal text.
    void keys(const std::string& names) { tmux("send-keys -t 0 " + names); }
    void type(const std::string& text) { tmux("send-keys -t 0 -l " + quoted(text)); }
    std::string screen() { return tmux("capture-pane -t 0 -p"); }

    // Waits until the screen satisfies `done` (20 s at most) and returns it.
    std::string wait_for(const std::function<bool(const std::string&)>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string s;
        while (!done(s = screen()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return s;
    }
    std::string wait_for_text(const std::string& text) {
        return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; });
    }
    // The screen's last line that is not empty.
    static std::string last_line(const std::string& screen) {
        size_t end = screen.find_last_not_of(" \n");
        if (end == std::string::npos) return "";
        size_t start = screen.rfind('\n', end);
        return screen.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
    }
    std::string wait_for_last_line(const std::string& line) {
        return wait_for([&](const std::string& s) { return last_line(s) == line; });
    }

   private:
    std::string server_;
};

// On free USB ports of its own: a taken web port stops plim-bar at start, and the others
// would be retried with a warning a second, between the lines a person types.
std::string plim_bar(const std::filesystem::path& data) {
    return std::string(PLIM_BAR_PATH) + " --console --data " + data.string() +
           " --usb-listen 127.0.0.1:" + std::to_string(free_loopback_port()) +
           usb_link_side_ports_text();
}

}  // namespace

// The help list after `head`: the shell's own commands among whatever the build registers
// (the list grows as services add theirs).
static bool lists_commands(const std::string& screen, const std::string& head) {
    size_t start = screen.find(head);
    size_t end = screen.find("Full command reference", start);
    if (start == std::string::npos || end == std::string::npos) return false;
    std::string list = screen.substr(start + head.size(), end - start - head.size());
    for (const char* name : {"?", "exit", "help"}) {
        std::regex word(std::string("(^|\\s)") + (name[0] == '?' ? "\\?" : name) + "(\\s|$)");
        if (!std::regex_search(list, word)) return false;
    }
    return true;
}

TEST(Console, APersonTypesCommandsWithEditingHistoryAndCompletion) {
    auto data = fresh_dir("tmux");
    Terminal t;
    t.type(plim_bar(data) + "; echo EXIT=$?; stty -a | grep -o -- '-\\?icanon'");
    t.keys("Enter");
    std::string s = t.wait_for_last_line(">:");
    ASSERT_NE(s.find("Startup complete"), std::string::npos) << s;
    ASSERT_NE(s.find("PLIM Bar command line"), std::string::npos) << s;
    // The editing checks below read exact screen lines: they start once the Wi-Fi service,
    // the last to speak at boot, has said it has no network.
    t.wait_for_text("No SSID specified");

    t.type("he");
    t.keys("Tab");
    EXPECT_EQ(t.last_line(t.wait_for_last_line(">: help")), ">: help");
    t.keys("Enter");
    s = t.wait_for_text("Full command reference");
    EXPECT_TRUE(lists_commands(s, ">: help\nAvailable commands:\n")) << s;

    t.type("frobx");
    t.keys("BSpace Left Left");
    t.type("Z");
    t.keys("Enter");
    s = t.wait_for_text("try `help`");
    // The services' own log lines may come between the answer and the next prompt.
    EXPECT_NE(s.find(">: frZob\ncould not find command `frZob`, try `help`\n"), std::string::npos)
        << s;

    t.keys("Up Up");
    EXPECT_EQ(t.last_line(t.wait_for_last_line(">: help")), ">: help");
    t.keys("C-c");
    t.type("x");
    EXPECT_EQ(t.last_line(t.wait_for_last_line(">: x")), ">: x");
    t.keys("Tab");
    s = t.wait_for_text("no completions");
    EXPECT_NE(s.find(">: x\nno completions"), std::string::npos) << s;

    t.keys("C-d");
    s = t.wait_for_text("EXIT=0\nicanon\n");
    EXPECT_NE(s.find(">: x^D\nEXIT=0\nicanon\n"), std::string::npos)
        << "plim-bar ended and gave the terminal back as it was\n"
        << s;
    std::filesystem::remove_all(data);
}

TEST(Console, TheTerminalComesBackEvenWhenThePlimBarIsKilled) {
    auto data = fresh_dir("kill");
    Terminal t;
    auto pid_file = data / "pid";
    t.type("sh -c 'echo $$ > " + pid_file.string() + "; exec " + plim_bar(data) + "'");
    t.keys("Enter");
    t.wait_for_last_line(">:");
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    t.wait_for_text("Killed");
    t.type("stty -a | grep -o -- '-\\?icanon'");
    t.keys("Enter");
    std::string s = t.wait_for_text("icanon\n");
    EXPECT_NE(s.find("\nicanon\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("-icanon"), std::string::npos) << s;
    std::filesystem::remove_all(data);
}

TEST(Console, CommandsFromAnotherProgramRunUntilTheEndOfInput) {
    auto data = fresh_dir("pipe");
    std::string out =
        run_command("printf 'help\\nfrob\\r\\n\\n' | " + plim_bar(data) + "; echo EXIT=$?");
    EXPECT_NE(out.find("Startup complete\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nPLIM Bar command line\r\n"), std::string::npos) << out;
    EXPECT_TRUE(lists_commands(out, "\r\n>: help\r\nAvailable commands:\r\n\033[32m")) << out;
    EXPECT_NE(out.find("\r\n>: frob\r\n\033[31mcould not find command `frob`, try `help`\033[0m"
                       "\r\n>: \r\n>: ^D\r\nEXIT=0\n"),
              std::string::npos)
        << out;
    std::filesystem::remove_all(data);
}

// The device's controls from the keyboard: the keys never reach the shell, and the firmware's
// input service sees the presses, turns and switch moves they stand for.
TEST(Console, KeysPressTheDevicesButtonsAndTurnItsEncoder) {
    auto data = fresh_dir("controls");
    Terminal t;
    t.type(plim_bar(data) + "; echo EXIT=$?");
    t.keys("Enter");
    t.wait_for_last_line(">:");
    t.type("input dump");
    t.keys("Enter");
    t.wait_for_text("Press CTRL+C to stop");
    t.keys("C-o");
    t.wait_for_text("key: InputKeyOk type: InputTypeRelease");
    t.keys("C-k");
    t.wait_for_text("key: InputKeyBack type: InputTypeRelease");
    t.keys("C-t");
    t.wait_for_text("key: InputKeyStart type: InputTypeRelease");
    t.keys("C-p");
    t.wait_for_text("key: InputKeyUp type: InputTypeRelease");
    t.keys("C-n");
    t.wait_for_text("key: InputKeyDown type: InputTypeRelease");
    t.keys("C-x");
    std::string s = t.wait_for_text("key: InputKeyCustom type: InputTypeRelease");
    for (const char* key : {"Ok", "Back", "Start", "Up", "Down", "Custom"}) {
        std::string click = std::string("key: InputKey") + key + " type: InputTypePress\n" +
                            "key: InputKey" + key + " type: InputTypeShort\n" + "key: InputKey" +
                            key + " type: InputTypeRelease\n";
        EXPECT_NE(s.find(click), std::string::npos) << key << "\n" << s;
    }
    t.keys("C-c");
    t.wait_for_last_line(">:");
    t.keys("C-d");
    s = t.wait_for_text("EXIT=0");
    EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
    std::filesystem::remove_all(data);
}
