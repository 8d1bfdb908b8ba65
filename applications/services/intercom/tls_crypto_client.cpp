/*
 * Runs each key-store request as one exchange on the TLS crypto channel. An Exchange queues
 * callers on a mutex made on first use, installs on_answer with a fresh mailbox, sends the request
 * and waits on the mailbox semaphore. on_answer runs on the intercom receive thread: it checks the
 * message with tls_crypto_message_parse, copies it into the mailbox and releases the semaphore.
 * The public calls copy what they need out of the mailbox before the Exchange goes out of scope,
 * because its destructor removes the callback and frees the mailbox.
 */
#include "tls_crypto_client.h"

#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/mutex.h>
#include <vemi/core/record.h>
#include <vemi/core/semaphore.h>
#include <vemi/core/vemi_kernel.h>

#include <atomic>

#include "intercom.h"
#include "intercom_frame.h"

#define TAG "TlsCryptoClient"

namespace {

// One budget for sending and answering together: run subtracts the time intercom_tx took before it
// waits for the answer.
constexpr uint32_t kAnswerTimeoutMs = 200;

// A one-answer mailbox: any frame payload fits, so nothing the co-processor sends is cut.
struct Mailbox {
    VemiSemaphore* ready;
    // Set only by on_answer and never cleared, so a second answer within one exchange is dropped
    // and cannot overwrite the first.
    bool full;
    size_t size;
    uint8_t bytes[INTERCOM_FRAME_DATA_SIZE];
};

std::atomic<VemiMutex*> client_lock{nullptr};

// When two threads race here, compare_exchange_strong lets one pointer win. The losing thread
// frees its own mutex, and both threads then use the stored one.
VemiMutex* lock_of_clients() {
    VemiMutex* lock = client_lock.load();
    if (lock) return lock;
    VemiMutex* fresh = vemi_mutex_alloc(VemiMutexTypeNormal);
    if (client_lock.compare_exchange_strong(lock, fresh)) return fresh;
    vemi_mutex_free(fresh);
    return lock;
}

// Runs on the intercom receive thread: checks the message and hands it over, never waiting.
void on_answer(const uint8_t* data, size_t size, void* context) {
    auto* mailbox = static_cast<Mailbox*>(context);
    TlsCryptoMessageHeader header;
    const uint8_t* payload;
    if (!tls_crypto_message_parse(data, size, &header, &payload)) {
        VEMI_LOG_W(TAG, "Malformed answer of %u bytes dropped", unsigned(size));
        return;
    }
    if (mailbox->full) {
        VEMI_LOG_W(TAG, "Answer dropped: one is already waiting");
        return;
    }
    memcpy(mailbox->bytes, data, size);
    mailbox->size = size;
    mailbox->full = true;
    vemi_semaphore_release(mailbox->ready);
}

// One request and its answer. True with the answer's header and data when an answer of
// `expected` type for the slot came in time.
class Exchange {
   public:
    // The mutex is held for the Exchange's whole life, so channel 7 has only one callback and
    // mailbox at a time and other callers wait here.
    Exchange() : lock_(lock_of_clients()) {
        vemi_check(vemi_mutex_acquire(lock_, VemiWaitForever) == VemiStatusOk);
        mailbox_ = static_cast<Mailbox*>(malloc(sizeof(Mailbox)));
        // The semaphore holds at most one count and starts with none, so run's acquire waits until
        // on_answer has filled the mailbox.
        mailbox_->ready = vemi_semaphore_alloc(1, 0);
        intercom_set_rx_callback(intercom_, IntercomChannelTlsCrypto, on_answer, mailbox_);
    }
    ~Exchange() {
        // Waits for a callback in progress: the mailbox is gone after this.
        intercom_set_rx_callback(intercom_, IntercomChannelTlsCrypto, nullptr, nullptr);
        vemi_semaphore_free(mailbox_->ready);
        free(mailbox_);
        // Released last, so the next caller installs its callback only after this one's callback
        // has been removed.
        vemi_mutex_release(lock_);
    }

    bool run(TlsCryptoCmd request, uint8_t key_slot, const uint8_t* data, size_t data_size,
             TlsCryptoCmd expected, TlsCryptoMessageHeader* header, const uint8_t** answer_data) {
        TlsCryptoMessageGeneric message = {};
        message.header.type = request;
        message.header.data_size = uint32_t(data_size);
        message.header.key_slot = key_slot;
        if (data_size) memcpy(message.data, data, data_size);
        // The request is the 12-byte header plus the data. For example, a 32-byte digest gives 44
        // bytes; the largest request is 812 bytes, which fits one 1019-byte frame.
        size_t size = sizeof(TlsCryptoMessageHeader) + data_size;
        uint32_t start = vemi_get_tick();
        if (intercom_tx(intercom_, IntercomChannelTlsCrypto, reinterpret_cast<uint8_t*>(&message),
                        size, kAnswerTimeoutMs) != size) {
            VEMI_LOG_E(TAG, "Failed to send data");
            return false;
        }
        // The unsigned tick subtraction stays correct across a counter wrap. For example, a send
        // that took 30 ms leaves 170 ms for the answer; one that took 200 ms or more leaves 0, so
        // only an answer already in the mailbox counts.
        uint32_t spent = vemi_get_tick() - start;
        uint32_t left = spent < kAnswerTimeoutMs ? kAnswerTimeoutMs - spent : 0;
        if (vemi_semaphore_acquire(mailbox_->ready, left) != VemiStatusOk) {
            VEMI_LOG_E(TAG, "No answer from 917");
            return false;
        }
        // on_answer stores only messages that parsed, so this check holds. answer_data points into
        // the mailbox and is valid only until the Exchange is destroyed.
        vemi_check(tls_crypto_message_parse(mailbox_->bytes, mailbox_->size, header, answer_data));
        if (header->type == TlsCryptoError) {
            VEMI_LOG_E(TAG, "917 returned error");
            return false;
        }
        if (header->type != expected || header->key_slot != key_slot) {
            VEMI_LOG_E(TAG, "Unexpected answer %lu for slot %u", (unsigned long)header->type,
                       unsigned(header->key_slot));
            return false;
        }
        return true;
    }

   private:
    VemiMutex* lock_;
    vemi::RecordGuard<Intercom> intercom_{RECORD_INTERCOM};
    Mailbox* mailbox_;
};

}  // namespace

extern "C" {

void tls_crypto_client_init(void) {}

bool tls_crypto_message_parse(const uint8_t* message, size_t size, TlsCryptoMessageHeader* header,
                              const uint8_t** data) {
    if (size < sizeof(TlsCryptoMessageHeader)) return false;
    memcpy(header, message, sizeof *header);
    // Compared as a size: a data_size near 2^32 must not wrap into a small total.
    if (size_t(header->data_size) != size - sizeof(TlsCryptoMessageHeader)) return false;
    *data = message + sizeof(TlsCryptoMessageHeader);
    return true;
}

bool tls_crypto_client_sign(uint8_t key_slot, const uint8_t* hash, size_t hash_len,
                            uint8_t* sign_buf, size_t sign_buf_size, size_t* sign_len) {
    vemi_check(hash && hash_len > 0 && hash_len <= TLS_CRYPTO_MESSAGE_DATA_MAX);
    vemi_check(sign_buf && sign_len);
    Exchange exchange;
    TlsCryptoMessageHeader header;
    const uint8_t* signature;
    if (!exchange.run(TlsCryptoSignRequest, key_slot, hash, hash_len, TlsCryptoSignResponse,
                      &header, &signature))
        return false;
    VEMI_LOG_D(TAG, "TlsCryptoSignResponse len:%u", unsigned(header.data_size));
    if (header.data_size > sign_buf_size) {
        VEMI_LOG_E(TAG, "Signature of %u bytes does not fit %u", unsigned(header.data_size),
                   unsigned(sign_buf_size));
        return false;
    }
    memcpy(sign_buf, signature, header.data_size);
    *sign_len = header.data_size;
    return true;
}

uint8_t* tls_crypto_client_get_cert(uint8_t key_slot, size_t* cert_len) {
    vemi_check(cert_len);
    Exchange exchange;
    TlsCryptoMessageHeader header;
    const uint8_t* cert;
    if (!exchange.run(TlsCryptoCertRequest, key_slot, nullptr, 0, TlsCryptoCertResponse, &header,
                      &cert))
        return nullptr;
    VEMI_LOG_D(TAG, "TlsCryptoCertResponse len:%u", unsigned(header.data_size));
    // An empty certificate counts as failure, so a caller never gets a zero-length buffer.
    if (header.data_size == 0) return nullptr;
    uint8_t* copy = static_cast<uint8_t*>(malloc(header.data_size));
    memcpy(copy, cert, header.data_size);
    *cert_len = header.data_size;
    return copy;
}

}  // extern "C"
