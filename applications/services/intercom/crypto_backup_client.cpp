/*
 * Copies the co-processor's user-data area over intercom channel 6. Each transfer creates a Client
 * that registers itself as the channel's receive callback and counts answers with a semaphore that
 * the callback releases. Every transfer sits between NwpInit and NwpDeinit. Reading sends Read,
 * then polls while the callback appends the streamed blocks to a heap image. Writing wipes the
 * area and sends it in 512-byte Write commands. The "crypto_backup" command builds on these:
 * create copies the area into the backup file, restore writes the file back, verify compares the
 * two, and remove deletes the file. Each ends with a "RET: 0" or "RET: 1" line.
 */
#include "crypto_backup_client.h"

#include <cli/cli_args.h>
#include <storage/storage.h>
#include <vemi/core/check.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>
#include <vemi/core/semaphore.h>
#include <vemi/core/vemi_kernel.h>
#include <vemi/core/vemi_string.h>

#include <atomic>

#include "intercom.h"

#define TAG "CryptoBackup"

namespace {

// An answer may take 15 s and handing a message to intercom 1 s. The whole stream may take 15 s,
// checked every 100 ms, which is at most 150 polls.
constexpr uint32_t kAnswerTimeoutMs = 15000;
constexpr uint32_t kSendTimeoutMs = 1000;
constexpr uint32_t kStreamTimeoutMs = 15000;
constexpr uint32_t kStreamPollMs = 100;

// Timeout means no message came back in time. Refused means the message could not be sent, or the
// answer was anything but Ask.
enum class Result { Ok, Timeout, Refused };

// One exchange with the co-processor: the channel's callback and what it has seen.
class Client {
   public:
    // The semaphore starts at 0 with a maximum of 1, so the first wait blocks until the callback
    // releases it. The callback is registered last, after the semaphore and the image exist.
    Client() {
        answered_ = vemi_semaphore_alloc(1, 0);
        image_ = static_cast<uint8_t*>(malloc(CRYPTO_BACKUP_USER_DATA_SIZE));
        intercom_set_rx_callback(intercom_, IntercomChannelCryptoBackup, on_message, this);
    }
    ~Client() {
        // Waits for a callback in progress: nothing touches this client afterwards.
        intercom_set_rx_callback(intercom_, IntercomChannelCryptoBackup, nullptr, nullptr);
        free(image_);
        vemi_semaphore_free(answered_);
    }

    // Sends a command and waits for its answer.
    Result send(CryptoBackupCmd cmd, uint32_t address = 0, const uint8_t* data = nullptr,
                uint32_t data_size = 0) {
        // The event is zeroed first, so unused fields and data bytes go out as zeros. data_size
        // must not exceed the 512-byte data field.
        CryptoBackupEvent event = {};
        event.cmd = cmd;
        event.address = address;
        event.data_size = data_size;
        if (data_size) memcpy(event.data, data, data_size);
        // An answer is counted from here: drop a wake-up left by streamed messages.
        vemi_semaphore_acquire(answered_, 0);
        // intercom_tx returns the number of bytes handed over. Anything short of the full 524-byte
        // event counts as Refused.
        if (intercom_tx(intercom_, IntercomChannelCryptoBackup, reinterpret_cast<uint8_t*>(&event),
                        sizeof event, kSendTimeoutMs) != sizeof event) {
            VEMI_LOG_E(TAG, "Failed to send data");
            return Result::Refused;
        }
        // Any parsed message wakes this wait, including a streamed Read. last_cmd_ holds the
        // latest message's command, so only an Ask counts as Ok.
        if (vemi_semaphore_acquire(answered_, kAnswerTimeoutMs) != VemiStatusOk)
            return Result::Timeout;
        return last_cmd_ == CryptoBackupCmdAsk ? Result::Ok : Result::Refused;
    }

    // Waits until the whole area has been streamed in (or the stream broke or stalled).
    bool receive_image() {
        // waited grows in 100 ms steps and limits the whole stream, not the gap between blocks.
        // For example, after 40 polls with 10240 bytes received, the line shows 50% and a timeout
        // of (15000-4000)/1000 = 11 s.
        for (uint32_t waited = 0;; waited += kStreamPollMs) {
            size_t have = received_;
            if (have == CRYPTO_BACKUP_USER_DATA_SIZE || broken_ || waited >= kStreamTimeoutMs)
                break;
            printf("\rProgress: %d%%, timeout: %ld s ",
                   int(have * 100 / CRYPTO_BACKUP_USER_DATA_SIZE),
                   long((kStreamTimeoutMs - waited) / 1000));
            vemi_delay_ms(kStreamPollMs);
        }
        // Drops the wake-up left by the last streamed message.
        vemi_semaphore_acquire(answered_, 0);
        // Success needs exactly 20480 bytes and no rejected block. A stall or a timeout leaves
        // received_ short, and the caller reports that count.
        return !broken_ && received_ == CRYPTO_BACKUP_USER_DATA_SIZE;
    }

    size_t received() const { return received_; }
    const uint8_t* image() const { return image_; }

   private:
    // On the intercom receive thread: records, appends, signals; never waits.
    static void on_message(const uint8_t* data, size_t size, void* context) {
        auto* self = static_cast<Client*>(context);
        CryptoBackupEvent event;
        if (!crypto_backup_message_parse(data, size, &event)) return;
        self->last_cmd_ = event.cmd;
        // Once one block has been rejected, later Read blocks are ignored, so the image never
        // grows past the bad point.
        if (event.cmd == CryptoBackupCmdRead && !self->broken_) {
            size_t have = self->received_;
            if (crypto_backup_image_append(self->image_, &have, &event)) {
                self->received_ = have;
            } else {
                self->broken_ = true;
            }
        }
        vemi_semaphore_release(self->answered_);
    }

    // Declared first, so the intercom record is open before the constructor body registers the
    // callback, and it stays open until after the destructor removes it.
    vemi::RecordGuard<Intercom> intercom_{RECORD_INTERCOM};
    VemiSemaphore* answered_;
    uint8_t* image_;
    // These fields are atomic because the intercom receive thread writes them while the calling
    // thread reads them.
    std::atomic<uint32_t> last_cmd_{CryptoBackupCmdNack};
    std::atomic<size_t> received_{0};
    std::atomic<bool> broken_{false};
};

bool nwp_init(Client& client) {
    switch (client.send(CryptoBackupCmdNwpInit)) {
        case Result::Ok:
            return true;
        case Result::Timeout:
            printf("\033[31mError: NWP initialization timeout\r\n\033[0m");
            break;
        case Result::Refused:
            printf("\033[31mError: NWP initialization failed\r\n\033[0m");
            break;
    }
    return false;
}

// The errors start with \r\n so they leave the progress line intact.
bool nwp_deinit(Client& client) {
    switch (client.send(CryptoBackupCmdNwpDeinit)) {
        case Result::Ok:
            return true;
        case Result::Timeout:
            printf("\r\n\033[31mError: NWP deinitialization timeout\r\n\033[0m");
            break;
        case Result::Refused:
            printf("\r\n\033[31mError: NWP deinitialization failed\r\n\033[0m");
            break;
    }
    return false;
}

// Prints the error of a step that did not succeed; true if it did.
bool step(Result result, const char* what) {
    if (result == Result::Ok) return true;
    printf("\033[31mError: User data %s %s\r\n\033[0m", what,
           result == Result::Timeout ? "timeout" : "failed");
    return false;
}

// ---- the backup file ----

bool file_read(Storage* storage, uint8_t* data) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, CRYPTO_BACKUP_FILE_PATH, FSAM_READ, FSOM_OPEN_EXISTING);
    if (!ok) {
        VEMI_LOG_E(TAG, "Failed to open file");
    } else if (storage_file_size(file) != CRYPTO_BACKUP_USER_DATA_SIZE ||
               storage_file_read(file, data, CRYPTO_BACKUP_USER_DATA_SIZE) !=
                   CRYPTO_BACKUP_USER_DATA_SIZE) {
        VEMI_LOG_E(TAG, "Failed to read data from file");
        ok = false;
    }
    storage_file_free(file);
    return ok;
}

// FSOM_CREATE_NEW refuses to replace an existing backup, and that case gets its own log line. The
// sync must succeed before the backup counts as written.
bool file_create(Storage* storage, const uint8_t* data) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, CRYPTO_BACKUP_FILE_PATH, FSAM_WRITE, FSOM_CREATE_NEW);
    if (!ok) {
        if (storage_file_get_error(file) == FSE_EXIST) {
            VEMI_LOG_E(TAG, "File already exists");
        } else {
            VEMI_LOG_E(TAG, "Failed to open file");
        }
        storage_file_free(file);
        return false;
    }
    ok = storage_file_write(file, data, CRYPTO_BACKUP_USER_DATA_SIZE) ==
             CRYPTO_BACKUP_USER_DATA_SIZE &&
         storage_file_sync(file);
    storage_file_free(file);
    if (!ok) {
        // A backup that is not whole would restore garbage: none at all is better.
        VEMI_LOG_E(TAG, "Failed to write data to file");
        storage_simply_remove(storage, CRYPTO_BACKUP_FILE_PATH);
    }
    return ok;
}

void ret(bool ok) {
    puts(ok ? "RET: 0\r" : "RET: 1\r");
}

// The backup volume is made writable only around the file creation and is set read-only again
// whatever the result.
void command_create(Storage* storage, VemiString*) {
    uint8_t* data = static_cast<uint8_t*>(malloc(CRYPTO_BACKUP_USER_DATA_SIZE));
    if (crypto_backup_client_read_user_data(data)) {
        storage_backup_set_readonly(storage, false);
        bool ok = file_create(storage, data);
        storage_backup_set_readonly(storage, true);
        if (ok) {
            printf("\033[32mData successfully created to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        } else {
            printf("\033[31mError: Failed to create to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        }
        ret(ok);
    }
    free(data);
}

// The whole file is read and checked before the area is touched, because the write wipes the area
// first.
void command_restore(Storage* storage, VemiString*) {
    uint8_t* data = static_cast<uint8_t*>(malloc(CRYPTO_BACKUP_USER_DATA_SIZE));
    if (!file_read(storage, data)) {
        printf("\033[31mError: Failed to read data from %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        ret(false);
    } else if (crypto_backup_client_write_user_data(data)) {
        printf("\033[32mData successfully restored to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        ret(true);
    } else {
        printf("\033[31mError: Failed to restore data to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        ret(false);
    }
    free(data);
}

// The area is read first, then the file. Only a byte-for-byte match of all 20480 bytes passes.
void command_verify(Storage* storage, VemiString*) {
    uint8_t* nwp = static_cast<uint8_t*>(malloc(CRYPTO_BACKUP_USER_DATA_SIZE));
    uint8_t* file = static_cast<uint8_t*>(malloc(CRYPTO_BACKUP_USER_DATA_SIZE));
    if (!crypto_backup_client_read_user_data(nwp)) {
        printf("\033[31mError: Failed to read user data\r\n\033[0m");
        ret(false);
    } else if (!file_read(storage, file)) {
        printf("\033[31mError: Failed to read data from file\r\n\033[0m");
        ret(false);
    } else if (memcmp(nwp, file, CRYPTO_BACKUP_USER_DATA_SIZE) == 0) {
        printf("\033[32mData verification successful to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        ret(true);
    } else {
        printf("\033[31mError: Data verification failed to %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        ret(false);
    }
    free(file);
    free(nwp);
}

// args is whatever follows the sub-command and must be exactly "Yes". Otherwise the command warns,
// prints RET: 1 and leaves the file alone.
void command_remove(Storage* storage, VemiString* args) {
    if (!vemi_string_equal_str(args, "Yes")) {
        printf(
            "\033[31mDeleting this file in the future may result in the device not functioning "
            "properly.\r\n\033[0m");
        ret(false);
        return;
    }
    storage_backup_set_readonly(storage, false);
    FS_Error error = storage_common_remove(storage, CRYPTO_BACKUP_FILE_PATH);
    storage_backup_set_readonly(storage, true);
    if (error == FSE_OK) {
        printf("\033[32mFile %s removed successfully\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        ret(true);
    } else {
        VEMI_LOG_E(TAG, "Failed to delete file");
        printf("\033[31mError: Failed to remove file %s\r\n\033[0m", CRYPTO_BACKUP_FILE_PATH);
        ret(false);
    }
}

struct SubCommand {
    const char* name;
    const char* description;
    void (*run)(Storage* storage, VemiString* args);
};

const SubCommand crypto_backup_client_cli_commands[] = {
    {"create", "create user_data NWP", command_create},
    {"remove", "remove user_data NWP", command_remove},
    {"restore", "restore user_data NWP", command_restore},
    {"verify", "verify user_data NWP", command_verify},
};

void print_usage() {
    puts("Usage:\r");
    puts("crypto_backup <cmd> <args>\r");
    puts("Cmd list:\r");
    // Names of up to 8 characters get two tabs so the descriptions line up; every name in the
    // table is that short.
    for (const SubCommand& c : crypto_backup_client_cli_commands)
        printf("\t%s%s - %s\r\n", c.name, strlen(c.name) <= 8 ? "\t\t" : "\t", c.description);
}

}  // namespace

extern "C" {

// size must be exactly 524. The copy happens before the command is checked, so *event is written
// even when false is returned. NwpInit, NwpDeinit and UserDataWipe are rejected.
bool crypto_backup_message_parse(const uint8_t* message, size_t size, CryptoBackupEvent* event) {
    if (size != sizeof(CryptoBackupEvent)) return false;
    memcpy(event, message, sizeof *event);
    switch (event->cmd) {
        case CryptoBackupCmdRead:
        case CryptoBackupCmdWrite:
        case CryptoBackupCmdAsk:
        case CryptoBackupCmdNack:
            return true;
        default:
            return false;
    }
}

// The checks run in this order. Because have has already been checked against the area size, the
// subtraction cannot wrap. For example, with 20000 bytes held, a 512-byte block fails because 512
// > 480.
bool crypto_backup_image_append(uint8_t* image, size_t* received, const CryptoBackupEvent* event) {
    size_t have = *received;
    // A message may not claim more than its data field holds, nor more than the area.
    if (event->data_size > CRYPTO_BACKUP_BLOCK_SIZE || have > CRYPTO_BACKUP_USER_DATA_SIZE ||
        event->data_size > CRYPTO_BACKUP_USER_DATA_SIZE - have)
        return false;
    memcpy(image + have, event->data, event->data_size);
    *received = have + event->data_size;
    return true;
}

// Deinit follows every successful init, whether or not the read worked. data is filled only when
// all 20480 bytes arrived.
bool crypto_backup_client_read_user_data(uint8_t* data) {
    vemi_check(data);
    Client client;
    if (!nwp_init(client)) return false;
    // The stream is awaited only after the co-processor has acknowledged Read.
    bool asked = step(client.send(CryptoBackupCmdRead), "read");
    bool streamed = asked && client.receive_image();
    // The co-processor leaves its backup mode whatever happened after it entered it.
    nwp_deinit(client);
    if (!asked) return false;
    if (!streamed) {
        printf("\033[31mError: Failed to receive all data, received only %d bytes\r\n\033[0m",
               int(client.received()));
        return false;
    }
    printf("\rProgress: 100%% \r\n");
    memcpy(data, client.image(), CRYPTO_BACKUP_USER_DATA_SIZE);
    return true;
}

// The area is wiped, then written in 40 blocks of 512 bytes at addresses 0, 512, ..., 19968,
// stopping at the first failed block. After block 20 the line shows 10240 bytes and 50%. Deinit
// runs whatever happened, and both the writes and the deinit must succeed.
bool crypto_backup_client_write_user_data(const uint8_t* data) {
    vemi_check(data);
    Client client;
    if (!nwp_init(client)) return false;
    bool ok = step(client.send(CryptoBackupCmdUserDataWipe), "wipe");
    uint32_t written = 0;
    while (ok && written < CRYPTO_BACKUP_USER_DATA_SIZE) {
        ok = step(
            client.send(CryptoBackupCmdWrite, written, data + written, CRYPTO_BACKUP_BLOCK_SIZE),
            "write");
        if (!ok) break;
        written += CRYPTO_BACKUP_BLOCK_SIZE;
        printf("\rProgress: %d%%, write: %u bytes ",
               int(written * 100 / CRYPTO_BACKUP_USER_DATA_SIZE), unsigned(written));
    }
    if (ok) printf("\rProgress: 100%%, write: %u bytes\r\n", unsigned(written));
    bool closed = nwp_deinit(client);
    return ok && closed;
}

// All table names are distinct, so at most one entry matches. The storage record is held only
// while that sub-command runs.
void crypto_backup_client_command(PipeSide* pipe, VemiString* args, void* context) {
    (void)pipe;
    (void)context;
    VemiString* word = vemi_string_alloc();
    const SubCommand* chosen = nullptr;
    if (args_read_string_and_trim(args, word)) {
        for (const SubCommand& c : crypto_backup_client_cli_commands)
            if (vemi_string_equal_str(word, c.name)) chosen = &c;
    }
    if (!chosen) {
        print_usage();
    } else {
        vemi::RecordGuard<Storage> storage{RECORD_STORAGE};
        chosen->run(storage, args);
    }
    vemi_string_free(word);
}

}  // extern "C"
