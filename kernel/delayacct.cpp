// Delay accounting: each task's waits for block I/O, swap-in and memory
// reclaim, with counts, kept in a record of its own. The task stamps the
// start and end of its own waits; other tasks read the totals under the
// record's lock.
#include <varno/delayacct.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/taskstats_rules.h>
#include <varno/timekeeping.h>
#include <uapi/varno/taskstats.h>

int delayacct_on = 1;
EXPORT_SYMBOL_GPL(delayacct_on);

namespace {

constinit struct kmem_cache *delayacct_cache;

int __init delayacct_setup_disable(char *)
{
	delayacct_on = 0;
	return 1;
}

// Ends a wait begun at *start: a negative span (a clock step) records
// nothing.
void delayacct_end(struct task_delay_info *d, const struct timespec *start, struct timespec *end, u64 *total,
		   u32 *count)
{
	ktime_get_ts(end);
	const struct timespec span = timespec_sub(*end, *start);
	const s64 ns = timespec_to_ns(&span);
	if (ns < 0)
		return;
	SpinLockIrqSaveGuard guard(d->lock);
	*total += static_cast<u64>(ns);
	(*count)++;
}

} // namespace

__setup("nodelayacct", delayacct_setup_disable);

extern "C" {

void __init delayacct_init(void)
{
	delayacct_cache = kmem_cache_create("task_delay_info", sizeof(struct task_delay_info), 8, SLAB_PANIC,
					    nullptr);
	delayacct_tsk_init(&init_task);
}

void __delayacct_tsk_init(struct task_struct *tsk)
{
	auto *d = static_cast<struct task_delay_info *>(kmem_cache_zalloc(delayacct_cache, GFP_KERNEL));
	if (d)
		spin_lock_init(&d->lock);
	tsk->delays = d;
}

void __delayacct_tsk_free(struct task_struct *tsk)
{
	kmem_cache_free(delayacct_cache, tsk->delays);
	tsk->delays = nullptr;
}

void __delayacct_blkio_start(void)
{
	ktime_get_ts(&current->delays->blkio_start);
}

void __delayacct_blkio_end(void)
{
	struct task_delay_info *d = current->delays;
	if (d->flags & DELAYACCT_PF_SWAPIN)
		delayacct_end(d, &d->blkio_start, &d->blkio_end, &d->swapin_delay, &d->swapin_count);
	else
		delayacct_end(d, &d->blkio_start, &d->blkio_end, &d->blkio_delay, &d->blkio_count);
}

void __delayacct_freepages_start(void)
{
	ktime_get_ts(&current->delays->freepages_start);
}

void __delayacct_freepages_end(void)
{
	struct task_delay_info *d = current->delays;
	delayacct_end(d, &d->freepages_start, &d->freepages_end, &d->freepages_delay, &d->freepages_count);
}

int __delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk)
{
	using namespace taskstats_rules;
	d->cpu_run_real_total =
		add_or_zero_signed(d->cpu_run_real_total, (tsk->utime + tsk->stime) * static_cast<u64>(TICK_NSEC));
	d->cpu_scaled_run_real_total = add_or_zero_signed(
		d->cpu_scaled_run_real_total, (tsk->utimescaled + tsk->stimescaled) * static_cast<u64>(TICK_NSEC));

	// The scheduler's figures are read as a snapshot, without its lock.
	const unsigned long long run_delay = __atomic_load_n(&tsk->sched_info.run_delay, __ATOMIC_RELAXED);
	const unsigned long pcount = __atomic_load_n(&tsk->sched_info.pcount, __ATOMIC_RELAXED);
	const u64 exec = __atomic_load_n(&tsk->se.sum_exec_runtime, __ATOMIC_RELAXED);
	d->cpu_count += pcount;
	d->cpu_delay_total = add_or_zero_signed(d->cpu_delay_total, run_delay);
	d->cpu_run_virtual_total = add_or_zero_signed(d->cpu_run_virtual_total, exec);

	struct task_delay_info *td = tsk->delays;
	SpinLockIrqSaveGuard guard(td->lock);
	d->blkio_delay_total = add_or_zero_unsigned(d->blkio_delay_total, td->blkio_delay);
	d->swapin_delay_total = add_or_zero_unsigned(d->swapin_delay_total, td->swapin_delay);
	d->freepages_delay_total = add_or_zero_unsigned(d->freepages_delay_total, td->freepages_delay);
	d->blkio_count += td->blkio_count;
	d->swapin_count += td->swapin_count;
	d->freepages_count += td->freepages_count;
	return 0;
}

u64 __delayacct_blkio_ticks(struct task_struct *tsk)
{
	struct task_delay_info *d = tsk->delays;
	SpinLockIrqSaveGuard guard(d->lock);
	return nsec_to_clock_t(d->blkio_delay + d->swapin_delay);
}

} // extern "C"
