/*
 * The USB network (record "usb_network"): the device's side of the Ethernet link a computer
 * sees on the USB cable, with its settings file, its address and the three addresses its DHCP
 * server leases to the computer. A client counts as "on the USB cable" only when its address
 * is one of those leases.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_USB_NETWORK "usb_network"

#define USB_NETWORK_SETTINGS_PATH "/ext/data/settings/usb_network_settings.json"
/* A settings file larger than this is not read: the defaults apply. */
#define USB_NETWORK_SETTINGS_MAX_SIZE 1024u
#define USB_NETWORK_HOSTNAME_SIZE 64 /* 1 .. 63 characters and the terminator */
#define USB_NETWORK_DHCP_ENTRIES 3
#define USB_NETWORK_LEASE_SECONDS 86400u

#define USB_NETWORK_DEFAULT_HOSTNAME "zedoduz"

typedef struct {
    char hostname[USB_NETWORK_HOSTNAME_SIZE];
    uint8_t ip[4];
    uint8_t netmask[4];
} UsbNetworkSettings;

/* What the DHCP server knows of one of its addresses: who holds it, and until when (seconds
 * of the server's clock; 0: free). An offer holds the address for a short while, a lease for
 * USB_NETWORK_LEASE_SECONDS; an address whose time has passed goes to whoever asks. */
typedef struct {
    uint8_t hw_address[6];
    uint64_t until_s;
} UsbDhcpLease;

typedef struct {
    UsbNetworkSettings settings;
    uint8_t dhcp[USB_NETWORK_DHCP_ENTRIES][4];
    size_t dhcp_count;
    UsbDhcpLease leases[USB_NETWORK_DHCP_ENTRIES];
    uint64_t iperf_bytes; /* what iperf clients have sent, all told */
} UsbNetwork;

/* The device ports of the link's UDP services. */
#define USB_NETWORK_DHCP_PORT 67
#define USB_NETWORK_MDNS_PORT 5353
#define USB_NETWORK_IPERF_PORT 5001 /* TCP */
#define USB_NETWORK_OFFER_SECONDS 60u

/* The service (started from the service table): loads the settings, brings up the interface,
 * publishes "usb_network" and then serves the link. */
int32_t usb_srv(void* context);

/* Reads the settings file from the card (defaults when it is missing, too large or bad). */
void usb_network_settings_load(UsbNetworkSettings* settings);
/* A UsbNetwork for settings: its DHCP pool, every lease free. */
void usb_network_init(UsbNetwork* usb_network, const UsbNetworkSettings* settings);

/* The mDNS responder: the answer to one query (length, 0 when it asks nothing the device
 * knows). A legacy query (from a port other than 5353) is answered as a unicast DNS server
 * would: its id and questions repeated, short TTLs. */
size_t usb_network_mdns_answer(const UsbNetworkSettings* settings, const uint8_t* query,
                               size_t size, bool legacy, uint8_t* answer, size_t capacity);

/* The DHCP server: the answer to one client message at now_s (length, 0 when there is none). */
size_t usb_network_dhcp_answer(UsbNetwork* usb_network, uint64_t now_s, const uint8_t* message,
                               size_t size, uint8_t* answer, size_t capacity);

void usb_network_settings_default(UsbNetworkSettings* settings);
/* Reads the settings from the text of the file (size bytes): each member that is missing or
 * bad keeps its default, with a warning. */
void usb_network_settings_parse(const char* text, size_t size, UsbNetworkSettings* settings);
/* Whether name may be the host name: 1 .. 63 letters, digits and '-', not starting or ending
 * with '-' (it is an mDNS label and part of a URL). */
bool usb_network_hostname_valid(const char* name);

/* The DHCP server's pool for the device's address and netmask: the next addresses above the
 * device's in its subnet, never the device's own, the network or the broadcast address.
 * Returns how many (at most USB_NETWORK_DHCP_ENTRIES). */
size_t usb_network_dhcp_pool(const uint8_t ip[4], const uint8_t netmask[4],
                             uint8_t pool[USB_NETWORK_DHCP_ENTRIES][4]);

/* Whether addr is one of the DHCP server's leases. */
bool usb_network_is_dhcp_addr(const UsbNetwork* usb_network, const uint8_t addr[4]);

#ifdef __cplusplus
}
#endif
