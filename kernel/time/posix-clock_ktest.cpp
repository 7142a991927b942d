// Dynamic POSIX clocks through a test clock device: the clock calls on the
// id made from an open file, the refusals for a read-only file, another
// file and a closed descriptor, forwarding of read and ioctl, and a driver
// that unregisters while a file is open.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/poll.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/timex.h>
#include <varno/cdev.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/kdev_t.h>
#include <varno/poll.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/posix-clock.h>
#include <varno/posix-timers.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>

namespace {

constexpr const char DIR[] = "/ktpclk";
constexpr const char NODE[] = "/ktpclk/clock";

// The test driver's record.
struct kt_clock {
	struct posix_clock clock;
	struct timespec now;
	long last_offset;
	int opens;
	int releases;
};

// What the record's release saw; the record itself is gone by then.
int records_freed;
int cdev_refs_at_free;

struct kt_clock *kt_of(struct posix_clock *pc) { return container_of(pc, struct kt_clock, clock); }

int kt_gettime(struct posix_clock *pc, struct timespec *ts)
{
	*ts = kt_of(pc)->now;
	return 0;
}
int kt_getres(struct posix_clock *, struct timespec *ts)
{
	*ts = {0, 1};
	return 0;
}
int kt_settime(struct posix_clock *pc, const struct timespec *ts)
{
	kt_of(pc)->now = *ts;
	return 0;
}
int kt_adjtime(struct posix_clock *pc, struct timex *tx)
{
	kt_of(pc)->last_offset = tx->offset;
	return 5; // a clock state, passed back as it is
}
int kt_open(struct posix_clock *pc, fmode_t)
{
	kt_of(pc)->opens++;
	return 0;
}
int kt_release(struct posix_clock *pc)
{
	kt_of(pc)->releases++;
	return 0;
}
ssize_t kt_read(struct posix_clock *, unsigned int, char __user *buf, size_t cnt)
{
	const size_t n = cnt < 3 ? cnt : 3;
	return copy_to_user(buf, "abc", n) ? -EFAULT : static_cast<ssize_t>(n);
}

void kt_free(struct posix_clock *pc)
{
	records_freed++;
	cdev_refs_at_free = atomic_read(&pc->cdev.kobj.kref.refcount);
	kfree(kt_of(pc));
}

// A registered test clock at a number of its own, with a node for it on a
// private ramfs. unregister() may be called early; the destructor does
// what is left.
class TestClock {
public:
	TestClock()
	{
		if (alloc_chrdev_region(&devid_, 0, 1, "kt-posix-clock"))
			return;
		region_ = true;
		kt_ = static_cast<struct kt_clock *>(kzalloc(sizeof(*kt_), GFP_KERNEL));
		if (!kt_)
			return;
		kt_->now = {42, 7};
		struct posix_clock_operations &ops = kt_->clock.ops;
		ops.clock_gettime = kt_gettime;
		ops.clock_getres = kt_getres;
		ops.clock_settime = kt_settime;
		ops.clock_adjtime = kt_adjtime;
		ops.open = kt_open;
		ops.release = kt_release;
		ops.read = kt_read;
		kt_->clock.release = kt_free;
		if (posix_clock_register(&kt_->clock, devid_)) {
			kfree(kt_);
			kt_ = nullptr;
			return;
		}
		registered_ = true;
		const long mk = sys_mkdir(DIR, 0755);
		if (mk && mk != -EEXIST)
			return;
		if (sys_mount(const_cast<char *>("none"), const_cast<char *>(DIR), const_cast<char *>("ramfs"), 0,
			      nullptr))
			return;
		mounted_ = true;
		node_ = sys_mknod(NODE, S_IFCHR | 0600, new_encode_dev(devid_)) == 0;
	}
	~TestClock()
	{
		unregister();
		flush_delayed_fput();
		if (mounted_) {
			sys_unlink(NODE);
			sys_umount(const_cast<char *>(DIR), 0);
		}
		if (region_)
			unregister_chrdev_region(devid_, 1);
	}
	TestClock(const TestClock &) = delete;
	TestClock &operator=(const TestClock &) = delete;

	bool ready() const { return registered_ && node_; }
	struct kt_clock *record() const { return kt_; }
	void unregister()
	{
		if (registered_)
			posix_clock_unregister(&kt_->clock);
		registered_ = false;
	}

private:
	dev_t devid_ = 0;
	struct kt_clock *kt_ = nullptr;
	bool region_ = false;
	bool registered_ = false;
	bool mounted_ = false;
	bool node_ = false;
};

long open_node(int flags)
{
	return sys_open(NODE, flags, 0);
}

} // namespace

KTEST(posix_clock, calls_through_the_descriptor_clock_id)
{
	KtestPrivateFiles files;
	records_freed = 0;
	{
		TestClock tc;
		KT_ASSERT(tc.ready());
		struct kt_clock *kt = tc.record();
		const long rw = open_node(O_RDWR);
		KT_ASSERT(rw >= 0);
		const long ro = open_node(O_RDONLY);
		KT_ASSERT(ro >= 0);
		KT_EXPECT_EQ(kt->opens, 2);
		const clockid_t id_rw = FD_TO_CLOCKID(static_cast<int>(rw));
		const clockid_t id_ro = FD_TO_CLOCKID(static_cast<int>(ro));

		struct timespec ts = {};
		KT_EXPECT_EQ(SyS_clock_gettime(id_rw, &ts), 0L);
		KT_EXPECT(ts.tv_sec == 42 && ts.tv_nsec == 7);
		KT_EXPECT_EQ(SyS_clock_getres(id_ro, &ts), 0L);
		KT_EXPECT(ts.tv_sec == 0 && ts.tv_nsec == 1);

		const struct timespec set = {1000, 500};
		KT_EXPECT_EQ(SyS_clock_settime(id_ro, &set), static_cast<long>(-EACCES));
		KT_EXPECT_EQ(kt->now.tv_sec, 42);
		KT_EXPECT_EQ(SyS_clock_settime(id_rw, &set), 0L);
		KT_EXPECT(kt->now.tv_sec == 1000 && kt->now.tv_nsec == 500);

		struct timex tx = {};
		tx.offset = 123;
		KT_EXPECT_EQ(SyS_clock_adjtime(id_ro, &tx), static_cast<long>(-EACCES));
		KT_EXPECT_EQ(kt->last_offset, 0L);
		KT_EXPECT_EQ(SyS_clock_adjtime(id_rw, &tx), 5L);
		KT_EXPECT_EQ(kt->last_offset, 123L);

		// No timers and no sleeping on this clock.
		__kernel_timer_t timer = -1;
		KT_EXPECT_EQ(sys_timer_create(id_rw, nullptr, &timer), static_cast<long>(-EOPNOTSUPP));
		const struct timespec nap = {0, 1};
		KT_EXPECT_EQ(SyS_clock_nanosleep(id_rw, 0, &nap, nullptr), static_cast<long>(-EOPNOTSUPP));

		// The file forwards read; the driver has no ioctl.
		char buf[8] = {};
		KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(rw), buf, sizeof(buf)), 3L);
		KT_EXPECT_STREQ(buf, "abc");
		KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(rw), 0x1234, 0), static_cast<long>(-ENOTTY));

		// A descriptor of another file, and one that is closed.
		const long dir = sys_open(DIR, O_RDONLY | O_DIRECTORY, 0);
		KT_ASSERT(dir >= 0);
		KT_EXPECT_EQ(SyS_clock_gettime(FD_TO_CLOCKID(static_cast<int>(dir)), &ts), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(SyS_clock_settime(FD_TO_CLOCKID(static_cast<int>(dir)), &set), static_cast<long>(-EINVAL));
		sys_close(static_cast<unsigned int>(dir));
		sys_close(static_cast<unsigned int>(ro));
		KT_EXPECT_EQ(SyS_clock_gettime(id_ro, &ts), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(SyS_clock_getres(FD_TO_CLOCKID(900), &ts), static_cast<long>(-EINVAL));

		sys_close(static_cast<unsigned int>(rw));
		flush_delayed_fput();
		KT_EXPECT_EQ(kt->releases, 2);
		KT_EXPECT_EQ(records_freed, 0);
	}
	// Unregistered with no file open: the record goes at once, after the
	// character device.
	KT_EXPECT_EQ(records_freed, 1);
	KT_EXPECT_EQ(cdev_refs_at_free, 0);
}

KTEST(posix_clock, driver_unregisters_while_a_file_is_open)
{
	KtestPrivateFiles files;
	records_freed = 0;
	TestClock tc;
	KT_ASSERT(tc.ready());
	const long fd = open_node(O_RDWR);
	KT_ASSERT(fd >= 0);
	const clockid_t id = FD_TO_CLOCKID(static_cast<int>(fd));

	tc.unregister();
	KT_EXPECT_EQ(records_freed, 0);

	char buf[8];
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), buf, sizeof(buf)), static_cast<long>(-ENODEV));
	KT_EXPECT_EQ(sys_ioctl(static_cast<unsigned int>(fd), 0x1234, 0), static_cast<long>(-ENODEV));
	struct pollfd pfd = {static_cast<int>(fd), static_cast<short>(POLLIN), 0};
	KT_EXPECT_EQ(sys_poll(&pfd, 1, 0), 1L);
	KT_EXPECT_EQ(pfd.revents, static_cast<short>(POLLERR));
	struct timespec ts;
	KT_EXPECT_EQ(SyS_clock_gettime(id, &ts), static_cast<long>(-ENODEV));
	KT_EXPECT_EQ(SyS_clock_getres(id, &ts), static_cast<long>(-ENODEV));
	// No new opens once the device is gone.
	KT_EXPECT(open_node(O_RDONLY) < 0);

	// The last close frees the record, and only after the file let go
	// of the character device.
	sys_close(static_cast<unsigned int>(fd));
	flush_delayed_fput();
	KT_EXPECT_EQ(records_freed, 1);
	KT_EXPECT_EQ(cdev_refs_at_free, 0);
}
