// Relay channels: per-processor buffers of equal sub-buffers that kernel
// producers fill without copying twice, read from user space through
// read, poll and mmap of files the channel's user creates.
#pragma once

#include <varno/kref.h>
#include <varno/list.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/wait.h>

struct dentry;
struct file;
struct page;
struct rchan;
struct rchan_buf;

inline constexpr u32 RELAYFS_CHANNEL_VERSION = 7;
inline constexpr unsigned int RELAY_NR_CPUS = 512;
inline constexpr unsigned int RELAY_NAME_MAX = 255;

struct rchan_buf {
	void *start;
	void *data;
	size_t offset;
	size_t subbufs_produced;
	size_t subbufs_consumed;
	struct rchan *chan;
	wait_queue_head_t read_wait;
	struct timer_list timer;
	struct dentry *dentry;
	struct kref kref;
	struct page **page_array;
	unsigned int page_count;
	unsigned int finalized;
	size_t *padding;
	size_t prev_padding;
	size_t bytes_consumed;
	size_t early_bytes;
	unsigned int cpu;
};

struct rchan_callbacks {
	int (*subbuf_start)(struct rchan_buf *buf, void *subbuf, void *prev_subbuf, size_t prev_padding);
	void (*buf_mapped)(struct rchan_buf *buf, struct file *filp);
	void (*buf_unmapped)(struct rchan_buf *buf, struct file *filp);
	struct dentry *(*create_buf_file)(const char *filename, struct dentry *parent, umode_t mode,
					  struct rchan_buf *buf, int *is_global);
	int (*remove_buf_file)(struct dentry *dentry);
};

struct rchan {
	u32 version;
	size_t subbuf_size;
	size_t n_subbufs;
	size_t alloc_size;
	struct rchan_callbacks *cb;
	struct kref kref;
	void *private_data;
	size_t last_toobig;
	struct rchan_buf *buf[RELAY_NR_CPUS];
	int is_global;
	struct list_head list;
	struct dentry *parent;
	int has_base_filename;
	char base_filename[RELAY_NAME_MAX];
};

extern "C" {
extern const struct file_operations relay_file_operations;

struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size, size_t n_subbufs,
			 struct rchan_callbacks *cb, void *private_data);
int relay_late_setup_files(struct rchan *chan, const char *base_filename, struct dentry *parent);
void relay_close(struct rchan *chan);
void relay_flush(struct rchan *chan);
void relay_reset(struct rchan *chan);
size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length);
void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t consumed);
int relay_buf_full(struct rchan_buf *buf);

// The reader's copy of the buffer from *ppos on: up to count bytes go
// through copy (which returns the bytes it could not copy), as the file's
// read does with user memory.
ssize_t relay_read_buf(struct rchan_buf *buf, loff_t *ppos, size_t count,
		       unsigned long (*copy)(void *dst, const void *src, unsigned long n), void *dst);
}

// Appends a record to the buffer of this processor; the caller keeps
// interrupts or preemption off. Records that do not fit are dropped.
static inline void __relay_write(struct rchan_buf *buf, const void *data, size_t length)
{
	if (buf->offset + length > buf->chan->subbuf_size) {
		length = relay_switch_subbuf(buf, length);
		if (!length)
			return;
	}
	memcpy(static_cast<char *>(buf->data) + buf->offset, data, length);
	buf->offset += length;
}
