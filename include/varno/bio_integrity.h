// Data integrity metadata: the profile a driver registers on its disk to
// describe the protection tuples its device keeps beside the data, and the
// payload the block layer attaches to a bio to carry them.
#pragma once

#include <varno/bio.h>
#include <varno/kobject.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct gendisk;
struct request;
struct request_queue;
struct scatterlist;

// One piece of a bio handed to a profile: the data of whole intervals and
// the place of their tuples.
struct blk_integrity_exchg {
	void *prot_buf;
	void *data_buf;
	sector_t sector; // the piece's first interval, in 512-byte sectors
	unsigned int data_size;
	unsigned short sector_size;
	const char *disk_name;
};

using integrity_gen_fn = void (*)(struct blk_integrity_exchg *);
using integrity_vrfy_fn = int (*)(struct blk_integrity_exchg *);
using integrity_set_tag_fn = void (*)(void *prot, void *tag_buf, unsigned int intervals);
using integrity_get_tag_fn = void (*)(void *prot, void *tag_buf, unsigned int intervals);

// Bits of blk_integrity::flags.
enum : unsigned short {
	INTEGRITY_FLAG_READ = 2,  // verify reads
	INTEGRITY_FLAG_WRITE = 4, // generate writes
};

struct blk_integrity {
	integrity_gen_fn generate_fn;
	integrity_vrfy_fn verify_fn;
	integrity_set_tag_fn set_tag_fn;
	integrity_get_tag_fn get_tag_fn;
	unsigned short flags;
	unsigned short tuple_size;
	unsigned short sector_size;
	unsigned short tag_size;
	const char *name;
	struct kobject kobj; // "integrity" under the disk; its release frees the record
};

// Vector class of a payload whose vectors are its inline ones.
constexpr unsigned short BIP_INLINE_VECS_CLASS = 15;
constexpr unsigned int BIP_INLINE_VECS = 4;

struct bio_integrity_payload {
	struct bio *bip_bio;
	struct bvec_iter bip_iter; // over the protection vectors
	void *bip_buf;
	bio_end_io_t bip_end_io; // the owner's, while a read waits for verification
	unsigned short bip_slab;
	unsigned short bip_vcnt;
	unsigned short bip_max_vcnt; // what bip_vec holds
	unsigned short bip_owns_buf : 1;
	struct work_struct bip_work;
	// The bio's data position when the payload was prepared: the tuples
	// in bip_buf describe the data from there on, whatever the
	// completion has advanced since.
	struct bvec_iter bip_data_iter;
	struct bio_vec *bip_vec;
	struct bio_vec bip_inline_vecs[];
};

static inline struct bio_integrity_payload *bio_integrity(const struct bio *bio) { return bio->bi_integrity; }

extern "C" {
// Profiles.
int blk_integrity_register(struct gendisk *disk, struct blk_integrity *templ);
void blk_integrity_unregister(struct gendisk *disk);
int blk_integrity_compare(struct gendisk *gd1, struct gendisk *gd2);
bool blk_integrity_is_initialized(struct gendisk *disk);
struct blk_integrity *bdev_get_integrity(struct block_device *bdev);

// Payloads.
bool bio_integrity_enabled(struct bio *bio);
int bio_integrity_prep(struct bio *bio);
struct bio_integrity_payload *bio_integrity_alloc(struct bio *bio, gfp_t gfp_mask, unsigned int nr_vecs);
void bio_integrity_free(struct bio *bio);
int bio_integrity_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp_mask);
void bio_integrity_advance(struct bio *bio, unsigned int bytes_done);
void bio_integrity_trim(struct bio *bio, unsigned int offset, unsigned int sectors);
void bio_integrity_endio(struct bio *bio, int error);
int bio_integrity_get_tag(struct bio *bio, void *tag_buf, unsigned int len);
int bio_integrity_set_tag(struct bio *bio, void *tag_buf, unsigned int len);
unsigned int bio_integrity_tag_size(struct bio *bio);
int bioset_integrity_create(struct bio_set *bs, int pool_size);
void bioset_integrity_free(struct bio_set *bs);
void bio_integrity_init(void);

// Requests.
int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio);
int blk_rq_map_integrity_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist);
int blk_integrity_merge_rq(struct request_queue *q, struct request *req, struct request *next);
int blk_integrity_merge_bio(struct request_queue *q, struct request *req, struct bio *bio);
}
