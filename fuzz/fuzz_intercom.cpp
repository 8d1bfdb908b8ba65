// The intercom's receiving side: what the co-processor sends is outside input. The input is a
// run of 1024-byte frames, each checked as the receive thread checks it; the first byte's low
// bit makes the fuzzer's frames pass the CRC (it is recomputed over what the size byte claims,
// when that fits), so that the channel parsers behind it see every kind of payload: TLS
// key-store answers, user-data backup messages and the backup image they fill.

#include <intercom/crypto_backup_client.h>
#include <intercom/intercom_frame.h>
#include <intercom/tls_crypto_client.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void take_tls_answer(const uint8_t* data, size_t size) {
    TlsCryptoMessageHeader header;
    const uint8_t* payload = nullptr;
    if (!tls_crypto_message_parse(data, size, &header, &payload)) return;
    // What the client keeps: the answer in a mailbox of one frame payload, then its data.
    static uint8_t mailbox[INTERCOM_FRAME_DATA_SIZE];
    std::memcpy(mailbox, data, size);
    static uint8_t kept[INTERCOM_FRAME_DATA_SIZE];
    std::memcpy(kept, payload, header.data_size);
}

void take_backup_message(const uint8_t* data, size_t size, uint8_t* image, size_t* received) {
    CryptoBackupEvent event;
    if (!crypto_backup_message_parse(data, size, &event)) return;
    if (event.cmd == CryptoBackupCmdRead) crypto_backup_image_append(image, received, &event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool repair = data[0] & 1;
    static uint8_t image[CRYPTO_BACKUP_USER_DATA_SIZE];
    size_t received = 0;
    for (size_t offset = 1; offset < size; offset += INTERCOM_FRAME_SIZE) {
        IntercomFrame frame;
        std::memset(&frame, 0, sizeof frame);
        size_t n = size - offset < INTERCOM_FRAME_SIZE ? size - offset : INTERCOM_FRAME_SIZE;
        std::memcpy(&frame, data + offset, n);
        if (repair && frame.data_size <= INTERCOM_FRAME_DATA_SIZE)
            frame.check =
                intercom_crc16(0, reinterpret_cast<const uint8_t*>(&frame), 3 + frame.data_size);
        if (intercom_frame_check(&frame) != IntercomFrameStatusValid) continue;
        if (frame.channel >= INTERCOM_CHANNEL_COUNT) continue;
        if (frame.channel == 7) take_tls_answer(frame.data, frame.data_size);
        if (frame.channel == 6) take_backup_message(frame.data, frame.data_size, image, &received);
    }
    return 0;
}
