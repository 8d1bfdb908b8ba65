/*
 * Host names: the resolver the device asks, a table of names answered without asking, and
 * lookups driven by a manager's poll loop. The kit's connect path looks up every host that is
 * not a dotted address ("localhost" is the device itself), so a service can be given
 * "mqtts://broker.example:8883" or "udp://time.example:123".
 *
 * The resolver and the table are settings of the board, set from any thread, usually before
 * the services start. Nothing is ever asked of a resolver that was not set: with none, a name
 * missing from the table fails with "no DNS resolver set". The table is checked first; it
 * stands in for names a test or a simulation wants to pin down.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "net_mgr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entries of the name table, and the longest name a lookup takes. */
#define NET_DNS_MAX_HOSTS 16
#define NET_DNS_MAX_NAME 253
/* How long the resolver has to answer a lookup, retries included. */
#define NET_DNS_TIMEOUT_MS 6000

/* The resolver: a dotted IPv4 address and its UDP port (TCP on the same port for long
 * answers). NULL or "" takes it away. False, with nothing changed, for an address that is no
 * dotted quad or port 0. Lookups started later use it; those running finish where they began. */
bool net_dns_set_server(const char* address, uint16_t port);
/* Answers name with address (a dotted quad) without asking the resolver; a NULL address
 * removes the entry. Names compare without regard to case. False, with nothing changed, for an
 * empty or too long name, a bad address, or a full table. */
bool net_dns_set_host(const char* name, const char* address);
void net_dns_clear_hosts(void);

typedef struct NetDnsLookup NetDnsLookup;

/* error NULL: ip is the name's address; else why the name did not resolve (ip is NULL). The
 * text is static. */
typedef void (*NetDnsCallback)(void* arg, const char* error, const uint8_t* ip);

/* Looks name up: a dotted address stands for itself, then the table, then the resolver. fn runs
 * exactly once, in a later poll round of mgr (never inside this call), unless the lookup is
 * cancelled first; a failure is also logged. Owner thread only. */
NetDnsLookup* net_dns_lookup(NetMgr* mgr, const char* name, NetDnsCallback fn, void* arg);
/* fn of a lookup that has not called back will not be called. */
void net_dns_cancel(NetDnsLookup* lookup);

#ifdef __cplusplus
}
#endif
