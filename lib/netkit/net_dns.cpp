#include "net_dns.h"

#include <ares.h>
#include <kernel/kernel.h>
#include <stdio.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/log.h>

#include "net_kit_internal.h"
#include "net_mgr_internal.h"
#include "net_url.h"
#include "sock_port.h"

#define TAG "NetDns"

namespace {

constexpr int kTries = 2;  // the second waits twice as long as the first
constexpr int kFirstTryMs = NET_DNS_TIMEOUT_MS / 3;
constexpr int kClassInternet = 1;
constexpr int kTypeAddress = 1;  // an IPv4 address record

bool parse_ip(const char* text, uint8_t ip[4]) {
    return text && net_url_parse_ipv4(net_str_from(text), ip);
}

bool valid_name(const char* name) {
    size_t len = name ? strlen(name) : 0;
    return len > 0 && len <= NET_DNS_MAX_NAME;
}

bool find_host(const char* name, uint8_t ip[4]) {
    SchedulerLock hold;
    for (size_t i = 0; i < net_kit.dns.host_count; i++) {
        if (net_str_case_eq(net_str_from(net_kit.dns.hosts[i].name), name)) {
            memcpy(ip, net_kit.dns.hosts[i].ip, 4);
            return true;
        }
    }
    return false;
}

// The resolver library allocates from the firmware heap, as it would on the device.
void library_init() {
    static bool done = false;
    SchedulerLock hold;
    if (done) return;
    vemi_check(ares_library_init_mem(ARES_LIB_INIT_ALL, memmgr_malloc, memmgr_free,
                                     memmgr_realloc) == ARES_SUCCESS,
               "resolver library did not start");
    done = true;
}

const char* status_text(int status) {
    switch (status) {
        case ARES_ENOTFOUND:
            return "no such host";
        case ARES_ENODATA:
            return "host has no IPv4 address";
        case ARES_ETIMEOUT:
            return "DNS resolver did not answer";
        case ARES_ECONNREFUSED:
            return "DNS resolver unreachable";
        case ARES_EREFUSED:
            return "DNS resolver refused the query";
        case ARES_ESERVFAIL:
            return "DNS resolver failed";
        case ARES_EBADNAME:
            return "bad host name";
        case ARES_EBADRESP:
        case ARES_EFORMERR:
            return "bad answer from the DNS resolver";
        default:
            return ares_strerror(status);
    }
}

struct DnsSocket {
    int fd;
    bool read;
    bool write;
};

}  // namespace

struct NetDnsState;

struct NetDnsLookup {
    NetDnsState* dns;
    NetDnsCallback fn;
    void* arg;
    const char* error;
    uint8_t ip[4];
    bool done;         // answered (or failed); waits for the next delivery
    bool in_resolver;  // the library still holds it and will call back
    bool cancelled;
    char name[NET_DNS_MAX_NAME + 1];
};

// A manager's lookups and its channel to the resolver (a poll source of the manager).
struct NetDnsState {
    ares_channel channel;
    uint32_t generation;  // of the settings the channel was made with
    vemi::vector<DnsSocket> sockets;
    vemi::vector<NetDnsLookup*> lookups;
    size_t queries;  // lookups the library holds
};

// ---- settings ----

bool net_dns_set_server(const char* address, uint16_t port) {
    char server[sizeof net_kit.dns.server] = "";
    if (address && *address) {
        uint8_t ip[4];
        if (!parse_ip(address, ip) || port == 0) return false;
        snprintf(server, sizeof server, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
    }
    SchedulerLock hold;
    memcpy(net_kit.dns.server, server, sizeof server);
    net_kit.dns.generation++;
    return true;
}

bool net_dns_set_host(const char* name, const char* address) {
    uint8_t ip[4];
    if (!valid_name(name) || (address && !parse_ip(address, ip))) return false;
    SchedulerLock hold;
    NetDnsSettings& table = net_kit.dns;
    size_t i = 0;
    while (i < table.host_count && !net_str_case_eq(net_str_from(table.hosts[i].name), name)) i++;
    if (!address) {
        if (i < table.host_count) table.hosts[i] = table.hosts[--table.host_count];
        return true;
    }
    if (i == table.host_count) {
        if (i == NET_DNS_MAX_HOSTS) return false;
        table.host_count++;
        strcpy(table.hosts[i].name, name);
    }
    memcpy(table.hosts[i].ip, ip, 4);
    return true;
}

void net_dns_clear_hosts(void) {
    SchedulerLock hold;
    net_kit.dns.host_count = 0;
}

// ---- the resolver library on a manager ----

static void socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    NetDnsState* dns = static_cast<NetDnsState*>(data);
    for (size_t i = 0; i < dns->sockets.size(); i++) {
        if (dns->sockets[i].fd != fd) continue;
        if (!readable && !writable) {
            dns->sockets.erase(dns->sockets.begin() + long(i));
        } else {
            dns->sockets[i] = {fd, readable != 0, writable != 0};
        }
        return;
    }
    if (readable || writable) dns->sockets.push_back({fd, readable != 0, writable != 0});
}

// A channel with the resolver in force. Nothing of the host's own resolver set-up is used:
// servers, search domains, sort list, dots, time-outs and lookup order are all given, so the
// library reads no configuration of its own; lookups are plain address queries for the name as
// given.
static bool open_channel(NetDnsState* dns, const char* server, uint32_t generation) {
    library_init();
    ares_options opts{};
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    opts.timeout = kFirstTryMs;
    opts.tries = kTries;
    opts.ndots = 1;
    opts.nservers = 0;
    opts.ndomains = 0;
    opts.nsort = 0;
    opts.lookups = const_cast<char*>("b");
    opts.sock_state_cb = socket_state;
    opts.sock_state_cb_data = dns;
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
               ARES_OPT_SERVERS | ARES_OPT_DOMAINS | ARES_OPT_SORTLIST | ARES_OPT_LOOKUPS |
               ARES_OPT_SOCK_STATE_CB;
    int status = ares_init_options(&dns->channel, &opts, mask);
    if (status == ARES_SUCCESS) {
        ares_set_socket_functions(dns->channel, sock_port_resolver_sockets(), nullptr);
        status = ares_set_servers_ports_csv(dns->channel, server);
        if (status != ARES_SUCCESS) ares_destroy(dns->channel);
    }
    if (status != ARES_SUCCESS) {
        dns->channel = nullptr;
        VEMI_LOG_E(TAG, "Resolver %s not usable: %s", server, ares_strerror(status));
        return false;
    }
    dns->generation = generation;
    return true;
}

static void on_answer(void* arg, int status, int, unsigned char* answer, int len) {
    NetDnsLookup* l = static_cast<NetDnsLookup*>(arg);
    l->in_resolver = false;
    l->dns->queries--;
    l->done = true;
    if (status == ARES_SUCCESS) {
        ares_addrttl addresses[1];
        int count = 1;
        status = ares_parse_a_reply(answer, len, nullptr, addresses, &count);
        if (status == ARES_SUCCESS && count < 1) status = ARES_ENODATA;
        if (status == ARES_SUCCESS) memcpy(l->ip, &addresses[0].ipaddr, 4);
    }
    if (status != ARES_SUCCESS) l->error = status_text(status);
}

static void finish(NetDnsLookup* l, const char* error, const uint8_t ip[4]) {
    l->done = true;
    l->error = error;
    if (ip) memcpy(l->ip, ip, 4);
}

static void ask_resolver(NetDnsState* dns, NetDnsLookup* l) {
    char server[sizeof net_kit.dns.server];
    uint32_t generation;
    {
        SchedulerLock hold;
        memcpy(server, net_kit.dns.server, sizeof server);
        generation = net_kit.dns.generation;
    }
    if (!server[0]) return finish(l, "no DNS resolver set", nullptr);
    // A changed resolver takes over once the lookups of the old one have ended.
    if (dns->channel && dns->generation != generation && dns->queries == 0) {
        ares_destroy(dns->channel);
        dns->channel = nullptr;
    }
    if (!dns->channel && !open_channel(dns, server, generation))
        return finish(l, "DNS resolver not usable", nullptr);
    l->in_resolver = true;
    dns->queries++;
    ares_query(dns->channel, l->name, kClassInternet, kTypeAddress, on_answer, l);
}

// ---- a manager's lookups, polled with its sockets ----

// Adds the resolver's sockets to the poll set; shortens *wait to the resolver's next time-out,
// and to 0 while answers wait to be delivered.
static void poll_collect(void* ctx, vemi::vector<SockPortPoll>* set, uint32_t* wait) {
    NetDnsState* dns = static_cast<NetDnsState*>(ctx);
    for (const DnsSocket& s : dns->sockets) {
        uint8_t want = uint8_t((s.read ? SOCK_PORT_IN : 0) | (s.write ? SOCK_PORT_OUT : 0));
        set->push_back({s.fd, want, 0});
    }
    for (const NetDnsLookup* l : dns->lookups) {
        if (l->done) *wait = 0;
    }
    if (dns->queries == 0 || *wait == 0) return;
    timeval limit{*wait / 1000, long(*wait % 1000) * 1000};
    timeval left;
    const timeval* next = ares_timeout(dns->channel, &limit, &left);
    uint64_t ms = uint64_t(next->tv_sec) * 1000 + uint64_t(next->tv_usec + 999) / 1000;
    if (ms < *wait) *wait = uint32_t(ms);
}

// After the wait: lets the resolver read, write and time out, then runs the callbacks of
// finished lookups.
static void polled(void* ctx, const SockPortPoll* entries, size_t count) {
    NetDnsState* dns = static_cast<NetDnsState*>(ctx);
    if (dns->queries > 0) {
        // Time-outs are looked at on every call, also when no socket has anything.
        bool any = false;
        for (size_t i = 0; i < count; i++) {
            uint8_t got = entries[i].got;
            if (!got) continue;
            any = true;
            ares_socket_t fd = entries[i].fd;
            ares_process_fd(dns->channel,
                            (got & (SOCK_PORT_IN | SOCK_PORT_HUP)) ? fd : ARES_SOCKET_BAD,
                            (got & SOCK_PORT_OUT) ? fd : ARES_SOCKET_BAD);
        }
        if (!any) ares_process_fd(dns->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    // A callback may start or cancel lookups: those started now wait for the next round.
    size_t count_now = dns->lookups.size();
    for (size_t i = 0; i < count_now; i++) {
        NetDnsLookup* l = dns->lookups[i];
        if (!l->done || l->cancelled) continue;
        if (l->error) {
            VEMI_LOG_E(TAG, "Cannot resolve %s: %s", l->name[0] ? l->name : "(no name)", l->error);
        } else {
            VEMI_LOG_D(TAG, "%s is %u.%u.%u.%u", l->name, l->ip[0], l->ip[1], l->ip[2], l->ip[3]);
        }
        l->cancelled = true;  // delivered: goes with the others below
        l->fn(l->arg, l->error, l->error ? nullptr : l->ip);
    }
    size_t kept = 0;
    for (NetDnsLookup* l : dns->lookups) {
        if (l->cancelled && !l->in_resolver) {
            free(l);
        } else {
            dns->lookups[kept++] = l;
        }
    }
    dns->lookups.resize(kept);
}

static void release(void* ctx) {
    NetDnsState* dns = static_cast<NetDnsState*>(ctx);
    // The library calls back every query it still holds as it goes.
    if (dns->channel) ares_destroy(dns->channel);
    for (NetDnsLookup* l : dns->lookups) free(l);
    vemi_delete(dns);
}

const NetPollSource kResolverSource = {poll_collect, polled, release};

// The manager's lookups, from its first one on.
static NetDnsState* state_on(NetMgr* mgr) {
    NetDnsState* dns = static_cast<NetDnsState*>(net_mgr_poll_source(mgr, &kResolverSource));
    if (!dns) {
        dns = vemi_new<NetDnsState>();
        net_mgr_add_poll_source(mgr, &kResolverSource, dns);
    }
    return dns;
}

// ---- lookups ----

NetDnsLookup* net_dns_lookup(NetMgr* mgr, const char* name, NetDnsCallback fn, void* arg) {
    vemi_check(fn, "lookup without a callback");
    NetDnsState* dns = state_on(mgr);
    NetDnsLookup* l = static_cast<NetDnsLookup*>(calloc(1, sizeof(NetDnsLookup)));
    l->dns = dns;
    l->fn = fn;
    l->arg = arg;
    dns->lookups.push_back(l);
    net_mgr_request_pass(mgr);
    uint8_t ip[4];
    if (!valid_name(name)) {
        finish(l, "bad host name", nullptr);
    } else {
        strcpy(l->name, name);
        if (parse_ip(name, ip) || find_host(name, ip)) {
            finish(l, nullptr, ip);
        } else {
            ask_resolver(dns, l);
        }
    }
    return l;
}

void net_dns_cancel(NetDnsLookup* lookup) {
    vemi_check(lookup && !lookup->cancelled, "no lookup to cancel");
    lookup->cancelled = true;
}
