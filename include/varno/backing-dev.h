// Backing devices: what stores the pages of a set of mappings, with its
// readahead size, capabilities and congestion.
#pragma once

#include <varno/atomic.h>
#include <varno/flex_proportions.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/spinlock_types.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct zone;
struct address_space;
struct dentry;
struct ctl_table;

// Bits of backing_dev_info::state.
enum bdi_state {
	BDI_wb_alloc = 0,
	BDI_async_congested = 1,
	BDI_sync_congested = 2,
	BDI_registered = 3,
	BDI_writeback_running = 4,
	BDI_unused = 5,
};

using congested_fn = int (*)(void *data, int bdi_bits);

// Capability bits.
#define BDI_CAP_NO_ACCT_DIRTY 0x00000001
#define BDI_CAP_NO_WRITEBACK 0x00000002
#define BDI_CAP_MAP_COPY 0x00000004
#define BDI_CAP_NO_ACCT_WB 0x00000080
#define BDI_CAP_STABLE_WRITES 0x00000200
#define BDI_CAP_STRICTLIMIT 0x00000400
#define BDI_CAP_NO_ACCT_AND_WRITEBACK (BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB)

// The writeback context of a device: its dirty inodes, oldest at the
// tails, and its flusher.
struct bdi_writeback {
	struct backing_dev_info *bdi;
	unsigned int nr;
	unsigned long last_old_flush; // jiffies of the last periodic writeback
	struct delayed_work dwork;    // the flusher
	struct list_head b_dirty;     // dirtied inodes, newest first
	struct list_head b_io;	      // selected for this pass
	struct list_head b_more_io;   // waiting for another pass
	spinlock_t list_lock;	      // the three lists and every i_wb_list
};

// Per-device page counters.
enum bdi_stat_item {
	BDI_RECLAIMABLE,
	BDI_WRITEBACK,
	BDI_DIRTIED,
	BDI_WRITTEN,
	NR_BDI_STAT_ITEMS,
};

struct device;

struct backing_dev_info {
	struct list_head bdi_list; // on bdi_list, walked under RCU
	unsigned long ra_pages; // readahead maximum in pages
	unsigned long state;    // bdi_state bits
	unsigned int capabilities;
	congested_fn congested_fn_;
	void *congested_data;
	const char *name;
	atomic_long_t bdi_stat[NR_BDI_STAT_ITEMS];
	unsigned long bw_time_stamp;	// jiffies of the last bandwidth update
	unsigned long dirtied_stamp;	// BDI_DIRTIED and BDI_WRITTEN at that time
	unsigned long written_stamp;
	unsigned long write_bandwidth;	   // pages per second
	unsigned long avg_write_bandwidth; // smoothed
	unsigned long dirty_ratelimit;	   // pages per second each dirtier may dirty
	unsigned long balanced_dirty_ratelimit;
	struct fprop_local_percpu completions; // share of recent writeout completions
	int dirty_exceeded;		       // over its share: dirtiers check more often
	unsigned int min_ratio;
	unsigned int max_ratio, max_prop_frac;
	struct bdi_writeback wb;
	spinlock_t wb_lock;	    // work_list and the registration test; bottom halves off
	struct list_head work_list; // queued wb_writeback_work items
	struct device *dev;	    // named after it; NULL before registration
	struct timer_list laptop_mode_wb_timer;
	struct dentry *debug_dir;   // debugfs "bdi/<name>", or null
	struct dentry *debug_stats; // its "stats" file
};

extern "C" {
// "default": readahead 32 pages, capabilities 0x004; "noop": no
// readahead, no dirty accounting, no writeback.
extern struct backing_dev_info default_backing_dev_info;
extern struct backing_dev_info noop_backing_dev_info;

// Congestion of a device in one direction (sync 1: reads and synchronous
// writes, 0: asynchronous writes), counted over all devices.
void set_bdi_congested(struct backing_dev_info *bdi, int sync);
void clear_bdi_congested(struct backing_dev_info *bdi, int sync);
// Sleeps until a device leaves congestion in that direction or timeout
// jiffies pass; the jiffies left.
long congestion_wait(int sync, long timeout);
// As congestion_wait, but only when some device is congested in that
// direction and reclaim marked the zone congested; otherwise only yields.
long wait_iff_congested(struct zone *zone, int sync, long timeout);
// The devices' shares of the dirty limit in percent: 0 or -EINVAL.
int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);
// The sum of all devices' min_ratio, always below 100; under bdi_lock.
extern unsigned int bdi_min_ratio;
// Points the superblocks that use the device at the default device.
void bdi_prune_sb(struct backing_dev_info *bdi);
// Gives the default and no-op devices their lists (start-up, before any
// inode is dirtied).
void bdi_early_init(void);
// Sets up the writeback lists, flusher and counters: 0 or -errno.
int bdi_init(struct backing_dev_info *bdi);
void bdi_destroy(struct backing_dev_info *bdi);
// Registers the device under a printf-style name (its flusher may run from
// then on); bdi_setup_and_register does init and register in one.
int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...);
void bdi_unregister(struct backing_dev_info *bdi);
int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name, unsigned int cap);
// The devices' work queue, where every flusher runs.
extern struct workqueue_struct *bdi_wq;
extern struct list_head bdi_list;
extern spinlock_t bdi_lock;
// Any of the device's three dirty lists holds an inode.
bool bdi_has_dirty_io(struct backing_dev_info *bdi);
// Arms the flusher after the periodic interval unless it is pending.
void bdi_wakeup_thread_delayed(struct backing_dev_info *bdi);
// The name the flusher and the events show.
const char *bdi_dev_name(const struct backing_dev_info *bdi);
// Registers the device under the number of a block device, "major:minor".
int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev);
// The read-only /proc/sys/vm/nr_pdflush_threads: "0", with a warning once.
int pdflush_proc_obsolete(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// Laptop mode: after disk I/O the device's timer is re-armed to write
// everything laptop_mode jiffies later; a sync that wrote everything
// stops every device's timer. The timer's data is the request queue.
void laptop_io_completion(struct backing_dev_info *info);
void laptop_sync_completion(void);
void laptop_mode_timer_fn(unsigned long data);
}

// Holds the list locks of two writeback contexts, the one at the lower
// address first, so that any two paths moving inodes between devices
// take them in the same order. The same context twice is locked once.
class BdiLockTwo {
public:
	[[nodiscard]] BdiLockTwo(struct bdi_writeback *wb1, struct bdi_writeback *wb2)
		: first_((wb1 < wb2 ? wb1 : wb2)->list_lock, DeferLock{}),
		  second_((wb1 < wb2 ? wb2 : wb1)->list_lock, DeferLock{})
	{
		first_.relock();
		if (wb1 != wb2)
			second_.relock();
	}
	BdiLockTwo(const BdiLockTwo &) = delete;
	BdiLockTwo &operator=(const BdiLockTwo &) = delete;

private:
	SpinLockGuard first_; // released last
	SpinLockGuard second_;
};

[[nodiscard]] static inline BdiLockTwo bdi_lock_two(struct bdi_writeback *wb1, struct bdi_writeback *wb2)
{
	return BdiLockTwo(wb1, wb2);
}

static inline bool bdi_cap_writeback_dirty(const struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
static inline bool bdi_cap_account_dirty(const struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}
static inline bool bdi_cap_account_writeback(const struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}
static inline bool bdi_cap_stable_pages_required(const struct backing_dev_info *bdi)
{
	return (bdi->capabilities & BDI_CAP_STABLE_WRITES) != 0;
}
static inline bool bdi_read_congested(const struct backing_dev_info *bdi)
{
	if (bdi->congested_fn_)
		return bdi->congested_fn_(bdi->congested_data, 1 << BDI_sync_congested) != 0;
	return (bdi->state & (1UL << BDI_sync_congested)) != 0;
}
// Whether writes to the device are congested (a stacked device's callback
// answers for it); no device is never congested.
static inline bool bdi_write_congested(const struct backing_dev_info *bdi)
{
	if (!bdi)
		return false;
	if (bdi->congested_fn_)
		return bdi->congested_fn_(bdi->congested_data, 1 << BDI_async_congested) != 0;
	return (bdi->state & (1UL << BDI_async_congested)) != 0;
}
