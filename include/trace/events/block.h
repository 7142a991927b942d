// The block layer's trace events (system "block"): the hooks the block
// core, the multi-queue paths, bouncing and the buffer cache call, and the
// record layout of each event class with the function that fills it.
// Records start with the tracing header; their layouts are seen by user
// space, hence the asserts.
#pragma once

#include <varno/blkdev.h>
#include <varno/blktrace.h>
#include <varno/buffer_head.h>
#include <varno/ftrace_event.h>
#include <varno/genhd.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/tracepoint.h>

struct bio;
struct request;
struct request_queue;

extern "C" {
extern struct tracepoint __tracepoint_block_touch_buffer;
extern struct tracepoint __tracepoint_block_dirty_buffer;
extern struct tracepoint __tracepoint_block_rq_abort;
extern struct tracepoint __tracepoint_block_rq_requeue;
extern struct tracepoint __tracepoint_block_rq_complete;
extern struct tracepoint __tracepoint_block_rq_insert;
extern struct tracepoint __tracepoint_block_rq_issue;
extern struct tracepoint __tracepoint_block_bio_bounce;
extern struct tracepoint __tracepoint_block_bio_complete;
extern struct tracepoint __tracepoint_block_bio_backmerge;
extern struct tracepoint __tracepoint_block_bio_frontmerge;
extern struct tracepoint __tracepoint_block_bio_queue;
extern struct tracepoint __tracepoint_block_getrq;
extern struct tracepoint __tracepoint_block_sleeprq;
extern struct tracepoint __tracepoint_block_plug;
extern struct tracepoint __tracepoint_block_unplug;
extern struct tracepoint __tracepoint_block_split;
extern struct tracepoint __tracepoint_block_bio_remap;
extern struct tracepoint __tracepoint_block_rq_remap;
}

// The hooks, with what each emitter passes.
inline constexpr tracepoint_event<__tracepoint_block_touch_buffer, struct buffer_head *> trace_block_touch_buffer;
inline constexpr tracepoint_event<__tracepoint_block_dirty_buffer, struct buffer_head *> trace_block_dirty_buffer;
inline constexpr tracepoint_event<__tracepoint_block_rq_abort, struct request_queue *, struct request *>
	trace_block_rq_abort;
inline constexpr tracepoint_event<__tracepoint_block_rq_requeue, struct request_queue *, struct request *>
	trace_block_rq_requeue;
// (queue, request, bytes completed)
inline constexpr tracepoint_event<__tracepoint_block_rq_complete, struct request_queue *, struct request *,
				  unsigned int>
	trace_block_rq_complete;
inline constexpr tracepoint_event<__tracepoint_block_rq_insert, struct request_queue *, struct request *>
	trace_block_rq_insert;
inline constexpr tracepoint_event<__tracepoint_block_rq_issue, struct request_queue *, struct request *>
	trace_block_rq_issue;
inline constexpr tracepoint_event<__tracepoint_block_bio_bounce, struct request_queue *, struct bio *>
	trace_block_bio_bounce;
// (queue, bio, error)
inline constexpr tracepoint_event<__tracepoint_block_bio_complete, struct request_queue *, struct bio *, int>
	trace_block_bio_complete;
inline constexpr tracepoint_event<__tracepoint_block_bio_backmerge, struct request_queue *, struct request *,
				  struct bio *>
	trace_block_bio_backmerge;
inline constexpr tracepoint_event<__tracepoint_block_bio_frontmerge, struct request_queue *, struct request *,
				  struct bio *>
	trace_block_bio_frontmerge;
inline constexpr tracepoint_event<__tracepoint_block_bio_queue, struct request_queue *, struct bio *>
	trace_block_bio_queue;
// (queue, bio or null, direction)
inline constexpr tracepoint_event<__tracepoint_block_getrq, struct request_queue *, struct bio *, int>
	trace_block_getrq;
inline constexpr tracepoint_event<__tracepoint_block_sleeprq, struct request_queue *, struct bio *, int>
	trace_block_sleeprq;
inline constexpr tracepoint_event<__tracepoint_block_plug, struct request_queue *> trace_block_plug;
// (queue, depth, explicit)
inline constexpr tracepoint_event<__tracepoint_block_unplug, struct request_queue *, unsigned int, bool>
	trace_block_unplug;
// (queue, bio, new sector)
inline constexpr tracepoint_event<__tracepoint_block_split, struct request_queue *, struct bio *, unsigned int>
	trace_block_split;
// (queue, bio, device remapped from, sector remapped from)
inline constexpr tracepoint_event<__tracepoint_block_bio_remap, struct request_queue *, struct bio *, dev_t,
				  sector_t>
	trace_block_bio_remap;
inline constexpr tracepoint_event<__tracepoint_block_rq_remap, struct request_queue *, struct request *, dev_t,
				  sector_t>
	trace_block_rq_remap;

// ---- What the records hold ------------------------------------------------------------

inline dev_t block_rq_dev(const struct request *rq) { return rq->rq_disk ? disk_devt(rq->rq_disk) : 0; }
inline bool block_rq_is_pc(const struct request *rq) { return rq->cmd_type == REQ_TYPE_BLOCK_PC; }
inline dev_t block_bio_dev(const struct bio *bio) { return bio->bi_bdev ? bio->bi_bdev->bd_dev : 0; }
// The room for a request's command text: three bytes per command byte
// (two digits and a space, the last space taking the NUL), or one empty
// byte for a request that carries no command.
inline size_t block_cmd_size(const struct request *rq)
{
	return block_rq_is_pc(rq) && rq->cmd_len ? 3u * rq->cmd_len : 1u;
}
// The command text starts right after its 32-bit __data_loc word, the
// record's last field, not after the record's padding to 8 bytes (which
// the reserved size still counts). The word names the whole room,
// whatever the dump wrote (a command with trailing zeros is shown cut
// short), and everything reserved past the word is zeroed, the padding's
// share at the end included: raw trace reads hand every byte of it to
// user space.
template <typename Record>
inline void block_fill_cmd(Record *rec, const struct request *rq)
{
	const size_t at = __builtin_offsetof(Record, cmd) + sizeof(rec->cmd);
	static_assert(sizeof(Record) >= at);
	char *s = reinterpret_cast<char *>(rec) + at;
	const size_t room = block_cmd_size(rq);
	memset(s, 0, room + (sizeof(Record) - at));
	blk_dump_cmd(s, const_cast<struct request *>(rq));
	rec->cmd = trace_data_loc(static_cast<u32>(at), static_cast<u32>(room));
}

// ---- Record layouts (event classes) and their fill functions ---------------------------

struct block_buffer_record {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	size_t size;

	void assign(struct buffer_head *bh)
	{
		dev = bh->b_bdev->bd_dev;
		sector = bh->b_blocknr;
		size = bh->b_size;
	}
};
static_assert(__builtin_offsetof(block_buffer_record, dev) == 8);
static_assert(__builtin_offsetof(block_buffer_record, sector) == 16);
static_assert(__builtin_offsetof(block_buffer_record, size) == 24);
static_assert(sizeof(block_buffer_record) == 32);

// block_rq_with_error; the command text follows the fixed part.
struct block_rq_with_error_record {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned int nr_sector;
	int errors;
	char rwbs[RWBS_LEN];
	u32 cmd;

	static size_t dynamic_size(struct request_queue *, struct request *rq) { return block_cmd_size(rq); }
	void assign(struct request_queue *, struct request *rq)
	{
		dev = block_rq_dev(rq);
		sector = block_rq_is_pc(rq) ? 0 : blk_rq_pos(rq);
		nr_sector = block_rq_is_pc(rq) ? 0 : blk_rq_sectors(rq);
		errors = rq->errors;
		blk_fill_rwbs(rwbs, rq->cmd_flags, blk_rq_bytes(rq));
		block_fill_cmd(this, rq);
	}
};
static_assert(__builtin_offsetof(block_rq_with_error_record, sector) == 16);
static_assert(__builtin_offsetof(block_rq_with_error_record, nr_sector) == 24);
static_assert(__builtin_offsetof(block_rq_with_error_record, errors) == 28);
static_assert(__builtin_offsetof(block_rq_with_error_record, rwbs) == 32);
static_assert(__builtin_offsetof(block_rq_with_error_record, cmd) == 40);
static_assert(__builtin_offsetof(block_rq_with_error_record, cmd) + sizeof(u32) == 44); // the text
static_assert(sizeof(block_rq_with_error_record) == 48);

struct block_rq_complete_record {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned int nr_sector;
	int errors;
	char rwbs[RWBS_LEN];
	u32 cmd;

	static size_t dynamic_size(struct request_queue *, struct request *rq, unsigned int) { return block_cmd_size(rq); }
	void assign(struct request_queue *, struct request *rq, unsigned int nr_bytes)
	{
		dev = block_rq_dev(rq);
		sector = blk_rq_pos(rq);
		nr_sector = nr_bytes >> 9;
		errors = rq->errors;
		blk_fill_rwbs(rwbs, rq->cmd_flags, nr_bytes);
		block_fill_cmd(this, rq);
	}
};
static_assert(__builtin_offsetof(block_rq_complete_record, cmd) == 40);
static_assert(__builtin_offsetof(block_rq_complete_record, cmd) + sizeof(u32) == 44); // the text
static_assert(sizeof(block_rq_complete_record) == 48);

struct block_rq_record {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned int nr_sector;
	unsigned int bytes;
	char rwbs[RWBS_LEN];
	char comm[TASK_COMM_LEN];
	u32 cmd;

	static size_t dynamic_size(struct request_queue *, struct request *rq) { return block_cmd_size(rq); }
	void assign(struct request_queue *, struct request *rq)
	{
		dev = block_rq_dev(rq);
		sector = block_rq_is_pc(rq) ? 0 : blk_rq_pos(rq);
		nr_sector = block_rq_is_pc(rq) ? 0 : blk_rq_sectors(rq);
		bytes = block_rq_is_pc(rq) ? blk_rq_bytes(rq) : 0;
		blk_fill_rwbs(rwbs, rq->cmd_flags, blk_rq_bytes(rq));
		memcpy(comm, current->comm, TASK_COMM_LEN);
		block_fill_cmd(this, rq);
	}
};
static_assert(__builtin_offsetof(block_rq_record, bytes) == 28);
static_assert(__builtin_offsetof(block_rq_record, rwbs) == 32);
static_assert(__builtin_offsetof(block_rq_record, comm) == 40);
static_assert(__builtin_offsetof(block_rq_record, cmd) == 56);
static_assert(__builtin_offsetof(block_rq_record, cmd) + sizeof(u32) == 60); // the text
static_assert(sizeof(block_rq_record) == 64);

// block_bio_bounce, block_bio_merge, block_bio_queue and block_get_rq.
struct block_bio_record {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned int nr_sector;
	char rwbs[RWBS_LEN];
	char comm[TASK_COMM_LEN];

	void fill(const struct bio *bio)
	{
		dev = block_bio_dev(bio);
		sector = bio->bi_iter.bi_sector;
		nr_sector = bio->bi_iter.bi_size >> 9;
		blk_fill_rwbs(rwbs, bio->bi_rw, bio->bi_iter.bi_size);
		memcpy(comm, current->comm, TASK_COMM_LEN);
	}
	void assign(struct request_queue *, struct bio *bio) { fill(bio); }
	void assign(struct request_queue *, struct request *, struct bio *bio) { fill(bio); }
	// block_get_rq: without a bio, zeros and the letters of no flags.
	void assign(struct request_queue *, struct bio *bio, int)
	{
		if (bio) {
			fill(bio);
			return;
		}
		dev = 0;
		sector = 0;
		nr_sector = 0;
		blk_fill_rwbs(rwbs, 0, 0);
		memcpy(comm, current->comm, TASK_COMM_LEN);
	}
};
static_assert(__builtin_offsetof(block_bio_record, nr_sector) == 24);
static_assert(__builtin_offsetof(block_bio_record, rwbs) == 28);
static_assert(__builtin_offsetof(block_bio_record, comm) == 36);
static_assert(sizeof(block_bio_record) == 56);

struct block_bio_complete_record {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned nr_sector;
	int error;
	char rwbs[RWBS_LEN];

	void assign(struct request_queue *, struct bio *bio, int err)
	{
		dev = block_bio_dev(bio);
		sector = bio->bi_iter.bi_sector;
		nr_sector = bio->bi_iter.bi_size >> 9;
		error = err;
		blk_fill_rwbs(rwbs, bio->bi_rw, bio->bi_iter.bi_size);
	}
};
static_assert(__builtin_offsetof(block_bio_complete_record, error) == 28);
static_assert(__builtin_offsetof(block_bio_complete_record, rwbs) == 32);
static_assert(sizeof(block_bio_complete_record) == 40);

struct block_plug_record {
	struct trace_entry ent;
	char comm[TASK_COMM_LEN];

	void assign(struct request_queue *) { memcpy(comm, current->comm, TASK_COMM_LEN); }
};
static_assert(sizeof(block_plug_record) == 24);

struct block_unplug_record {
	struct trace_entry ent;
	int nr_rq;
	char comm[TASK_COMM_LEN];

	void assign(struct request_queue *, unsigned int depth, bool)
	{
		nr_rq = static_cast<int>(depth);
		memcpy(comm, current->comm, TASK_COMM_LEN);
	}
};
static_assert(__builtin_offsetof(block_unplug_record, comm) == 12);
static_assert(sizeof(block_unplug_record) == 28);

struct block_split_record {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	sector_t new_sector;
	char rwbs[RWBS_LEN];
	char comm[TASK_COMM_LEN];

	void assign(struct request_queue *, struct bio *bio, unsigned int new_sec)
	{
		dev = block_bio_dev(bio);
		sector = bio->bi_iter.bi_sector;
		new_sector = new_sec;
		blk_fill_rwbs(rwbs, bio->bi_rw, bio->bi_iter.bi_size);
		memcpy(comm, current->comm, TASK_COMM_LEN);
	}
};
static_assert(__builtin_offsetof(block_split_record, new_sector) == 24);
static_assert(__builtin_offsetof(block_split_record, rwbs) == 32);
static_assert(__builtin_offsetof(block_split_record, comm) == 40);
static_assert(sizeof(block_split_record) == 56);

struct block_bio_remap_record {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned int nr_sector;
	dev_t old_dev;
	sector_t old_sector;
	char rwbs[RWBS_LEN];

	void assign(struct request_queue *, struct bio *bio, dev_t from_dev, sector_t from)
	{
		dev = block_bio_dev(bio);
		sector = bio->bi_iter.bi_sector;
		nr_sector = bio->bi_iter.bi_size >> 9;
		old_dev = from_dev;
		old_sector = from;
		blk_fill_rwbs(rwbs, bio->bi_rw, bio->bi_iter.bi_size);
	}
};
static_assert(__builtin_offsetof(block_bio_remap_record, old_dev) == 28);
static_assert(__builtin_offsetof(block_bio_remap_record, old_sector) == 32);
static_assert(__builtin_offsetof(block_bio_remap_record, rwbs) == 40);
static_assert(sizeof(block_bio_remap_record) == 48);

struct block_rq_remap_record {
	struct trace_entry ent;
	dev_t dev;
	sector_t sector;
	unsigned int nr_sector;
	dev_t old_dev;
	sector_t old_sector;
	unsigned int nr_bios;
	char rwbs[RWBS_LEN];

	void assign(struct request_queue *, struct request *rq, dev_t from_dev, sector_t from)
	{
		dev = block_rq_dev(rq);
		sector = blk_rq_pos(rq);
		nr_sector = blk_rq_sectors(rq);
		old_dev = from_dev;
		old_sector = from;
		unsigned int n = 0;
		for (struct bio *b = rq->bio; b; b = b->bi_next)
			n++;
		nr_bios = n;
		blk_fill_rwbs(rwbs, rq->cmd_flags, blk_rq_bytes(rq));
	}
};
static_assert(__builtin_offsetof(block_rq_remap_record, nr_bios) == 40);
static_assert(__builtin_offsetof(block_rq_remap_record, rwbs) == 44);
static_assert(sizeof(block_rq_remap_record) == 56);
