// The message rate limiter.
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/spinlock.h>

extern "C" int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	if (!rs->interval)
		return 1;

	// Contention means another processor is deciding (and printing) right
	// now: count as a refusal rather than spin.
	RawSpinLockIrqSaveGuard guard(rs->lock, try_to_lock);
	if (!guard.owns_lock())
		return 0;

	unsigned long now = jiffies;
	if (!rs->begin)
		rs->begin = now;

	if (time_after(now, rs->begin + static_cast<unsigned long>(rs->interval))) {
		if (rs->missed)
			printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
		// The next call starts the new interval.
		rs->begin = 0;
		rs->printed = 0;
		rs->missed = 0;
	}
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		return 1;
	}
	rs->missed++;
	return 0;
}
EXPORT_SYMBOL(___ratelimit);
