/*
 * Test-side helpers that drive a real device process from outside. RawSocket is a bare
 * non-blocking TCP client on the loopback address, for feeding raw bytes and watching how the
 * device ends the connection. WifiDevice first prepares a fresh data folder with a simulated
 * network and matching Wi-Fi settings, plus a FIFO as the console's standard input. It then starts
 * the executable through the shell under a ServerProcess, which returns once the Wi-Fi port
 * answers. Afterwards the device is queried with curl on its ports, or by writing shell commands
 * into the FIFO and polling the console log that the process writes.
 */
#include "device_process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

namespace {

// If the file cannot be opened, the iterators compare equal at once and the result is empty.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The number after the last "label: " in text, or 0.
size_t last_figure(const std::string& text, const std::string& label) {
    // rfind picks the latest report in the log. The parse starts past the label and its
    // two-character ": " separator, so "Total heap size: 4096" gives 4096; text that is not a
    // number gives 0.
    size_t at = text.rfind(label + ": ");
    if (at == std::string::npos) return 0;
    return std::strtoul(text.c_str() + at + label.size() + 2, nullptr, 10);
}

}  // namespace

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" in "aaa"
    // gives 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// If socket() fails, fd_ is -1 and connect fails too, so connected() reports false.
RawSocket::RawSocket(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect is still blocking here, so the constructor knows the outcome before the socket
    // is switched to non-blocking for later sends and reads.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RawSocket::~RawSocket() {
    close(fd_);
}

size_t RawSocket::send_some(const std::string& bytes) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
    // process. Errors and a full buffer both report 0 bytes taken.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? size_t(n) : 0;
}

// Reads until the socket would block. Zero bytes means end of stream, and any error other than
// would-block (such as a reset) also counts as ended. Received bytes are appended to received_
// along the way.
bool RawSocket::ended() {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        received_.append(buf, size_t(n));
    }
}

WifiDevice::WifiDevice(const std::string& plim_bar, const std::string& name)
    : data_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))),
      usb_port_(free_loopback_port()),
      wifi_port_(free_loopback_port()) {
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_ / "nwp");
    std::ofstream(data_ / "nwp" / "wifi_networks.json")
        << R"({"networks": [{"ssid": "PlimLab", "security": "wpa2",
               "passphrase": "correct horse battery", "dhcp": true, "address": "192.168.1.37"}]})";
    // Placed on the card before its first boot, as a person following the README would.
    std::filesystem::path wifi = data_ / "sd" / "ext" / "apps_data" / "wifi";
    std::filesystem::create_directories(wifi);
    std::ofstream(wifi / "settings.json")
        << R"({"version": 0, "credentials": {"ssid": "PlimLab", "security": "wpa2",
               "psk": "correct horse battery"}, "ip": {"type": "ipv4", "mgmt": "dhcp"}})";
    std::string fifo = (data_ / "console.in").string();
    mkfifo(fifo.c_str(), 0600);
    // Opened for both ends so that neither side waits for the other to open it.
    console_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    // exec makes the shell replace itself with the device, so the pid that ServerProcess signals
    // and reaps belongs to the device itself. The device's standard input is redirected from the
    // FIFO so console commands can be written to it.
    std::string command = "exec " + plim_bar + " --console --data " + data_.string() +
                          " --usb-listen 127.0.0.1:" + std::to_string(usb_port_) +
                          usb_link_side_ports_text() +
                          " --wifi-listen 127.0.0.1:" + std::to_string(wifi_port_) + " < " + fifo;
    // Does not return until the Wi-Fi port answers, the process ends, or ServerProcess's deadline
    // passes.
    process_ = std::make_unique<ServerProcess>(std::vector<std::string>{"/bin/sh", "-c", command},
                                               wifi_port_, log().string());
}

WifiDevice::~WifiDevice() {
    // The device is stopped before the console descriptor is closed and its data folder is
    // deleted.
    process_.reset();
    close(console_);
    std::filesystem::remove_all(data_);
}

std::string WifiDevice::log_text() const {
    return file_text(log());
}

std::string WifiDevice::code(uint16_t port, const std::string& path,
                             const std::string& args) const {
    return run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + args +
                       " 'http://127.0.0.1:" + std::to_string(port) + path + "'");
}

std::string WifiDevice::usb_body(const std::string& path, const std::string& args) const {
    return run_command("curl -s --max-time 10 " + args +
                       " 'http://127.0.0.1:" + std::to_string(usb_port_) + path + "'");
}

size_t WifiDevice::minimum_free_heap() {
    // Earlier answers already in the log are counted first, so that an old report is not taken for
    // the reply to this command.
    size_t seen = count_of(log_text(), "Minimum heap size: ");
    const char command[] = "free\r";
    if (write(console_, command, sizeof command - 1) != ssize_t(sizeof command - 1)) return 0;
    // Polls up to 200 times every 50 ms, about 10 s, and returns 0 if no complete new answer
    // appears.
    for (int i = 0; i < 200; i++) {
        std::string text = log_text();
        // The whole answer is in once its last line is.
        if (count_of(text, "Minimum heap size: ") > seen &&
            count_of(text, "Maximum pool block: ") > seen)
            return last_figure(text, "Minimum heap size");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

size_t WifiDevice::total_heap() const {
    // Takes the figure from the latest "free" answer already in the log, so it reads 0 until
    // minimum_free_heap has obtained one.
    return last_figure(log_text(), "Total heap size");
}
