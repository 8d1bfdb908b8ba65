// The USB descriptors and vendor-request answers, byte for byte as a computer reads them.

#include <gtest/gtest.h>
#include <usb_network/usb_descriptors.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Widens each char to two bytes: the char itself first, then a zero high byte, so only ASCII text
// comes out right. nuls appends that many two-byte zero terminators; for example, ("ab", 1) gives
// {'a',0,'b',0,0,0}.
Bytes utf16(const std::string& text, size_t nuls = 0) {
    Bytes b;
    for (char c : text) b.insert(b.end(), {uint8_t(c), 0});
    for (size_t i = 0; i < nuls; i++) b.insert(b.end(), {0, 0});
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

TEST(UsbDescriptors, DeviceConfigurationAndBos) {
    uint8_t buf[256];
    // The return value is the number of bytes written, 18 for the device descriptor.
    ASSERT_EQ(usb_descriptor_device(buf), 18u);
    EXPECT_EQ(Bytes(buf, buf + 18), (Bytes{18, 1, 0x10, 0x02, 0xEF, 0x02, 0x01, 64, 0x5E, 0x3A,
                                           0x01, 0x0B, 0x01, 0x01, 1, 2, 3, 1}));

    // Only the descriptor type byte and the two bulk packet-size bytes vary. The size is
    // little-endian, so (64, 0) means 64 and (0, 2) means 512.
    auto config = [](uint8_t type, uint8_t bulk_lo, uint8_t bulk_hi) {
        // clang-format off
        return Bytes{
            9, type, 94, 0, 2, 1, 0, 0x80, 250,                   // configuration, 500 mA
            8, 11, 0, 2, 0x02, 0x0D, 0, 4,                        // interface association
            9, 4, 0, 0, 1, 0x02, 0x0D, 0, 4,                      // communication (NCM)
            5, 0x24, 0x00, 0x10, 0x01,                            // header, CDC 1.10
            5, 0x24, 0x06, 0, 1,                                  // union
            13, 0x24, 0x0F, 5, 0, 0, 0, 0, 0xEA, 0x05, 0, 0, 0,   // Ethernet: MAC string, 1514
            6, 0x24, 0x1A, 0x00, 0x01, 0,                         // NCM 1.00
            7, 5, 0x81, 0x03, 64, 0, 10,                          // notifications
            9, 4, 1, 0, 0, 0x0A, 0, 0, 0,                         // data, no endpoints
            9, 4, 1, 1, 2, 0x0A, 0, 0, 0,                         // data, alternate setting 1
            7, 5, 0x82, 0x02, bulk_lo, bulk_hi, 0,                // bulk in
            7, 5, 0x02, 0x02, bulk_lo, bulk_hi, 0,                // bulk out
        };
        // clang-format on
    };
    // high selects the 512-byte bulk size and other selects type 7 instead of 2. All four
    // combinations are tried.
    struct Case {
        bool high, other;
        Bytes expected;
    } cases[] = {
        {false, false, config(2, 64, 0)},
        {true, false, config(2, 0, 2)},
        {true, true, config(7, 0, 2)},
        {false, true, config(7, 64, 0)},
    };
    for (const Case& c : cases) {
        // Checks the expected table's own size first, so a mistyped table fails here rather than
        // as a confusing mismatch.
        ASSERT_EQ(c.expected.size(), 94u);
        ASSERT_EQ(usb_descriptor_config(c.high, c.other, buf), 94u);
        EXPECT_EQ(Bytes(buf, buf + 94), c.expected) << c.high << c.other;
    }

    ASSERT_EQ(usb_descriptor_bos(buf), 57u);
    Bytes bos = {5,    0x0F, 57,   0,    2,    24,   0x10, 0x05, 0,    0x38, 0xB6, 0x08,
                 0x34, 0xA9, 0x09, 0xA0, 0x47, 0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6,
                 0x65, 0x00, 0x01, 1,    1,    28,   0x10, 0x05, 0,    0xDF, 0x60, 0xDD,
                 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A,
                 0x9F, 0x00, 0x00, 0x03, 0x06, 178,  0,    2,    0};
    EXPECT_EQ(Bytes(buf, buf + 57), bos);
}

TEST(UsbDescriptors, Strings) {
    const uint8_t mac[6] = {0x02, 0xAB, 0x00, 0x12, 0xCD, 0xEF};
    const std::string long_id(40, '7');
    struct Case {
        uint8_t index;
        const char* serial;
        // Each case gives a descriptor index and serial; empty text means usb_descriptor_string
        // must return 0.
        Bytes text;  // empty: no such string
    } cases[] = {
        {1, "", utf16("Korvane Devices Inc.")},
        {2, "", utf16("PLIM Bar USB Ethernet")},
        {3, "0042A1B2C3", utf16("0042A1B2C3")},
        {3, long_id.c_str(), utf16(std::string(32, '7'))},  // at most 32 characters
        {4, "", utf16("Network Interface")},
        {5, "", utf16("02AB0012CDEF")},
        {6, "", {}},
    };
    uint8_t buf[256];
    // Index 0 yields a fixed 4-byte answer, whatever the serial and MAC.
    ASSERT_EQ(usb_descriptor_string(0, "", mac, buf, sizeof buf), 4u);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{4, 3, 0x09, 0x04}));
    for (const Case& c : cases) {
        size_t n = usb_descriptor_string(c.index, c.serial, mac, buf, sizeof buf);
        if (c.text.empty()) {
            EXPECT_EQ(n, 0u) << int(c.index);
            continue;
        }
        // Every string descriptor is a length byte of 2 + text bytes, type 3, then the text. For
        // example, the 10-character serial gives 20 text bytes and a length of 22. A 40-character
        // serial is cut to 32 characters, and index 5 spells the MAC as 12 upper-case hex digits.
        EXPECT_EQ(Bytes(buf, buf + n), cat({{uint8_t(2 + c.text.size()), 3}, c.text}))
            << int(c.index);
    }
}

TEST(UsbDescriptors, VendorRequests) {
    UsbNetworkSettings s;
    usb_network_settings_default(&s);
    uint8_t buf[512];
    long n = usb_vendor_request(&s, 1, 1, 2, buf, sizeof buf);
    std::string url = "zedoduz.local";
    // std::max keeps a -1 stall result from becoming a huge range.
    EXPECT_EQ(Bytes(buf, buf + std::max(n, 0L)),
              cat({{uint8_t(3 + url.size()), 3, 0}, Bytes(url.begin(), url.end())}));
    // The longest host name still fits the length byte.
    std::string longest(63, 'h');
    strcpy(s.hostname, longest.c_str());
    n = usb_vendor_request(&s, 1, 1, 2, buf, sizeof buf);
    // The answer is three header bytes, the 63-character name and six more bytes, 72 in all. This
    // still fits the single length byte in buf[0].
    ASSERT_EQ(n, 3 + 63 + 6);
    EXPECT_EQ(buf[0], 72);

    n = usb_vendor_request(&s, 2, 0, 7, buf, sizeof buf);
    Bytes set = cat({
        {10, 0, 0, 0, 0x00, 0x00, 0x03, 0x06, 178, 0},  // set header
        {8, 0, 1, 0, 0, 0, 168, 0},                     // configuration subset
        {8, 0, 2, 0, 0, 0, 160, 0},                     // function subset: interface 0 on
        {20, 0, 3, 0, 'W', 'I', 'N', 'N', 'C', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {132, 0, 4, 0, 7, 0, 42, 0},
        utf16("DeviceInterfaceGUIDs", 1),
        {80, 0},
        utf16("{12345678-0D08-43FD-8B3E-127CA8AFFF9D}", 2),
    });
    // Checks the hand-built table against its own stated size of 178 before comparing.
    ASSERT_EQ(set.size(), 178u);
    EXPECT_EQ(Bytes(buf, buf + std::max(n, 0L)), set);

    // Everything else is stalled.
    struct Stalled {
        uint8_t request;
        uint16_t value, index;
    } stalled[] = {{2, 0, 6}, {1, 1, 1}, {1, 2, 2}, {3, 0, 7}, {0, 0, 0}};
    // Each of these request, value and index combinations returns -1.
    for (const Stalled& r : stalled)
        EXPECT_EQ(usb_vendor_request(&s, r.request, r.value, r.index, buf, sizeof buf), -1)
            << int(r.request) << " " << r.value << " " << r.index;
}
