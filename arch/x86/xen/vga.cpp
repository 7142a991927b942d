// The initial domain's console: the firmware's video information reached
// the hypervisor, which describes the screen in the start-of-day page; the
// description becomes the boot block's screen information, from which the
// display drivers start the text console or a firmware frame buffer.
#include "vga_rules.h"

#include <asm/setup.h>
#include <varno/init.h>
#include <varno/string.h>
#include <varno/xen.h>

extern "C" void __init xen_init_vga(const struct dom0_vga_console_info *info, size_t size)
{
	struct screen_info si;
	xen_vga_rules::fill_screen_info(&si, info, size);
	static_assert(sizeof(si) == sizeof(boot_params.screen_info));
	memcpy(boot_params.screen_info, &si, sizeof(si));
}
