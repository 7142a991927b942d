// The hung-task detector: "khungtaskd" walks every thread once a period
// and reports those that stayed in uninterruptible sleep, unswitched, for
// a whole period. The rules it applies to one task are pure functions,
// shared with their host tests.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// The detector's verdict on one thread at one walk.
enum class hung_task_verdict {
	skip,  // not in plain uninterruptible sleep, frozen, or never switched out
	seen,  // asleep, but it ran since the last walk: remembered for the next
	hung,  // asleep and not switched in since the last walk found it asleep
};

// Largest timeout in seconds: the period in jiffies must fit a long.
inline constexpr unsigned long HUNG_TASK_TIMEOUT_MAX = 0x7fffffffffffffffUL / 250;
static_assert(HUNG_TASK_TIMEOUT_MAX == 36893488147419103UL);

extern "C" {
extern int sysctl_hung_task_panic;
extern int sysctl_hung_task_check_count;
extern unsigned long sysctl_hung_task_timeout_secs;
extern int sysctl_hung_task_warnings;
extern const unsigned long hung_task_timeout_max;

// state and flags are the thread's, switch_count its nvcsw + nivcsw;
// *last_switch_count is the count the detector keeps for it and is
// updated on "seen".
enum hung_task_verdict hung_task_examine(long state, unsigned int flags, unsigned long switch_count,
					 unsigned long *last_switch_count);
// Takes one report from the allowance: false when none is left (no
// message, no panic); a negative allowance is unlimited and unchanged.
bool hung_task_take_warning(int *warnings);
// How long the thread sleeps for a timeout in seconds; 0 sleeps until
// the setting is written again.
long hung_task_sleep_jiffies(unsigned long timeout_secs);

struct ctl_table;
int proc_dohung_task_timeout_secs(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				  loff_t *ppos);
void reset_hung_task_detector(void);
struct task_struct;
// One walk's look at thread t: reports it when it is hung.
void check_hung_task(struct task_struct *t, unsigned long timeout);
// One walk over every thread, as khungtaskd makes it at the end of each
// period.
void check_hung_uninterruptible_tasks(unsigned long timeout);
}
