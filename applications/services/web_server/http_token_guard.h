// Guessing the access key: a peer that sends a few wrong tokens in a row is refused (429) for a
// while before it may try again, and the while doubles with every further run of wrong tokens.
// A four-digit key would otherwise fall to a script in seconds; with the guard it takes weeks,
// while a person who mistyped once or twice never notices.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Wrong tokens a peer may send before it has to wait.
#define HTTP_TOKEN_GUARD_FREE_TRIES 5u
// The first wait, doubled with each further run of wrong tokens up to the longest.
#define HTTP_TOKEN_GUARD_FIRST_WAIT_S 4u
#define HTTP_TOKEN_GUARD_LONGEST_WAIT_S 600u
// A peer quiet for this long after its last wrong token starts afresh.
#define HTTP_TOKEN_GUARD_FORGET_S 1800u
// Peers followed at once; beyond them the one quiet the longest makes room.
#define HTTP_TOKEN_GUARD_PEERS 16u

typedef struct HttpTokenGuard HttpTokenGuard;

HttpTokenGuard* http_token_guard_alloc(void);
void http_token_guard_free(HttpTokenGuard* guard);

// Seconds the peer must still wait before its next token is looked at; 0 when it may try one.
uint32_t http_token_guard_wait_s(const HttpTokenGuard* guard, const uint8_t peer[4],
                                 uint32_t now_ms);
// A wrong token from the peer. Returns the wait it now has to sit out (0 while it has tries
// left); the first refusal of each run is logged once, with the peer and its count.
uint32_t http_token_guard_failed(HttpTokenGuard* guard, const uint8_t peer[4], uint32_t now_ms);
// The right token from the peer: it starts afresh.
void http_token_guard_passed(HttpTokenGuard* guard, const uint8_t peer[4]);
