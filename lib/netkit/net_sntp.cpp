#include "net_sntp.h"

#include <crypto_port/crypto_port.h>
#include <stdio.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/vemi_kernel.h>

#include "net_mgr_internal.h"
#include "net_url.h"

namespace {

constexpr size_t kPacketSize = 48;
constexpr uint8_t kModeClient = 3;
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kVersion = 4;
constexpr uint8_t kLeapAlarm = 3;  // the server's clock is not synchronised
constexpr uint8_t kStratumMax = 15;
// Seconds from 1900-01-01 (the protocol's epoch) to 1970-01-01.
constexpr int64_t kUnixEpoch = 2208988800LL;

struct SntpState {
    NetTimer* timer;
    uint8_t nonce[8];  // our transmit timestamp: the server echoes it as the origin
    uint32_t sent_tick;
    bool answered;
    char error[80];
};

SntpState* state_of(NetConnImpl* c) {
    return static_cast<SntpState*>(c->proto_state);
}

uint32_t get_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A timestamp in milliseconds since the Unix epoch. The 32-bit seconds wrap in 2036: values
// with the top bit clear belong to the era after that.
int64_t timestamp_ms(const uint8_t* p) {
    int64_t seconds = get_be32(p);
    if (seconds < 0x80000000LL) seconds += 0x100000000LL;
    int64_t fraction_ms = int64_t((uint64_t(get_be32(p + 4)) * 1000) >> 32);
    return (seconds - kUnixEpoch) * 1000 + fraction_ms;
}

bool is_zero(const uint8_t* p, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (p[i]) return false;
    return true;
}

// Why the answer p (len bytes) gives no time, or NULL when it does.
const char* check_answer(SntpState* st, const uint8_t* p, size_t len) {
    if (len < kPacketSize) {
        snprintf(st->error, sizeof st->error, "SNTP answer too short (%zu bytes)", len);
        return st->error;
    }
    uint8_t leap = p[0] >> 6, mode = p[0] & 7, stratum = p[1];
    if (mode != kModeServer) {
        snprintf(st->error, sizeof st->error, "SNTP answer is not from a server (mode %u)", mode);
        return st->error;
    }
    if (stratum == 0) {
        // A "kiss of death": the reference id carries the server's reason in ASCII.
        char code[5] = {};
        for (int i = 0; i < 4; i++)
            code[i] = (p[12 + i] >= 0x20 && p[12 + i] < 0x7F) ? char(p[12 + i]) : '?';
        snprintf(st->error, sizeof st->error, "SNTP server refused the request (%s)", code);
        return st->error;
    }
    if (stratum > kStratumMax) {
        snprintf(st->error, sizeof st->error, "SNTP server is not synchronised (stratum %u)",
                 stratum);
        return st->error;
    }
    if (leap == kLeapAlarm) return "SNTP server is not synchronised (leap indicator 3)";
    if (memcmp(p + 24, st->nonce, sizeof st->nonce) != 0)
        return "SNTP answer does not match the request";
    if (is_zero(p + 40, 8)) return "SNTP answer carries no time";
    return nullptr;
}

void sntp_attach(NetConnImpl* c) {
    SntpState* st = static_cast<SntpState*>(calloc(1, sizeof(SntpState)));
    c->proto_state = st;
    // The device may not know the time yet: a random transmit timestamp ties the answer to
    // this request.
    vemi_check(crypto_port_random(st->nonce, sizeof st->nonce), "no random bytes");
    uint8_t request[kPacketSize] = {};
    request[0] = uint8_t(kVersion << 3 | kModeClient);
    memcpy(request + 40, st->nonce, sizeof st->nonce);
    net_buf_append(&c->send, request, sizeof request);
    st->sent_tick = vemi_get_tick();
}

void sntp_detach(NetConnImpl* c) {
    SntpState* st = state_of(c);
    if (!st) return;
    if (st->timer) net_mgr_timer_free(c->mgr, st->timer);
    free(st);
    c->proto_state = nullptr;
}

void sntp_recv(NetConnImpl* c) {
    SntpState* st = state_of(c);
    const uint8_t* p = c->recv.data;
    size_t len = c->recv.len;
    if (st->answered) {
        c->recv.len = 0;
        return;
    }
    st->answered = true;
    const char* error = check_answer(st, p, len);
    if (error) {
        c->recv.len = 0;
        net_conn_emit(c, NetEventError, const_cast<char*>(error));
        c->close_now = true;
        return;
    }
    // The server's transmit time, moved on by half the round trip (less the time the server
    // held the request).
    int64_t received = timestamp_ms(p + 32), sent = timestamp_ms(p + 40);
    int64_t delay = int64_t(vemi_get_tick() - st->sent_tick) - (sent - received);
    if (delay < 0) delay = 0;
    int64_t now_ms = sent + delay / 2;
    c->recv.len = 0;
    net_conn_emit(c, NetEventSntpTime, &now_ms);
    c->close_now = true;
}

const NetProtocol kSntp = {sntp_attach, sntp_recv, nullptr, nullptr, sntp_detach, nullptr, nullptr};

void sntp_timeout(void* arg) {
    NetConnImpl* c = static_cast<NetConnImpl*>(arg);
    if (c->closed || c->close_now) return;
    net_conn_emit(c, NetEventError, const_cast<char*>("SNTP server did not answer"));
    c->close_now = true;
}

}  // namespace

NetConn* net_sntp_connect(NetMgr* mgr, const char* url, uint32_t timeout_ms, NetEventHandler fn,
                          void* fn_data) {
    NetUrl u;
    if (!net_url_parse(url, &u) || !net_str_case_eq(u.scheme, "udp"))
        return net_mgr_connect_refused(mgr, fn, fn_data, &kSntp, "SNTP needs a udp:// URL");
    NetConnImpl* c = static_cast<NetConnImpl*>(net_mgr_connect_with(mgr, url, fn, fn_data, &kSntp));
    state_of(c)->timer = net_mgr_timer_add(mgr, timeout_ms, NetTimerOnce, sntp_timeout, c);
    return c;
}
