/*
 * Models the Wi-Fi channel. On construction it loads the simulated networks from the settings file
 * and the interface MAC from the store, making a MAC on the first run. on_frame answers each
 * request type after a radio delay, through answer, which builds a fixed-size frame and sends it
 * on the model's timer. joined_ names the joined network and lost_ says whether its link is down.
 * drop and restore move networks out of and into range; for the joined network they also send
 * unsolicited reports. lost_epoch_ voids a pending give-up whenever the link changes.
 */
#include "nwp_wifi.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "nwp_store.h"

namespace sim {

namespace {

enum : uint8_t { kInit = 0, kScan = 1, kConnect = 2, kDisconnect = 3 };
enum : uint8_t {
    kOk = 0,
    kAlreadyDisconnected = 4,
    kAccessPointNotFound = 6,
    kAuthenticationFailed = 7,
};
enum : uint8_t { kLinkGone = 0, kLinkUp = 1, kLinkLost = 2 };

// Request layout: type byte, 34-byte SSID, 64-byte passphrase, then the security byte at offset
// 99, which makes 100 bytes.
constexpr size_t kSsidBytes = 34;
constexpr size_t kPassphraseBytes = 64;
// 28 slots of 36 bytes (SSID, security, RSSI magnitude) plus a count byte give 1009 body bytes,
// within the 1012 that follow the 4-byte answer header.
constexpr size_t kScanSlots = 28;
constexpr size_t kScanResultBytes = 36;
// The radio's own working times.
constexpr uint64_t kInitUs = 5000;
constexpr uint64_t kScanUs = 400000;
constexpr uint64_t kConnectUs = 150000;
constexpr uint64_t kDisconnectUs = 20000;
constexpr uint64_t kReportUs = 1000;

// A name's index is the security code carried in requests and scan answers, so the order matters.
constexpr const char* kSecurityNames[] = {
    "open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition",
};

// A dotted quad (count 4) or a colon-separated MAC address (count 6).
bool parse_bytes(const char* text, uint8_t* out, int count) {
    unsigned v[6] = {};
    char tail = 0;
    int n = count == 4 ? std::sscanf(text, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail)
                       : std::sscanf(text, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                                     &v[5], &tail);
    if (n != count) return false;
    for (int i = 0; i < count; i++) {
        if (v[i] > 255) return false;
        out[i] = uint8_t(v[i]);
    }
    return true;
}

// One network of the settings file; entries it cannot use are skipped with a note.
bool parse_network(const cJSON* item, WifiNetwork& n) {
    const cJSON* ssid = cJSON_GetObjectItem(item, "ssid");
    // The SSID must leave room for a terminator in its 34-byte field, so at most 33 characters are
    // allowed.
    if (!cJSON_IsString(ssid) || std::strlen(ssid->valuestring) >= kSsidBytes) return false;
    n.ssid = ssid->valuestring;
    if (const cJSON* s = cJSON_GetObjectItem(item, "security"); cJSON_IsString(s)) {
        size_t mode = 0;
        // Names are compared without regard to case; an unknown name rejects the whole entry.
        while (mode < std::size(kSecurityNames) && strcasecmp(s->valuestring, kSecurityNames[mode]))
            mode++;
        if (mode == std::size(kSecurityNames)) return false;
        n.security = uint8_t(mode);
    }
    if (const cJSON* p = cJSON_GetObjectItem(item, "passphrase"); cJSON_IsString(p)) {
        // The passphrase may fill all 64 bytes, because connect reads it without needing a
        // terminator.
        if (std::strlen(p->valuestring) > kPassphraseBytes) return false;
        n.passphrase = p->valuestring;
    }
    // A scan answer carries the RSSI's magnitude in one byte.
    if (const cJSON* r = cJSON_GetObjectItem(item, "rssi"); cJSON_IsNumber(r)) {
        // The range is checked on the double value before the integer form is taken.
        if (r->valuedouble < -255 || r->valuedouble > 255) return false;
        n.rssi = r->valueint;
    }
    if (const cJSON* c = cJSON_GetObjectItem(item, "channel"); cJSON_IsNumber(c))
        n.channel = uint16_t(c->valueint);
    if (const cJSON* d = cJSON_GetObjectItem(item, "dhcp"); cJSON_IsBool(d))
        n.dhcp = cJSON_IsTrue(d);
    struct Field {
        const char* key;
        uint8_t* out;
        int count;
    } fields[] = {{"bssid", n.bssid.data(), 6},
                  {"address", n.address.data(), 4},
                  {"netmask", n.netmask.data(), 4},
                  {"gateway", n.gateway.data(), 4}};
    for (const Field& f : fields) {
        const cJSON* v = cJSON_GetObjectItem(item, f.key);
        // A key that is present but is not a string, or does not parse, rejects the entry; a
        // missing key keeps the default.
        if (v && (!cJSON_IsString(v) || !parse_bytes(v->valuestring, f.out, f.count))) return false;
    }
    return true;
}

std::vector<WifiNetwork> load_networks(const std::filesystem::path& path) {
    std::vector<WifiNetwork> out;
    std::vector<uint8_t> text;
    if (!nwp_store_read(path, text)) return out;
    // If parsing fails, root is null, the loop finds no list, and the failure is reported after
    // the loop.
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(text.data()), text.size());
    const cJSON* list = cJSON_GetObjectItem(root, "networks");
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list) {
        WifiNetwork n;
        if (parse_network(item, n)) {
            out.push_back(n);
        } else {
            std::fprintf(stderr, "co-processor model: %s: a network entry was skipped\n",
                         path.c_str());
        }
    }
    if (!root) std::fprintf(stderr, "co-processor model: %s is not JSON\n", path.c_str());
    cJSON_Delete(root);
    return out;
}

}  // namespace

NwpWifi::NwpWifi(NwpModel& model) : model_(model) {
    std::filesystem::path dir(model.state_dir());
    networks_ = load_networks(dir / "wifi_networks.json");
    std::vector<uint8_t> stored;
    // A stored MAC of any other length is ignored and a new one is made.
    if (nwp_store_read(dir / "wifi_mac", stored) && stored.size() == mac_.size()) {
        std::copy(stored.begin(), stored.end(), mac_.begin());
        return;
    }
    // First run: a locally administered, individual address of its own.
    std::random_device random;
    for (uint8_t& b : mac_) b = uint8_t(random());
    // Clearing bit 0 of the first byte makes the address individual; setting bit 1 makes it
    // locally administered.
    mac_[0] = uint8_t((mac_[0] & 0xFC) | 0x02);
    nwp_store_write(dir / "wifi_mac", mac_.data(), mac_.size());
}

WifiNetwork* NwpWifi::network(const std::string& ssid) {
    for (WifiNetwork& n : networks_)
        if (n.ssid == ssid) return &n;
    return nullptr;
}

void NwpWifi::on_reset() {
    joined_.clear();
    lost_ = false;
    lost_epoch_++;
}

void NwpWifi::answer(uint8_t type, uint8_t status, const std::vector<uint8_t>& body,
                     uint64_t delay_us) {
    std::vector<uint8_t> frame(kResponseBytes, 0);
    frame[0] = type;
    frame[1] = status;
    // Bodies longer than 1012 bytes are cut to fit after the header; bytes 2 and 3 stay zero.
    std::copy_n(body.begin(), std::min(body.size(), kResponseBytes - 4), frame.begin() + 4);
    model_.after_us(delay_us,
                    [this, frame] { model_.send_frame(kChannel, frame.data(), frame.size()); });
}

void NwpWifi::report(uint8_t state) {
    const WifiNetwork* n = network(joined_);
    std::vector<uint8_t> body(16, 0);
    body[0] = state;
    if (n) {
        std::memcpy(body.data() + 1, n->bssid.data(), 6);
        // RSSI goes out as a 4-byte int in host byte order at offset 8, and the channel as
        // little-endian at 12. With no joined network, the body is the state byte followed by
        // zeros.
        int32_t rssi = n->rssi;
        std::memcpy(body.data() + 8, &rssi, 4);
        body[12] = uint8_t(n->channel);
        body[13] = uint8_t(n->channel >> 8);
    }
    answer(kBackendInfo, kOk, body, kReportUs);
}

void NwpWifi::on_frame(const uint8_t* data, size_t size) {
    // A bad length or unknown type is counted and dropped without an answer. Valid requests are
    // counted even while silent, before that check.
    if (size != kRequestBytes || data[0] > kDisconnect) {
        counters_.bad_requests++;
        return;
    }
    uint8_t type = data[0];
    counters_.requests[type]++;
    if (silent_) return;
    switch (type) {
        case kInit:
            joined_.clear();
            lost_ = false;
            answer(kInit, kOk, std::vector<uint8_t>(mac_.begin(), mac_.end()), kInitUs);
            break;
        case kScan: {
            std::vector<uint8_t> body(kScanSlots * kScanResultBytes + 1, 0);
            size_t count = 0;
            for (const WifiNetwork& n : networks_) {
                // Networks out of range are skipped, and any beyond 28 are dropped. An SSID of at
                // most 33 bytes leaves a zero after it in its 34-byte slot.
                if (!n.in_range || count == kScanSlots) continue;
                uint8_t* slot = body.data() + count * kScanResultBytes;
                std::memcpy(slot, n.ssid.data(), n.ssid.size());
                slot[kSsidBytes] = n.security;
                slot[kSsidBytes + 1] = uint8_t(n.rssi < 0 ? -n.rssi : n.rssi);
                count++;
            }
            body.back() = uint8_t(count);
            answer(kScan, kOk, body, kScanUs);
            break;
        }
        case kConnect:
            connect(data);
            break;
        case kDisconnect: {
            uint8_t status = joined_.empty() ? kAlreadyDisconnected : kOk;
            joined_.clear();
            lost_ = false;
            lost_epoch_++;
            answer(kDisconnect, status, {}, kDisconnectUs);
            break;
        }
    }
}

void NwpWifi::connect(const uint8_t* request) {
    // The SSID field is read up to its terminator or its end, the passphrase as all 64 bytes up
    // to the first NUL: a 64-digit hex PSK fills the field.
    const char* ssid_field = reinterpret_cast<const char*>(request + 1);
    // strnlen bounds each read to its field, so a field with no NUL is taken whole.
    std::string ssid(ssid_field, strnlen(ssid_field, kSsidBytes));
    const char* pass_field = reinterpret_cast<const char*>(request + 1 + kSsidBytes);
    std::string passphrase(pass_field, strnlen(pass_field, kPassphraseBytes));
    uint8_t security = request[1 + kSsidBytes + kPassphraseBytes];

    // Any earlier join is left before the new attempt; the epoch bump voids a give-up pending on
    // it.
    joined_.clear();
    lost_ = false;
    lost_epoch_++;
    const WifiNetwork* n = network(ssid);
    uint8_t status = kOk;
    if (!n || !n->in_range) {
        status = kAccessPointNotFound;
    } else if (security != n->security || (n->security != 0 && passphrase != n->passphrase)) {
        status = kAuthenticationFailed;
    } else {
        joined_ = ssid;
    }
    answer(kConnect, status, {}, kConnectUs);
}

void NwpWifi::drop(const std::string& ssid) {
    WifiNetwork* n = network(ssid);
    if (!n || !n->in_range) return;
    n->in_range = false;
    // Only the joined network, when not already lost, starts a loss. It reports "lost" at once and
    // arms a one-minute give-up tied to this epoch.
    if (ssid != joined_ || lost_) return;
    lost_ = true;
    uint64_t epoch = ++lost_epoch_;
    report(kLinkLost);
    model_.after_us(kGiveUpUs, [this, epoch] {
        // A later restore, reset, connect or disconnect has bumped the epoch, so this give-up no
        // longer applies.
        if (epoch != lost_epoch_) return;
        // The report is sent before joined_ is cleared, so it still carries the network's BSSID,
        // RSSI and channel.
        report(kLinkGone);
        joined_.clear();
        lost_ = false;
    });
}

void NwpWifi::restore(const std::string& ssid) {
    WifiNetwork* n = network(ssid);
    if (!n || n->in_range) return;
    n->in_range = true;
    if (ssid != joined_ || !lost_) return;
    lost_ = false;
    lost_epoch_++;
    report(kLinkUp);
}

bool NwpWifi::dhcp_lease(const uint8_t hw_address[6], uint8_t address[4], uint8_t netmask[4],
                         uint8_t gateway[4]) {
    const WifiNetwork* n = network(joined_);
    // A lease is given only when a network is joined, its link is up, its DHCP answers and the
    // request comes from this interface's MAC.
    if (!n || lost_ || !n->dhcp || std::memcmp(hw_address, mac_.data(), 6) != 0) return false;
    std::memcpy(address, n->address.data(), 4);
    std::memcpy(netmask, n->netmask.data(), 4);
    std::memcpy(gateway, n->gateway.data(), 4);
    counters_.leases++;
    return true;
}

}  // namespace sim
