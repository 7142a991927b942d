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
	struct timespec ts;
	const bool timed = utime && futex_cmd_takes_timeout(op & FUTEX_CMD_MASK);
	if (timed && compat_get_timespec(&ts, utime))
		return -EFAULT;
	return futex_call(uaddr, op, val, timed ? &ts : nullptr, reinterpret_cast<unsigned long>(utime), uaddr2,
			  val3);
}
