// Integrity profiles of disks: registration, comparison, the "integrity"
// sysfs directory, and the integrity segments of requests (counting,
// scatter lists and merge checks).
#include <varno/bio_integrity.h>

#include <varno/backing-dev.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#include "blk-integrity-rules.h"
#include "blk-merge-rules.h"
#include "blk.h"

namespace {

struct kmem_cache *integrity_cachep; // "blkdev_integrity"

constexpr char unsupported_name[] = "unsupported";

// ---- The "integrity" directory ----

struct integrity_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct blk_integrity *, char *);
	ssize_t (*store)(struct blk_integrity *, const char *, size_t);
};

ssize_t integrity_format_show(struct blk_integrity *bi, char *page)
{
	if (bi && bi->name)
		return sprintf(page, "%s\n", bi->name);
	return sprintf(page, "none\n");
}

ssize_t integrity_tag_size_show(struct blk_integrity *bi, char *page)
{
	return sprintf(page, "%u\n", bi ? bi->tag_size : 0U);
}

template <unsigned short Bit>
ssize_t integrity_flag_show(struct blk_integrity *bi, char *page)
{
	return sprintf(page, "%d\n", (bi->flags & Bit) ? 1 : 0);
}

template <unsigned short Bit>
ssize_t integrity_flag_store(struct blk_integrity *bi, const char *page, size_t count)
{
	char *p = const_cast<char *>(page);
	unsigned long val = simple_strtoul(p, &p, 10);
	bi->flags = blk_rules::switch_flag(bi->flags, Bit, val);
	return static_cast<ssize_t>(count);
}

struct integrity_sysfs_entry integrity_entries[] = {
	{{"format", 0444}, integrity_format_show, nullptr},
	{{"tag_size", 0444}, integrity_tag_size_show, nullptr},
	{{"read_verify", 0644}, integrity_flag_show<INTEGRITY_FLAG_READ>, integrity_flag_store<INTEGRITY_FLAG_READ>},
	{{"write_generate", 0644}, integrity_flag_show<INTEGRITY_FLAG_WRITE>,
	 integrity_flag_store<INTEGRITY_FLAG_WRITE>},
};

struct attribute *integrity_attrs[] = {
	&integrity_entries[0].attr,
	&integrity_entries[1].attr,
	&integrity_entries[2].attr,
	&integrity_entries[3].attr,
	nullptr,
};
static_assert(ARRAY_SIZE(integrity_attrs) == ARRAY_SIZE(integrity_entries) + 1);

ssize_t integrity_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *bi = container_of(kobj, struct blk_integrity, kobj);
	auto *entry = container_of(attr, struct integrity_sysfs_entry, attr);
	return entry->show(bi, page);
}

ssize_t integrity_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t count)
{
	auto *bi = container_of(kobj, struct blk_integrity, kobj);
	auto *entry = container_of(attr, struct integrity_sysfs_entry, attr);
	if (!entry->store)
		return 0;
	return entry->store(bi, page, count);
}

void blk_integrity_release(struct kobject *kobj)
{
	kmem_cache_free(integrity_cachep, container_of(kobj, struct blk_integrity, kobj));
}

constinit const struct sysfs_ops integrity_ops = {integrity_attr_show, integrity_attr_store};

const struct kobj_type integrity_ktype = {
	.release = blk_integrity_release,
	.sysfs_ops = &integrity_ops,
	.default_attrs = integrity_attrs,
};

// ---- Integrity segments ----

// Walks the protection vectors of every bio of the chain from `bio`,
// calling take(vector, continues) with whether the vector continues the
// current segment.
template <typename Take>
void for_each_integrity_piece(struct request_queue *q, struct bio *bio, Take take)
{
	const blk_rules::segment_limits lim = {true, false, queue_max_segment_size(q), q->limits.seg_boundary_mask};
	blk_rules::phys_piece prev{0, 0};
	unsigned int seg_size = 0;
	bool have_prev = false;
	for (; bio; bio = bio->bi_next) {
		struct bio_integrity_payload *bip = bio_integrity(bio);
		if (!bip)
			continue;
		struct bvec_iter it = bip->bip_iter;
		while (it.bi_size) {
			struct bio_vec iv = bvec_iter_bvec(bip->bip_vec, it);
			blk_rules::phys_piece p = piece_of(iv);
			bool continues = have_prev && blk_rules::pieces_merge(lim, prev, p, seg_size);
			seg_size = continues ? seg_size + iv.bv_len : iv.bv_len;
			take(iv, continues);
			prev = p;
			have_prev = true;
			bvec_iter_advance(bip->bip_vec, &it, iv.bv_len);
		}
	}
}

bool blk_integrity_rq(const struct request *rq)
{
	return rq->bio && bio_integrity(rq->bio);
}

} // namespace

extern "C" {

struct blk_integrity *bdev_get_integrity(struct block_device *bdev)
{
	return bdev && bdev->bd_disk ? bdev->bd_disk->integrity : nullptr;
}
EXPORT_SYMBOL(bdev_get_integrity);

int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio)
{
	int segments = 0;
	for_each_integrity_piece(q, bio, [&](const struct bio_vec &, bool continues) {
		if (!continues)
			segments++;
	});
	return segments;
}
EXPORT_SYMBOL(blk_rq_count_integrity_sg);

int blk_rq_map_integrity_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist)
{
	struct scatterlist *sg = nullptr;
	int segments = 0;
	for_each_integrity_piece(q, bio, [&](const struct bio_vec &iv, bool continues) {
		if (continues) {
			sg->length += iv.bv_len;
			return;
		}
		sg = sg ? sg_next(sg) : sglist;
		sg_set_page(sg, iv.bv_page, iv.bv_len, iv.bv_offset);
		segments++;
	});
	if (sg)
		sg_mark_end(sg);
	return segments;
}
EXPORT_SYMBOL(blk_rq_map_integrity_sg);

int blk_integrity_merge_rq(struct request_queue *q, struct request *req, struct request *next)
{
	if (blk_integrity_rq(req) != blk_integrity_rq(next))
		return -1;
	if (req->nr_integrity_segments + next->nr_integrity_segments > q->limits.max_integrity_segments)
		return -1;
	return 0;
}
EXPORT_SYMBOL(blk_integrity_merge_rq);

int blk_integrity_merge_bio(struct request_queue *q, struct request *req, struct bio *bio)
{
	struct bio *next = bio->bi_next;
	bio->bi_next = nullptr;
	unsigned int nr = static_cast<unsigned int>(blk_rq_count_integrity_sg(q, bio));
	bio->bi_next = next;
	if (req->nr_integrity_segments + nr > q->limits.max_integrity_segments)
		return -1;
	req->nr_integrity_segments = static_cast<unsigned short>(req->nr_integrity_segments + nr);
	return 0;
}
EXPORT_SYMBOL(blk_integrity_merge_bio);

int blk_integrity_compare(struct gendisk *gd1, struct gendisk *gd2)
{
	struct blk_integrity *b1 = gd1->integrity, *b2 = gd2->integrity;
	if (!b1 && !b2)
		return 0;
	if (!b1 || !b2)
		return -1;
	if (b1->sector_size != b2->sector_size) {
		printk(KERN_ERR "%s: %s/%s sector sz %u != %u\n", __func__, gd1->disk_name, gd2->disk_name,
		       b1->sector_size, b2->sector_size);
		return -1;
	}
	if (b1->tuple_size != b2->tuple_size) {
		printk(KERN_ERR "%s: %s/%s tuple sz %u != %u\n", __func__, gd1->disk_name, gd2->disk_name,
		       b1->tuple_size, b2->tuple_size);
		return -1;
	}
	if (b1->tag_size && b2->tag_size && b1->tag_size != b2->tag_size) {
		printk(KERN_ERR "%s: %s/%s tag sz %u != %u\n", __func__, gd1->disk_name, gd2->disk_name,
		       b1->tag_size, b2->tag_size);
		return -1;
	}
	if (strcmp(b1->name, b2->name)) {
		printk(KERN_ERR "%s: %s/%s type %s != %s\n", __func__, gd1->disk_name, gd2->disk_name, b1->name,
		       b2->name);
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL(blk_integrity_compare);

bool blk_integrity_is_initialized(struct gendisk *disk)
{
	struct blk_integrity *bi = disk->integrity;
	return bi && bi->name && strcmp(bi->name, unsupported_name) != 0;
}
EXPORT_SYMBOL(blk_integrity_is_initialized);

int blk_integrity_register(struct gendisk *disk, struct blk_integrity *templ)
{
	BUG_ON(!disk);
	struct blk_integrity *bi = disk->integrity;
	if (!bi) {
		bi = static_cast<struct blk_integrity *>(kmem_cache_alloc(integrity_cachep, gfp_t{GFP_KERNEL} | GFP_ZERO));
		if (!bi)
			return -1;
		// The record is the kobject's from here on: its release frees it.
		if (kobject_init_and_add(&bi->kobj, &integrity_ktype, &disk_to_dev(disk)->kobj, "%s", "integrity")) {
			kobject_put(&bi->kobj);
			return -1;
		}
		kobject_uevent(&bi->kobj, KOBJ_ADD);
		bi->flags |= INTEGRITY_FLAG_READ | INTEGRITY_FLAG_WRITE;
		bi->sector_size = disk->queue ? queue_logical_block_size(disk->queue) : 512;
		disk->integrity = bi;
	}
	if (templ) {
		bi->name = templ->name;
		bi->generate_fn = templ->generate_fn;
		bi->verify_fn = templ->verify_fn;
		bi->tuple_size = templ->tuple_size;
		bi->set_tag_fn = templ->set_tag_fn;
		bi->get_tag_fn = templ->get_tag_fn;
		bi->tag_size = templ->tag_size;
	} else {
		bi->name = unsupported_name;
	}
	// Pages under writeback must not change: the tuples describe them.
	if (disk->queue)
		disk->queue->backing_dev_info.capabilities |= BDI_CAP_STABLE_WRITES;
	return 0;
}
EXPORT_SYMBOL(blk_integrity_register);

void blk_integrity_unregister(struct gendisk *disk)
{
	if (!disk || !disk->integrity)
		return;
	struct blk_integrity *bi = disk->integrity;
	if (disk->queue)
		disk->queue->backing_dev_info.capabilities &= ~BDI_CAP_STABLE_WRITES;
	disk->integrity = nullptr;
	kobject_uevent(&bi->kobj, KOBJ_REMOVE);
	kobject_del(&bi->kobj);
	kobject_put(&bi->kobj);
}
EXPORT_SYMBOL(blk_integrity_unregister);

} // extern "C"

static int __init blk_dev_integrity_init(void)
{
	integrity_cachep = kmem_cache_create("blkdev_integrity", sizeof(struct blk_integrity), 0, SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall(blk_dev_integrity_init);
