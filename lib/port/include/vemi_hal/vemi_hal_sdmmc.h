/*
 * The SD/MMC slot: card detection, card start-up, size and the identity the card reports. The
 * file system on the card is reached through vemi_hal_fs.h.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VemiHalSdmmcStatusOk = 0,
    VemiHalSdmmcStatusNoCard = 1,
    VemiHalSdmmcStatusError = 2,
} VemiHalSdmmcStatus;

/* What the card reports about itself (its identification register). */
typedef struct {
    uint8_t manufacturer_id;
    char oem_id[3];       /* 2 characters */
    char product_name[6]; /* 5 characters */
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} VemiHalSdmmcCardInfo;

/* Brings the card in the slot up; NoCard when the slot is empty. */
VemiHalSdmmcStatus vemi_hal_sdmmc_init_card(void);
bool vemi_hal_sdmmc_is_card_present(void);
/* Size of the card in blocks of vemi_hal_sdmmc_get_block_size() bytes; 0 without a card. */
uint32_t vemi_hal_sdmmc_get_block_count(void);
uint32_t vemi_hal_sdmmc_get_block_size(void);
/* False without a card. */
bool vemi_hal_sdmmc_get_card_info(VemiHalSdmmcCardInfo* info);

/* Called from the card-detect interrupt whenever a card is inserted or removed. Replaces any
 * earlier callback; NULL turns detection off. */
typedef void (*VemiHalSdmmcDetectCallback)(void* context);
void vemi_hal_sdmmc_set_detect_callback(VemiHalSdmmcDetectCallback callback, void* context);

#ifdef __cplusplus
}
#endif
