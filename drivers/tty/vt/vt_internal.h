// What the virtual-terminal files share among themselves and with their
// in-kernel tests.
#pragma once

#include <varno/bug.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/printk.h>
#include <varno/types.h>

struct console;
struct consw;
struct device;
struct device_attribute;
struct vc_data;

extern "C" {
// The kernel-message console ("tty").
extern struct console vt_console_driver;
// Seconds of inactivity before the screen blanks, 0 never; console lock.
extern int blankinterval;
// Power-saving level used after blanking, 0 to 3; console lock.
extern int vesa_blank_mode;
}

// What the consoles (vt.cpp) and their drivers (vt_drivers.cpp) share;
// console lock. The display driver each console is bound to, none for
// the default one.
extern const struct consw *con_driver_map[MAX_NR_CONSOLES];
// The console shown on the display.
extern struct vc_data *master_display_fg;
// Rows to scroll the foreground console by at the next console callback.
extern int scrollback_delta;
// Jiffies from blanking to powering the display down, 0 never.
extern int vesa_off_interval;
// The cell at an address in a screen buffer.
u16 *cell_at(unsigned long address);
// Drops the module reference a console holds on its driver, if any.
void module_ref_drop(const struct consw *csw);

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
