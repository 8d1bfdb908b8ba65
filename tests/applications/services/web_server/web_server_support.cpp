/*
 * Runs the web server inside a firmware run for one test. with_web_device builds a fresh card
 * folder and starts the storage service. It puts device port 80 of the USB and Wi-Fi interfaces on
 * loopback and installs a USB network with default settings. It then listens and hands the device
 * to the test's body. Teardown frees the manager, drops the server's USB network and removes the
 * folder.
 */
#include "web_server_support.h"

#include <gtest/gtest.h>
#include <netkit/net_kit.h>
#include <unistd.h>
#include <vemi/core/record.h>

#include "storage_service_run.h"
#include "web_server_i.h"

std::string WebDevice::curl(NetIface iface, const std::string& path,
                            const std::string& args) const {
    // curl runs through run_polling so the server's manager keeps handling requests while curl
    // waits; the URL is quoted for the shell.
    return run_polling(mgr, "curl -sS --max-time 20 " + args + " " + shell_quote(url(iface, path)));
}

void with_web_device(const std::function<void(WebDevice&)>& body,
                     const std::function<void(WebDevice&)>& before_listen,
                     HttpHandlersList_t* root) {
    WebDevice device;
    device.data =
        std::filesystem::temp_directory_path() / ("web_server_test_" + std::to_string(getpid()));
    FirmwareRun run = real_clock();
    run.thread_name = "WebSrv";
    run.appid = "web_server";
    run_firmware(
        [&] {
            net_kit_reset();
            storage_card_setup(device.data);
            storage_service_start();
            const uint8_t lo[4] = {127, 0, 0, 1};
            net_iface_set_port(NetIfaceUsb, 80, lo, 0);
            net_iface_set_port(NetIfaceWifi, 80, lo, 0);
            // The USB link as its service brings it up with the default settings.
            UsbNetworkSettings settings;
            usb_network_settings_default(&settings);
            UsbNetwork usb;
            usb_network_init(&usb, &settings);
            web_server_set_usb_network(&usb);
            // Runs before the listen, so whatever it writes to the card is what the server reads
            // at start.
            if (before_listen) before_listen(device);
            device.mgr = net_mgr_alloc();
            device.listener =
                root ? web_server_listen_list(device.mgr, root) : web_server_listen(device.mgr);
            if (device.listener)
                body(device);
            else
                ADD_FAILURE() << "the web server does not listen";
            net_mgr_free(device.mgr);
            // A caller's root table stays the caller's to free, so only the default one is dropped
            // here.
            if (!root) web_server_forget();
            web_server_set_usb_network(nullptr);
            vemi_record_close(RECORD_STORAGE);
        },
        run);
    std::filesystem::remove_all(device.data);
}
