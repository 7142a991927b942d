// Block-layer internals shared by the files of block/.
#pragma once

#include <varno/blkdev.h>
#include <varno/genhd.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>

#include "blk-merge-rules.h"

// Holds a queue's lock in force, interrupts saved and disabled.
class QueueLockGuard {
public:
	[[nodiscard]] explicit QueueLockGuard(struct request_queue *q) : guard_(*q->queue_lock) {}

private:
	SpinLockIrqSaveGuard guard_;
};

// Runs a sysfs attribute's handler for its owner: an entry without the
// handler refuses with -EIO, and under the owner's sysfs lock an owner that
// `alive` no longer accepts (a dying queue, a departing elevator) gives
// -ENOENT.
template <typename Handler, typename Alive, typename... Args>
ssize_t blk_sysfs_call(Handler handler, struct mutex &sysfs_lock, Alive alive, Args... args)
{
	if (!handler)
		return -EIO;
	MutexGuard guard(sysfs_lock);
	if (!alive())
		return -ENOENT;
	return handler(args...);
}

// A vector as the device sees it: its physical address and length.
static inline blk_rules::phys_piece piece_of(const struct bio_vec &bv)
{
	return {(static_cast<u64>(page_to_pfn(bv.bv_page)) << PAGE_SHIFT) + bv.bv_offset, bv.bv_len};
}

// The most sectors a request of its kind may carry by the queue's limits:
// a discard at most the sectors a 32-bit byte count holds, a write-same
// its own limit, any other the queue's largest transfer.
static inline unsigned int blk_kind_max_sectors(const struct request_queue *q, u64 cmd_flags)
{
	if (cmd_flags & REQ_DISCARD)
		return min(q->limits.max_discard_sectors, 8388607U);
	if (cmd_flags & REQ_WRITE_SAME)
		return q->limits.max_write_same_sectors;
	return q->limits.max_sectors;
}

// The most of `max` sectors an I/O starting at `start` may carry: on a
// chunked device no kind of I/O may straddle a chunk.
static inline unsigned int blk_max_sectors_at(const struct request_queue *q, unsigned int max, sector_t start)
{
	if (unsigned int chunk = q->limits.chunk_sectors)
		max = min(max, chunk - static_cast<unsigned int>(start & (chunk - 1)));
	return max;
}

// Whether a piece starting `offset` bytes into its page, placed after
// `last`, leaves a gap inside a command: the two do not meet on a page
// boundary.
static inline bool bvec_gap_at_join(const struct bio_vec *last, unsigned int offset)
{
	return offset || ((last->bv_offset + last->bv_len) & (PAGE_SIZE - 1));
}

static inline bool ELV_ON_HASH(const struct request *rq) { return rq->cmd_flags & REQ_HASHED; }

struct kobject;

extern "C" {
// The built-in schedulers' registration, run by the elevator framework.
int noop_init(void);
int deadline_init(void);
// Their removal, for a build that carries them as modules.
void noop_exit(void);
void deadline_exit(void);
int cfq_init(void);
void cfq_exit(void);
// Waits, without the queue lock, until the queue is idle (see
// __blk_drain_queue's contract in the header).
void blk_drain_queue(struct request_queue *q, bool drain_all);
void blk_account_io_done(struct request *req);
// The expiry check shared by both time-out scans: times out an expired
// request whose completion it claims, or notes the earliest deadline.
void blk_rq_check_expired(struct request *rq, unsigned long *next, bool *next_set);
// The release of a queue's kobject (blk-core.cpp), for the queue's kobject
// type (blk-sysfs.cpp).
void blk_release_queue(struct kobject *kobj);
// A request list's pool of at least four requests (0 or -ENOMEM; a list
// that has one is left alone), and its end.
int blk_init_rl(struct request_list *rl, struct request_queue *q, gfp_t gfp_mask);
void blk_exit_rl(struct request_list *rl);
}

struct mempool_s;

// Vector arrays by size class (bio.cpp), for the integrity payloads.
struct bio_vec *bvec_alloc(gfp_t gfp, unsigned int nr, unsigned long *idx, struct mempool_s *pool);
void bvec_free(struct mempool_s *pool, struct bio_vec *bv, unsigned int idx);
// A pool of `pool_size` arrays of the largest class.
struct mempool_s *biovec_create_pool(int pool_size);

// I/O statistics: file-system requests of a disk whose queue counts them.
static inline bool blk_do_io_stat(const struct request *rq)
{
	return rq->rq_disk && (rq->cmd_flags & REQ_IO_STAT) && blk_rq_is_fs(rq);
}

// Applies a change to the partition's statistics and, for a partition,
// to its whole disk's.
template <typename Change>
void part_stat_add(struct hd_struct *part, Change change)
{
	change(part->dkstats);
	if (part->partno)
		change(part_to_disk(part)->part0.dkstats);
}

static inline void part_inc_in_flight(struct hd_struct *part, int rw)
{
	atomic_inc(&part->in_flight[rw]);
	if (part->partno)
		atomic_inc(&part_to_disk(part)->part0.in_flight[rw]);
}

static inline void part_dec_in_flight(struct hd_struct *part, int rw)
{
	atomic_dec(&part->in_flight[rw]);
	if (part->partno)
		atomic_dec(&part_to_disk(part)->part0.in_flight[rw]);
}

// Charges the time since the last rounding at `now`: once to io_ticks
// while anything is in flight, and once per request in flight to
// time_in_queue.
static inline void part_round_stats_single(struct hd_struct *part, unsigned long now)
{
	if (now == part->stamp)
		return;
	unsigned int inflight = part_in_flight(part);
	if (inflight) {
		part->dkstats.time_in_queue += inflight * (now - part->stamp);
		part->dkstats.io_ticks += now - part->stamp;
	}
	part->stamp = now;
}

// The 32-bit block commands with their argument already widened: `arg` as
// passed, `uarg` the native address it names (block/ioctl.cpp).
struct file;
long compat_blkdev_ioctl_widened(struct file *file, unsigned int cmd, unsigned long arg, unsigned long uarg);

// What the end-of-request report calls a completion error: "I/O" unless
// the error names something more precise.
const char *end_request_error_kind(int error);
