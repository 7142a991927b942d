// The writeback events: dirtying, queueing and running writeback work,
// single-inode writeback, device registration, congestion waits and the
// dirty-throttling state.
//
// The event machinery is not built yet, so each event is a call that does
// nothing; the call sites stand where the events fire, with what each one
// reports, and take the events' machinery when it comes.
#pragma once

#include <varno/types.h>

struct page;
struct address_space;
struct inode;
struct backing_dev_info;
struct bdi_writeback;
struct wb_writeback_work;
struct writeback_control;

// Class writeback_dirty_page: "bdi %s: ino=%lu index=%lu".
static inline void trace_writeback_dirty_page(struct page *, struct address_space *) {}

// Class writeback_dirty_inode_template: "bdi %s: ino=%lu flags=%s".
static inline void trace_writeback_dirty_inode_start(struct inode *, int) {}
static inline void trace_writeback_dirty_inode(struct inode *, int) {}

// Class writeback_write_inode_template: "bdi %s: ino=%lu sync_mode=%d".
static inline void trace_writeback_write_inode_start(struct inode *, struct writeback_control *) {}
static inline void trace_writeback_write_inode(struct inode *, struct writeback_control *) {}

// Class writeback_work_class: "bdi %s: sb_dev %d:%d nr_pages=%ld
// sync_mode=%d kupdate=%d range_cyclic=%d background=%d reason=%s".
static inline void trace_writeback_queue(struct backing_dev_info *, struct wb_writeback_work *) {}
static inline void trace_writeback_exec(struct backing_dev_info *, struct wb_writeback_work *) {}
static inline void trace_writeback_start(struct backing_dev_info *, struct wb_writeback_work *) {}
static inline void trace_writeback_written(struct backing_dev_info *, struct wb_writeback_work *) {}
static inline void trace_writeback_wait(struct backing_dev_info *, struct wb_writeback_work *) {}

// "%ld": the pages one flusher pass wrote.
static inline void trace_writeback_pages_written(long) {}

// Class writeback_class: "bdi %s".
static inline void trace_writeback_nowork(struct backing_dev_info *) {}
static inline void trace_writeback_wake_background(struct backing_dev_info *) {}
static inline void trace_writeback_bdi_register(struct backing_dev_info *) {}
static inline void trace_writeback_bdi_unregister(struct backing_dev_info *) {}

// Class wbc_class: "bdi %s: towrt=%ld skip=%ld mode=%d kupd=%d bgrd=%d
// reclm=%d cyclic=%d start=0x%lx end=0x%lx".
static inline void trace_wbc_writepage(struct writeback_control *, struct backing_dev_info *) {}

// "bdi %s: older=%lu age=%ld enqueue=%d reason=%s".
static inline void trace_writeback_queue_io(struct bdi_writeback *, struct wb_writeback_work *, int) {}

// "dirty=%lu writeback=%lu unstable=%lu bg_thresh=%lu thresh=%lu limit=%lu
// dirtied=%lu written=%lu".
static inline void trace_global_dirty_state(unsigned long /*nr_dirty*/, unsigned long /*nr_writeback*/,
					    unsigned long /*nr_unstable*/, unsigned long /*background_thresh*/,
					    unsigned long /*dirty_thresh*/, unsigned long /*dirty_limit*/,
					    unsigned long /*nr_dirtied*/, unsigned long /*nr_written*/)
{
}

// "bdi %s: write_bw=%lu awrite_bw=%lu dirty_rate=%lu dirty_ratelimit=%lu
// task_ratelimit=%lu balanced_dirty_ratelimit=%lu" (rates in KiB/s).
static inline void trace_bdi_dirty_ratelimit(const struct backing_dev_info * /*bdi*/, unsigned long /*write_bw*/,
					     unsigned long /*avg_write_bw*/, unsigned long /*dirty_rate*/,
					     unsigned long /*dirty_ratelimit*/, unsigned long /*task_ratelimit*/,
					     unsigned long /*balanced_dirty_ratelimit*/)
{
}

// "bdi %s: limit=%lu setpoint=%lu dirty=%lu bdi_setpoint=%lu bdi_dirty=%lu
// dirty_ratelimit=%lu task_ratelimit=%lu dirtied=%u dirtied_pause=%u
// paused=%lu pause=%ld period=%lu think=%ld" (times in ms).
static inline void trace_balance_dirty_pages(const struct backing_dev_info * /*bdi*/, unsigned long /*limit*/,
					     unsigned long /*setpoint*/, unsigned long /*dirty*/,
					     unsigned long /*bdi_setpoint*/, unsigned long /*bdi_dirty*/,
					     unsigned long /*dirty_ratelimit*/, unsigned long /*task_ratelimit*/,
					     unsigned long /*dirtied*/, unsigned long /*dirtied_pause*/,
					     unsigned long /*paused*/, long /*pause*/, unsigned long /*period*/,
					     long /*think*/)
{
}

// "bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu".
static inline void trace_writeback_sb_inodes_requeue(struct inode *) {}

// Class writeback_congest_waited_template: "usec_timeout=%u usec_delayed=%u".
static inline void trace_writeback_congestion_wait(unsigned int, unsigned int) {}
static inline void trace_writeback_wait_iff_congested(unsigned int, unsigned int) {}

// Class writeback_single_inode_template: "bdi %s: ino=%lu state=%s
// dirtied_when=%lu age=%lu index=%lu to_write=%ld wrote=%lu".
static inline void trace_writeback_single_inode_start(struct inode *, struct writeback_control *, unsigned long) {}
static inline void trace_writeback_single_inode(struct inode *, struct writeback_control *, unsigned long) {}
