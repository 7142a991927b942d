// Writeback requests: how much to write, how, and why; dirty-page
// accounting as the page allocator asks it.
#pragma once

#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/types.h>

struct zone;
struct inode;
struct super_block;
struct backing_dev_info;
struct bdi_writeback;
struct work_struct;
struct completion;

enum writeback_sync_modes {
	WB_SYNC_NONE, // start I/O, do not wait
	WB_SYNC_ALL,  // data integrity: wait for it
};

// Why writeback was asked for.
enum wb_reason {
	WB_REASON_BACKGROUND,
	WB_REASON_TRY_TO_FREE_PAGES,
	WB_REASON_SYNC,
	WB_REASON_PERIODIC,
	WB_REASON_LAPTOP_TIMER,
	WB_REASON_FREE_MORE_MEM,
	WB_REASON_FS_FREE_SPACE,
	WB_REASON_FORKER_THREAD,
	WB_REASON_MAX,
};

// The texts the writeback events print for each reason.
extern "C" const char *const wb_reason_name[WB_REASON_MAX];

// What a page or inode writer is asked to do.
struct writeback_control {
	long nr_to_write;   // pages it may still write; it decrements this
	long pages_skipped; // pages it did not write
	loff_t range_start; // byte range
	loff_t range_end;
	enum writeback_sync_modes sync_mode;
	unsigned for_kupdate : 1;
	unsigned for_background : 1;
	unsigned tagged_writepages : 1;
	unsigned for_reclaim : 1;
	unsigned range_cyclic : 1;
	unsigned for_sync : 1;
};

// One request queued to a backing device's flusher.
struct wb_writeback_work {
	long nr_pages;
	struct super_block *sb; // NULL: every superblock
	unsigned long *older_than_this;
	enum writeback_sync_modes sync_mode;
	unsigned int tagged_writepages : 1;
	unsigned int for_kupdate : 1;
	unsigned int range_cyclic : 1;
	unsigned int for_background : 1;
	unsigned int for_sync : 1;
	enum wb_reason reason;
	struct list_head list;	  // in the device's work_list
	struct completion *done;  // NULL: the flusher frees the item
};

extern "C" {
// Tunables under /proc/sys/vm (centiseconds).
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern int block_dump;
extern int laptop_mode;

// Whether the zone is within its share of dirty pages.
bool zone_dirty_ok(struct zone *zone);

// Superblock-wide and system-wide writeback.
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
int try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
int try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void sync_inodes_sb(struct super_block *sb);
void wakeup_flusher_threads(long nr_pages, enum wb_reason reason);
void bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, enum wb_reason reason);
void bdi_start_background_writeback(struct backing_dev_info *bdi);
bool writeback_in_progress(struct backing_dev_info *bdi);
long wb_do_writeback(struct bdi_writeback *wb);
// The flusher body, the work item of every device's writeback.
void bdi_writeback_workfn(struct work_struct *work);
// The background and throttling thresholds in pages for the current task,
// and one device's share of a threshold.
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
unsigned long bdi_dirty_limit(struct backing_dev_info *bdi, unsigned long dirty);
// Pages that may hold dirty data (free and file pages), at least 1.
unsigned long global_dirtyable_memory(void);
// The hard limit as it follows a dropping threshold slowly.
extern unsigned long global_dirty_limit;
// The dirty tunables: a ratio (percent of dirtyable memory) or its byte
// form, never both.
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
// Counts one completed write for a device whose owner completes its
// writes itself.
void bdi_writeout_inc(struct backing_dev_info *bdi);
// Pages dirtied by tasks that exited before they were throttled; the
// exiting task adds its count on its processor.
DECLARE_PER_CPU(int, dirty_throttle_leaks);
// Reclaim's pause while too many pages are under writeback.
void throttle_vm_writeout(gfp_t gfp_mask);
// Recomputes how many pages a processor may dirty between checks.
void writeback_set_ratelimit(void);
// Dirty file and unstable pages plus dirty inodes.
unsigned long get_nr_dirty_pages(void);
// Updates the device's bandwidth estimates (at most every 200 ms); the
// flusher passes thresholds of 0 to update only the write bandwidth. The
// caller holds the list_lock of the device's wb.
void __bdi_update_bandwidth(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
			    unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
			    unsigned long start_time);
}
