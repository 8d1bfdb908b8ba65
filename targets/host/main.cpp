// plim-bar: the PLIM Bar firmware on the host board.
//
// The process starts like the device: the reset code's `main` brings up the core runtime and
// the early board, then either hands over to the update stage (update boot mode) or starts the
// Init thread and the scheduler. Init finishes the board, sends the log to the serial console
// (standard output) and starts the services.

#include <arpa/inet.h>
#include <getopt.h>
#include <kernel/board.h>
#include <kernel/kernel.h>
#include <netinet/in.h>
#include <netkit/net_dns.h>
#include <netkit/net_iface.h>
#include <netkit/net_url.h>
#include <startup/korvane.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usb_network/usb_network.h>
#include <vemi/core/thread.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi/vemi.h>
#include <vemi_hal/vemi_hal.h>
#include <vemi_hal/vemi_hal_nvm.h>
#include <vemi_hal/vemi_hal_power.h>
#include <vemi_hal/vemi_hal_serial.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "console/console.h"
#include "hal/board_config.h"
#include "sim/card_assets.h"
#include "sim/nwp/nwp_model.h"
#include "sim/nwp/wifi_link.h"

namespace {

// Parses the command line into Options and prepares the host side before the kernel exists.
// Resolver entries are applied as they are parsed, the data folder is checked, assets go onto the
// card, and listener ports are set and tested. Bad usage exits with status 2, and an unusable
// folder or a taken address exits with status 1. main then brings up the kernel, CPU pinning, the
// board clock and the co-processor model, and creates the Init thread. In update boot mode the
// boot mode is reset and control goes to platform_boot_to_update and a power reset; otherwise Init
// starts and vemi_run takes over.
constexpr uint32_t kUpdateHandOverDelayMs = 200;

// --help prints to standard output and exits 0; bad options print to standard error and exit 2.
void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: plim-bar [options]\n"
                 "Runs the PLIM Bar firmware on the host board.\n\n"
                 "  --data DIR          device-data folder: card volumes, non-volatile flags,\n"
                 "                      co-processor state (default ./device; delete it for a\n"
                 "                      factory reset)\n"
                 "  --time-scale X      run the board clock X times faster than real time\n"
                 "                      (default 1)\n"
                 "  --console           a command shell on this terminal, beside the log;\n"
                 "                      leaving it (exit, Ctrl+D, end of input) ends plim-bar.\n"
                 "                      Keys there for the device's controls: Ctrl+O, Ctrl+K,\n"
                 "                      Ctrl+T click Ok, Back, Start; Ctrl+P, Ctrl+N turn the\n"
                 "                      encoder forward, backward; Ctrl+X moves the mode\n"
                 "                      switch to its next position\n"
                 "  --usb-listen ADDR:PORT\n"
                 "                      where the USB network's web server (port 80) meets\n"
                 "                      this computer (default 127.0.0.1:8080)\n"
                 "  --usb-mdns ADDR:PORT\n"
                 "                      where the USB network's mDNS responder (UDP 5353)\n"
                 "                      answers this computer (default 127.0.0.1:5354)\n"
                 "  --usb-dhcp ADDR:PORT\n"
                 "                      where the USB network's DHCP server (UDP 67) answers\n"
                 "                      this computer (default 127.0.0.1:6767)\n"
                 "  --usb-iperf ADDR:PORT\n"
                 "                      where the USB network's iperf server (TCP 5001) meets\n"
                 "                      this computer (default 127.0.0.1:5002)\n"
                 "  --wifi-listen ADDR:PORT\n"
                 "                      where the Wi-Fi network's web server (port 80) meets\n"
                 "                      this computer while the device is on a Wi-Fi network\n"
                 "                      (default: nowhere). The co-processor's simulated\n"
                 "                      networks are listed in DATA/nwp/wifi_networks.json\n"
                 "  --assets DIR        the device's own files, put onto the card at start\n"
                 "                      (default: the ones this build staged)\n"
                 "  --dns ADDR:PORT     the DNS resolver the device asks for host names\n"
                 "                      (default: none; only names given with --host resolve)\n"
                 "  --host NAME=ADDR    answers NAME with the address ADDR without asking the\n"
                 "                      resolver; give it once per name\n"
                 "  --all-host-cpus     let the device's tasks run on every host CPU\n"
                 "                      (default: one, as on the device; for debugging)\n"
                 "  -h, --help          this text\n");
}

// ip holds the dotted address in text order, so "a.b.c.d" is ip[0] to ip[3]; port is a plain
// number, not in network byte order.
struct HostAddress {
    uint8_t ip[4];
    uint16_t port;
};

struct Options {
    std::string data_dir = "device";
    std::string assets_dir = PLIM_ASSETS_DIR;
    double time_scale = 1.0;
    bool console = false;
    bool all_host_cpus = false;
    // When a listener is unset, no port-80 mapping is set for its interface, so the interface
    // keeps its own setting.
    bool usb_listen_set = false;
    HostAddress usb_listen{};
    bool wifi_listen_set = false;
    HostAddress wifi_listen{};
    // These defaults match the ones the usage text gives.
    HostAddress usb_mdns{{127, 0, 0, 1}, 5354};
    HostAddress usb_dhcp{{127, 0, 0, 1}, 6767};
    HostAddress usb_iperf{{127, 0, 0, 1}, 5002};
};

// "a.b.c.d:port" with a port from 1 to 65535; exits with the usage error otherwise.
HostAddress parse_host_address(const char* option, const char* text) {
    HostAddress a{};
    std::string s(text);
    size_t colon = s.rfind(':');
    char* end = nullptr;
    unsigned long port =
        colon == std::string::npos ? 0 : std::strtoul(s.c_str() + colon + 1, &end, 10);
    if (colon == std::string::npos || !end || *end || port == 0 || port > 65535 ||
        !net_url_parse_ipv4(net_str_n(text, colon), a.ip)) {
        std::fprintf(stderr, "plim-bar: %s needs ADDR:PORT, an IPv4 address and a port\n", option);
        std::exit(2);
    }
    a.port = uint16_t(port);
    return a;
}

// The device's host-name settings stand in for its built-in public resolver: nothing is asked
// of a resolver the command line did not name.
void set_resolver(const char* text) {
    HostAddress a = parse_host_address("--dns", text);
    char address[16];
    std::snprintf(address, sizeof address, "%u.%u.%u.%u", a.ip[0], a.ip[1], a.ip[2], a.ip[3]);
    if (!net_dns_set_server(address, a.port)) {
        std::fprintf(stderr, "plim-bar: --dns needs ADDR:PORT, such as 127.0.0.1:5353\n");
        std::exit(2);
    }
}

void add_host(const char* text) {
    const char* equals = std::strchr(text, '=');
    // The text is split at the first '='; everything after it is the address text given to
    // net_dns_set_host.
    std::string name = equals ? std::string(text, equals) : std::string();
    if (!equals || !net_dns_set_host(name.c_str(), equals + 1)) {
        std::fprintf(stderr, "plim-bar: --host needs NAME=ADDR, such as broker.test=127.0.0.2\n");
        std::exit(2);
    }
}

Options parse(int argc, char** argv) {
    static const option long_options[] = {
        {"data", required_argument, nullptr, 'd'},
        {"time-scale", required_argument, nullptr, 't'},
        {"console", no_argument, nullptr, 'c'},
        {"usb-listen", required_argument, nullptr, 'u'},
        {"wifi-listen", required_argument, nullptr, 'w'},
        {"usb-mdns", required_argument, nullptr, 'M'},
        {"usb-dhcp", required_argument, nullptr, 'D'},
        {"usb-iperf", required_argument, nullptr, 'I'},
        {"assets", required_argument, nullptr, 'a'},
        {"dns", required_argument, nullptr, 'n'},
        {"host", required_argument, nullptr, 'N'},
        {"all-host-cpus", no_argument, nullptr, 'C'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    // Only -h has a short form. getopt_long returns '?' for unknown options or missing arguments,
    // which reaches the default case.
    for (int c; (c = getopt_long(argc, argv, "h", long_options, nullptr)) != -1;) {
        switch (c) {
            case 'd':
                o.data_dir = optarg;
                break;
            case 't': {
                char* end = nullptr;
                o.time_scale = std::strtod(optarg, &end);
                // !(x > 0) also rejects NaN, and the 1e6 cap also rejects infinity.
                if (!end || *end || !(o.time_scale > 0) || o.time_scale > 1e6) {
                    std::fprintf(stderr, "plim-bar: --time-scale needs a positive number\n");
                    std::exit(2);
                }
                break;
            }
            case 'c':
                o.console = true;
                break;
            case 'C':
                o.all_host_cpus = true;
                break;
            case 'u':
                o.usb_listen = parse_host_address("--usb-listen", optarg);
                o.usb_listen_set = true;
                break;
            case 'w':
                o.wifi_listen = parse_host_address("--wifi-listen", optarg);
                o.wifi_listen_set = true;
                break;
            case 'M':
                o.usb_mdns = parse_host_address("--usb-mdns", optarg);
                break;
            case 'D':
                o.usb_dhcp = parse_host_address("--usb-dhcp", optarg);
                break;
            case 'I':
                o.usb_iperf = parse_host_address("--usb-iperf", optarg);
                break;
            case 'a':
                o.assets_dir = optarg;
                break;
            case 'n':
                // Resolver settings take effect while parsing. The other options are only recorded
                // here.
                set_resolver(optarg);
                break;
            case 'N':
                add_host(optarg);
                break;
            case 'h':
                usage(stdout);
                std::exit(0);
            default:
                usage(stderr);
                std::exit(2);
        }
    }
    // Positional arguments are not accepted.
    if (optind < argc) {
        std::fprintf(stderr, "plim-bar: unexpected argument '%s'\n", argv[optind]);
        std::exit(2);
    }
    return o;
}

// The device-data folder must be a folder the board can write to: anything else ends the start
// here with a clear message, not part-way through the boot.
void prepare_data_dir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // is_directory catches a path that exists but is not a folder, in case create_directories
    // reported no error. access then checks for write and search rights.
    if (!ec && !std::filesystem::is_directory(dir, ec))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (!ec && access(dir.c_str(), W_OK | X_OK) != 0)
        ec = std::error_code(errno, std::generic_category());
    if (!ec) return;
    std::fprintf(stderr, "plim-bar: cannot keep the device's data in %s: %s\n", dir.c_str(),
                 ec.message().c_str());
    std::exit(1);
}

// Where a listener of the device meets this computer must be free: a device whose API cannot
// be reached is no use, so a taken address ends the start with a clear message.
void check_host_side(NetIface iface, const char* option) {
    NetIfacePort hp;
    // Only the host side of port 80 is tested; an interface with no mapping for it is skipped.
    if (!net_iface_host_port(iface, 80, &hp)) return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets an address with only closed connections still lingering count as free,
    // while a live listener still makes the bind fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(hp.host_port);
    std::memcpy(&a.sin_addr, hp.host_ip, 4);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // errno is saved before close, which could change it.
    int error = errno;
    close(fd);
    if (free) return;
    std::fprintf(stderr, "plim-bar: cannot listen on %u.%u.%u.%u:%u (%s): %s\n", hp.host_ip[0],
                 hp.host_ip[1], hp.host_ip[2], hp.host_ip[3], hp.host_port, option,
                 std::strerror(error));
    std::exit(1);
}

// A shell on the terminal that started plim-bar (--console).
bool with_console = false;

// Runs as the Init thread after vemi_run starts the scheduler. It reads with_console, which main
// sets before creating this thread.
int32_t init_task(void*) {
    vemi_hal_init();
    // With a shell on the same terminal the console transport writes the log, so that log lines
    // and the prompt line do not run into each other.
    if (with_console)
        console_attach_log();
    else
        vemi_hal_serial_control_set_logging_config(VemiHalSerialIdUsart6, 230400);
    korvane_init();
    if (with_console) console_start();
    vemi_background();
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    // The terminal is prepared before the rest of the start-up.
    if (options.console) console_prepare_terminal();
    board_config_set_command_line(argc, argv);
    // The folder is checked before the board is given it, so the board only ever sees a usable
    // folder.
    prepare_data_dir(options.data_dir);
    board_config_set_data_dir(options.data_dir);
    // The card comes with the device's own files, as an update leaves them.
    sd_card_install_assets(options.assets_dir);
    if (options.usb_listen_set)
        net_iface_set_port(NetIfaceUsb, 80, options.usb_listen.ip, options.usb_listen.port);
    if (options.wifi_listen_set)
        net_iface_set_port(NetIfaceWifi, 80, options.wifi_listen.ip, options.wifi_listen.port);
    net_iface_set_port(NetIfaceUsb, USB_NETWORK_MDNS_PORT, options.usb_mdns.ip,
                       options.usb_mdns.port);
    net_iface_set_port(NetIfaceUsb, USB_NETWORK_DHCP_PORT, options.usb_dhcp.ip,
                       options.usb_dhcp.port);
    net_iface_set_port(NetIfaceUsb, USB_NETWORK_IPERF_PORT, options.usb_iperf.ip,
                       options.usb_iperf.port);
    // The host ports are set just above, and both checks run before kernel_init, so a taken
    // address ends the start early.
    check_host_side(NetIfaceUsb, "--usb-listen");
    check_host_side(NetIfaceWifi, "--wifi-listen");
    kernel_init();
    // This must come before any task is created, because create_task reads pin_tasks for each new
    // thread.
    board_host_cpu_pin(!options.all_host_cpus);
    board_clock_configure(BoardClockReal, options.time_scale, 0);
    // The board's chips come up with the board: the network co-processor boots on its own and
    // waits on its wiring for the firmware.
    sim::NwpModel nwp(sim::board_nwp_wiring(), board_config_data_path("nwp"));
    // The model is attached to the Wi-Fi link before the firmware's runtime comes up.
    sim::wifi_link_attach(nwp);

    vemi_init();
    vemi_hal_init_early();
    // Set before the Init thread exists, so init_task reads the final value.
    with_console = options.console;
    VemiThread* init = vemi_thread_alloc_ex("Init", 4096, init_task, nullptr);
    vemi_thread_set_priority(init, VemiThreadPriorityInit);

    // In update mode the Init thread is allocated but never started.
    if (vemi_hal_nvm_get_boot_mode() == VemiHalNvmBootModeUpdate) {
        vemi_delay_ms(kUpdateHandOverDelayMs);  // spins: the scheduler is not running
        // The boot mode goes back to normal before the hand-over, so the start after the reset
        // boots normally.
        vemi_hal_nvm_set_boot_mode(VemiHalNvmBootModeNormal);
        platform_boot_to_update();
        vemi_hal_power_reset();
    }
    vemi_thread_start(init);
    vemi_run();
}
