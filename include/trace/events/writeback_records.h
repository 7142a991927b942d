// The records of the writeback events (the events are declared in
// trace/events/writeback.h). Records start with the tracing header; their
// layouts are seen by user space, hence the asserts.
#pragma once

#include <trace/events/writeback.h>
#include <varno/backing-dev.h>
#include <varno/device.h>
#include <varno/fs.h>
#include <varno/ftrace_event.h>
#include <varno/jiffies.h>
#include <varno/mm_types.h>
#include <varno/string.h>
#include <varno/writeback.h>

extern "C" struct backing_dev_info *inode_to_bdi(struct inode *inode);

// A backing device's name in a record: its device's, cut to 32 bytes;
// `fallback` for a device without one (or no device at all).
inline void writeback_name(char (&name)[32], const struct backing_dev_info *bdi, const char *fallback)
{
	strlcpy(name, bdi && bdi->dev ? dev_name(bdi->dev) : fallback, sizeof(name));
}
// The work events name the default device when the device has none.
inline void writeback_work_name(char (&name)[32], const struct backing_dev_info *bdi)
{
	const struct device *dev = bdi && bdi->dev ? bdi->dev : default_backing_dev_info.dev;
	strlcpy(name, dev ? dev_name(dev) : "", sizeof(name));
}

struct writeback_dirty_page_record {
	struct trace_entry ent;
	char name[32];
	unsigned long ino;
	unsigned long index;

	void assign(struct page *page, struct address_space *mapping)
	{
		writeback_name(name, mapping ? mapping->backing_dev_info : nullptr, "(unknown)");
		ino = mapping && mapping->host ? mapping->host->i_ino : 0;
		index = page->index;
	}
};
static_assert(__builtin_offsetof(writeback_dirty_page_record, ino) == 40);
static_assert(sizeof(writeback_dirty_page_record) == 56);

struct writeback_dirty_inode_template_record {
	struct trace_entry ent;
	char name[32];
	unsigned long ino;
	unsigned long flags;

	void assign(struct inode *inode, int f)
	{
		writeback_name(name, inode->i_mapping ? inode->i_mapping->backing_dev_info : nullptr, "(unknown)");
		ino = inode->i_ino;
		flags = static_cast<unsigned long>(f);
	}
};
static_assert(__builtin_offsetof(writeback_dirty_inode_template_record, flags) == 48);
static_assert(sizeof(writeback_dirty_inode_template_record) == 56);

struct writeback_write_inode_template_record {
	struct trace_entry ent;
	char name[32];
	unsigned long ino;
	int sync_mode;

	void assign(struct inode *inode, struct writeback_control *wbc)
	{
		writeback_name(name, inode->i_mapping ? inode->i_mapping->backing_dev_info : nullptr, "");
		ino = inode->i_ino;
		sync_mode = wbc->sync_mode;
	}
};
static_assert(__builtin_offsetof(writeback_write_inode_template_record, sync_mode) == 48);
static_assert(sizeof(writeback_write_inode_template_record) == 56);

struct writeback_work_class_record {
	struct trace_entry ent;
	char name[32];
	long nr_pages;
	dev_t sb_dev;
	int sync_mode;
	int for_kupdate;
	int range_cyclic;
	int for_background;
	int reason;

	void assign(struct backing_dev_info *bdi, struct wb_writeback_work *work)
	{
		writeback_work_name(name, bdi);
		nr_pages = work->nr_pages;
		sb_dev = work->sb ? work->sb->s_dev : 0;
		sync_mode = work->sync_mode;
		for_kupdate = work->for_kupdate;
		range_cyclic = work->range_cyclic;
		for_background = work->for_background;
		reason = work->reason;
	}
};
static_assert(__builtin_offsetof(writeback_work_class_record, sb_dev) == 48);
static_assert(__builtin_offsetof(writeback_work_class_record, reason) == 68);
static_assert(sizeof(writeback_work_class_record) == 72);

struct writeback_pages_written_record {
	struct trace_entry ent;
	long pages;

	void assign(long p) { pages = p; }
};
static_assert(sizeof(writeback_pages_written_record) == 16);

struct writeback_class_record {
	struct trace_entry ent;
	char name[32];

	void assign(struct backing_dev_info *bdi) { writeback_work_name(name, bdi); }
};
static_assert(sizeof(writeback_class_record) == 40);

struct wbc_class_record {
	struct trace_entry ent;
	char name[32];
	long nr_to_write;
	long pages_skipped;
	int sync_mode;
	int for_kupdate;
	int for_background;
	int for_reclaim;
	int range_cyclic;
	long range_start;
	long range_end;

	void assign(struct writeback_control *wbc, struct backing_dev_info *bdi)
	{
		writeback_name(name, bdi, "");
		nr_to_write = wbc->nr_to_write;
		pages_skipped = wbc->pages_skipped;
		sync_mode = wbc->sync_mode;
		for_kupdate = wbc->for_kupdate;
		for_background = wbc->for_background;
		for_reclaim = wbc->for_reclaim;
		range_cyclic = wbc->range_cyclic;
		range_start = static_cast<long>(wbc->range_start);
		range_end = static_cast<long>(wbc->range_end);
	}
};
static_assert(__builtin_offsetof(wbc_class_record, sync_mode) == 56);
static_assert(__builtin_offsetof(wbc_class_record, range_cyclic) == 72);
static_assert(__builtin_offsetof(wbc_class_record, range_start) == 80);
static_assert(sizeof(wbc_class_record) == 96);

struct writeback_queue_io_record {
	struct trace_entry ent;
	char name[32];
	unsigned long older;
	long age;
	int moved;
	int reason;

	void assign(struct bdi_writeback *wb, struct wb_writeback_work *work, int nr_moved)
	{
		writeback_name(name, wb->bdi, "");
		const unsigned long *cut = work->older_than_this;
		older = cut ? *cut : 0;
		age = cut ? static_cast<long>((jiffies - *cut) * 1000 / HZ) : -1;
		moved = nr_moved;
		reason = work->reason;
	}
};
static_assert(__builtin_offsetof(writeback_queue_io_record, moved) == 56);
static_assert(sizeof(writeback_queue_io_record) == 64);

struct global_dirty_state_record {
	struct trace_entry ent;
	unsigned long nr_dirty;
	unsigned long nr_writeback;
	unsigned long nr_unstable;
	unsigned long background_thresh;
	unsigned long dirty_thresh;
	unsigned long dirty_limit;
	unsigned long nr_dirtied;
	unsigned long nr_written;

	void assign(unsigned long dirty, unsigned long writeback, unsigned long unstable, unsigned long bg,
		    unsigned long thresh, unsigned long limit, unsigned long dirtied, unsigned long written)
	{
		nr_dirty = dirty;
		nr_writeback = writeback;
		nr_unstable = unstable;
		background_thresh = bg;
		dirty_thresh = thresh;
		dirty_limit = limit;
		nr_dirtied = dirtied;
		nr_written = written;
	}
};
static_assert(sizeof(global_dirty_state_record) == 72);

// Rates are recorded in KiB/s: pages per second times 4.
inline constexpr unsigned long writeback_kbps(unsigned long pages_per_second) { return pages_per_second << 2; }

struct bdi_dirty_ratelimit_record {
	struct trace_entry ent;
	char bdi[32];
	unsigned long write_bw;
	unsigned long avg_write_bw;
	unsigned long dirty_rate;
	unsigned long dirty_ratelimit;
	unsigned long task_ratelimit;
	unsigned long balanced_dirty_ratelimit;

	void assign(const struct backing_dev_info *b, unsigned long write, unsigned long avg_write, unsigned long rate,
		    unsigned long ratelimit, unsigned long task, unsigned long balanced)
	{
		writeback_name(bdi, b, "");
		write_bw = writeback_kbps(write);
		avg_write_bw = writeback_kbps(avg_write);
		dirty_rate = writeback_kbps(rate);
		dirty_ratelimit = writeback_kbps(ratelimit);
		task_ratelimit = writeback_kbps(task);
		balanced_dirty_ratelimit = writeback_kbps(balanced);
	}
};
static_assert(__builtin_offsetof(bdi_dirty_ratelimit_record, write_bw) == 40);
static_assert(sizeof(bdi_dirty_ratelimit_record) == 88);

struct balance_dirty_pages_record {
	struct trace_entry ent;
	char bdi[32];
	unsigned long limit;
	unsigned long setpoint;
	unsigned long dirty;
	unsigned long bdi_setpoint;
	unsigned long bdi_dirty;
	unsigned long dirty_ratelimit;
	unsigned long task_ratelimit;
	unsigned int dirtied;
	unsigned int dirtied_pause;
	unsigned long paused;
	long pause;
	unsigned long period;
	long think;

	void assign(const struct backing_dev_info *b, unsigned long lim, unsigned long set, unsigned long d,
		    unsigned long bdi_set, unsigned long bdi_d, unsigned long ratelimit, unsigned long task,
		    unsigned long pages, unsigned long pages_pause, unsigned long ms_paused, long ms_pause,
		    unsigned long ms_period, long ms_think)
	{
		writeback_name(bdi, b, "");
		limit = lim;
		setpoint = set;
		dirty = d;
		bdi_setpoint = bdi_set;
		bdi_dirty = bdi_d;
		dirty_ratelimit = writeback_kbps(ratelimit);
		task_ratelimit = writeback_kbps(task);
		dirtied = static_cast<unsigned int>(pages);
		dirtied_pause = static_cast<unsigned int>(pages_pause);
		paused = ms_paused;
		pause = ms_pause;
		period = ms_period;
		think = ms_think;
	}
};
static_assert(__builtin_offsetof(balance_dirty_pages_record, dirtied) == 96);
static_assert(__builtin_offsetof(balance_dirty_pages_record, paused) == 104);
static_assert(__builtin_offsetof(balance_dirty_pages_record, think) == 128);
static_assert(sizeof(balance_dirty_pages_record) == 136);

struct writeback_sb_inodes_requeue_record {
	struct trace_entry ent;
	char name[32];
	unsigned long ino;
	unsigned long state;
	unsigned long dirtied_when;

	void assign(struct inode *inode)
	{
		writeback_name(name, inode_to_bdi(inode), "");
		ino = inode->i_ino;
		state = inode->i_state;
		dirtied_when = inode->dirtied_when;
	}
};
static_assert(sizeof(writeback_sb_inodes_requeue_record) == 64);

struct writeback_congest_waited_template_record {
	struct trace_entry ent;
	unsigned int usec_timeout;
	unsigned int usec_delayed;

	void assign(unsigned int timeout, unsigned int delayed)
	{
		usec_timeout = timeout;
		usec_delayed = delayed;
	}
};
static_assert(sizeof(writeback_congest_waited_template_record) == 16);

// nr is the budget the pass was given; what it wrote is the budget less
// what is left in wbc.
struct writeback_single_inode_template_record {
	struct trace_entry ent;
	char name[32];
	unsigned long ino;
	unsigned long state;
	unsigned long dirtied_when;
	unsigned long writeback_index;
	long nr_to_write;
	unsigned long wrote;

	void assign(struct inode *inode, struct writeback_control *wbc, unsigned long nr)
	{
		writeback_name(name, inode_to_bdi(inode), "");
		ino = inode->i_ino;
		state = inode->i_state;
		dirtied_when = inode->dirtied_when;
		writeback_index = inode->i_mapping ? inode->i_mapping->writeback_index : 0;
		nr_to_write = static_cast<long>(nr);
		wrote = nr - static_cast<unsigned long>(wbc->nr_to_write);
	}
};
static_assert(__builtin_offsetof(writeback_single_inode_template_record, writeback_index) == 64);
static_assert(sizeof(writeback_single_inode_template_record) == 88);
