// tblk devices whose medium is physical memory outside the allocator:
// ranges that are not such memory are refused, and a medium in a range the
// boot options left out keeps its data without taking pages from the
// allocator, is claimed by one device at a time and given back when the
// device goes. The boot that runs them leaves a range out and names it.
#define MODULE_PARAM_PREFIX "tblk_phys_ktest."

#include <varno/bio.h>
#include <varno/gfp.h>
#include <varno/kstrtox.h>
#include <varno/ktest.h>
#include <varno/ktest_block.h>
#include <varno/mm.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/tblk.h>
#include <varno/vmstat.h>

#include "../../block/tblk_test_disk.h"

namespace {

// The range the boot left out for the medium tests: its start ("96M"),
// empty when the boot leaves none; the tests use MEDIUM bytes of it.
char medium_start[32];
module_param_string(start, medium_start, sizeof(medium_start), 0);
constexpr u64 MEDIUM = 8UL << 20;

u64 left_out_start()
{
	if (!medium_start[0])
		return 0;
	char *end;
	u64 start = memparse(medium_start, &end);
	return *end ? 0 : start;
}

tblk_config phys_config(u64 start, u64 bytes)
{
	tblk_config cfg = tblk_basic_config(bytes >> 9);
	cfg.phys_start = start;
	return cfg;
}

int move_page(struct block_device *bdev, int rw, sector_t sector, struct page *page)
{
	return ktest_page_io(bdev, rw, sector, page, PAGE_SIZE);
}

void stamp(struct page *page, unsigned long n)
{
	auto *w = static_cast<unsigned long *>(page_address(page));
	for (unsigned long i = 0; i < PAGE_SIZE / sizeof(long); i++)
		w[i] = n * 0x9E3779B97F4A7C15UL ^ i;
}

bool stamped(struct page *page, unsigned long n)
{
	auto *w = static_cast<unsigned long *>(page_address(page));
	for (unsigned long i = 0; i < PAGE_SIZE / sizeof(long); i++)
		if (w[i] != (n * 0x9E3779B97F4A7C15UL ^ i))
			return false;
	return true;
}

bool zeroed(struct page *page)
{
	auto *w = static_cast<unsigned long *>(page_address(page));
	for (unsigned long i = 0; i < PAGE_SIZE / sizeof(long); i++)
		if (w[i])
			return false;
	return true;
}

} // namespace

KTEST(tblk_phys, ranges_that_are_not_left_out_ram_are_refused)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	const u64 owned = page_to_pfn(page) << PAGE_SHIFT;
	const u64 left = left_out_start();
	const struct {
		const char *what;
		u64 start, bytes;
	} cases[] = {
		{"a page of the allocator", owned, PAGE_SIZE},
		{"the hole below 1 MiB", 0xa0000, 0x10000},
		{"past all memory", 1ULL << 40, 1UL << 20},
		{"half a sector of a page", owned, 512},
		{"not page-aligned", (left ? left : owned) + 512, PAGE_SIZE},
		// Reaching from the left-out range into the kernel's RAM, and
		// past its end (when the boot left one out).
		{"across the left-out range's start", left ? left - PAGE_SIZE : owned, 2 * PAGE_SIZE},
	};
	for (const auto &c : cases) {
		tblk_config cfg = phys_config(c.start, c.bytes);
		struct tblk_device *dev = tblk_create(&cfg);
		if (dev) {
			pr_info("tblk_phys: %s was taken\n", c.what);
			tblk_destroy(dev);
		}
		KT_EXPECT(!dev);
	}
	__free_page(page);
}

KTEST(tblk_phys, a_medium_outside_the_allocator_keeps_data_without_its_pages)
{
	const u64 start = left_out_start();
	if (!start)
		KT_SKIP("the boot left no range out (tblk_phys_ktest.start=)");
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	const unsigned long pages = MEDIUM >> PAGE_SHIFT;
	{
		TblkTestDisk disk(phys_config(start, MEDIUM));
		KT_ASSERT(disk.ok());
		KT_EXPECT(disk.dev()->phys != nullptr);
		KT_EXPECT(!disk.dev()->pages);

		// Writing every page of the medium takes nothing from the
		// allocator (a device of pages would take all of them).
		const long free_before = static_cast<long>(global_page_state(NR_FREE_PAGES));
		int errors = 0;
		for (unsigned long n = 0; n < pages; n++) {
			stamp(page, n);
			errors += move_page(disk.bdev(), WRITE, n << (PAGE_SHIFT - 9), page) != 0;
		}
		const long free_after = static_cast<long>(global_page_state(NR_FREE_PAGES));
		KT_EXPECT_EQ(errors, 0);
		KT_EXPECT(free_before - free_after < static_cast<long>(pages / 8));
		if (free_before - free_after >= static_cast<long>(pages / 8))
			pr_info("tblk_phys: %ld free pages before, %ld after\n", free_before, free_after);

		unsigned long bad = 0;
		for (unsigned long n = 0; n < pages; n++) {
			memset(page_address(page), 0, PAGE_SIZE);
			if (move_page(disk.bdev(), READ, n << (PAGE_SHIFT - 9), page) || !stamped(page, n))
				bad++;
		}
		KT_EXPECT_EQ(bad, 0UL);

		// One device at a time on a range or any part of it.
		const tblk_config claimed[] = {phys_config(start, MEDIUM),
					       phys_config(start + MEDIUM - PAGE_SIZE, 2 * PAGE_SIZE)};
		for (const tblk_config &cfg : claimed) {
			struct tblk_device *dev = tblk_create(&cfg);
			KT_EXPECT(!dev);
			if (dev)
				tblk_destroy(dev);
		}
	}
	// The range came back with the device, and a new device on it
	// starts zeroed.
	{
		TblkTestDisk disk(phys_config(start, MEDIUM));
		KT_ASSERT(disk.ok());
		memset(page_address(page), 0xff, PAGE_SIZE);
		KT_EXPECT_EQ(move_page(disk.bdev(), READ, 0, page), 0);
		KT_EXPECT(zeroed(page));
	}
	__free_page(page);
}
