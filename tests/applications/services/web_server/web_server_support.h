// The web server on a test's own firmware thread (appid "web_server", so "/data" and "/assets"
// are the server's folders), with the storage service on a fresh card and the device's port 80
// on free host ports for the USB network and for Wi-Fi.
#pragma once

#include <netkit/net_mgr.h>
#include <storage/storage.h>
#include <web_server/web_server.h>

#include <filesystem>
#include <functional>
#include <string>

#include "netkit_support.h"

struct WebDevice {
    NetMgr* mgr = nullptr;
    NetConn* listener = nullptr;
    std::filesystem::path data;

    uint16_t port(NetIface iface) const { return net_conn_host_port(listener, iface); }
    std::string url(NetIface iface, const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port(iface)) + path;
    }
    // The card folder behind a path of the server's data folder ("access.json").
    std::filesystem::path data_file(const std::string& name) const {
        return data / "sd/ext/apps_data/web_server" / name;
    }
    // curl with the given arguments against url(iface, path), polling the server meanwhile;
    // returns what curl printed.
    std::string curl(NetIface iface, const std::string& path, const std::string& args = "") const;
};

// before_listen runs on the server thread with the card and the storage service up, before the
// server reads its settings; root, when given, replaces the device's root table.
void with_web_device(const std::function<void(WebDevice&)>& body,
                     const std::function<void(WebDevice&)>& before_listen = {},
                     HttpHandlersList_t* root = nullptr);
