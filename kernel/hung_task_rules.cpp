// The hung-task detector's rules for one thread (see <varno/hung_task.h>).
#include <varno/hung_task.h>
#include <varno/jiffies.h>
#include <varno/sched.h>

static_assert(HUNG_TASK_TIMEOUT_MAX == 0x7fffffffffffffffUL / HZ);

extern "C" enum hung_task_verdict hung_task_examine(long state, unsigned int flags, unsigned long switch_count,
						    unsigned long *last_switch_count)
{
	// Only plain uninterruptible sleep: a killable sleeper can always be
	// ended, and combined states are someone else's business.
	if (state != TASK_UNINTERRUPTIBLE)
		return hung_task_verdict::skip;
	if (flags & (PF_FROZEN | PF_FREEZER_SKIP))
		return hung_task_verdict::skip;
	// Never switched out since it was created: not yet started properly.
	if (switch_count == 0)
		return hung_task_verdict::skip;
	if (switch_count != *last_switch_count) {
		*last_switch_count = switch_count;
		return hung_task_verdict::seen;
	}
	return hung_task_verdict::hung;
}

extern "C" bool hung_task_take_warning(int *warnings)
{
	if (*warnings == 0)
		return false;
	if (*warnings > 0)
		--*warnings;
	return true;
}

extern "C" long hung_task_sleep_jiffies(unsigned long timeout_secs)
{
	if (timeout_secs == 0 || timeout_secs > HUNG_TASK_TIMEOUT_MAX)
		return MAX_SCHEDULE_TIMEOUT;
	return static_cast<long>(timeout_secs * HZ);
}
