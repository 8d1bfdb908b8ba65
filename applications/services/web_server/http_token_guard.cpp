// The per-peer table behind the access gate's answer to guessed tokens. It lives on the web
// server thread like the rest of the gate, and keeps nothing of the tokens themselves.

#include "http_token_guard.h"

#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>

#define TAG "HttpApi"

namespace {

struct Peer {
    uint8_t ip[4];
    bool used;
    uint32_t tries;        // wrong tokens in the current run
    uint32_t total;        // wrong tokens since the peer was last forgotten
    uint32_t runs;         // runs that ended in a wait
    uint32_t last_ms;      // the last wrong token
    uint32_t wait_end_ms;  // the end of the current wait (meaningful while waiting)
    bool waiting;
};

// Tick arithmetic that survives the 49-day wrap of the millisecond tick.
bool reached(uint32_t now_ms, uint32_t when_ms) {
    return int32_t(now_ms - when_ms) >= 0;
}

uint32_t wait_for_run(uint32_t runs) {
    uint32_t wait = HTTP_TOKEN_GUARD_FIRST_WAIT_S;
    for (uint32_t i = 1; i < runs && wait < HTTP_TOKEN_GUARD_LONGEST_WAIT_S; i++) wait *= 2;
    return wait < HTTP_TOKEN_GUARD_LONGEST_WAIT_S ? wait : HTTP_TOKEN_GUARD_LONGEST_WAIT_S;
}

}  // namespace

struct HttpTokenGuard {
    Peer peers[HTTP_TOKEN_GUARD_PEERS];

    Peer* find(const uint8_t ip[4]) {
        for (Peer& p : peers)
            if (p.used && memcmp(p.ip, ip, 4) == 0) return &p;
        return nullptr;
    }

    // The peer's entry, made when new: a free one, else the one quiet the longest (never one
    // that is sitting out a wait while another is not).
    Peer* take(const uint8_t ip[4], uint32_t now_ms) {
        if (Peer* p = find(ip)) return p;
        Peer* victim = nullptr;
        for (Peer& p : peers) {
            if (!p.used) {
                victim = &p;
                break;
            }
            bool p_waits = p.waiting && !reached(now_ms, p.wait_end_ms);
            bool v_waits = victim && victim->waiting && !reached(now_ms, victim->wait_end_ms);
            if (!victim || (v_waits && !p_waits) ||
                (v_waits == p_waits && now_ms - p.last_ms > now_ms - victim->last_ms))
                victim = &p;
        }
        *victim = Peer{};
        memcpy(victim->ip, ip, 4);
        victim->used = true;
        return victim;
    }
};

HttpTokenGuard* http_token_guard_alloc(void) {
    auto* guard = static_cast<HttpTokenGuard*>(malloc(sizeof(HttpTokenGuard)));
    memset(guard, 0, sizeof *guard);
    return guard;
}

void http_token_guard_free(HttpTokenGuard* guard) {
    vemi_check(guard);
    free(guard);
}

uint32_t http_token_guard_wait_s(const HttpTokenGuard* guard, const uint8_t peer[4],
                                 uint32_t now_ms) {
    vemi_check(guard && peer);
    const Peer* p = const_cast<HttpTokenGuard*>(guard)->find(peer);
    if (!p || !p->waiting || reached(now_ms, p->wait_end_ms)) return 0;
    return (p->wait_end_ms - now_ms + 999) / 1000;
}

uint32_t http_token_guard_failed(HttpTokenGuard* guard, const uint8_t peer[4], uint32_t now_ms) {
    vemi_check(guard && peer);
    Peer* p = guard->take(peer, now_ms);
    if (p->total > 0 && now_ms - p->last_ms >= HTTP_TOKEN_GUARD_FORGET_S * 1000u) {
        *p = Peer{};
        memcpy(p->ip, peer, 4);
        p->used = true;
    }
    p->last_ms = now_ms;
    p->total++;
    p->waiting = false;
    if (++p->tries < HTTP_TOKEN_GUARD_FREE_TRIES) return 0;
    p->tries = 0;
    p->runs++;
    uint32_t wait = wait_for_run(p->runs);
    p->waiting = true;
    p->wait_end_ms = now_ms + wait * 1000u;
    VEMI_LOG_W(TAG, "%lu wrong API tokens from %u.%u.%u.%u: refusing it for %lu s",
               (unsigned long)p->total, peer[0], peer[1], peer[2], peer[3], (unsigned long)wait);
    return wait;
}

void http_token_guard_passed(HttpTokenGuard* guard, const uint8_t peer[4]) {
    vemi_check(guard && peer);
    if (Peer* p = guard->find(peer)) *p = Peer{};
}
