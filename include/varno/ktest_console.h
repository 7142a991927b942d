// Fixture for in-kernel tests of the virtual consoles: a range of console
// numbers put on the dummy console for the test's length, through the same
// take-over and release path a display driver uses.
#pragma once

#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/file.h>
#include <varno/kdev_t.h>
#include <varno/ktest_files.h>
#include <varno/ktest_wait.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/tty.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>

#include <uapi/varno/ioctls.h>
#include <uapi/varno/termbits.h>

// On a machine whose consoles start on another display, binds consoles
// first..last to the dummy console (registering it as a taken-over driver)
// and at the end gives them back to the boot display and unregisters it.
// Consoles allocated in the range meanwhile are made on the dummy console,
// which leaves each console its own Unicode map; they must be freed before
// the fixture ends. Where the dummy console is the boot display already,
// the fixture does nothing.
class KtestDummyConsoles {
public:
	KtestDummyConsoles(int first, int last) : first_(first), last_(last)
	{
		ConsoleLockGuard guard;
		if (conswitchp == &dummy_con) {
			ok_ = true;
			return;
		}
		bound_ = do_take_over_console(&dummy_con, first, last, 0) == 0;
		ok_ = bound_;
	}
	~KtestDummyConsoles()
	{
		if (!bound_)
			return;
		ConsoleLockGuard guard;
		do_unbind_con_driver(&dummy_con, first_, last_, 0);
		do_unregister_con_driver(&dummy_con);
	}
	KtestDummyConsoles(const KtestDummyConsoles &) = delete;
	KtestDummyConsoles &operator=(const KtestDummyConsoles &) = delete;
	// The range is on the dummy console.
	bool ok() const { return ok_; }

private:
	int first_, last_;
	bool bound_ = false;
	bool ok_ = false;
};

// A console made for the case and freed at its end (or by release());
// none when it was in use already or could not be made.
class KtestOwnConsole {
public:
	explicit KtestOwnConsole(unsigned int num) : num_(num)
	{
		ConsoleLockGuard guard;
		if (vc_cons_allocated(num) || vc_allocate(num) != 0)
			return;
		vc = vc_cons[num].d;
	}
	~KtestOwnConsole() { release(); }
	void release()
	{
		if (!vc)
			return;
		ConsoleLockGuard guard;
		kfree(vc_deallocate(num_));
		vc = nullptr;
	}
	KtestOwnConsole(const KtestOwnConsole &) = delete;
	KtestOwnConsole &operator=(const KtestOwnConsole &) = delete;
	struct vc_data *vc = nullptr;

private:
	unsigned int num_;
};

// Console num opened through a device node of its own, non-blocking and
// raw: no canonical input and no echo, and whatever else the case clears,
// so that what reaches its input can be read back at once. Every suite's
// line is raw, the map suite's too, though its cases never read from it.
// The console must not be in use yet; the one the open made is freed at
// the end. A line whose settings cannot be read or set is not ok (and has
// no vc), but is still closed and freed.
class KtestConsoleLine {
public:
	KtestConsoleLine(const char *name, unsigned int num, tcflag_t lflag_off = ICANON | ECHO,
			 tcflag_t iflag_off = 0)
		: num_(num), node_(name, MKDEV(TTY_MAJOR, num + 1))
	{
		if (!node_.ok() || vc_cons_allocated(num))
			return;
		fd_ = sys_open(node_.path(), O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
		if (fd_ < 0)
			return;
		struct termios t;
		if (ioctl(TCGETS, reinterpret_cast<unsigned long>(&t)) != 0)
			return;
		t.c_lflag &= ~lflag_off;
		t.c_iflag &= ~iflag_off;
		t.c_cc[VMIN] = 0;
		t.c_cc[VTIME] = 0;
		if (ioctl(TCSETS, reinterpret_cast<unsigned long>(&t)) != 0)
			return;
		raw_ = true;
		vc = vc_cons[num].d;
	}
	~KtestConsoleLine()
	{
		if (fd_ < 0)
			return;
		sys_close(fd());
		// The last reference goes in deferred work; only then is the
		// console unused and can be freed.
		flush_delayed_fput();
		flush_scheduled_work();
		ConsoleLockGuard guard;
		if (vc_cons[num_].d && !vc_cons[num_].d->port.tty)
			kfree(vc_deallocate(num_));
	}
	KtestConsoleLine(const KtestConsoleLine &) = delete;
	KtestConsoleLine &operator=(const KtestConsoleLine &) = delete;

	bool ok() const { return raw_; }
	unsigned int num() const { return num_; }
	unsigned int fd() const { return static_cast<unsigned int>(fd_); }
	long ioctl(unsigned int cmd, unsigned long arg) { return sys_ioctl(fd(), cmd, arg); }
	long write(const char *text) { return sys_write(fd(), text, strlen(text)); }
	// What reached the line's input so far, NUL-terminated.
	long read(char *buf, size_t size)
	{
		flush_work(&vc->port.buf.work);
		long n = sys_read(fd(), buf, size - 1);
		buf[n > 0 ? n : 0] = 0;
		return n;
	}
	struct vc_data *vc = nullptr;

private:
	unsigned int num_;
	KtestDeviceNode node_;
	long fd_ = -1;
	bool raw_ = false;
};

// Shows a console for the test's life, then the one shown before.
class KtestForeground {
public:
	explicit KtestForeground(int num) : old_(fg_console) { ok_ = show(num); }
	~KtestForeground() { show(old_); }
	KtestForeground(const KtestForeground &) = delete;
	KtestForeground &operator=(const KtestForeground &) = delete;
	bool ok() const { return ok_; }
	// Starts the switch to console num and waits until it is shown.
	static bool show(int num)
	{
		{
			ConsoleLockGuard guard;
			if (set_console(num))
				return false;
		}
		return ktest_wait_bounded([num] { return READ_ONCE(fg_console) == num; });
	}

private:
	int old_;
	bool ok_;
};
