// Outgoing connections of a manager: to the device's own loopback, out through Wi-Fi, or to a
// host name looked up first (net_dns.h). A connect that cannot start fails in the next poll
// round, as the connect event with the reason, then an error and a close.
#include <string.h>

#include "net_dns.h"
#include "net_kit_internal.h"
#include "net_mgr_internal.h"
#include "net_url.h"
#include "sock_port.h"

static void fail_later(NetConnImpl* c, const char* text) {
    c->connect_failed = true;
    c->fail_text = text;
    net_mgr_request_pass(c->mgr);
}

// Opens the socket to ip (c->remote.port set): the device's own loopback, else out through
// Wi-Fi.
static void connect_to(NetConnImpl* c, const uint8_t ip[4]) {
    memcpy(c->remote.ip, ip, 4);
    if (net_mgr_client_count(c->mgr) > NET_MGR_MAX_CONNS)
        return fail_later(c, "too many connections");
    if (!net_stack_take(c, c->is_udp ? NetStackUdp : NetStackTcp))
        return fail_later(c, "out of connections");
    if (memcmp(ip, kNetLoopbackIp, 4) == 0) {
        c->iface = NetIfaceLoopback;
        // The device serves no datagrams on its own loopback.
        if (c->is_udp) return fail_later(c, "connection refused");
        if (const char* refused = net_loopback_connect(c, c->remote.port))
            return fail_later(c, refused);
        return;
    }
    c->iface = NetIfaceWifi;
    NetIfaceInfo wifi = net_iface_get(NetIfaceWifi);
    memcpy(c->local.ip, wifi.address, 4);
    int fd = c->is_udp ? sock_port_udp_connect(ip, c->remote.port)
                       : sock_port_connect(ip, c->remote.port);
    if (fd < 0) return fail_later(c, "connection failed");
    c->fd = fd;
    c->connecting = true;
}

static void host_resolved(void* arg, const char* error, const uint8_t* ip) {
    NetConnImpl* c = static_cast<NetConnImpl*>(arg);
    c->lookup = nullptr;
    if (error) return fail_later(c, error);
    connect_to(c, ip);
}

static void resolve_then_connect(NetConnImpl* c, NetStr host) {
    char name[NET_DNS_MAX_NAME + 1];
    if (!net_str_copy(host, name, sizeof name)) return fail_later(c, "bad host name");
    c->lookup = net_dns_lookup(c->mgr, name, host_resolved, c);
}

static NetConnImpl* client_new(NetMgr* mgr, NetEventHandler fn, void* fn_data,
                               const NetProtocol* proto) {
    net_mgr_check_owner(mgr);
    NetConnImpl* c = net_mgr_conn_new(mgr, fn, fn_data);
    c->is_client = true;
    c->proto = proto;
    if (proto && proto->attach) proto->attach(c);
    return c;
}

NetConn* net_mgr_connect_with(NetMgr* mgr, const char* url, NetEventHandler fn, void* fn_data,
                              const NetProtocol* proto) {
    NetConnImpl* c = client_new(mgr, fn, fn_data, proto);
    NetUrl u;
    uint8_t ip[4];
    if (!net_url_parse(url, &u) || u.port == 0) {
        fail_later(c, "bad URL");
        return c;
    }
    c->remote.port = u.port;
    c->is_udp = net_str_case_eq(u.scheme, "udp");
    // A TLS URL: the owner starts TLS in the connect event (net_tls.h), with this host.
    c->tls_url = u.tls;
    c->url_host = strndup(u.host.ptr, u.host.len);
    if (net_str_eq(u.host, "localhost")) {
        memcpy(ip, kNetLoopbackIp, 4);
    } else if (!net_url_parse_ipv4(u.host, ip)) {
        resolve_then_connect(c, u.host);
        return c;
    }
    connect_to(c, ip);
    return c;
}

NetConn* net_mgr_connect_refused(NetMgr* mgr, NetEventHandler fn, void* fn_data,
                                 const NetProtocol* proto, const char* why) {
    NetConnImpl* c = client_new(mgr, fn, fn_data, proto);
    fail_later(c, why);
    return c;
}

NetConn* net_mgr_connect(NetMgr* mgr, const char* url, NetEventHandler fn, void* fn_data) {
    return net_mgr_connect_with(mgr, url, fn, fn_data, nullptr);
}

void net_mgr_connect_end(NetConnImpl* c) {
    if (c->lookup) net_dns_cancel(c->lookup);
    c->lookup = nullptr;
}
