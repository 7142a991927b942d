// fadvise64: how a program will use a range of an open file.
#include <varno/backing-dev.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/pagemap.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/writeback.h>
#include <uapi/varno/stat.h>

#include "fadvise_range.h"

namespace {

long fadvise_file(struct file *file, loff_t offset, loff_t len, int advice)
{
	if (S_ISFIFO(file_inode(file)->i_mode))
		return -ESPIPE;
	struct address_space *mapping = file->f_mapping;
	if (!mapping || len < 0)
		return -EINVAL;
	if (mapping->a_ops->get_xip_mem)
		return fadvise_advice_valid(advice) ? 0 : -EINVAL;

	const unsigned long long endbyte = fadvise_endbyte(offset, len);
	struct backing_dev_info *bdi = mapping->backing_dev_info;
	switch (advice) {
	case FADV_NORMAL: {
		file->f_ra.ra_pages = bdi->ra_pages;
		SpinLockGuard guard(file->f_lock);
		file->f_mode &= ~FMODE_RANDOM;
		return 0;
	}
	case FADV_RANDOM: {
		SpinLockGuard guard(file->f_lock);
		file->f_mode |= FMODE_RANDOM;
		return 0;
	}
	case FADV_SEQUENTIAL: {
		file->f_ra.ra_pages = bdi->ra_pages * 2;
		SpinLockGuard guard(file->f_lock);
		file->f_mode &= ~FMODE_RANDOM;
		return 0;
	}
	case FADV_WILLNEED: {
		const fadvise_pages p = fadvise_willneed_pages(static_cast<unsigned long long>(offset), endbyte);
		(void)force_page_cache_readahead(mapping, file, p.start, p.count);
		return 0;
	}
	case FADV_DONTNEED: {
		if (!bdi_write_congested(bdi))
			(void)__filemap_fdatawrite_range(mapping, offset, static_cast<loff_t>(endbyte), WB_SYNC_NONE);
		const fadvise_pages p = fadvise_dontneed_pages(static_cast<unsigned long long>(offset), endbyte);
		if (p.count) {
			const pgoff_t last = p.start + p.count - 1;
			if (invalidate_mapping_pages(mapping, p.start, last) < p.count) {
				// Pages still in per-CPU addition batches cannot
				// be removed: drain them and try once more.
				lru_add_drain_all();
				(void)invalidate_mapping_pages(mapping, p.start, last);
			}
		}
		return 0;
	}
	case FADV_NOREUSE:
		return 0;
	default:
		return -EINVAL;
	}
}

} // namespace

extern "C" long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	if (!f.file)
		return -EBADF;
	long ret = fadvise_file(f.file, offset, len, advice);
	fdput(f);
	return ret;
}

extern "C" long sys_fadvise64(int fd, loff_t offset, size_t len, int advice)
{
	return sys_fadvise64_64(fd, offset, static_cast<loff_t>(len), advice);
}
