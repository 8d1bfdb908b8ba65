// The host board's boot record, inside the HAL: the boot mode is read once, at bring-up.
#pragma once

void nvm_load_boot_mode();
