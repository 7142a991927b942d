// Pipes: the ring of page buffers behind anonymous pipes, FIFOs and the
// splice machinery.
//
// One pipe_inode_info per pipe, reached as the inode's i_pipe and as the
// private_data of every open file on it. Its mutex guards the ring and the
// counts; `files` and the inode's i_pipe are guarded by the inode's i_lock.
// Two pipes are always locked in address order (pipe_double_lock).
#pragma once

#include <varno/mutex.h>
#include <varno/types.h>
#include <varno/wait.h>

struct file;
struct inode;
struct page;
struct fasync_struct;
struct pipe_inode_info;

// PIPE_BUF: a write of at most this many bytes is never split.
inline constexpr unsigned int PIPE_BUF = 4096;
// Buffer slots of a new pipe.
inline constexpr unsigned int PIPE_DEF_BUFFERS = 16;

// pipe_buffer flags.
inline constexpr unsigned int PIPE_BUF_FLAG_LRU = 0x01;     // taken out of the page cache by stealing
inline constexpr unsigned int PIPE_BUF_FLAG_ATOMIC = 0x02;  // not used
inline constexpr unsigned int PIPE_BUF_FLAG_GIFT = 0x04;    // gifted by vmsplice
inline constexpr unsigned int PIPE_BUF_FLAG_PACKET = 0x08;  // one packet of a packet-mode pipe
// Never merge a later write into this buffer: its page is shared with
// another pipe (tee, partial pipe-to-pipe splice), whose reader would see
// the appended bytes too.
inline constexpr unsigned int PIPE_BUF_FLAG_NOMERGE = 0x10;

struct pipe_buffer {
	struct page *page;
	unsigned int offset;
	unsigned int len;
	// Null in a free slot.
	const struct pipe_buf_operations *ops;
	unsigned int flags;
	unsigned long private_;
};

struct pipe_inode_info {
	struct mutex mutex;
	// Readers, writers and pollers; woken with poll-event keys.
	wait_queue_head_t wait;
	unsigned int nrbufs;
	unsigned int curbuf;
	// Slots in bufs: a power of two.
	unsigned int buffers;
	unsigned int readers;
	unsigned int writers;
	// Open files and FIFO opens in progress; the inode's i_lock. A pipe
	// with files 0 (the private pipe of direct splicing) is never locked.
	unsigned int files;
	unsigned int waiting_writers;
	// Read and write opens ever made, from 1: FIFO opens wait for the
	// partner's counter to move.
	unsigned int r_counter;
	unsigned int w_counter;
	// One spare page for the next write.
	struct page *tmp_page;
	struct fasync_struct *fasync_readers;
	struct fasync_struct *fasync_writers;
	struct pipe_buffer *bufs;
};

struct pipe_buf_operations {
	// Nonzero when a writer may append into the buffer's page.
	int can_merge;
	// Makes sure the page contents are valid: 0 or a negative error.
	int (*confirm)(struct pipe_inode_info *, struct pipe_buffer *);
	// Drops the buffer's page reference once it is consumed.
	void (*release)(struct pipe_inode_info *, struct pipe_buffer *);
	// 0 with the page locked and owned by the caller; nonzero when the
	// page cannot be taken.
	int (*steal)(struct pipe_inode_info *, struct pipe_buffer *);
	// Takes one more page reference (a buffer duplicated by tee).
	void (*get)(struct pipe_inode_info *, struct pipe_buffer *);
};

// Whether a later write may append into this buffer's page.
static inline bool pipe_buf_can_merge(const struct pipe_buffer *buf)
{
	return buf->ops->can_merge && !(buf->flags & PIPE_BUF_FLAG_NOMERGE);
}

// Releases a consumed buffer; its slot is free from here on (ops is
// cleared before the release runs).
static inline void release_pipe_buffer(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;
	buf->ops = nullptr;
	ops->release(pipe, buf);
}

extern "C" {
extern const struct pipe_buf_operations anon_pipe_buf_ops;
extern const struct pipe_buf_operations packet_pipe_buf_ops;
// The largest size an unprivileged owner may give a pipe (sysctl
// "pipe-max-size"), and the least.
extern unsigned int pipe_max_size;
extern unsigned int pipe_min_size;

struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
struct pipe_inode_info *get_pipe_info(struct file *file);
int create_pipe_files(struct file **res, int flags);
int do_pipe_flags(int *fd, int flags);

void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2);
// Sleeps once on the pipe's queue with the lock dropped; the caller
// rechecks its condition.
void pipe_wait(struct pipe_inode_info *pipe);
// Wakes the pipe's sleeping readers (writers) and signals their owners.
void wakeup_pipe_readers(struct pipe_inode_info *pipe);
void wakeup_pipe_writers(struct pipe_inode_info *pipe);
// A writer that found the pipe full, under its lock: stops when it may not
// block or a signal is pending (setting *ret to -EAGAIN or -ERESTARTSYS
// when nothing was written yet), else wakes the readers it still owes a
// wake-up (*do_wakeup) and sleeps until room may have come. Whether to go on.
bool pipe_wait_for_room(struct pipe_inode_info *pipe, bool nonblock, ssize_t *ret, bool *do_wakeup);

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
// Stores a new "pipe-max-size": 0, or -EINVAL below the minimum or where
// the rounding up to a power-of-two number of pages would not fit.
int pipe_max_size_set(unsigned long value);

int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *);
void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *);
void generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *);
int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *);
int generic_pipe_buf_nosteal(struct pipe_inode_info *, struct pipe_buffer *);
}
