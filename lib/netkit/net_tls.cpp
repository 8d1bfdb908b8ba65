// The TLS port's backend: OpenSSL 3 on two memory buffers, driven by the manager's poll. The
// manager reads and writes a TLS connection's socket through the net_tls_* hooks below, so
// everything above (HTTP, WebSocket, MQTT) sees plain text.
//
// The client key is an EC key object whose signing operation calls the owner's signer: the
// private key never enters this processor. This needs the EC_KEY_METHOD interface, which
// OpenSSL 3 keeps behind OPENSSL_API_COMPAT (set for this file alone by the build).

#include "net_tls.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>
#include <vemi/core/check.h>
#include <vemi/core/cpp_alloc.h>
#include <vemi/core/log.h>

#include "net_mgr_internal.h"
#include "net_url.h"
#include "sock_port.h"

#define TAG "NetTls"

namespace {

// Ciphertext waiting for the socket above which the connection takes no more plain text: a
// streamed reply or a large publish waits for the peer instead of piling up here.
constexpr size_t kOutLimit = 64 * 1024;
constexpr size_t kReadChunk = 16384;
// Ciphertext taken from the socket per read hook, so one busy peer cannot hold the poll.
constexpr size_t kReadBudget = 4 * kReadChunk;

}  // namespace

struct NetTlsSession {
    SSL_CTX* ctx;
    SSL* ssl;
    BIO* in;   // from the peer, for the library
    BIO* out;  // from the library, for the peer
    EVP_PKEY* key;
    NetTlsSignFn sign;
    void* sign_context;
    bool established;
    bool peer_eof;
    char error[200];
};

namespace {

// The backend's code of the last failure, as a small positive number for "-0x%04X" lines.
unsigned last_code() {
    unsigned long e = ERR_peek_last_error();
    return unsigned(ERR_GET_REASON(e)) & 0xFFFF;
}

const char* last_text() {
    unsigned long e = ERR_peek_last_error();
    const char* text = e ? ERR_reason_error_string(e) : nullptr;
    return text ? text : "unknown failure";
}

// ---- the signing key ----

int key_index() {
    static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

ECDSA_SIG* sign_with_holder(const unsigned char* dgst, int dgst_len, const BIGNUM*, const BIGNUM*,
                            EC_KEY* eckey) {
    auto* s = static_cast<NetTlsSession*>(EC_KEY_get_ex_data(eckey, key_index()));
    if (!s) return nullptr;
    if (dgst_len != 32) {
        // The key holder signs SHA-256 digests only; the digest's size tells the algorithm.
        VEMI_LOG_E(TAG, "Unsupported MD algorithm 0x%02X", unsigned(dgst_len));
        return nullptr;
    }
    uint8_t der[NET_TLS_MAX_SIGNATURE];
    size_t der_len = 0;
    if (!s->sign(s->sign_context, dgst, der, sizeof der, &der_len) || der_len > sizeof der) {
        VEMI_LOG_E(TAG, "The key holder did not sign");
        return nullptr;
    }
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der_len));
    // A signature that does not verify would only make the server end the handshake with a
    // vague alert: say here what went wrong.
    if (!sig || p != der + der_len || ECDSA_do_verify(dgst, dgst_len, sig, eckey) != 1) {
        VEMI_LOG_E(TAG, "The key holder's signature does not verify");
        ECDSA_SIG_free(sig);
        return nullptr;
    }
    return sig;
}

const EC_KEY_METHOD* holder_method() {
    static EC_KEY_METHOD* method = [] {
        EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_get_default_method());
        vemi_check(m, "no memory for the TLS key method");
        int (*sign)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*,
                    const BIGNUM*, EC_KEY*) = nullptr;
        int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
        EC_KEY_METHOD_get_sign(m, &sign, &setup, nullptr);
        EC_KEY_METHOD_set_sign(m, sign, setup, sign_with_holder);
        return m;
    }();
    return method;
}

// A 256-bit EC key with the public half of cert whose signatures come from the holder.
EVP_PKEY* holder_key(X509* cert, NetTlsSession* s) {
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    const EC_KEY* ec = pub ? EVP_PKEY_get0_EC_KEY(pub) : nullptr;
    if (!ec || EVP_PKEY_get_bits(pub) != 256) return nullptr;
    EC_KEY* key = EC_KEY_dup(ec);
    if (!key) return nullptr;
    // The method goes on before the key is wrapped: OpenSSL decides then that the key is one
    // it cannot handle itself and keeps its signing on the method.
    EC_KEY_set_method(key, holder_method());
    EC_KEY_set_ex_data(key, key_index(), s);
    EVP_PKEY* pkey = EVP_PKEY_new();
    if (!pkey || EVP_PKEY_assign_EC_KEY(pkey, key) != 1) {
        EC_KEY_free(key);
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

// ---- set-up ----

// Loads the PEM certificates of the bundle; the certificates before a broken one are kept.
void load_bundle(X509_STORE* store, const char* text, size_t len) {
    if (len == 0 || text[0] == '*') return;  // no CA: the handshake will fail
    BIO* bio = BIO_new_mem_buf(text, int(len));
    for (;;) {
        ERR_clear_error();
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!cert) {
            unsigned long e = ERR_peek_last_error();
            bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
            if (!end) VEMI_LOG_E(TAG, "Cert parse error -0x%04X", last_code());
            break;
        }
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
}

// The bundle text: given, or read whole through the file-system adapter.
// The bundle ends at its first NUL, if any.
bool bundle_text(const NetTlsOpts* opts, vemi::vector<char>* text) {
    if (opts->ca.ptr) {
        text->assign(opts->ca.ptr, opts->ca.ptr + strnlen(opts->ca.ptr, opts->ca.len));
        return true;
    }
    if (!opts->fs || !opts->ca_path) return true;  // none given: no CA
    size_t size = 0;
    int kind = opts->fs->stat(opts->ca_path, &size);
    void* file = (kind & NET_FS_READ) && !(kind & NET_FS_DIR)
                     ? opts->fs->open(opts->ca_path, NET_FS_READ)
                     : nullptr;
    if (!file) {
        VEMI_LOG_E(TAG, "CA bundle %s cannot be read", opts->ca_path);
        return false;
    }
    text->resize(size);
    size_t got = size ? opts->fs->read(file, text->data(), size) : 0;
    opts->fs->close(file);
    if (got != size) {
        VEMI_LOG_E(TAG, "CA bundle %s: read %zu of %zu bytes", opts->ca_path, got, size);
        return false;
    }
    text->resize(strnlen(text->data(), size));
    return true;
}

X509* parse_der(const NetTlsCert& cert) {
    const unsigned char* p = cert.der;
    X509* x = cert.der ? d2i_X509(nullptr, &p, long(cert.len)) : nullptr;
    if (!x) VEMI_LOG_E(TAG, "Cert parse error -0x%04X", last_code());
    return x;
}

bool set_identity(NetTlsSession* s, const NetTlsIdentity* id) {
    vemi_check(id->chain && id->chain_len > 0 && id->sign,
               "TLS identity without a chain or signer");
    X509* leaf = parse_der(id->chain[0]);
    if (!leaf) return false;
    s->sign = id->sign;
    s->sign_context = id->sign_context;
    s->key = holder_key(leaf, s);
    bool ok = s->key && SSL_use_certificate(s->ssl, leaf) == 1 &&
              SSL_use_PrivateKey(s->ssl, s->key) == 1 &&
              // The key holder signs SHA-256 digests with ECDSA, nothing else.
              SSL_set1_client_sigalgs_list(s->ssl, "ECDSA+SHA256") == 1;
    X509_free(leaf);
    for (size_t i = 1; ok && i < id->chain_len; i++) {
        X509* x = parse_der(id->chain[i]);
        ok = x && SSL_add0_chain_cert(s->ssl, x) == 1;
        if (!ok) X509_free(x);
    }
    if (!ok) VEMI_LOG_E(TAG, "Config own cert -%04X", last_code());
    return ok;
}

// ALPN's wire form: each name prefixed by its length.
bool set_alpn(SSL* ssl, const char* list) {
    if (!list || !*list) return true;
    uint8_t wire[256];
    size_t n = 0;
    const char* p = list;
    while (*p) {
        const char* end = strchr(p, ',');
        size_t len = end ? size_t(end - p) : strlen(p);
        if (len == 0 || len > 255 || n + 1 + len > sizeof wire) return false;
        wire[n++] = uint8_t(len);
        memcpy(wire + n, p, len);
        n += len;
        p += len + (end ? 1 : 0);
    }
    return SSL_set_alpn_protos(ssl, wire, unsigned(n)) == 0;
}

bool setup(NetTlsSession* s, NetConnImpl* c, const NetTlsOpts* opts) {
    ERR_clear_error();
    s->ctx = SSL_CTX_new(TLS_client_method());
    int min_version = opts->tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION;
    if (!s->ctx || SSL_CTX_set_min_proto_version(s->ctx, min_version) != 1 ||
        SSL_CTX_set_max_proto_version(s->ctx, TLS1_3_VERSION) != 1) {
        VEMI_LOG_E(TAG, "Config defaults -%04X", last_code());
        return false;
    }
    // The server must prove itself; only the bundle's CAs count (never the host's own store).
    SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, nullptr);
    vemi::vector<char> bundle;
    if (!bundle_text(opts, &bundle)) return false;
    load_bundle(SSL_CTX_get_cert_store(s->ctx), bundle.data(), bundle.size());

    s->ssl = SSL_new(s->ctx);
    s->in = BIO_new(BIO_s_mem());
    s->out = BIO_new(BIO_s_mem());
    if (!s->ssl || !s->in || !s->out) {
        BIO_free(s->in);
        BIO_free(s->out);
        s->in = s->out = nullptr;
        VEMI_LOG_E(TAG, "Setup error -%04X", last_code());
        return false;
    }
    SSL_set_bio(s->ssl, s->in, s->out);
    SSL_set_connect_state(s->ssl);

    const char* name = opts->server_name ? opts->server_name : c->url_host;
    uint8_t ip[4];
    bool ok = name && *name;
    if (ok && net_url_parse_ipv4(net_str_from(name), ip)) {
        // An address is checked against the certificate's addresses and sent as no SNI.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), name) == 1;
    } else if (ok) {
        ok = SSL_set_tlsext_host_name(s->ssl, name) == 1 && SSL_set1_host(s->ssl, name) == 1;
    }
    if (!ok || !set_alpn(s->ssl, opts->alpn)) {
        VEMI_LOG_E(TAG, "Setup error -%04X", last_code());
        return false;
    }
    return !opts->identity || set_identity(s, opts->identity);
}

void session_free(NetTlsSession* s) {
    if (!s) return;
    SSL_free(s->ssl);  // frees both buffers
    SSL_CTX_free(s->ctx);
    EVP_PKEY_free(s->key);
    free(s);
}

NetTlsSession* session_of(const NetConn* conn) {
    return static_cast<const NetConnImpl*>(conn)->tls;
}

// Records why the connection fails, with the backend's code, and logs it.
const char* fail(NetTlsSession* s, const char* what) {
    unsigned code = last_code();
    const char* text = last_text();
    long verify = s->ssl ? SSL_get_verify_result(s->ssl) : X509_V_OK;
    if (verify != X509_V_OK) {
        snprintf(s->error, sizeof s->error, "%s: %s (%s)", what, text,
                 X509_verify_cert_error_string(verify));
    } else {
        snprintf(s->error, sizeof s->error, "%s: %s", what, text);
    }
    VEMI_LOG_E(TAG, "%s -0x%04X", s->error, code);
    ERR_clear_error();
    return s->error;
}

// Moves ciphertext from the socket into the library. False on a socket failure.
bool pull(NetConnImpl* c, NetTlsSession* s, const char** error) {
    uint8_t chunk[kReadChunk];
    for (size_t taken = 0; taken < kReadBudget && !s->peer_eof;) {
        long n = sock_port_read(c->fd, chunk, sizeof chunk);
        if (n == SOCK_PORT_AGAIN) break;
        if (n < 0) {
            *error = sock_port_error_text();
            return false;
        }
        if (n == 0) {
            s->peer_eof = true;
            break;
        }
        BIO_write(s->in, chunk, int(n));
        taken += size_t(n);
    }
    return true;
}

}  // namespace

// ---- the manager's hooks ----

long net_tls_read(NetConnImpl* c, void* buf, size_t size, const char** error) {
    NetTlsSession* s = c->tls;
    if (!pull(c, s, error)) return SOCK_PORT_ERROR;
    if (!s->established) {
        ERR_clear_error();
        int r = SSL_do_handshake(s->ssl);
        if (r != 1) {
            int e = SSL_get_error(s->ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!s->peer_eof) return SOCK_PORT_AGAIN;
                *error = fail(s, "TLS handshake failed: the server closed the connection");
            } else {
                *error = fail(s, "TLS handshake failed");
            }
            return SOCK_PORT_ERROR;
        }
        s->established = true;
        const unsigned char* alpn = nullptr;
        unsigned alpn_len = 0;
        SSL_get0_alpn_selected(s->ssl, &alpn, &alpn_len);
        VEMI_LOG_D(TAG, "Handshake done: %s, %s, ALPN \"%.*s\"", SSL_get_version(s->ssl),
                   SSL_get_cipher_name(s->ssl), int(alpn_len), alpn ? (const char*)alpn : "");
        net_conn_emit(c, NetEventTlsHandshake, nullptr);
        if (c->closed || c->close_now) return SOCK_PORT_AGAIN;
    }
    if (size == 0) return SOCK_PORT_AGAIN;
    ERR_clear_error();
    int n = SSL_read(s->ssl, buf, int(size > INT32_MAX ? INT32_MAX : size));
    if (n > 0) return n;
    int e = SSL_get_error(s->ssl, n);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // The peer's stream ended without a close_notify: taken as the end all the same.
        return s->peer_eof && BIO_ctrl_pending(s->in) == 0 ? 0 : SOCK_PORT_AGAIN;
    }
    *error = fail(s, "TLS error");
    return SOCK_PORT_ERROR;
}

long net_tls_write(NetConnImpl* c, const void* data, size_t size, const char** error) {
    NetTlsSession* s = c->tls;
    if (!s->established || BIO_ctrl_pending(s->out) >= kOutLimit) return SOCK_PORT_AGAIN;
    size_t done = 0;
    ERR_clear_error();
    if (SSL_write_ex(s->ssl, data, size, &done) == 1) return long(done);
    int e = SSL_get_error(s->ssl, 0);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return SOCK_PORT_AGAIN;
    *error = fail(s, "TLS error");
    return SOCK_PORT_ERROR;
}

bool net_tls_flush(NetConnImpl* c, const char** error) {
    NetTlsSession* s = c->tls;
    char* data = nullptr;
    long pending = BIO_get_mem_data(s->out, &data);
    while (pending > 0) {
        long n = sock_port_write(c->fd, data, size_t(pending));
        if (n == SOCK_PORT_AGAIN) break;
        if (n < 0) {
            *error = sock_port_error_text();
            return false;
        }
        // Drops the bytes the socket took.
        char sink[4096];
        for (long left = n; left > 0;) {
            int chunk = int(left < long(sizeof sink) ? left : long(sizeof sink));
            BIO_read(s->out, sink, chunk);
            left -= chunk;
        }
        pending = BIO_get_mem_data(s->out, &data);
    }
    return true;
}

bool net_tls_wants_write(const NetConnImpl* c) {
    return c->tls && BIO_ctrl_pending(c->tls->out) > 0;
}

bool net_tls_has_input(const NetConnImpl* c) {
    return c->tls && c->tls->established &&
           (SSL_pending(c->tls->ssl) > 0 || BIO_ctrl_pending(c->tls->in) > 0);
}

bool net_tls_can_send(const NetConnImpl* c) {
    return !c->tls || c->tls->established;
}

void net_tls_free(NetConnImpl* c) {
    NetTlsSession* s = c->tls;
    if (!s) return;
    // A close_notify, if the socket takes it now; the peer learns of the end either way.
    if (s->established && c->fd >= 0 && !s->peer_eof) {
        SSL_shutdown(s->ssl);
        const char* ignored;
        net_tls_flush(c, &ignored);
    }
    c->tls = nullptr;
    session_free(s);
}

// ---- public ----

bool net_tls_start(NetConn* conn, const NetTlsOpts* opts) {
    NetConnImpl* c = static_cast<NetConnImpl*>(conn);
    vemi_check(c && opts, "TLS without a connection or options");
    vemi_check(c->is_client && !c->tls, "TLS started twice or on a connection that is no client");
    NetTlsSession* s = static_cast<NetTlsSession*>(calloc(1, sizeof(NetTlsSession)));
    if (!setup(s, c, opts)) {
        session_free(s);
        net_conn_emit(c, NetEventError, const_cast<char*>("TLS set-up failed"));
        c->close_now = true;
        return false;
    }
    c->tls = s;
    // The client speaks first: its hello waits in the output until the socket takes it.
    ERR_clear_error();
    SSL_do_handshake(s->ssl);
    ERR_clear_error();
    return true;
}

bool net_tls_is_active(const NetConn* conn) {
    return session_of(conn) != nullptr;
}

bool net_tls_is_established(const NetConn* conn) {
    NetTlsSession* s = session_of(conn);
    return s && s->established;
}

NetStr net_tls_alpn(const NetConn* conn) {
    NetTlsSession* s = session_of(conn);
    const unsigned char* alpn = nullptr;
    unsigned len = 0;
    if (s && s->established) SSL_get0_alpn_selected(s->ssl, &alpn, &len);
    return alpn ? NetStr{reinterpret_cast<const char*>(alpn), len} : NetStr{"", 0};
}
