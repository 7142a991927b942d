// In-kernel tests' own swap area: a new tblk disk with a swap header
// written straight to it, switched on through swapon for as long as the
// fixture lives. Needs the kernel address limit (KtestPrivateFiles).
#pragma once

#include <uapi/varno/stat.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/errno.h>
#include <varno/genhd.h>
#include <varno/ktest_mm.h>
#include <varno/ktest_block.h>
#include <varno/kdev_t.h>
#include <varno/file.h>
#include <varno/mm.h>
#include <varno/mmu_context.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/syscalls.h>
#include <varno/tblk.h>

extern "C" {
long sys_swapon(const char __user *specialfile, int swap_flags);
long sys_swapoff(const char __user *specialfile);
}

inline constexpr char AREA_PATH[] = "/ktest_swap_area";

// A switched-on swap area on a new tblk disk while this lives.
class TestSwapArea {
public:
	explicit TestSwapArea(unsigned long area_pages = 256) : area_pages_(area_pages)
	{
		// swapoff asks whether the caller's address space can take the
		// pages back: a test thread borrows one (borrowed_).
		if (!current->mm)
			return;
		tblk_config cfg = {};
		cfg.personality = tblk_personality::bio_based;
		cfg.capacity_sectors = area_pages_ * 8;
		cfg.logical_block_size = 512;
		cfg.physical_block_size = 512;
		dev_ = tblk_create(&cfg);
		if (!dev_ || !write_header())
			return;
		sys_unlink(AREA_PATH);
		if (sys_mknod(AREA_PATH, S_IFBLK | 0600, new_encode_dev(disk_devt(dev_->disk))))
			return;
		result_ = sys_swapon(AREA_PATH, 0);
	}
	~TestSwapArea()
	{
		if (result_ == 0)
			sys_swapoff(AREA_PATH);
		// A kernel thread's last file references go on the delayed list:
		// let them go before the disk does.
		flush_delayed_fput();
		sys_unlink(AREA_PATH);
		if (dev_)
			tblk_destroy(dev_);
	}
	TestSwapArea(const TestSwapArea &) = delete;
	TestSwapArea &operator=(const TestSwapArea &) = delete;

	// 0 when the area is on, else why not.
	long result() const { return dev_ ? result_ : -ENOMEM; }
	long swapoff()
	{
		const long err = sys_swapoff(AREA_PATH);
		if (err == 0)
			result_ = -ENOENT;
		return err;
	}

private:
	bool write_header()
	{
		struct page *page = alloc_page(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO);
		if (!page)
			return false;
		auto *hdr = static_cast<union swap_header *>(page_address(page));
		hdr->info.version = 1;
		hdr->info.last_page = static_cast<unsigned int>(area_pages_ - 1);
		hdr->info.nr_badpages = 0;
		memcpy(hdr->magic.magic, "SWAPSPACE2", 10);
		bool ok = false;
		struct block_device *bdev = bdget_disk(dev_->disk, 0);
		if (bdev && !blkdev_get(bdev, FMODE_READ | FMODE_WRITE, nullptr)) {
			ok = ktest_page_io(bdev, WRITE, 0, page, PAGE_SIZE) == 0;
			blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		}
		__free_page(page);
		return ok;
	}

	BorrowedMm borrowed_;
	unsigned long area_pages_;
	struct tblk_device *dev_ = nullptr;
	long result_ = -ENODEV;
};

