// Processor microcode updates.
#pragma once

extern "C" {
// Applies an update to the boot processor as early as start-up allows.
void load_ucode_bsp(void);
}
