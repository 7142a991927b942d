// The firmware framebuffer's platform device and its per-model
// corrections.
#pragma once

#include <asm/sysfb_rules.h>

struct dmi_system_id;

extern "C" {
// The screen description the boot loader left, as copied at set-up.
extern struct screen_info screen_info;

int sysfb_init(void);
void sysfb_apply_efi_quirks(void);
bool parse_mode(const struct screen_info *si, struct simplefb_platform_data *mode);
int create_simplefb(const struct screen_info *si, const struct simplefb_platform_data *mode);
// Applies the list entry of a matched row to screen_info; 1 when it did.
int efifb_set_system(const struct dmi_system_id *id);
// The per-model rows, ended by an empty one.
const struct dmi_system_id *sysfb_efifb_dmi_table(void);
// Registers the device for a screen description: the simple framebuffer
// when it can be one, else the device of the screen's kind.
int sysfb_register(struct screen_info *si);
}
