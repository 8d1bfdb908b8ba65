// The USB descriptors of the network adapter and its vendor requests.

#include "usb_descriptors.h"

#include <string.h>

namespace {

// Bit 7 marks IN endpoints: 0x81 and 0x82 send to the computer, 0x02 receives from it.
constexpr uint8_t kNotifyEndpoint = 0x81, kBulkIn = 0x82, kBulkOut = 0x02;
// An Ethernet frame without its check sequence: 14 header bytes and a 1500-byte payload.
constexpr uint16_t kMaxSegment = 1514;
constexpr uint8_t kStringInterface = 4;
// Indexed by string index; 0 (languages) and 3 (serial) are answered before this table is read,
// and USB_STRING_MAC lies past its end.
constexpr const char* kStrings[] = {nullptr, "Korvane Devices Inc.", "PLIM Bar USB Ethernet",
                                    nullptr, "Network Interface"};
// Caps the serial at 32 characters, so its string descriptor is at most 2 + 64 = 66 bytes.
constexpr size_t kSerialMax = 32;
// The platform capabilities' identifiers, as the byte order of the wire has them.
constexpr uint8_t kWebUsbUuid[16] = {0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47,
                                     0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65};
constexpr uint8_t kMsOs20Uuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                     0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};
constexpr uint32_t kWindowsVersion = 0x06030000;  // 8.1 and later
// WebUSB GET_URL arrives with this wIndex; only URL index 1, the landing page named in the BOS, is
// answered.
constexpr uint16_t kWebUsbGetUrl = 2;
constexpr uint16_t kMsOs20GetSet = 7;
constexpr const char* kGuidName = "DeviceInterfaceGUIDs";
constexpr const char* kGuid = "{12345678-0D08-43FD-8B3E-127CA8AFFF9D}";

// Writes little-endian fields at p, with n counting the bytes written and no bounds check: each
// caller either passes an array of the size it fills or checks capacity first.
struct Out {
    uint8_t* p;
    size_t n = 0;
    void u8(uint8_t v) { p[n++] = v; }
    void u16(uint16_t v) {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void bytes(const uint8_t* b, size_t len) {
        memcpy(p + n, b, len);
        n += len;
    }
    // Text as UTF-16LE (the texts here are ASCII), with `nuls` terminators.
    void utf16(const char* text, size_t nuls) {
        for (const char* c = text; *c; c++) u16(uint8_t(*c));
        for (size_t i = 0; i < nuls; i++) u16(0);
    }
    void endpoint(uint8_t address, uint8_t attributes, uint16_t size, uint8_t interval) {
        u8(7), u8(5), u8(address), u8(attributes), u16(size), u8(interval);
    }
    void interface(uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t klass, uint8_t sub,
                   uint8_t string) {
        u8(9), u8(4), u8(number), u8(alt), u8(endpoints), u8(klass), u8(sub), u8(0), u8(string);
    }
};

}  // namespace

extern "C" {

size_t usb_descriptor_device(uint8_t out[USB_DEVICE_DESCRIPTOR_SIZE]) {
    Out o{out};
    // Length 18, type 1 (device), bcdUSB 2.1: a version above 2.0 is what makes hosts ask for the
    // BOS descriptor.
    o.u8(18), o.u8(1), o.u16(0x0210);
    o.u8(0xEF), o.u8(0x02), o.u8(0x01);  // interface association
    o.u8(64);
    o.u16(USB_NETWORK_VID), o.u16(USB_NETWORK_PID), o.u16(0x0101);
    o.u8(1), o.u8(2), o.u8(3);  // manufacturer, product, serial number
    o.u8(1);
    return o.n;
}

// Configuration header, interface association, the communication interface with its class
// descriptors and notification endpoint, then the data interface; 94 bytes in all. Only the bulk
// packet size depends on speed.
size_t usb_descriptor_config(bool high_speed, bool other_speed,
                             uint8_t out[USB_CONFIG_DESCRIPTOR_SIZE]) {
    Out o{out};
    o.u8(9), o.u8(other_speed ? 7 : 2), o.u16(USB_CONFIG_DESCRIPTOR_SIZE);
    o.u8(2), o.u8(1), o.u8(0), o.u8(0x80), o.u8(250);  // bus powered, 500 mA
    // The function: a communication and a data interface.
    o.u8(8), o.u8(11), o.u8(0), o.u8(2), o.u8(0x02), o.u8(0x0D), o.u8(0), o.u8(kStringInterface);
    o.interface(0, 0, 1, 0x02, 0x0D, kStringInterface);
    o.u8(5), o.u8(0x24), o.u8(0x00), o.u16(0x0110);          // header
    o.u8(5), o.u8(0x24), o.u8(0x06), o.u8(0), o.u8(1);       // union: 0 controls 1
    o.u8(13), o.u8(0x24), o.u8(0x0F), o.u8(USB_STRING_MAC);  // Ethernet networking
    o.u32(0), o.u16(kMaxSegment), o.u16(0), o.u8(0);
    o.u8(6), o.u8(0x24), o.u8(0x1A), o.u16(0x0100), o.u8(0);  // NCM 1.00
    o.endpoint(kNotifyEndpoint, 0x03, 64, 10);
    uint16_t bulk = high_speed ? 512 : 64;
    // Data interface setting 0 has no endpoints and setting 1 has the bulk pair; the host selects
    // setting 1 to start traffic.
    o.interface(1, 0, 0, 0x0A, 0x00, 0);
    o.interface(1, 1, 2, 0x0A, 0x00, 0);
    o.endpoint(kBulkIn, 0x02, bulk, 0);
    o.endpoint(kBulkOut, 0x02, bulk, 0);
    return o.n;
}

size_t usb_descriptor_bos(uint8_t out[USB_BOS_DESCRIPTOR_SIZE]) {
    Out o{out};
    o.u8(5), o.u8(0x0F), o.u16(USB_BOS_DESCRIPTOR_SIZE), o.u8(2);
    o.u8(24), o.u8(0x10), o.u8(0x05), o.u8(0);
    o.bytes(kWebUsbUuid, 16);
    o.u16(0x0100), o.u8(USB_VENDOR_REQUEST_WEBUSB), o.u8(1);  // landing page 1
    o.u8(28), o.u8(0x10), o.u8(0x05), o.u8(0);
    o.bytes(kMsOs20Uuid, 16);
    // The host fetches the descriptor set with this vendor code and length, which
    // usb_vendor_request answers; the last byte, 0, asks for no alternate enumeration.
    o.u32(kWindowsVersion), o.u16(USB_MS_OS_20_SET_SIZE), o.u8(USB_VENDOR_REQUEST_MS_OS_20),
        o.u8(0);
    return o.n;
}

size_t usb_descriptor_string(uint8_t index, const char* serial, const uint8_t mac[6], uint8_t* out,
                             size_t capacity) {
    char text[kSerialMax + 1];
    if (index == 0) {
        if (capacity < 4) return 0;
        Out o{out};
        o.u8(4), o.u8(3), o.u16(0x0409);
        return o.n;
    }
    if (index == 3) {
        strncpy(text, serial, kSerialMax);
        text[kSerialMax] = '\0';
    } else if (index == USB_STRING_MAC) {
        static const char kHex[] = "0123456789ABCDEF";
        // Two uppercase hex digits per byte, high nibble first: 0x02 0xA5 gives "02A5".
        for (int i = 0; i < 6; i++) {
            text[2 * i] = kHex[mac[i] >> 4];
            text[2 * i + 1] = kHex[mac[i] & 15];
        }
        text[12] = '\0';
    } else if (index < sizeof kStrings / sizeof kStrings[0] && kStrings[index]) {
        strncpy(text, kStrings[index], kSerialMax);
        text[kSerialMax] = '\0';
    } else {
        return 0;
    }
    // Two header bytes plus two per character: "Network Interface" (17 characters) gives 36.
    size_t length = 2 + 2 * strlen(text);
    if (capacity < length) return 0;
    Out o{out};
    o.u8(uint8_t(length)), o.u8(3);
    o.utf16(text, 0);
    return o.n;
}

long usb_vendor_request(const UsbNetworkSettings* settings, uint8_t request, uint16_t value,
                        uint16_t index, uint8_t* out, size_t capacity) {
    Out o{out};
    if (request == USB_VENDOR_REQUEST_WEBUSB && index == kWebUsbGetUrl && value == 1) {
        // "http://" is scheme 0; the host name is 1..63 characters, so the length fits.
        size_t length = 3 + strlen(settings->hostname) + strlen(".local");
        if (capacity < length) return -1;
        // Type 3, scheme 0, then the URL without its scheme; hostname "abc" gives length 3 + 3 + 6
        // = 12.
        o.u8(uint8_t(length)), o.u8(3), o.u8(0);
        o.bytes(reinterpret_cast<const uint8_t*>(settings->hostname), strlen(settings->hostname));
        o.bytes(reinterpret_cast<const uint8_t*>(".local"), 6);
        return long(o.n);
    }
    if (request == USB_VENDOR_REQUEST_MS_OS_20 && index == kMsOs20GetSet) {
        if (capacity < USB_MS_OS_20_SET_SIZE) return -1;
        o.u16(10), o.u16(0x00), o.u32(kWindowsVersion), o.u16(USB_MS_OS_20_SET_SIZE);
        // Configuration subset header; its length is all but the 10-byte set header, 168.
        o.u16(8), o.u16(0x01), o.u8(0), o.u8(0), o.u16(USB_MS_OS_20_SET_SIZE - 10);
        // Function subset header for interface 0, covering the remaining 160 bytes.
        o.u16(8), o.u16(0x02), o.u8(0), o.u8(0), o.u16(USB_MS_OS_20_SET_SIZE - 18);
        o.u16(20), o.u16(0x03);
        const uint8_t compatible[16] = {'W', 'I', 'N', 'N', 'C', 'M'};
        o.bytes(compatible, 16);
        // UTF-16 byte sizes: the 20-character name and its terminator give 42, the 38-character
        // GUID and two terminators, which end the multi-string list, give 80; the property is 10 +
        // 42 + 80 = 132, and 10 + 8 + 8 + 20 + 132 = 178.
        size_t name = 2 * (strlen(kGuidName) + 1), data = 2 * (strlen(kGuid) + 2);
        o.u16(uint16_t(10 + name + data)), o.u16(0x04), o.u16(7);  // REG_MULTI_SZ
        o.u16(uint16_t(name));
        o.utf16(kGuidName, 1);
        o.u16(uint16_t(data));
        o.utf16(kGuid, 2);
        return long(o.n);
    }
    return -1;
}

}  // extern "C"
