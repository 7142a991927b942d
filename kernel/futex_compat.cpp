// The futex call of 32-bit programs: the same commands as the native call,
// with the time limit read as a 32-bit record.
#include <varno/compat.h>
#include <varno/compat_calls.h>
#include <varno/errno.h>
#include <varno/futex.h>
#include <varno/ktime.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>

extern "C" long compat_sys_futex(u32 __user *uaddr, int op, u32 val, struct compat_timespec __user *utime,
				 u32 __user *uaddr2, u32 val3)
{
	const int cmd = op & FUTEX_CMD_MASK;
	ktime_t t, *tp = nullptr;
	u32 val2 = 0;
	if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
		      cmd == FUTEX_WAIT_REQUEUE_PI)) {
		struct timespec ts;
		if (compat_get_timespec(&ts, utime))
			return -EFAULT;
		if (ts.tv_sec < 0 || static_cast<unsigned long>(ts.tv_nsec) >= NSEC_PER_SEC)
			return -EINVAL;
		t = ktime_set(ts.tv_sec, static_cast<unsigned long>(ts.tv_nsec));
		// FUTEX_WAIT's time is relative; the others are absolute.
		if (cmd == FUTEX_WAIT)
			t = ktime_add_safe(ktime_get(), t);
		tp = &t;
	}
	// For these the argument is a count, not a pointer.
	if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
		val2 = static_cast<u32>(reinterpret_cast<unsigned long>(utime));
	return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}
