// Architecture set-up: what the entry code and start_kernel share.
#pragma once

#include <asm/bootparam.h>

extern "C" {
extern struct boot_params boot_params;
void x86_64_start_kernel(char *real_mode_data);
void x86_64_start_reservations(char *real_mode_data);
void setup_arch(char **cmdline_p);
void reserve_ebda_region(void);
}
