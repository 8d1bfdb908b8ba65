// plim-bar started as a user starts it: a process with its own device-data folder, read on its
// serial console (standard output) until the firmware reports "Startup complete".

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host_process.h"

namespace {

// plim-bar with args, its standard output and error read as one; its USB web port on a free
// host port unless args name one.
class Device {
   public:
    // --usb-listen on a free loopback port and the side ports are added only when the caller names
    // no --usb-listen and does not ask for --help. Devices started side by side then do not
    // collide, and tests of those options keep their own values.
    explicit Device(std::vector<std::string> args) {
        if (std::find(args.begin(), args.end(), "--usb-listen") == args.end() &&
            std::find(args.begin(), args.end(), "--help") == args.end()) {
            args.insert(args.end(),
                        {"--usb-listen", "127.0.0.1:" + std::to_string(free_loopback_port())});
            for (std::string& arg : usb_link_side_ports()) args.push_back(arg);
        }
        // A single pipe takes both standard output and standard error, so output holds them
        // interleaved in the order they were written.
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // The child closes both original pipe ends after duplicating them. The only write ends
            // left are its standard output and standard error, so the parent reads end-of-file
            // once plim-bar exits.
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            close(out[0]);
            close(out[1]);
            // The first argument is the program path itself. The other pointers point into the
            // child's copy of args, which stays alive until execv replaces the process.
            std::vector<char*> argv{const_cast<char*>(PLIM_BAR_PATH)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(PLIM_BAR_PATH, argv.data());
            // If execv fails, the child leaves through _exit with 127 so that it skips the test
            // framework's exit handlers in the forked copy.
            _exit(127);
        }
        // The parent closes its write end; otherwise read would never see end-of-file while the
        // parent itself held the pipe open.
        close(out[1]);
        fd_ = out[0];
    }

    ~Device() {
        // A process that wait_exit has already reaped is not signalled again; any other process is
        // killed and reaped so that no zombie is left.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(fd_);
    }

    // Reads the console until `text` appears (or the process ends, or 30 s pass).
    bool read_until(const std::string& text) {
        // The 30 s deadline covers the whole search, not each read: each poll waits only for the
        // time that is left.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (output.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            // poll returns 0 on a time-out and a negative value on an error, and both end the wait
            // as a failure.
            if (poll(&p, 1, int(left.count())) <= 0) return false;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof buf);
            // A read of 0 means end-of-file: plim-bar has closed its console, so the text can no
            // longer arrive.
            if (n <= 0) return false;
            output.append(buf, size_t(n));
        }
        return true;
    }

    int wait_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        // The result is -1 when the process was ended by a signal rather than by exiting.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string output;

   private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
};

// Every regular file under root, as paths relative to it, in order.
std::set<std::string> files_under(const std::filesystem::path& root) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), root).string());
    return out;
}

// The pid in the name keeps test processes running at the same time apart. The folder is removed
// but not created, so each test starts without leftovers from an earlier run.
std::filesystem::path fresh_data_dir(const char* name) {
    auto dir = std::filesystem::temp_directory_path() /
               (std::string("plim-") + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    return dir;
}

}  // namespace

TEST(Boot, StartsLikeTheDeviceWithVersionBlockAndLogLines) {
    auto data = fresh_data_dir("boot");
    Device device({"--data", data.string()});
    ASSERT_TRUE(device.read_until("Startup complete\r\n")) << device.output;

    const std::string& out = device.output;
    // Matches the tick count and the green [I] tag of the Korvane log line, then the version
    // block, whose build date, commit and branch vary from build to build.
    std::regex version_block(
        "[0-9]+ \033\\[0;32m\\[I\\]\\[Korvane\\] \033\\[0m\r\n"
        "\tFirmware version:\tunknown\r\n"
        "\tBuild date:\t\t[0-9]{4}-[0-9]{2}-[0-9]{2}\r\n"
        "\tGit Commit:\t\t[0-9a-f]{8} \\(0\\)( \\(dirty\\))?\r\n"
        "\tGit Branch:\t\t[^\r\n]+\r\n");
    EXPECT_TRUE(std::regex_search(out, version_block)) << out;
    // Checks the order of the boot lines: boot mode, then the service count, then any lines, then
    // Startup complete as a log line.
    std::regex order(
        "\\[Korvane\\] \033\\[0mBoot mode 0\r\n"
        "[0-9]+ \033\\[0;32m\\[I\\]\\[SvcStartup\\] \033\\[0mStarting [0-9]+ services\r\n"
        "(.*\r\n)*"
        "[0-9]+ \033\\[0;32m\\[I\\]\\[Korvane\\] \033\\[0mStartup complete\r\n");
    EXPECT_TRUE(std::regex_search(out, order)) << out;
    std::filesystem::remove_all(data);
}

TEST(Boot, AFreshCardHoldsTheAssetsAndNothingElse) {
    auto data = fresh_data_dir("assets");
    Device device({"--data", data.string()});
    ASSERT_TRUE(device.read_until("Startup complete\r\n")) << device.output;

    std::set<std::string> expected = files_under(PLIM_ASSET_SOURCES);
    // These two files in the asset sources are build and documentation files, not assets, so they
    // are not expected on the card.
    expected.erase("CMakeLists.txt");
    expected.erase("README.md");
    // Without this check, an empty asset tree would match an empty card folder and the test would
    // pass on nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(files_under(data / "sd" / "ext" / "apps_assets"), expected);
    std::filesystem::remove_all(data);
}

TEST(Boot, UpdateBootModeIsClearedBeforeTheHandOverAndTheNextBootIsNormal) {
    auto data = fresh_data_dir("update");
    std::filesystem::create_directories(data / "nvm");
    // Update mode 1 is stored before boot. The test then expects the boot to report mode 0 and to
    // leave 0 in the file.
    std::ofstream(data / "nvm" / "boot_mode") << "1\n";
    Device device({"--data", data.string()});
    ASSERT_TRUE(device.read_until("Startup complete\r\n")) << device.output;
    EXPECT_NE(device.output.find("Boot mode 0"), std::string::npos);
    int mode = -1;
    std::ifstream(data / "nvm" / "boot_mode") >> mode;
    EXPECT_EQ(mode, 0);
    std::filesystem::remove_all(data);
}

TEST(Boot, CommandLine) {
    Device help({"--help"});
    ASSERT_TRUE(help.read_until("this text"));
    EXPECT_NE(help.output.find("--data DIR"), std::string::npos);
    EXPECT_NE(help.output.find("--time-scale X"), std::string::npos);
    EXPECT_EQ(help.wait_exit(), 0);
    // A --time-scale value that is not a number must end the process with status 2.
    Device bad({"--time-scale", "fast"});
    EXPECT_EQ(bad.wait_exit(), 2);
}

TEST(Boot, ACardFolderThatAlreadyHoldsFilesIsAdoptedAtTheFirstBoot) {
    auto data = fresh_data_dir("adopt");
    std::filesystem::create_directories(data / "sd" / "ext" / "apps_data" / "wifi");
    std::ofstream(data / "sd" / "ext" / "apps_data" / "wifi" / "settings.json") << "{}\n";
    std::ofstream(data / "sd" / "ext" / "notes.txt") << "kept\n";
    Device device({"--data", data.string()});
    ASSERT_TRUE(device.read_until("Startup complete\r\n")) << device.output;
    std::string notes;
    std::ifstream(data / "sd" / "ext" / "notes.txt") >> notes;
    EXPECT_EQ(notes, "kept");
    EXPECT_TRUE(
        std::filesystem::exists(data / "sd" / "ext" / "apps_data" / "wifi" / "settings.json"));
    std::filesystem::remove_all(data);
}

TEST(Boot, AStartThatCannotKeepItsDataOrServeEndsAtOnceAndSaysWhy) {
    auto base = fresh_data_dir("unusable");
    std::filesystem::create_directories(base);
    std::ofstream(base / "a-file") << "not a folder\n";
    // Something already listens where the USB side would meet this computer.
    uint16_t taken = free_loopback_port();
    // A socket bound and listening on a free loopback port holds that port, so plim-bar's
    // --usb-listen on it must fail.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(taken);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--data", (base / "a-file").string()}, "cannot keep the device's data in"},
        {{"--data", (base / "a-file" / "below").string()}, "cannot keep the device's data in"},
        {{"--data", (base / "fine").string(), "--usb-listen", "127.0.0.1:" + std::to_string(taken)},
         "cannot listen on 127.0.0.1:" + std::to_string(taken) + " (--usb-listen)"},
    };
    // The process is reaped first and the message is read afterwards. Output left in the pipe can
    // still be read until end-of-file.
    for (const Case& c : cases) {
        Device device(c.args);
        EXPECT_EQ(device.wait_exit(), 1) << c.says;
        EXPECT_TRUE(device.read_until(c.says)) << device.output;
    }
    close(holder);
    std::filesystem::remove_all(base);
}
