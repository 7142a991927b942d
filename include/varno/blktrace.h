// Block I/O tracing: one trace per traced request queue, recording each
// step of its requests as binary records into per-processor relay files
// (set up by the block device's trace ioctls) or, while the "blk" tracer
// is current, into the top-level trace buffer (set up through the disk's
// sysfs directory "trace"). The block layer reaches it through its
// tracepoints; it calls in at the ioctl, at disk registration and at
// queue tear-down.
#pragma once

#include <uapi/varno/blktrace_api.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/types.h>

struct block_device;
struct dentry;
struct device;
struct rchan;
struct request;
struct request_queue;

// The letters of an operation (at most 7 and a NUL).
inline constexpr int RWBS_LEN = 8;

enum : int {
	Blktrace_setup = 1,
	Blktrace_running,
	Blktrace_stopped,
};

inline constexpr int BLK_TN_MAX_MSG = 128;

struct blk_trace {
	int trace_state;
	struct rchan *rchan;
	unsigned long *sequence;     // per CPU
	unsigned char *msg_data; // per CPU, BLK_TN_MAX_MSG bytes
	u16 act_mask;
	u64 start_lba;
	u64 end_lba;
	u32 pid;
	u32 dev;
	struct dentry *dir;
	struct dentry *dropped_file;
	struct dentry *msg_file;
	struct list_head running_list; // on running_trace_list
	atomic_t dropped;
};

extern "C" {
// The block device's trace commands, under its bd_mutex: -ENXIO without a
// queue, -ENOTTY for other commands.
int blk_trace_ioctl(struct block_device *bdev, unsigned cmd, char __user *arg);
// Queue tear-down: stops and removes the queue's trace.
void blk_trace_shutdown(struct request_queue *q);
int blk_trace_setup(struct request_queue *q, char *name, dev_t dev, struct block_device *bdev, char __user *arg);
int blk_trace_startstop(struct request_queue *q, int start);
int blk_trace_remove(struct request_queue *q);
// The disk's attribute group "trace".
int blk_trace_init_sysfs(struct device *dev);
void blk_trace_remove_sysfs(struct device *dev);
// A text note in the trace of a queue (a scheduler's account of its
// choices): written only while the trace runs and takes notes.
__printf(2, 3) void __trace_note_message(struct blk_trace *bt, const char *fmt, ...);
// Whether a note written now would be recorded: a caller that builds its
// note's text first asks before doing the work.
bool blk_trace_takes_notes(struct blk_trace *bt);
// A driver's own payload for a request.
void blk_add_driver_data(struct request_queue *q, struct request *rq, void *data, size_t len);

// The letters of an operation, from request flags and a byte count.
void blk_fill_rwbs(char *rwbs, u64 rw, int bytes);
// A pass-through request's command in hexadecimal (3 bytes a command
// byte, with the NUL); an empty text for other requests.
void blk_dump_cmd(char *buf, struct request *rq);
}
