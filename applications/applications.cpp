// The build tables: every service, application, start hook and shell command of this build,
// in start order. A row is listed once its code is part of the build.

#include <cli/cli_main.h>
#include <commands/system_commands.h>
#include <device_name/device_name.h>
#include <input/input.h>
#include <intercom/crypto_backup_client.h>
#include <intercom/intercom.h>
#include <intercom/tls_crypto_client.h>
#include <loader/loader.h>
#include <network/network.h>
#include <power/power.h>
#include <sntp/sntp.h>
#include <startup/korvane.h>
#include <storage/storage_service.h>
#include <usb_network/usb_network.h>
#include <web_server/web_server.h>
#include <wifi/wifi.h>

namespace {

// input_srv opens the intercom record as it starts, so the intercom row is placed above the input
// row; keep rows that depend on another service's record below that service.
const KorvaneInternalApplication services[] = {
    {storage_srv, "StorageSrv", "storage", 8192, KorvaneInternalApplicationFlagDefault},
    {intercom_srv, "IntercomSrv", "intercom", 2048, KorvaneInternalApplicationFlagDefault},
    {input_srv, "InputSrv", "input", 1024, KorvaneInternalApplicationFlagDefault},
    {power_srv, "PowerSrv", "power_srv", 2048, KorvaneInternalApplicationFlagDefault},
    {usb_srv, "USBSrv", "usb_srv", 4096, KorvaneInternalApplicationFlagDefault},
    {wifi_srv, "WifiSrv", "wifi", 4096, KorvaneInternalApplicationFlagDefault},
    {sntp_srv, "SntpSrv", "sntp", 1024, KorvaneInternalApplicationFlagDefault},
    {loader_srv, "LoaderSrv", "loader", 2048, KorvaneInternalApplicationFlagDefault},
    {web_srv_start, "WebSrv", "web_server", 8192, KorvaneInternalApplicationFlagDefault},
};

// Run by the loader once it is up, all at once.
const KorvaneInternalOnStartHook on_system_start[] = {
    cli_on_system_start,
    tls_crypto_client_init,
    network_on_system_start,
    device_name_startup,
};

// Each row pairs a handler with its command name, for example "free" runs system_command_free; a
// command may share its name with a service, as "input" and "power" do here.
const KorvaneInternalCommandApplication cli_commands[] = {
    {crypto_backup_client_command, "crypto_backup", 4096, 0},
    {system_command_free, "free", 2048, 0},
    {input_cli, "input", 2048, 0},
    {power_cli, "power", 2048, 0},
};

}  // namespace

extern "C" {

const KorvaneInternalApplication* const KORVANE_SERVICES = services;
// The count is derived from the array, so adding or removing a row keeps it right without edits
// here: 9 services, and 4 rows in each of the two tables below.
const size_t KORVANE_SERVICES_COUNT = sizeof(services) / sizeof(services[0]);

// A group with no rows is a null pointer with a count of 0, so any loop bounded by the count runs
// zero times and never reads through the pointer.
const KorvaneInternalApplication* const KORVANE_SYSTEM_APPS = nullptr;
const size_t KORVANE_SYSTEM_APPS_COUNT = 0;

const KorvaneInternalApplication* const KORVANE_APPS = nullptr;
const size_t KORVANE_APPS_COUNT = 0;

const KorvaneInternalApplication* const KORVANE_SETTINGS_APPS = nullptr;
const size_t KORVANE_SETTINGS_APPS_COUNT = 0;

const KorvaneInternalApplication* const KORVANE_DEBUG_APPS = nullptr;
const size_t KORVANE_DEBUG_APPS_COUNT = 0;

const KorvaneInternalOnStartHook* const KORVANE_ON_SYSTEM_START = on_system_start;
const size_t KORVANE_ON_SYSTEM_START_COUNT = sizeof(on_system_start) / sizeof(on_system_start[0]);

const KorvaneInternalCommandApplication* const KORVANE_CLI_COMMANDS = cli_commands;
const size_t KORVANE_CLI_COMMANDS_COUNT = sizeof(cli_commands) / sizeof(cli_commands[0]);

const char* const KORVANE_AUTORUN_APP_NAME = "";

}  // extern "C"
