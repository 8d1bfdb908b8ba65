/*
 * TLS on the kit's outgoing connections (https://, wss://, mqtts://). The owner starts it in
 * the connection's connect event, once TCP is up; the handshake then runs in the manager's
 * poll, NetEventTlsHandshake announces its end, and from there on the connection's recv and
 * send buffers carry plain text as on any other connection. A TLS URL whose connection was not
 * given TLS in its connect event is closed with an error: nothing goes out in the clear.
 *
 * The server is always verified: against the CA bundle given (PEM text, or a file read through
 * the kit's file-system adapter) and the host name of the URL (or the server name given). An
 * empty bundle, or one that begins with "*", loads no CA, and the handshake then fails. A client
 * identity is a certificate chain and a signer: the private key stays wherever the signer keeps
 * it, and the kit only asks it to sign SHA-256 digests.
 *
 * Failures of the set-up or the handshake log a line with the backend's error code and end in
 * the connection's error and close events.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "net_fs.h"
#include "net_mgr.h"
#include "net_str.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Signs a SHA-256 digest; writes a DER ECDSA signature of at most sig_size bytes to sig and
 * its length to *sig_len. False when it cannot. Called on the manager's thread, inside the
 * handshake; it may block (through the core runtime) while another chip signs. */
typedef bool (*NetTlsSignFn)(void* context, const uint8_t digest[32], uint8_t* sig, size_t sig_size,
                             size_t* sig_len);

/* Largest DER ECDSA P-256 signature a signer returns. */
#define NET_TLS_MAX_SIGNATURE 80

typedef struct {
    const uint8_t* der;
    size_t len;
} NetTlsCert;

/* The client's own identity: its certificate chain in DER, the device's own certificate first
 * (a P-256 key), and the signer that holds the key. */
typedef struct {
    const NetTlsCert* chain;
    size_t chain_len;
    NetTlsSignFn sign;
    void* sign_context;
} NetTlsIdentity;

typedef struct {
    /* The CA bundle as PEM text (read up to the first NUL or ca.len)... */
    NetStr ca;
    /* ...or, when ca.ptr is NULL, the file at ca_path read through fs. */
    const NetFs* fs;
    const char* ca_path;
    /* ALPN protocols, comma-separated ("mqtt"); NULL or "" for none. */
    const char* alpn;
    /* Only TLS 1.3 (else 1.2 and 1.3). */
    bool tls13_only;
    /* The name for SNI and verification; NULL: the URL's host. */
    const char* server_name;
    /* NULL: no client certificate. */
    const NetTlsIdentity* identity;
} NetTlsOpts;

/* Starts the TLS client on an outgoing connection (in its connect event, or later before any
 * byte was exchanged). Everything opts points at may go once the call returns. False, with the
 * reason logged and the connection closing with an error, when the set-up fails. */
bool net_tls_start(NetConn* conn, const NetTlsOpts* opts);

/* Whether the connection runs TLS, and whether its handshake is done. */
bool net_tls_is_active(const NetConn* conn);
bool net_tls_is_established(const NetConn* conn);

/* The protocol the server chose by ALPN after the handshake (empty when none). */
NetStr net_tls_alpn(const NetConn* conn);

#ifdef __cplusplus
}
#endif
