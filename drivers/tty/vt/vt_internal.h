// What the virtual-terminal files share among themselves and with their
// in-kernel tests.
#pragma once

#include <varno/bug.h>
#include <varno/console.h>
#include <varno/printk.h>
#include <varno/types.h>

struct console;
struct consw;
struct device;
struct device_attribute;

extern "C" {
// The kernel-message console ("tty").
extern struct console vt_console_driver;
// Seconds of inactivity before the screen blanks, 0 never; console lock.
extern int blankinterval;
// Power-saving level used after blanking, 0 to 3; console lock.
extern int vesa_blank_mode;
}

// The "bind" and "name" files of a display driver's vtcon device, and for
// the in-kernel tests the device of a registered driver (none when it has
// no entry or no device).
ssize_t show_bind(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t store_bind(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
ssize_t show_name(struct device *dev, struct device_attribute *attr, char *buf);
struct device *con_driver_device(const struct consw *csw);

// A font operation on whichever console is in the foreground when the
// operation takes the console lock (the old font requests).
int con_font_op_foreground(struct console_font_op *op);

// Operations that need the console lock say so when it is missing; an
// oops prints through here without it.
inline void warn_console_unlocked()
{
	WARN_ON(!is_console_locked() && !oops_in_progress);
}
