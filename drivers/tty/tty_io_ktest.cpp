// Tests of the tty core through device nodes on the root file system and
// the loopback driver: drivers and line names, open and release with
// reference counts, saved settings, write chunks, hangup, the generic
// requests and controlling terminals.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/wait.h>
#include <initializer_list>
#include <varno/completion.h>
#include <varno/console.h>
#include <varno/cred.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kallsyms.h>
#include <varno/kdev_t.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_cred.h>
#include <varno/ktest_files.h>
#include <varno/ktest_tty.h>
#include <varno/n_tty.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/timer.h>
#include <varno/tty.h>
#include <varno/tty_ldisc.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>

#include "../../kernel/exit.h"
#include "tty_internal.h"
#include "tty_loopback_ktest.h"

namespace {

constexpr long err(int e) { return -static_cast<long>(e); }

using DevNode = KtestDeviceNode;

long ioctl_int(long fd, unsigned int cmd, int *value)
{
	return sys_ioctl(static_cast<unsigned int>(fd), cmd, reinterpret_cast<unsigned long>(value));
}

// A discipline that records what the core hands it.
constexpr int TEST_LDISC = 28;
struct {
	size_t write_sizes[8];
	int nwrites;
	unsigned char received[16];
	int nreceived;
} rec;

ssize_t rec_write(struct tty_struct *, struct file *, const unsigned char *, size_t nr)
{
	if (rec.nwrites < 8)
		rec.write_sizes[rec.nwrites] = nr;
	rec.nwrites++;
	return static_cast<ssize_t>(nr);
}

ssize_t rec_read(struct tty_struct *, struct file *, unsigned char *, size_t)
{
	return 0;
}

void rec_receive_buf(struct tty_struct *, const unsigned char *cp, char *, int count)
{
	for (int i = 0; i < count && rec.nreceived < 16; i++)
		rec.received[rec.nreceived++] = cp[i];
}

int rec_ioctl(struct tty_struct *, struct file *, unsigned int, unsigned long)
{
	return -ENOIOCTLCMD;
}

unsigned int rec_poll(struct tty_struct *, struct file *, struct poll_table_struct *)
{
	return POLLOUT;
}

constinit struct tty_ldisc_ops rec_ldisc = {
	.magic = TTY_LDISC_MAGIC,
	.name = "ktest",
	.read = rec_read,
	.write = rec_write,
	.ioctl = rec_ioctl,
	.poll = rec_poll,
	.receive_buf = rec_receive_buf,
};

struct tty_driver *loop_or_fail(struct ktest *__kt)
{
	struct tty_driver *d = tty_loopback_driver();
	KT_EXPECT(d != nullptr);
	return d;
}

// A loopback line, reset, with a device node of the given name for it; no
// line is touched when the loopback driver is missing (a failure already).
class LoopNode {
public:
	LoopNode(struct ktest *__kt, int index, const char *name) : driver(loop_or_fail(__kt))
	{
		if (!driver)
			return;
		tty_loopback_reset(index);
		node_.make(name, tty_loopback_devt(index));
	}
	bool ok() const { return driver && node_.ok(); }
	const char *path() const { return node_.path(); }

	struct tty_driver *const driver;

private:
	DevNode node_;
};

} // namespace

// The console initcalls run in their start-up order, the virtual consoles
// first, whatever the order in which their sources are linked.
KTEST(tty, console_initcalls_run_virtual_consoles_first_then_hypervisor_then_serial)
{
	static constexpr const char *order[] = {
		"con_init",
		"hvc_console_init",
		"xen_cons_init",
		"serial8250_console_init",
	};
	KT_ASSERT_EQ(static_cast<size_t>(__con_initcall_end - __con_initcall_start), ARRAY_SIZE(order));
	for (size_t i = 0; i < ARRAY_SIZE(order); i++) {
		char name[KSYM_NAME_LEN];
		KT_ASSERT_EQ(lookup_symbol_name(reinterpret_cast<unsigned long>(__con_initcall_start[i]), name), 0);
		KT_EXPECT_STREQ(name, order[i]);
	}
}

KTEST(tty, alloc_driver_checks_lines_and_tables)
{
	KT_EXPECT_EQ(PTR_ERR(__tty_alloc_driver(0, nullptr, 0)), err(EINVAL));
	KT_EXPECT_EQ(PTR_ERR(__tty_alloc_driver(2, nullptr, TTY_DRIVER_UNNUMBERED_NODE)), err(EINVAL));

	struct {
		unsigned long flags;
		bool ttys, ports;
	} cases[] = {
		{0, true, true},
		{TTY_DRIVER_DEVPTS_MEM, false, true},
		{TTY_DRIVER_DYNAMIC_ALLOC, true, false},
		{TTY_DRIVER_UNNUMBERED_NODE, true, true},
	};
	for (auto &c : cases) {
		unsigned int lines = (c.flags & TTY_DRIVER_UNNUMBERED_NODE) ? 1 : 3;
		struct tty_driver *d = __tty_alloc_driver(lines, nullptr, c.flags);
		KT_ASSERT(!IS_ERR(d));
		KT_EXPECT_EQ(d->magic, TTY_DRIVER_MAGIC);
		KT_EXPECT_EQ(d->num, lines);
		KT_EXPECT_EQ(d->ttys != nullptr, c.ttys);
		KT_EXPECT_EQ(d->termios != nullptr, c.ttys);
		KT_EXPECT_EQ(d->ports != nullptr, c.ports);
		KT_EXPECT(d->cdevs != nullptr);
		KT_EXPECT_EQ(atomic_read(&d->kref.refcount), 1);
		tty_driver_kref_put(d);
	}
}

KTEST(tty, device_names_and_invalid_line)
{
	struct tty_driver *d = tty_alloc_driver(0x20, TTY_DRIVER_DYNAMIC_DEV);
	KT_ASSERT(!IS_ERR(d));
	d->driver_name = "ktest_pty";
	d->name = "ptyk";
	d->type = TTY_DRIVER_TYPE_PTY;
	d->subtype = PTY_TYPE_SLAVE;
	d->init_termios = tty_std_termios;
	KT_ASSERT_EQ(tty_register_driver(d), 0);
	KT_EXPECT(d->major != 0);
	KT_EXPECT(d->flags & TTY_DRIVER_INSTALLED);

	struct device *dev0 = tty_register_device(d, 0, nullptr);
	struct device *dev1f = tty_register_device(d, 0x1f, nullptr);
	KT_EXPECT(!IS_ERR(dev0));
	KT_EXPECT(!IS_ERR(dev1f));
	if (!IS_ERR(dev0))
		KT_EXPECT_STREQ(dev_name(dev0), "ttyp0");
	if (!IS_ERR(dev1f))
		KT_EXPECT_STREQ(dev_name(dev1f), "ttyqf");
	KT_EXPECT_EQ(PTR_ERR(tty_register_device(d, 0x20, nullptr)), err(EINVAL));

	// A master is named after its driver.
	d->subtype = PTY_TYPE_MASTER;
	struct device *m = tty_register_device(d, 1, nullptr);
	KT_EXPECT(!IS_ERR(m));
	if (!IS_ERR(m))
		KT_EXPECT_STREQ(dev_name(m), "ptykp1");

	if (!IS_ERR(dev0))
		tty_unregister_device(d, 0);
	if (!IS_ERR(dev1f))
		tty_unregister_device(d, 0x1f);
	if (!IS_ERR(m))
		tty_unregister_device(d, 1);
	KT_EXPECT_EQ(tty_unregister_driver(d), 0);
	tty_driver_kref_put(d);

	// Ordinary line names.
	struct tty_driver *s = tty_alloc_driver(4, 0);
	KT_ASSERT(!IS_ERR(s));
	s->name = "ttyK";
	s->name_base = 2;
	char buf[64];
	tty_line_name(s, 1, buf);
	KT_EXPECT_STREQ(buf, "ttyK3");
	tty_driver_kref_put(s);
	struct tty_driver *u = tty_alloc_driver(1, TTY_DRIVER_UNNUMBERED_NODE);
	KT_ASSERT(!IS_ERR(u));
	u->name = "ttyU";
	tty_line_name(u, 0, buf);
	KT_EXPECT_STREQ(buf, "ttyU");
	tty_driver_kref_put(u);
	KT_EXPECT_STREQ(tty_name(nullptr, buf), "NULL tty");
}

KTEST(tty, newest_driver_wins_lookup)
{
	struct tty_driver *loop = loop_or_fail(__kt);
	KT_ASSERT(loop);
	struct tty_driver *shadow = tty_alloc_driver(2, 0);
	KT_ASSERT(!IS_ERR(shadow));
	shadow->major = loop->major;
	shadow->minor_start = loop->minor_start + 1;

	int index = -1;
	{
		MutexGuard guard(tty_mutex);
		struct tty_driver *found = tty_lookup_driver_by_number(tty_loopback_devt(1), &index);
		KT_EXPECT(found == loop);
		KT_EXPECT_EQ(index, 1);
		if (found)
			tty_driver_kref_put(found);

		list_add(&shadow->tty_drivers, &tty_drivers);
		found = tty_lookup_driver_by_number(tty_loopback_devt(1), &index);
		KT_EXPECT(found == shadow);
		KT_EXPECT_EQ(index, 0);
		if (found)
			tty_driver_kref_put(found);
		// Outside the shadow's range the older driver still answers.
		found = tty_lookup_driver_by_number(tty_loopback_devt(0), &index);
		KT_EXPECT(found == loop);
		if (found)
			tty_driver_kref_put(found);
		list_del(&shadow->tty_drivers);

		KT_EXPECT(tty_lookup_driver_by_number(MKDEV(loop->major, loop->minor_start + 100), &index) ==
			  nullptr);
	}
	tty_driver_kref_put(shadow);
}

KTEST(tty, open_and_release_count_references)
{
	KtestPrivateFiles files;
	LoopNode node(__kt, 0, "ktty0");
	KT_ASSERT(node.ok());
	struct tty_driver *d = node.driver;
	struct tty_loopback_line *line = tty_loopback_line(0);
	// An earlier test's last tty reference may still have its release
	// (which drops a driver reference) queued: let it run before counting.
	flush_delayed_fput();
	flush_scheduled_work();
	int driver_refs = atomic_read(&d->kref.refcount);

	long fd1 = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	long fd2 = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd1 >= 0);
	KT_ASSERT(fd2 >= 0);
	struct tty_struct *tty = ktest_tty_of_fd(fd1);
	KT_ASSERT(tty != nullptr);
	KT_EXPECT(ktest_tty_of_fd(fd2) == tty);
	KT_EXPECT(d->ttys[0] == tty);
	KT_EXPECT_EQ(tty->count, 2);
	KT_EXPECT_EQ(tty->magic, TTY_MAGIC);
	KT_EXPECT_STREQ(tty->name, "ttyloop0");
	KT_EXPECT_EQ(tty_devnum(tty), tty_loopback_devt(0));
	KT_EXPECT_EQ(line->installs, 1);
	KT_EXPECT_EQ(line->opens, 2);
	KT_EXPECT_EQ(check_tty_count(tty, "ktest"), 0);
	KT_EXPECT(tty->port == &line->port);
	KT_EXPECT(line->port.itty == tty);
	// The tty holds one driver reference.
	KT_EXPECT_EQ(atomic_read(&d->kref.refcount), driver_refs + 1);

	// A reference of our own outlives the release.
	tty_kref_get(tty);
	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd1)), 0);
	flush_delayed_fput();
	KT_EXPECT_EQ(tty->count, 1);
	KT_EXPECT_EQ(sys_close(static_cast<unsigned int>(fd2)), 0);
	flush_delayed_fput();
	KT_EXPECT_EQ(line->closes, 2);
	KT_EXPECT_EQ(line->shutdowns, 1);
	KT_EXPECT(d->ttys[0] == nullptr);
	KT_EXPECT(line->port.itty == nullptr);
	flush_scheduled_work();
	KT_EXPECT_EQ(tty->magic, TTY_MAGIC);

	// The last reference only queues the release.
	preempt_disable();
	tty_kref_put(tty);
	KT_EXPECT_EQ(tty->magic, TTY_MAGIC);
	preempt_enable();
	flush_scheduled_work();
	KT_EXPECT_EQ(atomic_read(&d->kref.refcount), driver_refs);

	// A new open makes a new tty.
	long fd3 = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd3 >= 0);
	KT_EXPECT_EQ(line->installs, 2);
	KT_EXPECT_EQ(ktest_tty_of_fd(fd3)->count, 1);
	sys_close(static_cast<unsigned int>(fd3));
}

KTEST(tty, failed_driver_open_releases_the_tty)
{
	KtestPrivateFiles files;
	LoopNode node(__kt, 1, "ktty1");
	KT_ASSERT(node.ok());
	struct tty_driver *d = node.driver;
	struct tty_loopback_line *line = tty_loopback_line(1);
	line->open_result = -EIO;
	KT_EXPECT_EQ(sys_open(node.path(), O_RDWR | O_NOCTTY, 0), err(EIO));
	flush_delayed_fput();
	KT_EXPECT(d->ttys[1] == nullptr);
	KT_EXPECT_EQ(line->shutdowns, 1);

	// Exclusive mode refuses nobody with the administration capability.
	long fd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd >= 0);
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCEXCL, 0), 0);
	int excl = -1;
	KT_EXPECT_EQ(ioctl_int(fd, TIOCGEXCL, &excl), 0);
	KT_EXPECT_EQ(excl, 1);
	long fd2 = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_EXPECT(fd2 >= 0);
	if (fd2 >= 0)
		sys_close(static_cast<unsigned int>(fd2));
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCNXCL, 0), 0);
	KT_EXPECT_EQ(ioctl_int(fd, TIOCGEXCL, &excl), 0);
	KT_EXPECT_EQ(excl, 0);
	sys_close(static_cast<unsigned int>(fd));
}

namespace {

// A default discipline whose open always fails, standing in for N_TTY
// when it cannot be opened.
int refusing_opens, refusing_closes;

int refusing_open(struct tty_struct *)
{
	refusing_opens++;
	return -ENXIO;
}

void refusing_close(struct tty_struct *)
{
	refusing_closes++;
}

constinit struct tty_ldisc_ops refusing_ldisc = {
	.magic = TTY_LDISC_MAGIC,
	.name = "ktest-refusing",
	.open = refusing_open,
	.close = refusing_close,
};

} // namespace

KTEST(tty, failed_discipline_open_at_creation_gives_the_discipline_back)
{
	KtestPrivateFiles files;
	LoopNode node(__kt, 1, "ktty1d");
	KT_ASSERT(node.ok());
	struct tty_loopback_line *line = tty_loopback_line(1);
	flush_delayed_fput();
	flush_scheduled_work();

	// New ttys get the refusing table as their default discipline until
	// N_TTY is put back. The swap leaves N_TTY's use count alone, so the
	// objects ttys elsewhere take or give back meanwhile stay counted.
	refusing_opens = refusing_closes = 0;
	struct tty_ldisc_ops *was = tty_ldisc_swap_ops(N_TTY, &refusing_ldisc);
	ScopeExit restore([was] { tty_ldisc_swap_ops(N_TTY, was); });
	KT_ASSERT(was == &tty_ldisc_N_TTY);

	KT_EXPECT_EQ(sys_open(node.path(), O_RDWR | O_NOCTTY, 0), err(ENXIO));
	flush_delayed_fput();
	flush_scheduled_work();
	KT_EXPECT_EQ(refusing_opens, 1);
	// The open failed, so the discipline is not closed, but its object
	// went back with the tty.
	KT_EXPECT_EQ(refusing_closes, 0);
	KT_EXPECT_EQ(refusing_ldisc.refcount, 0);
	KT_EXPECT(node.driver->ttys[1] == nullptr);
	KT_EXPECT_EQ(line->installs, 1);
	KT_EXPECT_EQ(line->opens, 0);
}

KTEST(tty, exclusive_line_refuses_an_unprivileged_second_open)
{
	KtestPrivateFiles files;
	LoopNode node(__kt, 1, "ktty1x");
	KT_ASSERT(node.ok());
	struct tty_loopback_line *line = tty_loopback_line(1);
	long fd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd >= 0);
	unsigned int ufd = static_cast<unsigned int>(fd);
	struct tty_struct *tty = ktest_tty_of_fd(fd);
	KT_ASSERT(tty);
	KT_ASSERT_EQ(sys_ioctl(ufd, TIOCEXCL, 0), 0);

	long second = 0;
	ktest_without_capabilities([&] { second = sys_open(node.path(), O_RDWR | O_NOCTTY, 0); });
	KT_EXPECT_EQ(second, err(EBUSY));
	if (second >= 0)
		sys_close(static_cast<unsigned int>(second));
	flush_delayed_fput();

	// The refused open went through the driver and back out; the first
	// file still owns the line and works.
	KT_EXPECT_EQ(line->opens, 2);
	KT_EXPECT_EQ(line->closes, 1);
	KT_EXPECT_EQ(line->shutdowns, 0);
	KT_EXPECT(node.driver->ttys[1] == tty);
	KT_EXPECT_EQ(tty->count, 1);
	KT_EXPECT_EQ(check_tty_count(tty, "ktest"), 0);
	KT_EXPECT(!test_bit(TTY_CLOSING, &tty->flags));
	line->ncaptured = 0;
	KT_EXPECT_EQ(sys_write(ufd, "ok", 2), 2);
	KT_EXPECT_EQ(line->ncaptured, 2u);

	// Once exclusive mode is off, the same caller gets in.
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCNXCL, 0), 0);
	ktest_without_capabilities([&] { second = sys_open(node.path(), O_RDWR | O_NOCTTY, 0); });
	KT_EXPECT(second >= 0);
	if (second >= 0)
		sys_close(static_cast<unsigned int>(second));
	sys_close(ufd);
	flush_delayed_fput();
	KT_EXPECT(node.driver->ttys[1] == nullptr);
}

KTEST(tty, settings_saved_per_line_unless_reset)
{
	KtestPrivateFiles files;
	LoopNode node(__kt, 2, "ktty2");
	KT_ASSERT(node.ok());
	struct tty_driver *d = node.driver;

	for (bool reset : {false, true}) {
		if (reset)
			d->flags |= TTY_DRIVER_RESET_TERMIOS;
		long fd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
		KT_ASSERT(fd >= 0);
		struct tty_struct *tty = ktest_tty_of_fd(fd);
		tty->termios.c_lflag &= ~ECHO;
		sys_close(static_cast<unsigned int>(fd));
		flush_delayed_fput();

		fd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
		KT_ASSERT(fd >= 0);
		tty = ktest_tty_of_fd(fd);
		KT_EXPECT_EQ((tty->termios.c_lflag & ECHO) != 0, reset);
		KT_EXPECT_EQ(tty->termios.c_ospeed, 38400u);
		tty->termios.c_lflag |= ECHO;
		sys_close(static_cast<unsigned int>(fd));
		flush_delayed_fput();
		d->flags &= ~TTY_DRIVER_RESET_TERMIOS;
	}
}

KTEST(tty, writes_reach_the_discipline_in_chunks)
{
	KtestPrivateFiles files;
	LoopNode node(__kt, 3, "ktty3");
	KT_ASSERT(node.ok());
	int r = tty_register_ldisc(TEST_LDISC, &rec_ldisc);
	KT_ASSERT(r == 0 || r == -EBUSY);

	long fd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd >= 0);
	struct tty_struct *tty = ktest_tty_of_fd(fd);
	int disc = TEST_LDISC;
	KT_ASSERT_EQ(ioctl_int(fd, TIOCSETD, &disc), 0);
	disc = -1;
	KT_EXPECT_EQ(ioctl_int(fd, TIOCGETD, &disc), 0);
	KT_EXPECT_EQ(disc, TEST_LDISC);

	char *buf = static_cast<char *>(kzalloc(70000, GFP_KERNEL));
	KT_ASSERT(buf);
	memset(&rec, 0, sizeof(rec));
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), buf, 5000), 5000);
	KT_EXPECT_EQ(rec.nwrites, 3);
	KT_EXPECT_EQ(rec.write_sizes[0], 2048u);
	KT_EXPECT_EQ(rec.write_sizes[1], 2048u);
	KT_EXPECT_EQ(rec.write_sizes[2], 904u);

	set_bit(TTY_NO_WRITE_SPLIT, &tty->flags);
	memset(&rec, 0, sizeof(rec));
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), buf, 70000), 70000);
	KT_EXPECT_EQ(rec.nwrites, 2);
	KT_EXPECT_EQ(rec.write_sizes[0], 65536u);
	KT_EXPECT_EQ(rec.write_sizes[1], 70000u - 65536u);
	clear_bit(TTY_NO_WRITE_SPLIT, &tty->flags);
	kfree(buf);

	// A fault copying the user's bytes is -EFAULT.
	{
		unsigned long old = get_fs();
		set_fs(USER_ADDR_LIMIT);
		KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), reinterpret_cast<const char *>(16), 10),
			     err(EFAULT));
		set_fs(old);
	}

	// Input injection goes to the discipline as one byte.
	memset(&rec, 0, sizeof(rec));
	char ch = 'q';
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCSTI, reinterpret_cast<unsigned long>(&ch)), 0);
	KT_EXPECT_EQ(rec.nreceived, 1);
	KT_EXPECT_EQ(rec.received[0], 'q');
	// Into a line that is not the caller's controlling terminal, only
	// with the administration capability.
	KT_EXPECT(current->signal->tty != tty);
	long injected = 0;
	ktest_without_capabilities([&] {
		injected = sys_ioctl(static_cast<unsigned int>(fd), TIOCSTI, reinterpret_cast<unsigned long>(&ch));
	});
	KT_EXPECT_EQ(injected, err(EPERM));
	KT_EXPECT_EQ(rec.nreceived, 1);

	// Neither the driver nor the discipline knows this request.
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), 0x54ff, 0), err(ENOTTY));

	disc = N_TTY;
	KT_EXPECT_EQ(ioctl_int(fd, TIOCSETD, &disc), 0);
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	tty_unregister_ldisc(TEST_LDISC);
}

KTEST(tty, hangup_cuts_off_open_files)
{
	KtestPrivateFiles files;
	LoopNode node(__kt, 0, "ktty0h");
	KT_ASSERT(node.ok());
	struct tty_driver *d = node.driver;
	long fd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd >= 0);
	struct tty_struct *tty = ktest_tty_of_fd(fd);
	KT_ASSERT(tty);

	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCVHANGUP, 0), 0);
	KT_EXPECT(test_bit(TTY_HUPPED, &tty->flags));
	KT_EXPECT_EQ(tty_loopback_line(0)->hangups, 1);
	char c;
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), &c, 1), 0);
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(fd), "x", 1), err(EIO));
	struct winsize ws;
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCGWINSZ, reinterpret_cast<unsigned long>(&ws)),
		     err(EIO));
	int pg = 1;
	KT_EXPECT_EQ(ioctl_int(fd, TIOCSPGRP, &pg), err(ENOTTY));
	struct file *f = fget(static_cast<unsigned int>(fd));
	KT_ASSERT(f);
	KT_EXPECT(tty_hung_up_p(f));
	KT_EXPECT_EQ(f->f_op->poll(f, nullptr), 0x15du);
	// 32-bit callers are answered as native ones.
	KT_ASSERT(f->f_op->compat_ioctl != nullptr);
	KT_EXPECT_EQ(f->f_op->compat_ioctl(f, TIOCGWINSZ, 0), err(EIO));
	KT_EXPECT_EQ(f->f_op->compat_ioctl(f, TIOCSPGRP, 0), err(ENOTTY));
	fput(f);

	// A second hangup does nothing more; a new open clears the state.
	tty_vhangup(tty);
	KT_EXPECT_EQ(tty_loopback_line(0)->hangups, 1);
	long fd2 = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd2 >= 0);
	KT_EXPECT(!test_bit(TTY_HUPPED, &tty->flags));
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd2), TIOCGWINSZ, reinterpret_cast<unsigned long>(&ws)),
		     0);
	sys_close(static_cast<unsigned int>(fd2));
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	KT_EXPECT(d->ttys[0] == nullptr);
}

KTEST(tty, generic_requests)
{
	KtestPrivateFiles files;
	LoopNode node(__kt, 1, "ktty1r");
	KT_ASSERT(node.ok());
	long fd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd >= 0);
	unsigned int ufd = static_cast<unsigned int>(fd);
	struct tty_loopback_line *line = tty_loopback_line(1);

	// Window size: read back what was set.
	struct winsize ws = {24, 80, 640, 480}, got = {};
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSWINSZ, reinterpret_cast<unsigned long>(&ws)), 0);
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCGWINSZ, reinterpret_cast<unsigned long>(&got)), 0);
	KT_EXPECT_EQ(got.ws_row, 24);
	KT_EXPECT_EQ(got.ws_col, 80);
	KT_EXPECT_EQ(got.ws_xpixel, 640);
	KT_EXPECT_EQ(got.ws_ypixel, 480);

	// The device number in the user encoding.
	unsigned int devnum = 0;
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCGDEV, reinterpret_cast<unsigned long>(&devnum)), 0);
	KT_EXPECT_EQ(devnum, new_encode_dev(tty_loopback_devt(1)));

	// Modem lines: only DTR, RTS, OUT1, OUT2 and LOOP can be changed.
	int bits = 0xffff;
	KT_EXPECT_EQ(ioctl_int(fd, TIOCMBIS, &bits), 0);
	KT_EXPECT_EQ(line->mctrl, 0xe006u);
	bits = TIOCM_RTS;
	KT_EXPECT_EQ(ioctl_int(fd, TIOCMBIC, &bits), 0);
	KT_EXPECT_EQ(line->mctrl, 0xe002u);
	bits = TIOCM_LOOP | 0x1;
	KT_EXPECT_EQ(ioctl_int(fd, TIOCMSET, &bits), 0);
	KT_EXPECT_EQ(line->mctrl, static_cast<unsigned int>(TIOCM_LOOP));
	bits = 0;
	KT_EXPECT_EQ(ioctl_int(fd, TIOCMGET, &bits), 0);
	KT_EXPECT_EQ(bits, TIOCM_LOOP);

	// Breaks: TCSBRK with a non-zero argument sends none.
	KT_EXPECT_EQ(sys_ioctl(ufd, TCSBRK, 1), 0);
	KT_EXPECT_EQ(line->breaks_on, 0);
	KT_EXPECT_EQ(sys_ioctl(ufd, TCSBRK, 0), 0);
	KT_EXPECT_EQ(line->breaks_on, 1);
	KT_EXPECT_EQ(line->breaks_off, 1);
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSBRK, 0), 0);
	KT_EXPECT_EQ(line->breaks_on, 2);
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCCBRK, 0), 0);
	KT_EXPECT_EQ(line->breaks_off, 2);

	// Not the caller's controlling terminal.
	pid_t pgrp = 0;
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCGPGRP, reinterpret_cast<unsigned long>(&pgrp)), err(ENOTTY));
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCGSID, reinterpret_cast<unsigned long>(&pgrp)), err(ENOTTY));
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCNOTTY, 0), err(ENOTTY));
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSPGRP, reinterpret_cast<unsigned long>(&pgrp)), err(ENOTTY));

	// No counters: the request reaches the discipline, which declines.
	char icount[80];
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCGICOUNT, reinterpret_cast<unsigned long>(icount)), err(ENOTTY));

	// Console redirection: one at a time; a hangup of its tty ends it.
	DevNode node2("ktty2r", tty_loopback_devt(2));
	KT_ASSERT(node2.ok());
	long fd2 = sys_open(node2.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd2 >= 0);
	KT_EXPECT_EQ(sys_ioctl(ufd, TIOCCONS, 0), 0);
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd2), TIOCCONS, 0), err(EBUSY));
	tty_vhangup(ktest_tty_of_fd(fd));
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd2), TIOCCONS, 0), 0);
	tty_vhangup(ktest_tty_of_fd(fd2));

	sys_close(static_cast<unsigned int>(fd2));
	sys_close(ufd);
	flush_delayed_fput();
}

// Timed breaks hold the line for their whole duration and keep writers
// out meanwhile; TCSBRK with a non-zero argument sends none.
KTEST(tty, timed_breaks_hold_the_line_and_the_writers)
{
	KtestPrivateFiles files;
	LoopNode node(__kt, 1, "ktty1b");
	KT_ASSERT(node.ok());
	long fd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd >= 0);
	unsigned int ufd = static_cast<unsigned int>(fd);
	struct tty_struct *tty = ktest_tty_of_fd(fd);
	KT_ASSERT(tty);
	struct tty_loopback_line *line = tty_loopback_line(1);

	struct {
		unsigned int cmd;
		unsigned long arg;
		unsigned int held_ms; // 0: no break at all
	} const cases[] = {
		{TCSBRK, 1, 0}, {TCSBRK, 0, 250}, {TCSBRKP, 3, 300}, {TCSBRKP, 0, 250},
	};
	for (const auto &c : cases) {
		tty_loopback_reset(1);
		KT_EXPECT_EQ(sys_ioctl(ufd, c.cmd, c.arg), 0);
		if (!c.held_ms) {
			KT_EXPECT_EQ(line->breaks_on, 0);
			KT_EXPECT_EQ(line->breaks_off, 0);
			continue;
		}
		KT_EXPECT_EQ(line->breaks_on, 1);
		KT_EXPECT_EQ(line->breaks_off, 1);
		KT_EXPECT(line->break_held >= msecs_to_jiffies(c.held_ms));
		KT_EXPECT(line->break_held_write_lock);
		KT_EXPECT(!mutex_is_locked(&tty->atomic_write_lock));
	}
	sys_close(ufd);
	flush_delayed_fput();
}

KTEST(tty, console_numbers_reach_the_console_lines)
{
	KtestPrivateFiles files;
	// No controlling terminal here.
	KT_EXPECT(current->signal->tty == nullptr);
	DevNode tty("ktty", MKDEV(5, 0));
	DevNode vc("ktty1", MKDEV(4, 1));
	DevNode vc0("ktty0v", MKDEV(4, 0));
	KT_ASSERT(tty.ok() && vc.ok() && vc0.ok());
	KT_EXPECT_EQ(sys_open(tty.path(), O_RDWR, 0), err(ENXIO));
	// The first console line and the current console open on the
	// console driver; the current console never becomes the
	// controlling terminal.
	long vfd = sys_open(vc0.path(), O_RDWR, 0);
	KT_EXPECT(vfd >= 0);
	KT_EXPECT(current->signal->tty == nullptr);
	long lfd = sys_open(vc.path(), O_RDWR | O_NOCTTY, 0);
	KT_EXPECT(lfd >= 0);
	if (vfd >= 0)
		sys_close(static_cast<unsigned int>(vfd));
	if (lfd >= 0)
		sys_close(static_cast<unsigned int>(lfd));

	// /dev/console is the preferred console's line, when it has one.
	DevNode cons("kconsole", MKDEV(5, 1));
	KT_ASSERT(cons.ok());
	int index;
	struct tty_driver *cd = console_device(&index);
	long fd = sys_open(cons.path(), O_RDWR, 0);
	if (!cd) {
		KT_EXPECT_EQ(fd, err(ENODEV));
	} else {
		KT_EXPECT(fd >= 0);
		if (fd >= 0) {
			// Never a controlling terminal, even for a session leader.
			KT_EXPECT(current->signal->tty == nullptr);
			sys_close(static_cast<unsigned int>(fd));
		}
	}
}

// Console redirection is ended by asking again through /dev/console;
// while it lasts, console writes go to the chosen line.
KTEST(tty, console_redirection_ends_from_the_console)
{
	KtestPrivateFiles files;
	int index;
	if (!console_device(&index))
		KT_SKIP("no console offers a terminal line");
	DevNode cons("kconsole2", MKDEV(5, 1));
	LoopNode node(__kt, 2, "ktty2c");
	KT_ASSERT(cons.ok() && node.ok());
	long cfd = sys_open(cons.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(cfd >= 0);
	long lfd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(lfd >= 0);
	// Whatever happens below, the redirection does not outlive the test.
	ScopeExit undo([] { end_redirect(); });
	struct tty_loopback_line *line = tty_loopback_line(2);

	KT_ASSERT_EQ(sys_ioctl(static_cast<unsigned int>(lfd), TIOCCONS, 0), 0);
	line->ncaptured = 0;
	KT_EXPECT_EQ(sys_write(static_cast<unsigned int>(cfd), "via", 3), 3);
	KT_EXPECT_EQ(line->ncaptured, 3u);
	KT_EXPECT_EQ(memcmp(line->captured, "via", 3), 0);

	// A request on the console file itself takes the redirection out.
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(cfd), TIOCCONS, 0), 0);
	{
		SpinLockGuard guard(redirect_lock);
		KT_EXPECT(redirect == nullptr);
	}
	// Asking again with none set is no error.
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(cfd), TIOCCONS, 0), 0);

	sys_close(static_cast<unsigned int>(lfd));
	sys_close(static_cast<unsigned int>(cfd));
	flush_delayed_fput();
}

namespace {

struct SessionArg {
	struct ktest *kt;
	struct tty_struct *tty;
	pid_t sid;
	struct completion done;
};

// The end of a test thread: the files it closed are put, then the test is
// told it is done.
[[noreturn]] void finish_thread(struct completion *done)
{
	flush_delayed_fput();
	complete(done);
	do_exit(0);
}

// Runs fn in a kernel thread of its own with a, waits until it is done and
// reaps it; false when no thread could be made.
bool run_session_thread(struct ktest *__kt, int (*fn)(void *), SessionArg *a)
{
	init_completion(&a->done);
	long pid = kernel_thread(fn, a, 0);
	if (pid <= 0)
		return false;
	wait_for_completion(&a->done);
	int status;
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(pid), &status, __WALL, nullptr), pid);
	flush_scheduled_work();
	return true;
}

void set_handler(int sig, __sighandler_t handler)
{
	struct k_sigaction ka = {};
	ka.sa.sa_handler = handler;
	do_sigaction(sig, &ka, nullptr);
}

// Makes the thread the leader of a new session, its own foreground group,
// that ignores the SIGHUP and SIGCONT a terminal given up or taken away
// sends; returns the session's number.
long new_session_ignoring_hangups()
{
	set_handler(SIGHUP, SIG_IGN);
	set_handler(SIGCONT, SIG_IGN);
	return sys_setsid();
}

int session_leader_fn(void *p)
{
	auto *a = static_cast<SessionArg *>(p);
	struct ktest *__kt = a->kt;
	{
		KtestPrivateFiles files;
		// Giving the terminal up signals the foreground group, which
		// is this thread's own.
		long sid = new_session_ignoring_hangups();
		KT_EXPECT(sid > 0);
		a->sid = static_cast<pid_t>(sid);
		DevNode node("ktty3s", tty_loopback_devt(3));
		long fd = sys_open(node.path(), O_RDWR, 0);
		KT_EXPECT(fd >= 0);
		if (fd >= 0) {
			unsigned int ufd = static_cast<unsigned int>(fd);
			struct tty_struct *tty = ktest_tty_of_fd(fd);
			a->tty = tty;
			// The first open by a session leader makes it the
			// controlling terminal.
			KT_EXPECT(current->signal->tty == tty);
			KT_EXPECT(tty->session == task_session(current));
			KT_EXPECT(tty->pgrp == task_pgrp(current));
			pid_t v = 0;
			KT_EXPECT_EQ(sys_ioctl(ufd, TIOCGPGRP, reinterpret_cast<unsigned long>(&v)), 0);
			KT_EXPECT_EQ(v, a->sid);
			KT_EXPECT_EQ(sys_ioctl(ufd, TIOCGSID, reinterpret_cast<unsigned long>(&v)), 0);
			KT_EXPECT_EQ(v, a->sid);
			// Setting the foreground group: bad numbers.
			v = -1;
			KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSPGRP, reinterpret_cast<unsigned long>(&v)), err(EINVAL));
			v = 0x3ffffff;
			KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSPGRP, reinterpret_cast<unsigned long>(&v)), err(ESRCH));
			v = 1; // init's group is in another session
			if (find_vpid(1))
				KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSPGRP, reinterpret_cast<unsigned long>(&v)),
					     err(EPERM));
			v = a->sid;
			KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSPGRP, reinterpret_cast<unsigned long>(&v)), 0);

			// /dev/tty is the controlling terminal.
			DevNode dev_tty("ktty5", MKDEV(5, 0));
			long fd5 = sys_open(dev_tty.path(), O_RDWR, 0);
			KT_EXPECT(fd5 >= 0);
			if (fd5 >= 0) {
				KT_EXPECT(ktest_tty_of_fd(fd5) == tty);
				sys_close(static_cast<unsigned int>(fd5));
			}

			// Already the owner: nothing changes.
			KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSCTTY, 0), 0);
			// Give the terminal up, then take it back.
			KT_EXPECT_EQ(sys_ioctl(ufd, TIOCNOTTY, 0), 0);
			KT_EXPECT(current->signal->tty == nullptr);
			KT_EXPECT(tty->session == nullptr);
			KT_EXPECT_EQ(sys_open(dev_tty.path(), O_RDWR, 0), err(ENXIO));
			KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSCTTY, 0), 0);
			KT_EXPECT(current->signal->tty == tty);
			sys_close(ufd);
		}
	}
	// Exiting as session leader with the terminal still open elsewhere
	// hangs it up.
	finish_thread(&a->done);
}

} // namespace

KTEST(tty, session_leader_controlling_terminal)
{
	KtestPrivateFiles files;
	LoopNode node(__kt, 3, "ktty3p");
	KT_ASSERT(node.ok());
	struct tty_driver *d = node.driver;
	// Kept open across the leader's exit.
	long fd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd >= 0);

	SessionArg a = {__kt, nullptr, 0, {}};
	KT_ASSERT(run_session_thread(__kt, session_leader_fn, &a));

	struct tty_struct *tty = ktest_tty_of_fd(fd);
	KT_EXPECT(a.tty == tty);
	KT_EXPECT_EQ(tty_loopback_line(3)->hangups, 1);
	KT_EXPECT(tty->session == nullptr);
	char c;
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), &c, 1), 0);
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	KT_EXPECT(d->ttys[3] == nullptr);
}

namespace {

struct Background {
	struct tty_struct *tty;
	struct completion ready, go, done;
	int result;
	bool ttou_pending;
};

// A process of its own group in the session: background once the leader
// takes the foreground back.
int background_fn(void *p)
{
	auto *b = static_cast<Background *>(p);
	sys_setpgid(0, 0);
	complete(&b->ready);
	wait_for_completion(&b->go);
	b->result = tty_check_change(b->tty);
	b->ttou_pending = sigismember(&current->signal->shared_pending.signal, SIGTTOU);
	complete(&b->done);
	do_exit(0);
}

int background_check_fn(void *p)
{
	auto *a = static_cast<SessionArg *>(p);
	struct ktest *__kt = a->kt;
	{
		KtestPrivateFiles files;
		set_handler(SIGTTOU, SIG_DFL);
		a->sid = static_cast<pid_t>(new_session_ignoring_hangups());
		DevNode node("ktty2b", tty_loopback_devt(2));
		long fd = sys_open(node.path(), O_RDWR, 0);
		KT_EXPECT(fd >= 0);
		if (fd >= 0) {
			unsigned int ufd = static_cast<unsigned int>(fd);
			struct tty_struct *tty = ktest_tty_of_fd(fd);
			KT_EXPECT(current->signal->tty == tty);
			// The foreground group may do anything.
			KT_EXPECT_EQ(tty_check_change(tty), 0);

			Background b = {tty, {}, {}, {}, 1, false};
			init_completion(&b.ready);
			init_completion(&b.go);
			init_completion(&b.done);
			long pid = kernel_thread(background_fn, &b, 0);
			KT_EXPECT(pid > 0);
			if (pid > 0) {
				wait_for_completion(&b.ready);
				pid_t v = static_cast<pid_t>(pid);
				KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSPGRP, reinterpret_cast<unsigned long>(&v)), 0);
				// Now in the background, in a group whose parent
				// is outside the session: orphaned.
				KT_EXPECT_EQ(tty_check_change(tty), -EIO);
				KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSPGRP, reinterpret_cast<unsigned long>(&v)),
					     err(ENOTTY));
				// Ignoring SIGTTOU lets it through.
				set_handler(SIGTTOU, SIG_IGN);
				KT_EXPECT_EQ(tty_check_change(tty), 0);
				v = a->sid;
				KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSPGRP, reinterpret_cast<unsigned long>(&v)), 0);
				// The other group is now in the background and
				// not orphaned: it is stopped with SIGTTOU.
				complete(&b.go);
				wait_for_completion(&b.done);
				KT_EXPECT_EQ(b.result, -ERESTARTSYS);
				KT_EXPECT(b.ttou_pending);
				int status;
				kernel_wait4(static_cast<pid_t>(pid), &status, __WALL, nullptr);
			}
			sys_close(ufd);
		}
	}
	finish_thread(&a->done);
}

} // namespace

KTEST(tty, background_groups_and_sigttou)
{
	struct tty_driver *d = loop_or_fail(__kt);
	KT_ASSERT(d);
	tty_loopback_reset(2);
	SessionArg a = {__kt, nullptr, 0, {}};
	KT_ASSERT(run_session_thread(__kt, background_check_fn, &a));
	KT_EXPECT(d->ttys[2] == nullptr);
}

namespace {

struct StealArg {
	struct ktest *kt;
	const char *path;
	struct pid *owner_session;
	struct completion ready, stolen, owner_done, thief_done;
	bool owner_lost_it;
};

// Owns the line as its session's controlling terminal until the thief has
// taken it.
int steal_owner_fn(void *p)
{
	auto *a = static_cast<StealArg *>(p);
	struct ktest *__kt = a->kt;
	{
		KtestPrivateFiles files;
		new_session_ignoring_hangups();
		long fd = sys_open(a->path, O_RDWR, 0);
		KT_EXPECT(fd >= 0);
		if (fd >= 0)
			KT_EXPECT(current->signal->tty == ktest_tty_of_fd(fd));
		a->owner_session = task_session(current);
		complete(&a->ready);
		wait_for_completion(&a->stolen);
		a->owner_lost_it = current->signal->tty == nullptr;
		if (fd >= 0)
			sys_close(static_cast<unsigned int>(fd));
	}
	finish_thread(&a->owner_done);
}

int steal_thief_fn(void *p)
{
	auto *a = static_cast<StealArg *>(p);
	struct ktest *__kt = a->kt;
	{
		KtestPrivateFiles files;
		new_session_ignoring_hangups();
		long fd = sys_open(a->path, O_RDWR | O_NOCTTY, 0);
		KT_EXPECT(fd >= 0);
		if (fd >= 0) {
			unsigned int ufd = static_cast<unsigned int>(fd);
			struct tty_struct *tty = ktest_tty_of_fd(fd);
			KT_EXPECT(tty->session == a->owner_session);
			// Another session's terminal: refused without the flag,
			// and with it but without the capability.
			KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSCTTY, 0), err(EPERM));
			long unprivileged = 0;
			ktest_without_capabilities([&] { unprivileged = sys_ioctl(ufd, TIOCSCTTY, 1); });
			KT_EXPECT_EQ(unprivileged, err(EPERM));
			KT_EXPECT(tty->session == a->owner_session);
			KT_EXPECT(current->signal->tty == nullptr);
			// With both it changes hands.
			KT_EXPECT_EQ(sys_ioctl(ufd, TIOCSCTTY, 1), 0);
			KT_EXPECT(current->signal->tty == tty);
			KT_EXPECT(tty->session == task_session(current));
			KT_EXPECT(tty->pgrp == task_pgrp(current));
			complete(&a->stolen);
			sys_close(ufd);
		} else {
			complete(&a->stolen);
		}
	}
	finish_thread(&a->thief_done);
}

} // namespace

KTEST(tty, stealing_a_controlling_terminal_needs_the_flag_and_the_capability)
{
	KtestPrivateFiles files;
	LoopNode node(__kt, 0, "ktty0s");
	KT_ASSERT(node.ok());
	// Keeps the line open across both sessions.
	long fd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
	KT_ASSERT(fd >= 0);
	StealArg a = {__kt, node.path(), nullptr, {}, {}, {}, {}, false};
	init_completion(&a.ready);
	init_completion(&a.stolen);
	init_completion(&a.owner_done);
	init_completion(&a.thief_done);

	long owner = kernel_thread(steal_owner_fn, &a, 0);
	KT_ASSERT(owner > 0);
	wait_for_completion(&a.ready);
	long thief = kernel_thread(steal_thief_fn, &a, 0);
	if (thief <= 0)
		complete(&a.stolen);
	wait_for_completion(&a.owner_done);
	int status;
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(owner), &status, __WALL, nullptr), owner);
	KT_ASSERT(thief > 0);
	wait_for_completion(&a.thief_done);
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(thief), &status, __WALL, nullptr), thief);
	flush_scheduled_work();

	// The owner's session lost the terminal when it was taken.
	KT_EXPECT(a.owner_lost_it);
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	KT_EXPECT(node.driver->ttys[0] == nullptr);
}

KTEST(tty, making_a_controlling_terminal_needs_a_session_leader)
{
	KtestPrivateFiles files;
	LoopNode node(__kt, 1, "ktty1c");
	KT_ASSERT(node.ok());
	long fd = sys_open(node.path(), O_RDWR, 0);
	KT_ASSERT(fd >= 0);
	if (!current->signal->leader) {
		// Not a session leader: the open did not make it ours and the
		// request is refused.
		KT_EXPECT(current->signal->tty == nullptr);
		KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), TIOCSCTTY, 0), err(EPERM));
	}
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
}

KTEST(tty, console_active_attribute)
{
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(buf);
	ssize_t n = show_cons_active(nullptr, nullptr, buf);
	int index = -1;
	struct tty_driver *drv = console_device(&index);
	if (!drv) {
		KT_EXPECT_EQ(n, 0);
	} else {
		// The preferred console is printed last, as its line name.
		char name[64];
		tty_line_name(drv, index, name);
		size_t len = strlen(name);
		KT_EXPECT(n > 0 && buf[n - 1] == '\n');
		KT_EXPECT(static_cast<size_t>(n) >= len + 1);
		if (static_cast<size_t>(n) >= len + 1)
			KT_EXPECT(memcmp(buf + n - 1 - len, name, len) == 0);
	}
	kfree(buf);
}

namespace {

struct SakVictim {
	struct tty_struct *tty; // a reference, for the test
	struct completion opened, done;
	bool killed;
};

// Holds the line open until something kills it.
int sak_victim_fn(void *p)
{
	auto *v = static_cast<SakVictim *>(p);
	{
		KtestPrivateFiles files;
		DevNode node("ktty0k", tty_loopback_devt(0));
		long fd = sys_open(node.path(), O_RDWR | O_NOCTTY, 0);
		if (fd >= 0)
			v->tty = tty_kref_get(ktest_tty_of_fd(fd));
		complete(&v->opened);
		for (int i = 0; fd >= 0 && i < 600 && !fatal_signal_pending(current); i++)
			schedule_timeout_interruptible(HZ / 10);
		v->killed = fatal_signal_pending(current);
	}
	finish_thread(&v->done);
}

} // namespace

KTEST(tty, secure_attention_key_kills_the_line_users)
{
	struct tty_driver *d = loop_or_fail(__kt);
	KT_ASSERT(d);
	tty_loopback_reset(0);
	SakVictim v = {nullptr, {}, {}, false};
	init_completion(&v.opened);
	init_completion(&v.done);
	long pid = kernel_thread(sak_victim_fn, &v, 0);
	KT_ASSERT(pid > 0);
	wait_for_completion(&v.opened);
	KT_EXPECT(v.tty != nullptr);
	do_SAK(v.tty);
	wait_for_completion(&v.done);
	KT_EXPECT(v.killed);
	int status;
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(pid), &status, __WALL, nullptr), pid);
	flush_scheduled_work();
	tty_kref_put(v.tty);
	flush_scheduled_work();
	KT_EXPECT(d->ttys[0] == nullptr);
	do_SAK(nullptr);
}
