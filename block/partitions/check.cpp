// The partition scan's reader side: the readers in the order they are
// tried, the scratch record each fills, sector reading for them and the
// log line of the scan.
#include <varno/blkdev.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "check.h"

namespace {

// The readers, in the order they are tried.
constexpr int (*const check_part[])(struct parsed_partitions *) = {
	adfspart_check_ICS, efi_partition,   sgi_partition,  ldm_partition,  msdos_partition,  osf_partition,
	sun_partition,	    amiga_partition, atari_partition, mac_partition, ultrix_partition, karma_partition,
};

bool name_ends_in_digit(const char *name)
{
	size_t n = strlen(name);
	return n && isdigit(name[n - 1]);
}

} // namespace

unsigned int part_sector_factor(struct parsed_partitions *state)
{
	return bdev_logical_block_size(state->bdev) / 512;
}

extern "C" {

void pp_printf(struct parsed_partitions *state, const char *fmt, ...)
{
	size_t used = strlen(state->pp_buf);
	if (used >= PAGE_SIZE - 1)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(state->pp_buf + used, PAGE_SIZE - used, fmt, args);
	va_end(args);
}

char *disk_name(struct gendisk *hd, int partno, char *buf)
{
	if (!partno)
		snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
	else if (name_ends_in_digit(hd->disk_name))
		snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, partno);
	else
		snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, partno);
	return buf;
}
EXPORT_SYMBOL(disk_name);

unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p)
{
	if (n >= get_capacity(state->bdev->bd_disk)) {
		state->access_beyond_eod = true;
		return nullptr;
	}
	return read_dev_sector(state->bdev, n, p);
}

void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size)
{
	if (n < p->limit) {
		p->parts[n].from = from;
		p->parts[n].size = size;
		pp_printf(p, " %s%d", p->name, n);
	}
}

void free_partitions(struct parsed_partitions *state)
{
	kfree(state->parts);
	kfree(state);
}

struct parsed_partitions *check_partition(struct gendisk *hd, struct block_device *bdev, int *error)
{
	*error = 0;
	auto *state = static_cast<struct parsed_partitions *>(kzalloc(sizeof(struct parsed_partitions), GFP_KERNEL));
	if (!state)
		return nullptr;
	state->limit = disk_max_parts(hd);
	state->parts = static_cast<struct parsed_partition *>(
		kzalloc(static_cast<size_t>(state->limit) * sizeof(struct parsed_partition), GFP_KERNEL));
	if (!state->parts) {
		kfree(state);
		return nullptr;
	}
	state->pp_buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!state->pp_buf) {
		free_partitions(state);
		return nullptr;
	}
	state->bdev = bdev;
	disk_name(hd, 0, state->name);
	snprintf(state->pp_buf, PAGE_SIZE, " %s:", state->name);
	if (name_ends_in_digit(state->name))
		snprintf(state->name, BDEVNAME_SIZE, "p");

	int err = 0;
	for (auto reader : check_part) {
		memset(state->parts, 0, static_cast<size_t>(state->limit) * sizeof(struct parsed_partition));
		int res = reader(state);
		if (res > 0) {
			printk(KERN_INFO "%s", state->pp_buf);
			kfree(state->pp_buf);
			state->pp_buf = nullptr;
			return state;
		}
		if (res < 0)
			err = res;
	}
	if (state->access_beyond_eod)
		err = -ENOSPC;
	if (!err)
		pp_printf(state, " unknown partition table\n");
	else if (warn_no_part)
		pp_printf(state, " unable to read partition table\n");
	printk(KERN_INFO "%s", state->pp_buf);
	kfree(state->pp_buf);
	free_partitions(state);
	*error = err;
	return nullptr;
}

} // extern "C"
