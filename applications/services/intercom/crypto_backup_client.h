/*
 * The user-data backup client (intercom channel 6): copies the co-processor's secure user-data
 * area (20480 bytes) out of it and back into it, and the "crypto_backup" maintenance command
 * that keeps that copy in a file on the backup volume.
 *
 * Every message, both ways, is one 524-byte CryptoBackupEvent. The co-processor acknowledges
 * each command (Ask) or refuses it (Nack); after acknowledging Read it streams the area in Read
 * messages. Progress and errors are printed on the calling thread's standard output.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CRYPTO_BACKUP_USER_DATA_SIZE 20480u
#define CRYPTO_BACKUP_BLOCK_SIZE 512u
#define CRYPTO_BACKUP_FILE_PATH "/bkp/crypto_backup.bin"

typedef enum {
    CryptoBackupCmdRead = 0,
    CryptoBackupCmdWrite = 1,
    CryptoBackupCmdNwpInit = 2,
    CryptoBackupCmdNwpDeinit = 3,
    CryptoBackupCmdUserDataWipe = 4,
    CryptoBackupCmdAsk = 5, /* acknowledge */
    CryptoBackupCmdNack = 6,
} CryptoBackupCmd;

typedef struct __attribute__((packed)) {
    uint32_t cmd;
    uint32_t address;
    uint32_t data_size;
    uint8_t data[CRYPTO_BACKUP_BLOCK_SIZE];
} CryptoBackupEvent;

/* Reads the whole user-data area into data (CRYPTO_BACKUP_USER_DATA_SIZE bytes). */
bool crypto_backup_client_read_user_data(uint8_t* data);
/* Wipes the user-data area and writes data (CRYPTO_BACKUP_USER_DATA_SIZE bytes) into it. */
bool crypto_backup_client_write_user_data(const uint8_t* data);

/* Checks a message from the co-processor: 524 bytes and one of the commands it may send (Read,
 * Write, Ask, Nack). On success *event holds it. */
bool crypto_backup_message_parse(const uint8_t* message, size_t size, CryptoBackupEvent* event);

/* Appends a Read message's data to the image (CRYPTO_BACKUP_USER_DATA_SIZE bytes) holding
 * *received bytes. False, appending nothing, when the message claims more than its data field
 * holds or more than the image has room for. */
bool crypto_backup_image_append(uint8_t* image, size_t* received, const CryptoBackupEvent* event);

typedef struct PipeSide PipeSide;
typedef struct VemiString VemiString;
/* "crypto_backup <cmd> <args>": create, remove Yes, restore, verify. */
void crypto_backup_client_command(PipeSide* pipe, VemiString* args, void* context);

#ifdef __cplusplus
}
#endif
