// The intercom's receiving side, from the wire to the clients: what the co-processor sends is
// outside input. A device boots its link against the co-processor model and runs one exchange
// of a channel client (a TLS key-store signature into a roomy or a tight buffer, a certificate,
// or a user-data backup read); the model answers its requests with the input's 1024-byte
// frames, byte by byte on the simulated line. So the receive thread's frame check and dispatch,
// the clients' own callbacks and what their callers do with an answer all run on it.
//
// Input: a knob byte, then frames. Bit 0 makes every frame pass the CRC (it is recomputed over
// what the size field claims, when that fits), so that the channel parsers see every kind of
// payload; bits 1-2 choose the exchange.

#include <intercom/crypto_backup_client.h>
#include <intercom/intercom.h>
#include <intercom/intercom_frame.h>
#include <intercom/tls_crypto_client.h>
#include <unistd.h>
#include <vemi/core/log.h>
#include <vemi/core/record.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "firmware_run.h"
#include "fuzz_target.h"
#include "hal/board_config.h"
#include "link_boot.h"

namespace {

using Frame = std::vector<uint8_t>;

// The co-processor's side of a client channel: answers each request with the input's frames up
// to the next one on this channel (traffic on other channels may come first), and a backup read
// with all that are left (the stream).
class Answers : public sim::NwpModel::Channel {
   public:
    Answers(sim::NwpModel& model, uint8_t channel, std::deque<Frame>& frames)
        : model_(model), channel_(channel), frames_(frames) {}
    void on_frame(const uint8_t* data, size_t size) override {
        bool stream = size == sizeof(CryptoBackupEvent) && data[0] == CryptoBackupCmdRead &&
                      data[1] == 0 && data[2] == 0 && data[3] == 0;
        while (!frames_.empty()) {
            bool answer = frames_.front()[0] == channel_;
            model_.send_raw_frame(frames_.front().data());
            frames_.pop_front();
            if (answer && !stream) return;
        }
    }

   private:
    sim::NwpModel& model_;
    uint8_t channel_;
    std::deque<Frame>& frames_;
};

std::deque<Frame> frames_of(const uint8_t* data, size_t size, bool repair) {
    std::deque<Frame> frames;
    for (size_t offset = 0; offset < size; offset += INTERCOM_FRAME_SIZE) {
        Frame frame(INTERCOM_FRAME_SIZE, 0);
        size_t n = std::min<size_t>(size - offset, INTERCOM_FRAME_SIZE);
        std::memcpy(frame.data(), data + offset, n);
        auto* f = reinterpret_cast<IntercomFrame*>(frame.data());
        if (repair && f->data_size <= INTERCOM_FRAME_DATA_SIZE)
            f->check = intercom_crc16(0, frame.data(), 3 + f->data_size);
        frames.push_back(std::move(frame));
    }
    return frames;
}

void exchange(unsigned which) {
    static const uint8_t digest[32] = {1, 2, 3};
    switch (which) {
        case 0:
        case 1: {
            uint8_t signature[72];
            size_t length = 0;
            size_t room = which == 0 ? sizeof signature : 16;
            if (tls_crypto_client_sign(1, digest, sizeof digest, signature, room, &length) &&
                length > room)
                abort();
            break;
        }
        case 2: {
            size_t length = 0;
            uint8_t* cert = tls_crypto_client_get_cert(0, &length);
            if (cert && length == 0) abort();
            free(cert);
            break;
        }
        default: {
            static uint8_t image[CRYPTO_BACKUP_USER_DATA_SIZE];
            crypto_backup_client_read_user_data(image);
            break;
        }
    }
}

// The co-processor's own folder, made on the first input (its keys take a while) and kept for
// the rest of the process.
const std::string& data_dir() {
    static const std::string dir =
        std::filesystem::temp_directory_path() / ("plim-fuzz-intercom-" + std::to_string(getpid()));
    // Registered after dir is made, so it runs before dir is destroyed.
    static const bool cleaned_at_exit =
        std::atexit([] { std::filesystem::remove_all(data_dir()); }) == 0;
    (void)cleaned_at_exit;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    board_config_set_data_dir(data_dir());
    std::deque<Frame> frames = frames_of(data + 1, size - 1, data[0] & 1);
    bool done = false;
    run_firmware(
        [&] {
            std::unique_ptr<sim::NwpModel> model = link_board_reset();
            for (uint8_t channel : {IntercomChannelCryptoBackup, IntercomChannelTlsCrypto})
                model->set_channel(channel, std::make_unique<Answers>(*model, channel, frames));
            vemi_log_set_level(VemiLogLevelNone);
            Intercom* intercom = link_service_start();
            if (!link_wait_up(intercom)) abort();
            // A frame that fails its check is logged and dropped, so that the rest still
            // reach the clients.
            intercom_error_handling_disable(intercom);
            exchange((data[0] >> 1) & 3);
            vemi_record_close(RECORD_INTERCOM);
            done = true;
        },
        {.thread_name = "fuzz", .capture_log = false});
    if (!done) abort();  // the device stopped under the exchange
    return 0;
}
