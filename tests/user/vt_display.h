/*
 * Which display the consoles are on. On the VGA text console the screen is
 * the adapter's 80x25 boot mode; on a framebuffer's console (an EFI boot)
 * its size follows the firmware's graphics mode, so the programs read it.
 */
#ifndef VARNO_USER_VT_DISPLAY_H
#define VARNO_USER_VT_DISPLAY_H

#include <string.h>

#include "file_text.h"
#include "test_mounts.h"

/* Whether the consoles are on the VGA text console (not the dummy one or a
 * framebuffer's). Mounts sysfs for the look if it is not there and
 * unmounts what this program mounted. */
static inline int display_is_vga(void)
{
	test_mount_unless("/sys/class", "/sys", 0555, "sysfs");
	char buf[64];
	int vga = slurp("/sys/class/vtconsole/vtcon0/name", buf, sizeof(buf)) > 0 && strcmp(buf, "(S) VGA+\n") == 0;
	test_unmount_all();
	return vga;
}

#endif
