// Test module: a settable clock offered as a dynamic POSIX clock, so that
// user programs can use the clock calls on the id of an open file of it.
// Its character device is named "kmt_posix_clock" in /proc/devices (one
// minor, 0); the clock starts at 1000 s, has a resolution of 1 us, keeps
// what clock_settime gives it, and clock_adjtime adds the timex offset
// (ADJ_OFFSET, in microseconds) to it and returns 0. It has no timers.
#include <varno/cdev.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/module.h>
#include <varno/posix-clock.h>
#include <varno/slab.h>
#include <varno/timex.h>

#include <uapi/varno/timex.h>

namespace {

struct kmt_clock {
	struct posix_clock clock;
	struct timespec now;
};

dev_t kmt_devid;
struct kmt_clock *kmt;

struct kmt_clock *of(struct posix_clock *pc) { return container_of(pc, struct kmt_clock, clock); }

int kmt_gettime(struct posix_clock *pc, struct timespec *ts)
{
	*ts = of(pc)->now;
	return 0;
}

int kmt_getres(struct posix_clock *, struct timespec *ts)
{
	*ts = {0, 1000};
	return 0;
}

int kmt_settime(struct posix_clock *pc, const struct timespec *ts)
{
	of(pc)->now = *ts;
	return 0;
}

int kmt_adjtime(struct posix_clock *pc, struct timex *tx)
{
	if (!(tx->modes & ADJ_OFFSET))
		return 0;
	struct timespec &now = of(pc)->now;
	long ns = now.tv_nsec + (tx->offset % 1000000) * 1000;
	now.tv_sec += tx->offset / 1000000 + ns / 1000000000;
	ns %= 1000000000;
	if (ns < 0) {
		ns += 1000000000;
		now.tv_sec--;
	}
	now.tv_nsec = ns;
	return 0;
}

void kmt_free(struct posix_clock *pc)
{
	kfree(of(pc));
}

} // namespace

static int __init kmt_posix_clock_init(void)
{
	if (int err = alloc_chrdev_region(&kmt_devid, 0, 1, "kmt_posix_clock"))
		return err;
	kmt = static_cast<struct kmt_clock *>(kzalloc(sizeof(*kmt), GFP_KERNEL));
	if (!kmt) {
		unregister_chrdev_region(kmt_devid, 1);
		return -ENOMEM;
	}
	kmt->now = {1000, 0};
	kmt->clock.ops.owner = THIS_MODULE;
	kmt->clock.ops.clock_gettime = kmt_gettime;
	kmt->clock.ops.clock_getres = kmt_getres;
	kmt->clock.ops.clock_settime = kmt_settime;
	kmt->clock.ops.clock_adjtime = kmt_adjtime;
	kmt->clock.release = kmt_free;
	if (int err = posix_clock_register(&kmt->clock, kmt_devid)) {
		kfree(kmt);
		unregister_chrdev_region(kmt_devid, 1);
		return err;
	}
	return 0;
}

static void kmt_posix_clock_exit(void)
{
	posix_clock_unregister(&kmt->clock);
	unregister_chrdev_region(kmt_devid, 1);
}

module_init(kmt_posix_clock_init);
module_exit(kmt_posix_clock_exit);
