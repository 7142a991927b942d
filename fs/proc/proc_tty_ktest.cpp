// /proc/tty: the fixed system lines that open "drivers", one line per
// registered driver with its minor range and kind, "unknown" for a
// driver without a name, and a "driver" file only for a driver that
// brings its own proc operations.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_proc.h>
#include <varno/mount.h>
#include <varno/pid.h>
#include <varno/sprintf.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tty.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>

namespace {

// The whole of a proc file, read through its own read in one pass of
// calls; the length or an error.
long read_proc_file(const char *name, char *buf, size_t len)
{
	struct file *file = ktest_open_in_proc(name);
	if (IS_ERR(file))
		return PTR_ERR(file);
	KernelAddrLimitGuard kernel;
	size_t used = 0;
	loff_t pos = 0;
	long ret = 0;
	while (used + 1 < len) {
		ssize_t n = vfs_read(file, buf + used, len - 1 - used, &pos);
		if (n < 0) {
			ret = n;
			break;
		}
		if (n == 0)
			break;
		used += static_cast<size_t>(n);
	}
	buf[used] = '\0';
	fput(file);
	return ret < 0 ? ret : static_cast<long>(used);
}


const struct file_operations ktest_tty_proc_fops = {};
const struct tty_operations plain_ops = {};
struct tty_operations with_proc_ops = {};

struct driver_ref {
	struct tty_driver *d;
	bool registered = false;
	explicit driver_ref(unsigned int lines) : d(tty_alloc_driver(lines, TTY_DRIVER_DYNAMIC_DEV)) {}
	~driver_ref()
	{
		if (IS_ERR(d))
			return;
		if (registered)
			tty_unregister_driver(d);
		tty_driver_kref_put(d);
	}
	bool ok() const { return !IS_ERR(d); }
};

} // namespace

KTEST(proc_tty, drivers_lists_fixed_lines_ranges_and_kinds)
{
	KT_ASSERT(init_pid_ns.proc_mnt != nullptr);
	with_proc_ops.proc_fops = &ktest_tty_proc_fops;

	driver_ref serial(256);
	KT_ASSERT(serial.ok());
	serial.d->driver_name = "ktest_serial";
	serial.d->name = "ttyKS";
	serial.d->minor_start = 64;
	serial.d->type = TTY_DRIVER_TYPE_SERIAL;
	serial.d->init_termios = tty_std_termios;
	tty_set_operations(serial.d, &plain_ops);
	KT_ASSERT_EQ(tty_register_driver(serial.d), 0);
	serial.registered = true;

	driver_ref nameless(1);
	KT_ASSERT(nameless.ok());
	nameless.d->name = "ttyKN";
	nameless.d->type = TTY_DRIVER_TYPE_PTY;
	nameless.d->init_termios = tty_std_termios;
	tty_set_operations(nameless.d, &with_proc_ops);
	KT_ASSERT_EQ(tty_register_driver(nameless.d), 0);
	nameless.registered = true;

	driver_ref with_proc(1);
	KT_ASSERT(with_proc.ok());
	with_proc.d->driver_name = "ktest_procfile";
	with_proc.d->name = "ttyKP";
	with_proc.d->type = 7;
	with_proc.d->subtype = 3;
	with_proc.d->init_termios = tty_std_termios;
	tty_set_operations(with_proc.d, &with_proc_ops);
	KT_ASSERT_EQ(tty_register_driver(with_proc.d), 0);
	with_proc.registered = true;

	const size_t size = 16384;
	char *text = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	KT_ASSERT(text);
	long len = read_proc_file("tty/drivers", text, size);
	char want[128];

	// The four system lines come first, whatever is registered.
	const char *fixed = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
			    "/dev/console         /dev/console    5       1 system:console\n"
			    "/dev/ptmx            /dev/ptmx       5       2 system\n"
			    "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n";
	KT_EXPECT(len > 0);
	KT_EXPECT(len > 0 && !strncmp(text, fixed, strlen(fixed)));

	snprintf(want, sizeof(want), "ktest_serial         /dev/ttyKS    %3d 64-319 serial\n", serial.d->major);
	KT_EXPECT(strstr(text, want) != nullptr);
	snprintf(want, sizeof(want), "unknown              /dev/ttyKN    %3d       0 pty\n", nameless.d->major);
	KT_EXPECT(strstr(text, want) != nullptr);
	snprintf(want, sizeof(want), "ktest_procfile       /dev/ttyKP    %3d       0 type:7.3\n", with_proc.d->major);
	KT_EXPECT(strstr(text, want) != nullptr);
	kfree(text);

	// Only a named driver with proc operations gets a driver file.
	KT_EXPECT(serial.d->proc_entry == nullptr);
	KT_EXPECT(nameless.d->proc_entry == nullptr);
	KT_EXPECT(with_proc.d->proc_entry != nullptr);
	struct file *f = ktest_open_in_proc("tty/driver/ktest_procfile");
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f))
		fput(f);
	f = ktest_open_in_proc("tty/driver/ktest_serial");
	KT_EXPECT_EQ(PTR_ERR(f), static_cast<long>(-ENOENT));

	// The driver's end takes its file away.
	tty_unregister_driver(with_proc.d);
	tty_driver_kref_put(with_proc.d);
	with_proc.d = static_cast<struct tty_driver *>(ERR_PTR(-ENOENT));
	f = ktest_open_in_proc("tty/driver/ktest_procfile");
	KT_EXPECT_EQ(PTR_ERR(f), static_cast<long>(-ENOENT));
}
