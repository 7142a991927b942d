// Bios: allocation from bio sets, reference counting, completion with
// chaining, iteration, cloning, splitting and adding pages.
#pragma once

#include <varno/blk_types.h>
#include <varno/mm_types.h>
#include <varno/spinlock_types.h>
#include <varno/workqueue.h>

struct mempool_s;
struct kmem_cache;
struct request_queue;

constexpr unsigned int BIO_INLINE_VECS = 4;
constexpr unsigned int BIO_MAX_PAGES = 256;
constexpr unsigned int BIO_MAX_SIZE = BIO_MAX_PAGES << 12;
constexpr unsigned int BIO_MAX_SECTORS = BIO_MAX_SIZE >> 9;
constexpr unsigned int BIOVEC_NR_POOLS = 6;
constexpr unsigned int BIO_POOL_SIZE = 2;

// A singly linked list of bios through bi_next: append at the tail, pop
// from the head.
struct bio_list {
	struct bio *head;
	struct bio *tail;
};

static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }
static inline bool bio_list_empty(const struct bio_list *bl) { return bl->head == nullptr; }
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
	bio->bi_next = nullptr;
	if (bl->tail)
		bl->tail->bi_next = bio;
	else
		bl->head = bio;
	bl->tail = bio;
}
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
	struct bio *bio = bl->head;
	if (bio) {
		bl->head = bl->head->bi_next;
		if (!bl->head)
			bl->tail = nullptr;
		bio->bi_next = nullptr;
	}
	return bio;
}

// A source of bios with guaranteed forward progress: the pools hold
// pool-size bios and 256-vector arrays; a bio allocated under a
// make-request call that finds the pool empty hands the task's pending bios
// to the rescuer so that the ones it waits for can complete.
struct bio_set {
	struct kmem_cache *bio_slab;
	unsigned int front_pad;
	struct mempool_s *bio_pool;
	struct mempool_s *bvec_pool;
	spinlock_t rescue_lock; // rescue_list
	struct bio_list rescue_list;
	struct work_struct rescue_work;
	struct workqueue_struct *rescue_workqueue;
	// Integrity payloads and their 256-vector arrays, when the set has
	// them (bioset_integrity_create).
	struct mempool_s *bio_integrity_pool;
	struct mempool_s *bvec_integrity_pool;
};

extern struct bio_set *fs_bio_set;

// Discard and write-same bios have no vectors to walk: only the size moves.
static inline bool bio_no_advance_iter(const struct bio *bio)
{
	return (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)) != 0;
}

static inline void bio_advance_iter(struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
	bvec_iter_advance_bio(bio->bi_io_vec, iter, bytes, !bio_no_advance_iter(bio));
}

#define bio_for_each_segment(bvl, bio, iter)                                          \
	for (iter = (bio)->bi_iter;                                                   \
	     (iter).bi_size && ((bvl = bvec_iter_bvec((bio)->bi_io_vec, (iter))), 1);  \
	     bio_advance_iter((bio), &(iter), (bvl).bv_len))

// Whole vectors of a bio that is not a clone, from the first.
#define bio_for_each_segment_all(bvl, bio, i)                                         \
	for (i = 0, bvl = (bio)->bi_io_vec; i < (bio)->bi_vcnt; i++, bvl++)

static inline unsigned int bio_sectors(const struct bio *bio) { return bio->bi_iter.bi_size >> 9; }
static inline sector_t bio_end_sector(const struct bio *bio)
{
	return bio->bi_iter.bi_sector + bio_sectors(bio);
}
static inline bool bio_has_data(const struct bio *bio)
{
	return bio && bio->bi_iter.bi_size && !(bio->bi_rw & REQ_DISCARD);
}
static inline bool bio_is_rw(const struct bio *bio)
{
	return bio_has_data(bio) && !(bio->bi_rw & REQ_WRITE_SAME);
}
static inline int bio_data_dir(const struct bio *bio) { return bio->bi_rw & 1; }
static inline unsigned short bio_prio(const struct bio *bio) { return bio->bi_rw >> 48; }
static inline struct bio_vec bio_iovec(const struct bio *bio)
{
	return bvec_iter_bvec(bio->bi_io_vec, bio->bi_iter);
}
static inline void bio_get(struct bio *bio) { atomic_inc(&bio->bi_cnt); }

extern "C" {
struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad);
void bioset_free(struct bio_set *bs);
struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs);
struct bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs);
void bio_init(struct bio *bio);
void bio_reset(struct bio *bio);
void bio_put(struct bio *bio);
void bio_endio(struct bio *bio, int error);
void bio_endio_nodec(struct bio *bio, int error);
void bio_chain(struct bio *bio, struct bio *parent);
void bio_advance(struct bio *bio, unsigned int bytes);
void bio_trim(struct bio *bio, int offset, int size);
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs);
struct bio *bio_clone_bioset(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs);
void __bio_clone_fast(struct bio *bio, struct bio *bio_src);
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
		    unsigned int offset);
int bio_get_nr_vecs(struct block_device *bdev);
int submit_bio_wait(int rw, struct bio *bio);
// Charges the bio to the current task's I/O context and block control
// group, each referenced: -EBUSY when it is charged already, -ENOENT when
// the task has no I/O context, else 0.
int bio_associate_current(struct bio *bio);
// Drops both charges (freeing and resetting a bio do it).
void bio_disassociate_task(struct bio *bio);
void zero_fill_bio(struct bio *bio);
unsigned int bvec_nr_vecs(unsigned short idx);
int bio_phys_segments(struct request_queue *q, struct bio *bio);
}

static inline struct bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
	return bio_alloc_bioset(gfp_mask, nr_iovecs, fs_bio_set);
}
static inline struct bio *bio_clone(struct bio *bio, gfp_t gfp_mask)
{
	return bio_clone_bioset(bio, gfp_mask, fs_bio_set);
}
