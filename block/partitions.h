// The partition-table readers' interface: the scratch record of one scan,
// sector reading and the text line every scan logs.
#pragma once

#include <varno/blkdev.h>
#include <varno/genhd.h>
#include <varno/pagemap.h>

struct parsed_partition {
	sector_t from;
	sector_t size; // 0: no partition at this number
	int flags;     // PART_FLAG_*
	bool has_info;
	struct partition_meta_info info;
};

struct parsed_partitions {
	struct block_device *bdev;
	char name[BDEVNAME_SIZE]; // the disk's name, or "p" after a digit
	struct parsed_partition *parts;
	int next;
	int limit;
	bool access_beyond_eod;
	char *pp_buf; // one page of log text
};

// A sector handle: the page-cache page holding the sector.
struct Sector {
	struct page *v;
};

static inline void put_dev_sector(Sector p) { page_cache_release(p.v); }

extern "C" {
unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p);
unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p);
void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size);
// Runs the readers in order over the disk: the record of the first that
// recognises it, or none with *error set (0: no table, not an error).
struct parsed_partitions *check_partition(struct gendisk *hd, struct block_device *bdev, int *error);
void free_partitions(struct parsed_partitions *state);
}
