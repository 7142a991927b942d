// Kernel side of the partition readers' host harness: a block device whose
// sectors come from a test's image, and the calls into the readers. Each
// sector is handed out in a buffer of its own so that the sanitizers see a
// read beyond it and a sector never released.
#include <varno/blkdev.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "../../block/partitions/check.h"
#include "partition_shim.h"

namespace {

const host_disk *cur_disk;
host_scan *cur_out;

void log_append(const char *fmt, va_list args)
{
	if (!cur_out)
		return;
	char line[1024];
	vsnprintf(line, sizeof(line), fmt, args);
	const char *p = line;
	while (p[0] == KERN_SOH_ASCII && p[1])
		p += 2;
	strlcat(cur_out->log, p, sizeof(cur_out->log));
}

struct reader_row {
	const char *name;
	int (*fn)(struct parsed_partitions *);
};

constexpr reader_row readers[] = {
	{"ics", adfspart_check_ICS}, {"efi", efi_partition},	 {"sgi", sgi_partition},
	{"ldm", ldm_partition},	     {"msdos", msdos_partition}, {"osf", osf_partition},
	{"sun", sun_partition},	     {"amiga", amiga_partition}, {"atari", atari_partition},
	{"mac", mac_partition},	     {"ultrix", ultrix_partition}, {"karma", karma_partition},
};

void copy_parts(const struct parsed_partitions *state, host_scan *out)
{
	for (int i = 0; i < state->limit && i < 256; i++) {
		const struct parsed_partition &p = state->parts[i];
		host_scan_part &o = out->parts[i];
		o.from = p.from;
		o.size = p.size;
		o.flags = p.flags;
		o.has_info = p.has_info;
		memcpy(o.uuid, p.info.uuid, sizeof(o.uuid));
		memcpy(o.volname, p.info.volname, sizeof(o.volname));
	}
}

} // namespace

extern "C" {

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	log_append(fmt, args);
	va_end(args);
	return 0;
}

int vprintk(const char *fmt, va_list args)
{
	log_append(fmt, args);
	return 0;
}

// The sector buffers the shim hands out stand in for page-cache pages.
void put_page(struct page *page)
{
	if (cur_out)
		cur_out->sectors_held--;
	kfree(page);
}

unsigned char *read_dev_sector(struct block_device *, sector_t n, Sector *p)
{
	p->v = nullptr;
	if (cur_disk->bad_sector >= 0 && n == static_cast<sector_t>(cur_disk->bad_sector))
		return nullptr;
	auto *buf = static_cast<unsigned char *>(kzalloc(512, GFP_KERNEL));
	if (!buf)
		return nullptr;
	u64 off = static_cast<u64>(n) * 512;
	if (off < cur_disk->image_bytes) {
		u64 len = cur_disk->image_bytes - off;
		memcpy(buf, cur_disk->image + off, len < 512 ? len : 512);
	}
	cur_out->sectors_read++;
	cur_out->sectors_held++;
	p->v = reinterpret_cast<struct page *>(buf);
	return buf;
}

unsigned int bdev_logical_block_size(struct block_device *bdev)
{
	return queue_logical_block_size(bdev_get_queue(bdev));
}

const char *bdevname(struct block_device *bdev, char *buf)
{
	return disk_name(bdev->bd_disk, 0, buf);
}

int host_run_reader(const char *reader, const struct host_disk *d, struct host_scan *out)
{
	memset(out, 0, sizeof(*out));
	cur_disk = d;
	cur_out = out;
	auto *disk = static_cast<struct gendisk *>(kzalloc(sizeof(struct gendisk), GFP_KERNEL));
	auto *q = static_cast<struct request_queue *>(kzalloc(sizeof(struct request_queue), GFP_KERNEL));
	auto *bdev = static_cast<struct block_device *>(kzalloc(sizeof(struct block_device), GFP_KERNEL));
	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	q->limits.logical_block_size = static_cast<unsigned short>(d->lbs);
	disk->queue = q;
	disk->minors = d->minors;
	if (d->ext_devt)
		disk->flags |= GENHD_FL_EXT_DEVT;
	strlcpy(disk->disk_name, d->name, sizeof(disk->disk_name));
	set_capacity(disk, d->capacity_sectors);
	inode->i_size = static_cast<loff_t>(d->capacity_sectors * 512);
	bdev->bd_disk = disk;
	bdev->bd_queue = q;
	bdev->bd_inode = inode;
	bdev->bd_contains = bdev;

	if (!strcmp(reader, "scan")) {
		int err;
		struct parsed_partitions *state = check_partition(disk, bdev, &err);
		if (state) {
			out->ret = 1;
			out->access_beyond_eod = state->access_beyond_eod;
			out->limit = state->limit;
			copy_parts(state, out);
			free_partitions(state);
		} else {
			out->ret = err;
		}
	} else {
		struct parsed_partitions state = {};
		state.bdev = bdev;
		state.limit = disk_max_parts(disk);
		state.parts = static_cast<struct parsed_partition *>(
			kzalloc(static_cast<size_t>(state.limit) * sizeof(struct parsed_partition), GFP_KERNEL));
		state.pp_buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
		disk_name(disk, 0, state.name);
		size_t n = strlen(state.name);
		if (n && state.name[n - 1] >= '0' && state.name[n - 1] <= '9')
			strlcpy(state.name, "p", sizeof(state.name));
		out->ret = -1000; // no such reader
		for (const reader_row &r : readers)
			if (!strcmp(r.name, reader))
				out->ret = r.fn(&state);
		out->access_beyond_eod = state.access_beyond_eod;
		out->limit = state.limit;
		copy_parts(&state, out);
		strlcpy(out->text, state.pp_buf, sizeof(out->text));
		kfree(state.parts);
		kfree(state.pp_buf);
	}
	kfree(inode);
	kfree(bdev);
	kfree(q);
	kfree(disk);
	cur_disk = nullptr;
	cur_out = nullptr;
	return out->ret;
}

} // extern "C"
