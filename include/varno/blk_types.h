// Block I/O units: the bio, its iterator and the request flag bits that
// bios and requests share.
#pragma once

#include <varno/atomic.h>
#include <varno/bvec.h>
#include <varno/bvec_iter.h>
#include <varno/types.h>
#include <varno/uio.h> // READ and WRITE

struct bio;
struct bio_set;
struct bio_integrity_payload;
struct block_device;
struct io_context;

using bio_end_io_t = void (*)(struct bio *, int);

struct bio {
	struct bio *bi_next; // request chains and bio lists
	struct block_device *bi_bdev;
	unsigned long bi_flags; // BIO_* bits; the top four hold the vector pool index
	unsigned long bi_rw;	// REQ_* bits; the top 16 hold the I/O priority
	struct bvec_iter bi_iter;
	unsigned int bi_phys_segments; // valid while BIO_SEG_VALID is set
	unsigned int bi_seg_front_size;
	unsigned int bi_seg_back_size;
	atomic_t bi_remaining; // 1 for the bio plus one per chained child
	bio_end_io_t bi_end_io;
	void *bi_private;
	struct io_context *bi_ioc;
	void *bi_css;
	struct bio_integrity_payload *bi_integrity;
	// bio_reset clears everything above this line.
	unsigned short bi_vcnt;
	unsigned short bi_max_vecs;
	atomic_t bi_cnt;
	struct bio_vec *bi_io_vec;
	struct bio_set *bi_pool;
	struct bio_vec bi_inline_vecs[];
};

// Bits of bio::bi_flags.
enum : unsigned int {
	BIO_UPTODATE = 0,
	BIO_RW_BLOCK = 1,
	BIO_EOF = 2,
	BIO_SEG_VALID = 3,
	BIO_CLONED = 4,
	BIO_BOUNCED = 5,
	BIO_USER_MAPPED = 6,
	BIO_EOPNOTSUPP = 7,
	BIO_NULL_MAPPED = 8,
	BIO_QUIET = 10,
	BIO_SNAP_STABLE = 11,
	BIO_CHAIN = 12,
	BIO_OWNS_VEC = 13,
};
constexpr unsigned int BIO_RESET_BITS = 13;
constexpr unsigned int BIO_POOL_BITS = 4;
constexpr unsigned int BIO_POOL_OFFSET = 64 - BIO_POOL_BITS;
constexpr unsigned long BIO_POOL_NONE = 15;

static inline bool bio_flagged(const struct bio *bio, unsigned int bit)
{
	return (bio->bi_flags & (1UL << bit)) != 0;
}
static inline void bio_set_flag(struct bio *bio, unsigned int bit) { bio->bi_flags |= 1UL << bit; }
static inline void bio_clear_flag(struct bio *bio, unsigned int bit) { bio->bi_flags &= ~(1UL << bit); }
static inline unsigned long bio_pool_index(const struct bio *bio) { return bio->bi_flags >> BIO_POOL_OFFSET; }

// Bit numbers of bio::bi_rw and request::cmd_flags.
enum rq_flag_bits {
	__REQ_WRITE,
	__REQ_FAILFAST_DEV,
	__REQ_FAILFAST_TRANSPORT,
	__REQ_FAILFAST_DRIVER,
	__REQ_SYNC,
	__REQ_META,
	__REQ_PRIO,
	__REQ_DISCARD,
	__REQ_SECURE,
	__REQ_WRITE_SAME,
	__REQ_NOIDLE,
	__REQ_FUA,
	__REQ_FLUSH,
	__REQ_RAHEAD,
	__REQ_THROTTLED,
	__REQ_SORTED,
	__REQ_SOFTBARRIER,
	__REQ_NOMERGE,
	__REQ_STARTED,
	__REQ_DONTPREP,
	__REQ_QUEUED,
	__REQ_ELVPRIV,
	__REQ_FAILED,
	__REQ_QUIET,
	__REQ_PREEMPT,
	__REQ_ALLOCED,
	__REQ_COPY_USER,
	__REQ_FLUSH_SEQ,
	__REQ_IO_STAT,
	__REQ_MIXED_MERGE,
	__REQ_KERNEL,
	__REQ_PM,
	__REQ_END,
	__REQ_HASHED,
	__REQ_MQ_INFLIGHT,
	__REQ_NR_BITS,
};
static_assert(__REQ_FLUSH == 12 && __REQ_MQ_INFLIGHT == 34 && __REQ_NR_BITS == 35);

constexpr u64 rq_bit(enum rq_flag_bits b) { return 1ULL << b; }

#define REQ_WRITE rq_bit(__REQ_WRITE)
#define REQ_FAILFAST_DEV rq_bit(__REQ_FAILFAST_DEV)
#define REQ_FAILFAST_TRANSPORT rq_bit(__REQ_FAILFAST_TRANSPORT)
#define REQ_FAILFAST_DRIVER rq_bit(__REQ_FAILFAST_DRIVER)
#define REQ_SYNC rq_bit(__REQ_SYNC)
#define REQ_META rq_bit(__REQ_META)
#define REQ_PRIO rq_bit(__REQ_PRIO)
#define REQ_DISCARD rq_bit(__REQ_DISCARD)
#define REQ_SECURE rq_bit(__REQ_SECURE)
#define REQ_WRITE_SAME rq_bit(__REQ_WRITE_SAME)
#define REQ_NOIDLE rq_bit(__REQ_NOIDLE)
#define REQ_FUA rq_bit(__REQ_FUA)
#define REQ_FLUSH rq_bit(__REQ_FLUSH)
#define REQ_RAHEAD rq_bit(__REQ_RAHEAD)
#define REQ_THROTTLED rq_bit(__REQ_THROTTLED)
#define REQ_SORTED rq_bit(__REQ_SORTED)
#define REQ_SOFTBARRIER rq_bit(__REQ_SOFTBARRIER)
#define REQ_NOMERGE rq_bit(__REQ_NOMERGE)
#define REQ_STARTED rq_bit(__REQ_STARTED)
#define REQ_DONTPREP rq_bit(__REQ_DONTPREP)
#define REQ_QUEUED rq_bit(__REQ_QUEUED)
#define REQ_ELVPRIV rq_bit(__REQ_ELVPRIV)
#define REQ_FAILED rq_bit(__REQ_FAILED)
#define REQ_QUIET rq_bit(__REQ_QUIET)
#define REQ_PREEMPT rq_bit(__REQ_PREEMPT)
#define REQ_ALLOCED rq_bit(__REQ_ALLOCED)
#define REQ_COPY_USER rq_bit(__REQ_COPY_USER)
#define REQ_FLUSH_SEQ rq_bit(__REQ_FLUSH_SEQ)
#define REQ_IO_STAT rq_bit(__REQ_IO_STAT)
#define REQ_MIXED_MERGE rq_bit(__REQ_MIXED_MERGE)
#define REQ_KERNEL rq_bit(__REQ_KERNEL)
#define REQ_PM rq_bit(__REQ_PM)
#define REQ_END rq_bit(__REQ_END)
#define REQ_HASHED rq_bit(__REQ_HASHED)
#define REQ_MQ_INFLIGHT rq_bit(__REQ_MQ_INFLIGHT)

#define REQ_FAILFAST_MASK (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)
// Bits 0 to 12: copied from a bio into the request made from it.
#define REQ_COMMON_MASK ((1ULL << (__REQ_FLUSH + 1)) - 1)
#define REQ_NOMERGE_FLAGS (REQ_NOMERGE | REQ_STARTED | REQ_SOFTBARRIER | REQ_FLUSH | REQ_FUA)

#define READ_SYNC (REQ_SYNC | REQ_NOIDLE)
#define WRITE_SYNC (WRITE | REQ_SYNC | REQ_NOIDLE)
#define WRITE_FLUSH (WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH)
#define WRITE_FUA (WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FUA)
#define WRITE_FLUSH_FUA (WRITE | REQ_SYNC | REQ_NOIDLE | REQ_FLUSH | REQ_FUA)
