#include "tls_peers.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

X509* make_cert(EVP_PKEY* key, const char* cn, EVP_PKEY* issuer_key, X509* issuer,
                const char* san) {
    // The counter is static, so each certificate made in this process gets its own serial number,
    // counting up from 1000.
    static long serial = 1000;
    X509* cert = X509_new();
    // The value 2 selects X.509 version 3, which the extensions added below need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // The certificate is valid from an hour in the past to a year ahead, so it is already valid
    // when it is first checked.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // Without an issuer, the certificate names itself as its issuer; signed with its own key, that
    // makes it a self-signed root.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    // The issuer side of the extension context is the issuer certificate, or the certificate
    // itself for a root.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    // Roots are marked as CAs and leaf certificates are not, and in both cases the extension is
    // critical.
    add(NID_basic_constraints, issuer ? "critical,CA:FALSE" : "critical,CA:TRUE");
    if (san) add(NID_subject_alt_name, san);
    // Signed with issuer_key, which for a root is the key inside the certificate itself.
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* p = nullptr;
    // p points into the BIO's own buffer, so the string must copy the bytes before BIO_free
    // releases them.
    long n = BIO_get_mem_data(bio, &p);
    std::string out(p, size_t(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The key is written without a cipher or pass phrase, so the broker can load it without a
    // prompt.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string out(p, size_t(n));
    BIO_free(bio);
    return out;
}

}  // namespace

ScratchDir::ScratchDir() {
    char tmpl[] = "/tmp/plim-tls-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place. If it fails, path falls back to /tmp, and both
    // the chmod and the destructor then leave /tmp alone.
    path = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    // Readable by the broker, whatever user it runs as.
    if (path != "/tmp") ::chmod(path.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
    // Only a folder that mkdtemp made is removed; the /tmp fallback is never deleted.
    if (path != "/tmp") std::filesystem::remove_all(path);
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string der_to_pem(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    // d2i_X509 moves p forward as it parses. Bytes that do not parse as a certificate give an
    // empty string.
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    if (!cert) return "";
    std::string pem = pem_of(cert);
    X509_free(cert);
    return pem;
}

TestPki::TestPki(const std::string& dir) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* wrong_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "PLIM test CA", ca_key, nullptr, nullptr);
    X509* wrong = make_cert(wrong_key, "PLIM stranger CA", wrong_key, nullptr, nullptr);
    // The server certificate carries kPeerIp both as its CN and as an IP subject-alt-name,
    // matching the address the broker listens on.
    X509* server = make_cert(server_key, kPeerIp, ca_key, ca, "IP:127.0.0.2");
    // This certificate reuses the server key and the test CA, so the host it names is the only way
    // it differs from the server certificate.
    X509* other = make_cert(server_key, "elsewhere.example", ca_key, ca, "DNS:elsewhere.example");
    EVP_PKEY* client_key = EVP_EC_gen("P-256");
    X509* client = make_cert(client_key, "PLIM test client", ca_key, ca, nullptr);
    client_key_pem = pem_of(client_key);
    // A first call with a null output only measures the length. The second call writes into the
    // vector and moves der forward. A failed measure leaves the vector empty.
    int der_len = i2d_X509(client, nullptr);
    client_cert_der.resize(size_t(der_len > 0 ? der_len : 0));
    unsigned char* der = client_cert_der.data();
    i2d_X509(client, &der);
    ca_pem = pem_of(ca);
    wrong_ca_pem = pem_of(wrong);
    ca_file = dir + "/ca.pem";
    server_cert_file = dir + "/server.pem";
    server_key_file = dir + "/server.key";
    other_name_cert_file = dir + "/other.pem";
    write_file(ca_file, ca_pem);
    write_file(server_cert_file, pem_of(server));
    write_file(server_key_file, pem_of(server_key));
    write_file(other_name_cert_file, pem_of(other));
    // Every certificate and key is freed here; only the PEM and DER copies outlive the
    // constructor.
    for (X509* c : {ca, wrong, server, other, client}) X509_free(c);
    for (EVP_PKEY* k : {ca_key, wrong_key, server_key, client_key}) EVP_PKEY_free(k);
}

Broker::Broker(const TestPki& pki, const std::string& client_ca_pem, const std::string& dir,
               bool log_packets)
    : dir_(dir) {
    std::string client_ca_file = dir + "/client_ca.pem";
    write_file(client_ca_file, client_ca_pem);
    // The two listeners need different ports. Nothing holds the port free_port returned, so the
    // second call can return the same one again, and it is drawn again until they differ.
    plain_port = free_port(kPeerIp);
    tls_port = free_port(kPeerIp);
    while (tls_port == plain_port) tls_port = free_port(kPeerIp);
    log_file = dir + "/mosquitto.log";
    std::ostringstream conf;
    // "user root": the broker keeps the identity it was started with (when that is root), so
    // that it still ends with the test process.
    // No Nagle delay on the broker's side: its replies go out as soon as they are made.
    conf << "persistence false\nuser root\nset_tcp_nodelay true\n"
         << "allow_anonymous true\n"
         << "log_dest file " << log_file << "\nlog_type " << (log_packets ? "all" : "error")
         << "\nconnection_messages true\n"
         << "listener " << plain_port << " " << kPeerIp << "\n"
         << "listener " << tls_port << " " << kPeerIp << "\n"
         << "certfile " << pki.server_cert_file << "\n"
         << "keyfile " << pki.server_key_file << "\n"
         << "cafile " << client_ca_file << "\n"
         << "require_certificate true\n"
         << "tls_version tlsv1.3\n";
    std::string conf_file = dir + "/mosquitto.conf";
    write_file(conf_file, conf.str());
    // The broker writes its log itself (flushed line by line); it may run as its own user.
    write_file(log_file, "");
    ::chmod(log_file.c_str(), 0666);
    process_ = new HostProcess({"/usr/sbin/mosquitto", "-c", conf_file}, dir + "/mosquitto.out");
    // The broker is up only when the process started and both listeners accepted a TCP connection
    // within wait_port's default time.
    up_ = process_->running() && wait_port(kPeerIp, plain_port) && wait_port(kPeerIp, tls_port);
}

Broker::~Broker() {
    // Deleting the HostProcess ends mosquitto (TERM, then KILL) and reaps it.
    delete process_;
}

std::string Broker::plain_url() const {
    return "mqtt://" + std::string(kPeerIp) + ":" + std::to_string(plain_port);
}

std::string Broker::tls_url() const {
    return "mqtts://" + std::string(kPeerIp) + ":" + std::to_string(tls_port);
}

Subscriber::Subscriber(const Broker& broker, const std::string& topic, int qos, int count,
                       const std::string& dir)
    : broker_(broker) {
    static int n = 0;
    // The id is unique per process and per Subscriber, because ready finds this client's SUBSCRIBE
    // by that id in a log that all clients share.
    client_id_ = "test-sub-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    out_file_ = dir + "/" + client_id_ + ".out";
    // -C makes mosquitto_sub exit after count messages, and -W makes it give up after 30 seconds.
    // Either way, lines sees the process end.
    process_ = new HostProcess(
        {"/usr/bin/mosquitto_sub", "-V", "mqttv5", "-h", kPeerIp, "-p",
         std::to_string(broker.plain_port), "-i", client_id_, "-t", topic, "-q",
         std::to_string(qos), "-C", std::to_string(count), "-W", "30", "-F", "%t|%p|%R|%D|%q"},
        out_file_);
}

bool Subscriber::ready(int timeout_ms) {
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The mark is the broker's packet log line, so ready depends on the broker having been made
    // with log_packets true.
    std::string mark = "Received SUBSCRIBE from " + client_id_;
    while (Clock::now() < until) {
        if (broker_.log().find(mark) != std::string::npos) return true;
        sleep_ms(20);
    }
    return false;
}

std::string Subscriber::lines(int timeout_ms) {
    // The exit status is ignored. After a time-out the file holds whatever was printed so far, and
    // the process is still running.
    process_->wait_exit(timeout_ms);
    return read_file(out_file_);
}

Subscriber::~Subscriber() {
    delete process_;
}

int publish(const Broker& broker, const std::string& topic, const std::string& message, int qos,
            const std::string& response_topic, const std::string& correlation,
            const std::string& message_file) {
    std::vector<std::string> argv = {"/usr/bin/mosquitto_pub",
                                     "-V",
                                     "mqttv5",
                                     "-h",
                                     kPeerIp,
                                     "-p",
                                     std::to_string(broker.plain_port),
                                     "-t",
                                     topic,
                                     "-q",
                                     std::to_string(qos)};
    // A message file takes the place of the message text: the payload is read from that file with
    // -f.
    if (message_file.empty()) {
        argv.insert(argv.end(), {"-m", message});
    } else {
        argv.insert(argv.end(), {"-f", message_file});
    }
    // -D publish attaches an MQTT 5 property to the PUBLISH packet; empty values add nothing.
    if (!response_topic.empty())
        argv.insert(argv.end(), {"-D", "publish", "response-topic", response_topic});
    if (!correlation.empty())
        argv.insert(argv.end(), {"-D", "publish", "correlation-data", correlation});
    HostProcess p(argv, "/dev/null");
    // The result is the exit status, or -1 if mosquitto_pub has not ended within 20 s. In that
    // case p's destructor ends it.
    return p.wait_exit(20000);
}
