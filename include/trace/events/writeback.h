// The writeback events: dirtying, queueing and running writeback work,
// single-inode writeback, device registration, congestion waits and the
// dirty-throttling state.
//
// Each event is a tracepoint its call sites test; probes attached to it
// get the call's arguments. The records and print formats come with the
// event machinery.
#pragma once

#include <varno/tracepoint.h>
#include <varno/types.h>

struct page;
struct address_space;
struct inode;
struct backing_dev_info;
struct bdi_writeback;
struct wb_writeback_work;
struct writeback_control;

extern "C" {
extern struct tracepoint __tracepoint_writeback_dirty_page;
extern struct tracepoint __tracepoint_writeback_dirty_inode_start;
extern struct tracepoint __tracepoint_writeback_dirty_inode;
extern struct tracepoint __tracepoint_writeback_write_inode_start;
extern struct tracepoint __tracepoint_writeback_write_inode;
extern struct tracepoint __tracepoint_writeback_queue;
extern struct tracepoint __tracepoint_writeback_exec;
extern struct tracepoint __tracepoint_writeback_start;
extern struct tracepoint __tracepoint_writeback_written;
extern struct tracepoint __tracepoint_writeback_wait;
extern struct tracepoint __tracepoint_writeback_pages_written;
extern struct tracepoint __tracepoint_writeback_nowork;
extern struct tracepoint __tracepoint_writeback_wake_background;
extern struct tracepoint __tracepoint_writeback_bdi_register;
extern struct tracepoint __tracepoint_writeback_bdi_unregister;
extern struct tracepoint __tracepoint_wbc_writepage;
extern struct tracepoint __tracepoint_writeback_queue_io;
extern struct tracepoint __tracepoint_global_dirty_state;
extern struct tracepoint __tracepoint_bdi_dirty_ratelimit;
extern struct tracepoint __tracepoint_balance_dirty_pages;
extern struct tracepoint __tracepoint_writeback_sb_inodes_requeue;
extern struct tracepoint __tracepoint_writeback_congestion_wait;
extern struct tracepoint __tracepoint_writeback_wait_iff_congested;
extern struct tracepoint __tracepoint_writeback_single_inode_start;
extern struct tracepoint __tracepoint_writeback_single_inode;
}

// Class writeback_dirty_page: "bdi %s: ino=%lu index=%lu".
inline constexpr tracepoint_event<__tracepoint_writeback_dirty_page, struct page *, struct address_space *> trace_writeback_dirty_page;

// Class writeback_dirty_inode_template: "bdi %s: ino=%lu flags=%s".
inline constexpr tracepoint_event<__tracepoint_writeback_dirty_inode_start, struct inode *, int> trace_writeback_dirty_inode_start;
inline constexpr tracepoint_event<__tracepoint_writeback_dirty_inode, struct inode *, int> trace_writeback_dirty_inode;

// Class writeback_write_inode_template: "bdi %s: ino=%lu sync_mode=%d".
inline constexpr tracepoint_event<__tracepoint_writeback_write_inode_start, struct inode *, struct writeback_control *> trace_writeback_write_inode_start;
inline constexpr tracepoint_event<__tracepoint_writeback_write_inode, struct inode *, struct writeback_control *> trace_writeback_write_inode;

// Class writeback_work_class: "bdi %s: sb_dev %d:%d nr_pages=%ld
// sync_mode=%d kupdate=%d range_cyclic=%d background=%d reason=%s".
inline constexpr tracepoint_event<__tracepoint_writeback_queue, struct backing_dev_info *, struct wb_writeback_work *> trace_writeback_queue;
inline constexpr tracepoint_event<__tracepoint_writeback_exec, struct backing_dev_info *, struct wb_writeback_work *> trace_writeback_exec;
inline constexpr tracepoint_event<__tracepoint_writeback_start, struct backing_dev_info *, struct wb_writeback_work *> trace_writeback_start;
inline constexpr tracepoint_event<__tracepoint_writeback_written, struct backing_dev_info *, struct wb_writeback_work *> trace_writeback_written;
inline constexpr tracepoint_event<__tracepoint_writeback_wait, struct backing_dev_info *, struct wb_writeback_work *> trace_writeback_wait;

// "%ld": the pages one flusher pass wrote.
inline constexpr tracepoint_event<__tracepoint_writeback_pages_written, long> trace_writeback_pages_written;

// Class writeback_class: "bdi %s".
inline constexpr tracepoint_event<__tracepoint_writeback_nowork, struct backing_dev_info *> trace_writeback_nowork;
inline constexpr tracepoint_event<__tracepoint_writeback_wake_background, struct backing_dev_info *> trace_writeback_wake_background;
inline constexpr tracepoint_event<__tracepoint_writeback_bdi_register, struct backing_dev_info *> trace_writeback_bdi_register;
inline constexpr tracepoint_event<__tracepoint_writeback_bdi_unregister, struct backing_dev_info *> trace_writeback_bdi_unregister;

// Class wbc_class: "bdi %s: towrt=%ld skip=%ld mode=%d kupd=%d bgrd=%d
// reclm=%d cyclic=%d start=0x%lx end=0x%lx".
inline constexpr tracepoint_event<__tracepoint_wbc_writepage, struct writeback_control *, struct backing_dev_info *> trace_wbc_writepage;

// "bdi %s: older=%lu age=%ld enqueue=%d reason=%s".
inline constexpr tracepoint_event<__tracepoint_writeback_queue_io, struct bdi_writeback *, struct wb_writeback_work *, int> trace_writeback_queue_io;

// "dirty=%lu writeback=%lu unstable=%lu bg_thresh=%lu thresh=%lu limit=%lu
// dirtied=%lu written=%lu".
inline constexpr tracepoint_event<__tracepoint_global_dirty_state, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long> trace_global_dirty_state;

// "bdi %s: write_bw=%lu awrite_bw=%lu dirty_rate=%lu dirty_ratelimit=%lu
// task_ratelimit=%lu balanced_dirty_ratelimit=%lu" (rates in KiB/s).
inline constexpr tracepoint_event<__tracepoint_bdi_dirty_ratelimit, const struct backing_dev_info *, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long> trace_bdi_dirty_ratelimit;

// "bdi %s: limit=%lu setpoint=%lu dirty=%lu bdi_setpoint=%lu bdi_dirty=%lu
// dirty_ratelimit=%lu task_ratelimit=%lu dirtied=%u dirtied_pause=%u
// paused=%lu pause=%ld period=%lu think=%ld" (times in ms).
inline constexpr tracepoint_event<__tracepoint_balance_dirty_pages, const struct backing_dev_info *, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, long, unsigned long, long> trace_balance_dirty_pages;

// "bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu".
inline constexpr tracepoint_event<__tracepoint_writeback_sb_inodes_requeue, struct inode *> trace_writeback_sb_inodes_requeue;

// Class writeback_congest_waited_template: "usec_timeout=%u usec_delayed=%u".
inline constexpr tracepoint_event<__tracepoint_writeback_congestion_wait, unsigned int, unsigned int> trace_writeback_congestion_wait;
inline constexpr tracepoint_event<__tracepoint_writeback_wait_iff_congested, unsigned int, unsigned int> trace_writeback_wait_iff_congested;

// Class writeback_single_inode_template: "bdi %s: ino=%lu state=%s
// dirtied_when=%lu age=%lu index=%lu to_write=%ld wrote=%lu".
inline constexpr tracepoint_event<__tracepoint_writeback_single_inode_start, struct inode *, struct writeback_control *, unsigned long> trace_writeback_single_inode_start;
inline constexpr tracepoint_event<__tracepoint_writeback_single_inode, struct inode *, struct writeback_control *, unsigned long> trace_writeback_single_inode;
