// The link's DHCP server: the pool's addresses for the computers on the cable, one each, for a
// day at a time. An address whose lease has run out goes to the next computer that asks.

#include <string.h>

#include "usb_network.h"

namespace {

constexpr size_t kFixedSize = 236;  // op .. file
constexpr uint8_t kMagic[4] = {99, 130, 83, 99};
constexpr uint8_t kBootRequest = 1, kBootReply = 2;
// Message types, in their order.
enum : uint8_t { kDiscover = 1, kOffer, kRequest, kDecline, kAck, kNak, kRelease, kInform };
enum : uint8_t {
    kOptPad = 0,
    kOptNetmask = 1,
    kOptDomain = 15,
    kOptRequestedIp = 50,
    kOptLeaseTime = 51,
    kOptMessageType = 53,
    kOptServerId = 54,
    kOptEnd = 255
};
constexpr const char* kDomain = "usb";

// An option's value in the message (nullptr when absent).
const uint8_t* find_option(const uint8_t* msg, size_t size, uint8_t code, uint8_t* length) {
    size_t pos = kFixedSize + 4;
    while (pos < size) {
        uint8_t c = msg[pos];
        if (c == kOptEnd) break;
        if (c == kOptPad) {
            pos++;
            continue;
        }
        if (pos + 1 >= size || pos + 2 + msg[pos + 1] > size) break;
        if (c == code) {
            *length = msg[pos + 1];
            return msg + pos + 2;
        }
        pos += 2 + msg[pos + 1];
    }
    return nullptr;
}

bool held_by(const UsbDhcpLease& lease, const uint8_t hw[6], uint64_t now_s) {
    return lease.until_s > now_s && memcmp(lease.hw_address, hw, 6) == 0;
}

// The entry for this computer: the one it holds, else a free or run-out one; -1 when every
// address is someone else's.
int entry_for(const UsbNetwork* usb, const uint8_t hw[6], uint64_t now_s) {
    for (size_t i = 0; i < usb->dhcp_count; i++)
        if (held_by(usb->leases[i], hw, now_s)) return int(i);
    // The address it had before, if nobody took it since.
    for (size_t i = 0; i < usb->dhcp_count; i++)
        if (usb->leases[i].until_s <= now_s && memcmp(usb->leases[i].hw_address, hw, 6) == 0)
            return int(i);
    for (size_t i = 0; i < usb->dhcp_count; i++)
        if (usb->leases[i].until_s <= now_s) return int(i);
    return -1;
}

int entry_of_address(const UsbNetwork* usb, const uint8_t ip[4]) {
    for (size_t i = 0; i < usb->dhcp_count; i++)
        if (memcmp(usb->dhcp[i], ip, 4) == 0) return int(i);
    return -1;
}

size_t reply(const UsbNetwork* usb, const uint8_t* request, uint8_t type, const uint8_t yiaddr[4],
             uint8_t* out, size_t capacity) {
    if (capacity < kFixedSize + 4 + 64) return 0;
    memset(out, 0, kFixedSize);
    out[0] = kBootReply;
    out[1] = request[1];
    out[2] = request[2];
    memcpy(out + 4, request + 4, 4);    // xid
    memcpy(out + 10, request + 10, 2);  // flags
    if (yiaddr) memcpy(out + 16, yiaddr, 4);
    memcpy(out + 20, usb->settings.ip, 4);  // siaddr
    memcpy(out + 24, request + 24, 4);      // giaddr
    memcpy(out + 28, request + 28, 16);     // chaddr
    memcpy(out + kFixedSize, kMagic, 4);
    size_t pos = kFixedSize + 4;
    auto option = [&](uint8_t code, const void* data, uint8_t length) {
        out[pos++] = code;
        out[pos++] = length;
        memcpy(out + pos, data, length);
        pos += length;
    };
    option(kOptMessageType, &type, 1);
    option(kOptServerId, usb->settings.ip, 4);
    if (type != kNak) {
        uint32_t t = USB_NETWORK_LEASE_SECONDS;
        const uint8_t lease[4] = {uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
        option(kOptLeaseTime, lease, 4);
        option(kOptNetmask, usb->settings.netmask, 4);
        option(kOptDomain, kDomain, uint8_t(strlen(kDomain)));
    }
    out[pos++] = kOptEnd;
    return pos;
}

}  // namespace

extern "C" size_t usb_network_dhcp_answer(UsbNetwork* usb, uint64_t now_s, const uint8_t* msg,
                                          size_t size, uint8_t* out, size_t capacity) {
    if (size < kFixedSize + 4 || msg[0] != kBootRequest || msg[1] != 1 || msg[2] != 6 ||
        memcmp(msg + kFixedSize, kMagic, 4) != 0)
        return 0;
    uint8_t length = 0;
    const uint8_t* type = find_option(msg, size, kOptMessageType, &length);
    if (!type || length != 1) return 0;
    const uint8_t* hw = msg + 28;
    // A message for another server is not ours to answer.
    const uint8_t* server = find_option(msg, size, kOptServerId, &length);
    if (server && (length != 4 || memcmp(server, usb->settings.ip, 4) != 0)) {
        if (*type == kRequest) {
            // The computer chose another server: an offer it had from us is free again.
            int i = entry_for(usb, hw, now_s);
            if (i >= 0 && held_by(usb->leases[i], hw, now_s)) usb->leases[i].until_s = 0;
        }
        return 0;
    }
    switch (*type) {
        case kDiscover: {
            int i = entry_for(usb, hw, now_s);
            if (i < 0) return 0;
            UsbDhcpLease& lease = usb->leases[i];
            if (!held_by(lease, hw, now_s)) {
                memcpy(lease.hw_address, hw, 6);
                lease.until_s = now_s + USB_NETWORK_OFFER_SECONDS;
            }
            return reply(usb, msg, kOffer, usb->dhcp[i], out, capacity);
        }
        case kRequest: {
            const uint8_t* wanted = find_option(msg, size, kOptRequestedIp, &length);
            if (!wanted || length != 4) wanted = msg + 12;  // ciaddr: renewing
            int i = entry_of_address(usb, wanted);
            bool free_for_it =
                i >= 0 && (held_by(usb->leases[i], hw, now_s) || usb->leases[i].until_s <= now_s);
            if (!free_for_it) return reply(usb, msg, kNak, nullptr, out, capacity);
            // One address per computer: another it held goes back to the pool.
            for (size_t j = 0; j < usb->dhcp_count; j++)
                if (int(j) != i && held_by(usb->leases[j], hw, now_s)) usb->leases[j].until_s = 0;
            memcpy(usb->leases[i].hw_address, hw, 6);
            usb->leases[i].until_s = now_s + USB_NETWORK_LEASE_SECONDS;
            return reply(usb, msg, kAck, usb->dhcp[i], out, capacity);
        }
        case kDecline:
        case kRelease: {
            int i = entry_for(usb, hw, now_s);
            if (i >= 0 && held_by(usb->leases[i], hw, now_s)) usb->leases[i].until_s = 0;
            return 0;
        }
        case kInform:
            return reply(usb, msg, kAck, nullptr, out, capacity);
        default:
            return 0;
    }
}
