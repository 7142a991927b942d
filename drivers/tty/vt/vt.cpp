// Virtual consoles. Only the start-up's device numbers exist yet: the
// current virtual console (4, 0) with the console file operations, and the
// console lines (4, 1) to (4, 63) routed to the tty core, which finds no
// driver for them, so that opening a console line fails with -ENODEV
// rather than as an unknown device number. The console tty driver takes
// over the lines' numbers when it comes.
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/panic.h>
#include <varno/tty.h>

#include "../tty_internal.h"

inline constexpr unsigned int MAX_NR_CONSOLES = 63;

static struct cdev vc0_cdev;
static struct cdev vc_lines_cdev;

extern "C" int __init vty_init(const struct file_operations *console_fops)
{
	cdev_init(&vc0_cdev, console_fops);
	if (cdev_add(&vc0_cdev, MKDEV(TTY_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
		panic("Couldn't register /dev/tty0 driver\n");
	struct device *tty0dev = device_create(tty_class, nullptr, MKDEV(TTY_MAJOR, 0), nullptr, "tty0");
	(void)tty0dev;

	cdev_init(&vc_lines_cdev, &tty_fops);
	if (register_chrdev_region(MKDEV(TTY_MAJOR, 1), MAX_NR_CONSOLES, "vc") == 0 &&
	    cdev_add(&vc_lines_cdev, MKDEV(TTY_MAJOR, 1), MAX_NR_CONSOLES) != 0)
		unregister_chrdev_region(MKDEV(TTY_MAJOR, 1), MAX_NR_CONSOLES);
	return 0;
}
