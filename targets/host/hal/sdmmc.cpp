// The SD/MMC slot on the card model.

#include <kernel/board.h>
#include <vemi_hal/vemi_hal_sdmmc.h>

#include "sim/sd_card.h"

namespace {

// The firmware's card-detect handler; detect_isr calls it with detect_context, and does nothing
// while it is null.
VemiHalSdmmcDetectCallback detect_callback = nullptr;
void* detect_context = nullptr;

void detect_isr(void*) {
    if (detect_callback) detect_callback(detect_context);
}

}  // namespace

extern "C" {

VemiHalSdmmcStatus vemi_hal_sdmmc_init_card(void) {
    if (!sd_card_model_present()) return VemiHalSdmmcStatusNoCard;
    // A card that the model reports with zero sectors counts as present but failed.
    return sd_card_model_sectors() ? VemiHalSdmmcStatusOk : VemiHalSdmmcStatusError;
}

bool vemi_hal_sdmmc_is_card_present(void) {
    return sd_card_model_present();
}

uint32_t vemi_hal_sdmmc_get_block_count(void) {
    // Zero when no card is in the slot.
    return sd_card_model_present() ? sd_card_model_sectors() : 0;
}

uint32_t vemi_hal_sdmmc_get_block_size(void) {
    return 512;
}

bool vemi_hal_sdmmc_get_card_info(VemiHalSdmmcCardInfo* info) {
    if (!sd_card_model_present()) return false;
    *info = sd_card_model_identity();
    return true;
}

void vemi_hal_sdmmc_set_detect_callback(VemiHalSdmmcDetectCallback callback, void* context) {
    // A null callback detaches the card-detect interrupt and forgets the handler.
    if (!callback) {
        board_irq_detach(kSdCardDetectIrq);
        detect_callback = nullptr;
        return;
    }
    detect_callback = callback;
    detect_context = context;
    board_irq_attach(kSdCardDetectIrq, "sd_detect", 5, detect_isr, nullptr);
}

}  // extern "C"
