// Dirty pages and the writeback of a mapping; the dirty limits and the
// throttle that keeps dirtiers at the pace their devices write.
//
// Every dirtier calls balance_dirty_pages_ratelimited after each page. At
// intervals that shrink as dirty memory nears its limit the task compares
// the dirty state with the global threshold and its device's share, starts
// background writeback, and sleeps just long enough that the device's
// dirtiers together dirty at the rate the device writes, steering dirty
// memory to the set point between the background and the hard threshold.
// The arithmetic is in dirty_rules.h.
#include <varno/backing-dev.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/flex_proportions.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/memcontrol.h>
#include <varno/lockdep.h>
#include <varno/minmax.h>
#include <varno/printk.h>
#include <varno/time.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/pagemap.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rmap.h>
#include <varno/pagevec.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/spinlock.h>
#include <varno/sysctl.h>
#include <varno/timer.h>
#include <varno/vm_sysctl.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>
#include <trace/events/writeback.h>

#include "dirty_rules.h"
#include "internal.h"
#include "vmscan_internal.h"

namespace dr = dirty_rules;

extern "C" {

// The dirty tunables (/proc/sys/vm). A ratio and its byte form exclude
// each other; written only through the handlers below, under
// dirty_settings_mutex, and read without a lock.
int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
// Flusher period and the age at which dirty data is old (centiseconds),
// and laptop mode (off).
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
int laptop_mode;

// The hard limit as it follows a dropping threshold slowly; never below
// the current threshold once updated.
unsigned long global_dirty_limit;

// Pages dirtied on this processor since its last throttle check, and
// pages of tasks that exited before they were throttled.
DEFINE_PER_CPU(int, bdp_ratelimits);
DEFINE_PER_CPU(int, dirty_throttle_leaks);

} // extern "C"

namespace {

constinit DEFINE_MUTEX(dirty_settings_mutex);

// Pages one processor may dirty between checks, whoever dirties them.
unsigned long ratelimit_pages = 32;

// Writeout completions per device, aged by periods of 3 s while
// completions come; writeout_period_time is the next period's start, 0
// while aging is stopped.
constexpr unsigned long VM_COMPLETIONS_PERIOD_LEN = 3 * HZ;
struct fprop_global writeout_completions;
bool writeout_completions_ready;
unsigned long writeout_period_time;
struct timer_list writeout_period_timer;

// Serialises the system-wide limit tracking; its time stamp is tested
// before and under it.
constinit DEFINE_SPINLOCK(dirty_lock);
unsigned long global_update_stamp;

dr::dirty_settings current_settings()
{
	return {READ_ONCE(dirty_background_ratio), READ_ONCE(dirty_background_bytes), READ_ONCE(vm_dirty_ratio),
		READ_ONCE(vm_dirty_bytes)};
}

// A task with a fatal signal, or the out-of-memory killer's victim: it
// frees memory by exiting, so nothing holds it back.
bool dying_task(struct task_struct *tsk)
{
	return fatal_signal_pending(tsk) || test_tsk_thread_flag(tsk, TIF_MEMDIE);
}

// Tasks that write for others, and real-time tasks, get a quarter more.
bool boosted_task(const struct task_struct *tsk)
{
	return (tsk->flags & PF_LESS_THROTTLE) || rt_task(tsk);
}

unsigned long zone_dirtyable_memory(struct zone *zone)
{
	return dr::dirtyable_pages(zone_page_state(zone, NR_FREE_PAGES), zone->dirty_balance_reserve,
				   zone_page_state(zone, NR_INACTIVE_FILE) + zone_page_state(zone, NR_ACTIVE_FILE));
}

unsigned long bdi_stat_value(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
	const long v = atomic_long_read(&bdi->bdi_stat[item]);
	return v < 0 ? 0 : static_cast<unsigned long>(v);
}

unsigned long wp_next_time(unsigned long cur_time)
{
	cur_time += VM_COMPLETIONS_PERIOD_LEN;
	// 0 means aging is stopped.
	return cur_time ? cur_time : 1;
}

void writeout_period(unsigned long)
{
	const unsigned long missed = (jiffies - writeout_period_time) / VM_COMPLETIONS_PERIOD_LEN;
	if (fprop_new_period(&writeout_completions, static_cast<int>(missed < 64 ? missed + 1 : 64))) {
		writeout_period_time = wp_next_time(writeout_period_time + missed * VM_COMPLETIONS_PERIOD_LEN);
		mod_timer(&writeout_period_timer, writeout_period_time);
	} else {
		// Nothing left to age: the next completion restarts the timer.
		writeout_period_time = 0;
	}
}

// Counts one completed write of the device; interrupts are off.
void count_writeout_locked(struct backing_dev_info *bdi)
{
	atomic_long_inc(&bdi->bdi_stat[BDI_WRITTEN]);
	if (!READ_ONCE(writeout_completions_ready))
		return;
	__fprop_inc_percpu_max(&writeout_completions, &bdi->completions, static_cast<int>(bdi->max_prop_frac));
	if (!writeout_period_time) {
		writeout_period_time = wp_next_time(jiffies);
		mod_timer(&writeout_period_timer, writeout_period_time);
	}
}

void bdi_writeout_fraction(struct backing_dev_info *bdi, unsigned long *numerator, unsigned long *denominator)
{
	if (!READ_ONCE(writeout_completions_ready)) {
		*numerator = 0;
		*denominator = 1;
		return;
	}
	fprop_fraction_percpu(&writeout_completions, &bdi->completions, numerator, denominator);
}

// The device's threshold, background threshold and dirty count.
void bdi_dirty_limits(struct backing_dev_info *bdi, unsigned long dirty_thresh, unsigned long background_thresh,
		      unsigned long *bdi_dirty, unsigned long *bdi_thresh, unsigned long *bdi_bg_thresh)
{
	*bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);
	if (bdi_bg_thresh)
		*bdi_bg_thresh = dirty_thresh ? *bdi_thresh * background_thresh / dirty_thresh : 0;
	// The counters are exact here: no summing over processors needed.
	*bdi_dirty = bdi_stat_value(bdi, BDI_RECLAIMABLE) + bdi_stat_value(bdi, BDI_WRITEBACK);
}

unsigned long bdi_position_ratio(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
				 unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty)
{
	return dr::position_ratio({thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, READ_ONCE(global_dirty_limit),
				   READ_ONCE(bdi->avg_write_bandwidth), (bdi->capabilities & BDI_CAP_STRICTLIMIT) != 0});
}

void global_update_bandwidth(unsigned long thresh, unsigned long dirty, unsigned long now)
{
	if (time_before(now, READ_ONCE(global_update_stamp) + dr::BANDWIDTH_INTERVAL))
		return;
	SpinLockGuard guard(dirty_lock);
	if (time_after_eq(now, global_update_stamp + dr::BANDWIDTH_INTERVAL)) {
		WRITE_ONCE(global_dirty_limit, dr::follow_global_limit(global_dirty_limit, thresh, dirty));
		global_update_stamp = now;
	}
}

void bdi_update_dirty_ratelimit(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
				unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
				unsigned long dirtied, unsigned long elapsed)
{
	const bool strict = (bdi->capabilities & BDI_CAP_STRICTLIMIT) != 0;
	unsigned long position = dirty;
	unsigned long setpoint = dr::dirty_setpoint(thresh, bg_thresh, READ_ONCE(global_dirty_limit));
	if (strict) {
		position = bdi_dirty;
		setpoint = bdi_dirty < 8 ? bdi_dirty + 1 : (bdi_thresh + bdi_dirty_limit(bdi, bg_thresh)) / 2;
	}
	const dr::ratelimit_result r = dr::update_dirty_ratelimit(
		{bdi->dirty_ratelimit, bdi->balanced_dirty_ratelimit, bdi->avg_write_bandwidth,
		 dirtied - bdi->dirtied_stamp, elapsed,
		 bdi_position_ratio(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty), position, setpoint});
	WRITE_ONCE(bdi->dirty_ratelimit, r.dirty_ratelimit);
	bdi->balanced_dirty_ratelimit = r.balanced;
	trace_bdi_dirty_ratelimit(bdi, bdi->write_bandwidth, bdi->avg_write_bandwidth, r.dirty_rate,
				  r.dirty_ratelimit, r.task_ratelimit, r.balanced);
}

void bdi_update_bandwidth(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
			  unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
			  unsigned long start_time)
{
	if (time_before(jiffies, READ_ONCE(bdi->bw_time_stamp) + dr::BANDWIDTH_INTERVAL))
		return;
	SpinLockGuard guard(bdi->wb.list_lock);
	__bdi_update_bandwidth(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, start_time);
}

} // namespace

extern "C" {

unsigned long global_dirtyable_memory(void)
{
	return dr::dirtyable_pages(global_page_state(NR_FREE_PAGES), dirty_balance_reserve,
				   global_page_state(NR_INACTIVE_FILE) + global_page_state(NR_ACTIVE_FILE)) +
	       1;
}

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	const dr::dirty_settings s = current_settings();
	// Dirtyable memory only matters while a ratio is in use.
	const unsigned long dirtyable = (s.dirty_bytes && s.background_bytes) ? 0 : global_dirtyable_memory();
	const dr::thresholds t = dr::global_thresholds(s, dirtyable, boosted_task(current));
	*pbackground = t.background;
	*pdirty = t.dirty;
	trace_global_dirty_state(global_page_state(NR_FILE_DIRTY), global_page_state(NR_WRITEBACK),
				 global_page_state(NR_UNSTABLE_NFS), t.background, t.dirty,
				 READ_ONCE(global_dirty_limit), global_page_state(NR_DIRTIED),
				 global_page_state(NR_WRITTEN));
}
EXPORT_SYMBOL_GPL(global_dirty_limits);

unsigned long bdi_dirty_limit(struct backing_dev_info *bdi, unsigned long dirty)
{
	unsigned long numerator, denominator;
	bdi_writeout_fraction(bdi, &numerator, &denominator);
	return dr::bdi_share(dirty, READ_ONCE(bdi_min_ratio), READ_ONCE(bdi->min_ratio), READ_ONCE(bdi->max_ratio),
			     numerator, denominator);
}

bool zone_dirty_ok(struct zone *zone)
{
	const dr::dirty_settings s = current_settings();
	const unsigned long limit = dr::zone_dirty_limit(s, zone_dirtyable_memory(zone),
							 s.dirty_bytes ? global_dirtyable_memory() : 1,
							 boosted_task(current));
	return zone_page_state(zone, NR_FILE_DIRTY) + zone_page_state(zone, NR_UNSTABLE_NFS) +
		       zone_page_state(zone, NR_WRITEBACK) <=
	       limit;
}

// Called with the device's wb.list_lock held; thresholds of 0 (the
// flusher) update the write bandwidth alone.
void __bdi_update_bandwidth(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
			    unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
			    unsigned long start_time)
{
	lockdep_assert_held(&bdi->wb.list_lock);
	const unsigned long now = jiffies;
	const unsigned long elapsed = now - bdi->bw_time_stamp;
	if (elapsed < dr::BANDWIDTH_INTERVAL)
		return;
	const unsigned long dirtied = bdi_stat_value(bdi, BDI_DIRTIED);
	const unsigned long written = bdi_stat_value(bdi, BDI_WRITTEN);
	// Idle for over a second: only a new snapshot.
	if (!(elapsed > HZ && time_before(bdi->bw_time_stamp, start_time))) {
		if (thresh) {
			global_update_bandwidth(thresh, dirty, now);
			bdi_update_dirty_ratelimit(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, dirtied,
						   elapsed);
		}
		const dr::bandwidth bw = dr::update_write_bandwidth({bdi->write_bandwidth, bdi->avg_write_bandwidth},
								    elapsed, written, bdi->written_stamp);
		WRITE_ONCE(bdi->write_bandwidth, bw.write_bandwidth);
		WRITE_ONCE(bdi->avg_write_bandwidth, bw.avg_write_bandwidth);
	}
	bdi->dirtied_stamp = dirtied;
	bdi->written_stamp = written;
	WRITE_ONCE(bdi->bw_time_stamp, now);
}

void bdi_writeout_inc(struct backing_dev_info *bdi)
{
	IrqSaveGuard guard;
	count_writeout_locked(bdi);
}
EXPORT_SYMBOL_GPL(bdi_writeout_inc);

} // extern "C"

// ---- The throttle ----

namespace {

// Pauses the dirtier for the pages it dirtied, at a rate that steers dirty
// memory to the set point; starts background writeback when due.
void balance_dirty_pages(struct address_space *mapping, unsigned long pages_dirtied)
{
	struct backing_dev_info *bdi = mapping->backing_dev_info;
	const bool strict = (bdi->capabilities & BDI_CAP_STRICTLIMIT) != 0;
	const unsigned long start_time = jiffies;
	unsigned long nr_reclaimable;
	bool dirty_exceeded = false;
	struct task_struct *tsk = current;

	for (;;) {
		unsigned long now = jiffies;
		nr_reclaimable = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS);
		const unsigned long nr_dirty = nr_reclaimable + global_page_state(NR_WRITEBACK);
		unsigned long background_thresh, dirty_thresh;
		global_dirty_limits(&background_thresh, &dirty_thresh);

		unsigned long bdi_dirty = 0, bdi_thresh = 0, bdi_bg_thresh = 0;
		unsigned long dirty, thresh, bg_thresh;
		if (strict) {
			bdi_dirty_limits(bdi, dirty_thresh, background_thresh, &bdi_dirty, &bdi_thresh, &bdi_bg_thresh);
			dirty = bdi_dirty;
			thresh = bdi_thresh;
			bg_thresh = bdi_bg_thresh;
		} else {
			dirty = nr_dirty;
			thresh = dirty_thresh;
			bg_thresh = background_thresh;
		}

		// Below the free-run line: no pause, and the next check after
		// about the square root of the distance to the limit.
		if (dirty <= dr::dirty_freerun_ceiling(thresh, bg_thresh)) {
			tsk->dirty_paused_when = now;
			tsk->nr_dirtied = 0;
			tsk->nr_dirtied_pause = static_cast<unsigned int>(dr::dirty_poll_interval(dirty, thresh));
			break;
		}

		if (unlikely(!writeback_in_progress(bdi)))
			bdi_start_background_writeback(bdi);

		if (!strict)
			bdi_dirty_limits(bdi, dirty_thresh, background_thresh, &bdi_dirty, &bdi_thresh, nullptr);
		dirty_exceeded = bdi_dirty > bdi_thresh && (nr_dirty > dirty_thresh || strict);
		if (dirty_exceeded && !bdi->dirty_exceeded)
			WRITE_ONCE(bdi->dirty_exceeded, 1);

		bdi_update_bandwidth(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh, bdi_dirty, start_time);

		const unsigned long dirty_ratelimit = READ_ONCE(bdi->dirty_ratelimit);
		const unsigned long pos_ratio =
			bdi_position_ratio(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh, bdi_dirty);
		const unsigned long task_ratelimit = static_cast<unsigned long>(
			(static_cast<unsigned long long>(dirty_ratelimit) * pos_ratio) >> dr::RATELIMIT_SHIFT);
		const long max_pause = dr::bdi_max_pause(bdi_dirty, READ_ONCE(bdi->avg_write_bandwidth));
		const dr::min_pause_result mp =
			dr::bdi_min_pause(READ_ONCE(bdi->avg_write_bandwidth), dirty_ratelimit, task_ratelimit, max_pause);

		const dr::pause_decision d = dr::throttle_pause({now, tsk->dirty_paused_when, pages_dirtied,
								 task_ratelimit, max_pause, mp.min_pause,
								 tsk->nr_dirtied_pause, mp.nr_dirtied_pause});
		const unsigned long setpoint = dr::dirty_setpoint(dirty_thresh, background_thresh,
								  READ_ONCE(global_dirty_limit));
		trace_balance_dirty_pages(bdi, READ_ONCE(global_dirty_limit), setpoint, nr_dirty,
					  setpoint * bdi_thresh / (dirty_thresh + 1), bdi_dirty, dirty_ratelimit,
					  task_ratelimit, pages_dirtied, tsk->nr_dirtied_pause,
					  jiffies_to_msecs(now - start_time), d.sleep ? d.pause : min(d.pause, 0L), d.period,
					  tsk->dirty_paused_when ? static_cast<long>(jiffies_to_msecs(now - tsk->dirty_paused_when)) : 0);
		tsk->dirty_paused_when = d.dirty_paused_when;
		if (d.reset_nr_dirtied)
			tsk->nr_dirtied = 0;
		tsk->nr_dirtied_pause = static_cast<unsigned int>(d.nr_dirtied_pause);
		if (!d.sleep)
			break;
		// A dying task is not held back: it frees memory by exiting, and
		// the killer waits for it.
		if (dying_task(tsk))
			break;

		__set_current_state(TASK_KILLABLE);
		io_schedule_timeout(d.pause);

		// A rate above zero pays for the pages in one pause; at zero the
		// task waits until the device's dirty pages drain.
		if (task_ratelimit)
			break;
		if (bdi_dirty <= dr::bdi_stat_error(static_cast<unsigned int>(nr_cpu_ids)))
			break;
		if (fatal_signal_pending(tsk))
			break;
	}

	if (!dirty_exceeded && bdi->dirty_exceeded)
		WRITE_ONCE(bdi->dirty_exceeded, 0);
	if (writeback_in_progress(bdi))
		return;
	// In laptop mode writeback waits for other disk activity.
	if (laptop_mode)
		return;
	unsigned long background_thresh, dirty_thresh;
	global_dirty_limits(&background_thresh, &dirty_thresh);
	if (nr_reclaimable > background_thresh)
		bdi_start_background_writeback(bdi);
}

} // namespace

extern "C" {

void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
	struct backing_dev_info *bdi = mapping->backing_dev_info;
	if (!bdi || !bdi_cap_account_dirty(bdi))
		return;
	struct task_struct *tsk = current;
	bool check;
	{
		PreemptDisableGuard guard;
		dr::ratelimit_state s{tsk->nr_dirtied, tsk->nr_dirtied_pause, __this_cpu_read(bdp_ratelimits),
				      __this_cpu_read(dirty_throttle_leaks)};
		check = dr::ratelimit_check(s, READ_ONCE(bdi->dirty_exceeded) != 0, READ_ONCE(ratelimit_pages));
		__this_cpu_write(bdp_ratelimits, s.cpu_dirtied);
		__this_cpu_write(dirty_throttle_leaks, s.cpu_leaks);
		tsk->nr_dirtied = static_cast<unsigned int>(s.nr_dirtied);
	}
	if (check)
		balance_dirty_pages(mapping, tsk->nr_dirtied);
}
EXPORT_SYMBOL(balance_dirty_pages_ratelimited);

// Reclaim pauses while more pages are under writeback than the dirty
// limit allows, a tenth over; a caller that may not do I/O or enter file
// systems waits one period at most.
//
// The wait must never outlast the writeback it waits for: a period after
// which no fewer pages are under writeback means they cannot finish now
// (a device that holds its requests, or writes that wait for the memory
// being reclaimed), so reclaim goes on and counts what it freed, and with
// nothing freed the out-of-memory path runs. A task the killer chose, or
// one with a fatal signal, does not wait at all: it frees memory by
// exiting.
void throttle_vm_writeout(gfp_t gfp_mask)
{
	struct task_struct *tsk = current;
	unsigned long last_writeback = ~0UL;
	for (;;) {
		if (dying_task(tsk))
			return;
		unsigned long background_thresh, dirty_thresh;
		global_dirty_limits(&background_thresh, &dirty_thresh);
		dirty_thresh = max(dirty_thresh, READ_ONCE(global_dirty_limit));
		dirty_thresh += dirty_thresh / 10;
		const unsigned long writeback = global_page_state(NR_UNSTABLE_NFS) + global_page_state(NR_WRITEBACK);
		if (writeback <= dirty_thresh || writeback >= last_writeback)
			return;
		last_writeback = writeback;
		congestion_wait(BLK_RW_ASYNC, HZ / 10);
		if ((gfp_mask & (GFP_FS | GFP_IO)) != (GFP_FS | GFP_IO))
			return;
	}
}

void writeback_set_ratelimit(void)
{
	unsigned long background_thresh, dirty_thresh;
	global_dirty_limits(&background_thresh, &dirty_thresh);
	WRITE_ONCE(global_dirty_limit, dirty_thresh);
	WRITE_ONCE(ratelimit_pages, dr::ratelimit_pages_for(dirty_thresh, num_online_cpus()));
}

} // extern "C"

namespace {

int ratelimit_handler(struct notifier_block *, unsigned long action, void *)
{
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_ONLINE:
	case CPU_EV_DEAD:
		writeback_set_ratelimit();
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

struct notifier_block ratelimit_nb = {ratelimit_handler, nullptr, 0};

// ---- The dirty tunables ----

// Parses a write of one of the four threshold files and applies it with
// its range and the ratio/bytes exclusivity; reads show the value.
template <dr::dirty_knob Knob>
int dirty_setting_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	constexpr bool is_ratio = Knob == dr::dirty_knob::background_ratio || Knob == dr::dirty_knob::dirty_ratio;
	struct ctl_table t = *table;
	t.extra1 = nullptr;
	t.extra2 = nullptr;
	int ivalue = is_ratio ? *static_cast<int *>(table->data) : 0;
	unsigned long lvalue = is_ratio ? 0 : *static_cast<unsigned long *>(table->data);
	int ret;
	if constexpr (is_ratio) {
		t.data = &ivalue;
		t.maxlen = sizeof(ivalue);
		ret = proc_dointvec(&t, write, buffer, lenp, ppos);
	} else {
		t.data = &lvalue;
		t.maxlen = sizeof(lvalue);
		ret = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	}
	if (ret || !write)
		return ret;
	dr::write_result result;
	{
		MutexGuard guard(dirty_settings_mutex);
		dr::dirty_settings s = current_settings();
		result = is_ratio ? dr::apply_write(s, Knob,
						     ivalue < 0 ? 0UL - static_cast<unsigned long>(ivalue) : static_cast<unsigned long>(ivalue),
						     ivalue < 0)
				  : dr::apply_write(s, Knob, lvalue, false);
		if (result == dr::write_result::refused)
			return -EINVAL;
		WRITE_ONCE(dirty_background_ratio, s.background_ratio);
		WRITE_ONCE(dirty_background_bytes, s.background_bytes);
		WRITE_ONCE(vm_dirty_ratio, s.dirty_ratio);
		WRITE_ONCE(vm_dirty_bytes, s.dirty_bytes);
	}
	// With the other form already cleared, so the rate limit follows the
	// new hard limit.
	if (result == dr::write_result::limit_changed)
		writeback_set_ratelimit();
	return 0;
}

} // namespace

extern "C" {

int dirty_background_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				   loff_t *ppos)
{
	return dirty_setting_handler<dr::dirty_knob::background_ratio>(table, write, buffer, lenp, ppos);
}

int dirty_background_bytes_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				   loff_t *ppos)
{
	return dirty_setting_handler<dr::dirty_knob::background_bytes>(table, write, buffer, lenp, ppos);
}

int dirty_ratio_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	return dirty_setting_handler<dr::dirty_knob::dirty_ratio>(table, write, buffer, lenp, ppos);
}

int dirty_bytes_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	return dirty_setting_handler<dr::dirty_knob::dirty_bytes>(table, write, buffer, lenp, ppos);
}

// Any integer is taken. A write that does not parse is refused with its
// error rather than reported as done.
int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				      loff_t *ppos)
{
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

void __init page_writeback_init(void)
{
	writeback_set_ratelimit();
	register_cpu_notifier(&ratelimit_nb);
	setup_deferrable_timer(&writeout_period_timer, writeout_period, 0);
	if (fprop_global_init(&writeout_completions) == 0)
		WRITE_ONCE(writeout_completions_ready, true);
	else
		pr_warn("writeback: no memory for the completion proportions; devices share by their minimums\n");
}

void account_page_dirtied(struct page *page, struct address_space *mapping)
{
	trace_writeback_dirty_page(page, mapping);
	if (mapping_cap_account_dirty(mapping)) {
		__inc_zone_page_state(page, NR_FILE_DIRTY);
		__inc_zone_page_state(page, NR_DIRTIED);
		atomic_long_inc(&mapping->backing_dev_info->bdi_stat[BDI_RECLAIMABLE]);
		atomic_long_inc(&mapping->backing_dev_info->bdi_stat[BDI_DIRTIED]);
		current->ioac.write_bytes += PAGE_SIZE;
		current->nr_dirtied++;
		__this_cpu_write(bdp_ratelimits, __this_cpu_read(bdp_ratelimits) + 1);
	}
}
EXPORT_SYMBOL(account_page_dirtied);

// A page dirtied again without having been written: the dirtying counts
// of its first dirtying stand, so the ones of this dirtying are taken back
// and the page counts once.
void account_page_redirty(struct page *page)
{
	struct address_space *mapping = page->mapping;
	if (mapping && mapping_cap_account_dirty(mapping)) {
		current->nr_dirtied--;
		dec_zone_page_state(page, NR_DIRTIED);
		atomic_long_dec(&mapping->backing_dev_info->bdi_stat[BDI_DIRTIED]);
	}
}
EXPORT_SYMBOL(account_page_redirty);

// For a writepage that gives the page up: it stays dirty, counted as
// skipped by this pass, and not counted as dirtied twice.
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
	wbc->pages_skipped++;
	account_page_redirty(page);
	return __set_page_dirty_nobuffers(page);
}
EXPORT_SYMBOL(redirty_page_for_writepage);

void account_page_writeback(struct page *page)
{
	mem_cgroup_update_page_stat(page, MEM_CGROUP_STAT_WRITEBACK, 1);
	inc_zone_page_state(page, NR_WRITEBACK);
}
EXPORT_SYMBOL(account_page_writeback);

int __set_page_dirty_no_writeback(struct page *page)
{
	if (!PageDirty(page))
		return !test_and_set_bit(PG_dirty, &page->flags);
	return 0;
}
EXPORT_SYMBOL(__set_page_dirty_no_writeback);

void dirty_page_in_mapping(struct page *page, struct address_space *mapping, bool warn)
{
	{
		SpinLockIrqSaveGuard guard(mapping->tree_lock);
		// A page truncated meanwhile has no mapping and is left alone;
		// callers keep it from moving to another one.
		struct address_space *mapping2 = page_mapping(page);
		if (mapping2) {
			BUG_ON(mapping2 != mapping);
			WARN_ON_ONCE(warn && !PageUptodate(page));
			account_page_dirtied(page, mapping);
			radix_tree_tag_set(&mapping->page_tree, page_index(page), PAGECACHE_TAG_DIRTY);
		}
	}
	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
}
EXPORT_SYMBOL(dirty_page_in_mapping);

int __set_page_dirty_nobuffers(struct page *page)
{
	if (test_and_set_bit(PG_dirty, &page->flags))
		return 0;
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		return 1;
	// A page with private data may be dirtied before it is read.
	dirty_page_in_mapping(page, mapping, !PagePrivate(page));
	return 1;
}
EXPORT_SYMBOL(__set_page_dirty_nobuffers);

int set_page_dirty(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	if (likely(mapping)) {
		int (*spd)(struct page *) = mapping->a_ops ? mapping->a_ops->set_page_dirty : nullptr;
		ClearPageReclaim(page);
		if (!spd)
			spd = __set_page_dirty_buffers;
		return spd(page);
	}
	if (!PageDirty(page)) {
		if (!test_and_set_bit(PG_dirty, &page->flags))
			return 1;
	}
	return 0;
}
EXPORT_SYMBOL(set_page_dirty);

int set_page_dirty_lock(struct page *page)
{
	lock_page(page);
	const int ret = set_page_dirty(page);
	unlock_page(page);
	return ret;
}
EXPORT_SYMBOL(set_page_dirty_lock);

int clear_page_dirty_for_io(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	BUG_ON(!PageLocked(page));
	if (mapping && mapping_cap_account_dirty(mapping)) {
		// Write-protect every shared mapping first, so that a store after
		// the write dirties the page again; a dirty entry found moves its
		// dirty bit to the page.
		if (page_mkclean(page))
			set_page_dirty(page);
		if (TestClearPageDirty(page)) {
			dec_zone_page_state(page, NR_FILE_DIRTY);
			atomic_long_dec(&mapping->backing_dev_info->bdi_stat[BDI_RECLAIMABLE]);
			return 1;
		}
		return 0;
	}
	return TestClearPageDirty(page);
}
EXPORT_SYMBOL(clear_page_dirty_for_io);

int test_clear_page_writeback(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	// The group's writeback count changes with the flag.
	MemcgPageStatUpdate stat(page);
	int ret;
	if (mapping) {
		SpinLockIrqSaveGuard guard(mapping->tree_lock);
		ret = test_and_clear_bit(PG_writeback, &page->flags);
		if (ret) {
			radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_WRITEBACK);
			if (mapping->backing_dev_info && bdi_cap_account_writeback(mapping->backing_dev_info)) {
				atomic_long_dec(&mapping->backing_dev_info->bdi_stat[BDI_WRITEBACK]);
				count_writeout_locked(mapping->backing_dev_info);
			}
		}
	} else {
		ret = test_and_clear_bit(PG_writeback, &page->flags);
	}
	if (ret) {
		mem_cgroup_update_page_stat(page, MEM_CGROUP_STAT_WRITEBACK, -1);
		dec_zone_page_state(page, NR_WRITEBACK);
		inc_zone_page_state(page, NR_WRITTEN);
	}
	return ret;
}

int __test_set_page_writeback(struct page *page, bool keep_write)
{
	struct address_space *mapping = page_mapping(page);
	MemcgPageStatUpdate stat(page);
	int ret;
	if (mapping) {
		SpinLockIrqSaveGuard guard(mapping->tree_lock);
		ret = test_and_set_bit(PG_writeback, &page->flags);
		if (!ret) {
			radix_tree_tag_set(&mapping->page_tree, page_index(page), PAGECACHE_TAG_WRITEBACK);
			if (mapping->backing_dev_info && bdi_cap_account_writeback(mapping->backing_dev_info))
				atomic_long_inc(&mapping->backing_dev_info->bdi_stat[BDI_WRITEBACK]);
		}
		if (!PageDirty(page))
			radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_DIRTY);
		if (!keep_write)
			radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_TOWRITE);
	} else {
		ret = test_and_set_bit(PG_writeback, &page->flags);
	}
	if (!ret)
		account_page_writeback(page);
	return ret;
}
EXPORT_SYMBOL(__test_set_page_writeback);

// Gives the to-write tag to the dirty pages of [start, end] in batches, so
// that the tree lock is never held for long and other takers get it
// between batches.
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	constexpr unsigned long WRITEBACK_TAG_BATCH = 4096;
	unsigned long tagged;
	do {
		{
			SpinLockIrqGuard guard(mapping->tree_lock);
			tagged = radix_tree_range_tag_if_tagged(&mapping->page_tree, &start, end, WRITEBACK_TAG_BATCH,
								PAGECACHE_TAG_DIRTY, PAGECACHE_TAG_TOWRITE);
		}
		WARN_ON_ONCE(tagged > WRITEBACK_TAG_BATCH);
		cond_resched();
		// start wraps to 0 once the batch ended at the largest index.
	} while (tagged >= WRITEBACK_TAG_BATCH && start);
}
EXPORT_SYMBOL(tag_pages_for_writeback);

int mapping_tagged(struct address_space *mapping, int tag)
{
	return radix_tree_tagged(&mapping->page_tree, static_cast<unsigned>(tag));
}
EXPORT_SYMBOL(mapping_tagged);

void wait_for_stable_page(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	if (mapping && mapping->backing_dev_info && bdi_cap_stable_pages_required(mapping->backing_dev_info))
		wait_on_page_writeback(page);
}
EXPORT_SYMBOL_GPL(wait_for_stable_page);

void cancel_dirty_page(struct page *page, unsigned int account_size)
{
	if (TestClearPageDirty(page)) {
		struct address_space *mapping = page->mapping;
		if (mapping && mapping_cap_account_dirty(mapping)) {
			dec_zone_page_state(page, NR_FILE_DIRTY);
			atomic_long_dec(&mapping->backing_dev_info->bdi_stat[BDI_RECLAIMABLE]);
			if (account_size)
				current->ioac.cancelled_write_bytes += account_size;
		}
	}
}
EXPORT_SYMBOL(cancel_dirty_page);

// Writes a mapping's dirty pages in the range through writepage(page,
// wbc, data), a page-vector batch at a time; WB_SYNC_ALL waits for pages
// already under writeback and writes every page dirty at the start.
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
		      int (*writepage)(struct page *, struct writeback_control *, void *), void *data)
{
	int ret = 0;
	bool done = false;
	struct pagevec pvec;
	pgoff_t index, end;
	pgoff_t writeback_index = 0;
	bool cycled;
	bool range_whole = false;
	pgoff_t done_index;
	const int tag = (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? PAGECACHE_TAG_TOWRITE
										 : PAGECACHE_TAG_DIRTY;

	pagevec_init(&pvec, 0);
	if (wbc->range_cyclic) {
		// Read once: the wrap ends just before where this pass began.
		writeback_index = READ_ONCE(mapping->writeback_index);
		index = writeback_index;
		cycled = index == 0;
		end = ~0UL;
	} else {
		index = static_cast<pgoff_t>(wbc->range_start) >> PAGE_SHIFT;
		end = static_cast<pgoff_t>(wbc->range_end) >> PAGE_SHIFT;
		if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX)
			range_whole = true;
		cycled = true;
	}
retry:
	// Tag what is dirty now, so that pages dirtied meanwhile do not make
	// the pass endless.
	if (tag == PAGECACHE_TAG_TOWRITE)
		tag_pages_for_writeback(mapping, index, end);
	done_index = index;
	while (!done && index <= end) {
		const unsigned nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, tag,
							     static_cast<unsigned>(min(end - index, static_cast<pgoff_t>(PAGEVEC_SIZE - 1)) + 1));
		if (nr_pages == 0)
			break;
		for (unsigned i = 0; i < nr_pages; i++) {
			struct page *page = pvec.pages[i];
			if (page->index > end) {
				done = true;
				break;
			}
			done_index = page->index;
			lock_page(page);
			if (unlikely(page->mapping != mapping)) {
			continue_unlock:
				unlock_page(page);
				continue;
			}
			if (!PageDirty(page))
				goto continue_unlock;
			if (PageWriteback(page)) {
				if (wbc->sync_mode != WB_SYNC_NONE)
					wait_on_page_writeback(page);
				else
					goto continue_unlock;
			}
			BUG_ON(PageWriteback(page));
			if (!clear_page_dirty_for_io(page))
				goto continue_unlock;
			trace_wbc_writepage(wbc, mapping->backing_dev_info);
			int err = writepage(page, wbc, data);
			if (unlikely(err)) {
				if (err == AOP_WRITEPAGE_ACTIVATE) {
					unlock_page(page);
					err = 0;
				} else {
					done_index = page->index + 1;
					ret = err;
					done = true;
					break;
				}
			}
			if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
				done = true;
				break;
			}
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	if (!cycled && !done) {
		cycled = true;
		index = 0;
		end = writeback_index - 1;
		goto retry;
	}
	if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
		mapping->writeback_index = done_index;
	return ret;
}
EXPORT_SYMBOL(write_cache_pages);

namespace {
int __writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	auto *mapping = static_cast<struct address_space *>(data);
	const int ret = mapping->a_ops->writepage(page, wbc);
	mapping_set_error(mapping, ret);
	return ret;
}
} // namespace

int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (!mapping->a_ops || !mapping->a_ops->writepage)
		return 0;
	// The pass's requests go to the device together.
	struct blk_plug plug;
	blk_start_plug(&plug);
	const int ret = write_cache_pages(mapping, wbc, __writepage, mapping);
	blk_finish_plug(&plug);
	return ret;
}
EXPORT_SYMBOL(generic_writepages);

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	if (mapping->a_ops && mapping->a_ops->writepages)
		return mapping->a_ops->writepages(mapping, wbc);
	return generic_writepages(mapping, wbc);
}

int write_one_page(struct page *page, int wait)
{
	struct address_space *mapping = page->mapping;
	int ret = 0;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;

	BUG_ON(!PageLocked(page));
	if (wait)
		wait_on_page_writeback(page);
	if (clear_page_dirty_for_io(page)) {
		page_cache_get(page);
		ret = mapping->a_ops->writepage(page, &wbc);
		if (ret == 0 && wait) {
			wait_on_page_writeback(page);
			if (PageError(page))
				ret = -EIO;
		}
		page_cache_release(page);
	} else {
		unlock_page(page);
	}
	return ret;
}
EXPORT_SYMBOL(write_one_page);

} // extern "C"

// The writeback events this file emits.
extern "C" {
constinit struct tracepoint __tracepoint_writeback_dirty_page = tracepoint_init("writeback_dirty_page");
constinit struct tracepoint __tracepoint_wbc_writepage = tracepoint_init("wbc_writepage");
constinit struct tracepoint __tracepoint_global_dirty_state = tracepoint_init("global_dirty_state");
constinit struct tracepoint __tracepoint_bdi_dirty_ratelimit = tracepoint_init("bdi_dirty_ratelimit");
constinit struct tracepoint __tracepoint_balance_dirty_pages = tracepoint_init("balance_dirty_pages");
EXPORT_SYMBOL(__tracepoint_wbc_writepage);
}

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_writeback_dirty_page,
	&__tracepoint_wbc_writepage,
	&__tracepoint_global_dirty_state,
	&__tracepoint_bdi_dirty_ratelimit,
	&__tracepoint_balance_dirty_pages,
};
