// In-kernel tests of swap areas: an area on a tblk disk switched on through
// swapon, a page written out through the swap cache and read back, slot
// counts carried into continuation pages and back, the answers of
// swapcache_prepare, an area reused after swapoff, swapoff giving a
// mapping that does not own the cached page a copy of its own, and every
// slot free again once its pages are swapped in and written, read ahead
// and unmapped, or shared by fork and let go on both sides.
#include <asm/timex.h>
#include <asm/tlbflush.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/stat.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/genhd.h>
#include <varno/ktest.h>
#include <varno/ktest_mm.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/mmu_context.h>
#include <varno/pagemap.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/syscalls.h>
#include <varno/tblk.h>
#include <varno/uaccess.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>
#include <varno/scope_exit.h>

#include "memory_ktest.h"

namespace {

constexpr const char *DIR = "/swapkt";
constexpr const char *NODE = "/swapkt/disk";
// 2 MiB: 512 slots, slot 0 the header.
constexpr u64 SECTORS = 4096;
constexpr unsigned int SLOTS = SECTORS / 8;

bool have_root() { return current->fs && current->fs->root.mnt && current->fs->root.dentry; }

// A tblk disk with a swap header, its node on a ramfs, switched on as a
// swap area for the test's life.
class SwapArea {
public:
	// An area whose header lists nr_badpages bad pages from badpages.
	explicit SwapArea(const unsigned int *badpages = nullptr, unsigned int nr_badpages = 0)
	{
		if (!have_root())
			return;
		// swapoff asks whether the caller's address space can take the
		// pages back: a test thread borrows one (borrowed_).
		if (!current->mm)
			return;
		tblk_config cfg = tblk_basic_config(SECTORS);
		dev_ = tblk_create(&cfg);
		if (!dev_)
			return;
		const long mk = sys_mkdir(DIR, 0755);
		if (mk && mk != -EEXIST)
			return;
		if (long err = sys_mount(const_cast<char *>("none"), const_cast<char *>(DIR),
					 const_cast<char *>("ramfs"), 0, nullptr)) {
			pr_info("swap test area: mount gave %ld\n", err);
			return;
		}
		mounted_ = true;
		if (long err = sys_mknod(NODE, S_IFBLK | 0600, new_encode_dev(disk_devt(dev_->disk)))) {
			pr_info("swap test area: mknod gave %ld\n", err);
			return;
		}
		if (long err = write_header(SLOTS - 1, badpages, nr_badpages)) {
			pr_info("swap test area: header write gave %ld\n", err);
			return;
		}
		const long err = sys_swapon(NODE, 0);
		if (err)
			pr_info("swap test area: swapon gave %ld\n", err);
		on_ = err == 0;
		if (on_) {
			for (unsigned int i = 0; i < nr_swapfiles; i++) {
				if (swap_info[i]->swap_file && (swap_info[i]->flags & SWP_WRITEOK) &&
				    swap_info[i]->bdev && swap_info[i]->bdev->bd_disk == dev_->disk)
					si_ = swap_info[i];
			}
		}
	}
	~SwapArea()
	{
		if (on_)
			sys_swapoff(NODE);
		// A kernel thread's last file references go on the delayed
		// list: let them go before the disk does.
		flush_delayed_fput();
		if (mounted_) {
			sys_unlink(NODE);
			sys_umount(const_cast<char *>(DIR), 0);
		}
		if (dev_)
			tblk_destroy(dev_);
	}
	SwapArea(const SwapArea &) = delete;
	SwapArea &operator=(const SwapArea &) = delete;

	long write_header(unsigned int last_page, const unsigned int *badpages = nullptr, unsigned int nr_badpages = 0)
	{
		union swap_header *h = static_cast<union swap_header *>(kzalloc(sizeof(*h), GFP_KERNEL));
		if (!h)
			return -ENOMEM;
		h->info.version = 1;
		h->info.last_page = last_page;
		h->info.nr_badpages = nr_badpages;
		// The list runs on from badpages[0] through the header page.
		memcpy(h->info.badpages, badpages, nr_badpages * sizeof(unsigned int));
		memcpy(h->magic.magic, "SWAPSPACE2", 10);
		long ret = -EIO;
		const long fd = sys_open(NODE, O_WRONLY, 0);
		if (fd >= 0) {
			ret = sys_pwrite64(static_cast<unsigned int>(fd), reinterpret_cast<const char *>(h), PAGE_SIZE, 0) ==
					      static_cast<long>(PAGE_SIZE)
				      ? 0
				      : -EIO;
			sys_fsync(static_cast<unsigned int>(fd));
			sys_close(static_cast<unsigned int>(fd));
		}
		kfree(h);
		flush_delayed_fput();
		return ret;
	}

	bool on() const { return on_ && si_; }
	// The test switched the area off itself.
	void forget_on() { on_ = false; }
	struct swap_info_struct *si() const { return si_; }
	unsigned char count(swp_entry_t entry) const { return si_->swap_map[swp_offset(entry)]; }

private:
	KernelAddrLimitGuard kds_;
	BorrowedMm borrowed_;
	struct tblk_device *dev_ = nullptr;
	struct swap_info_struct *si_ = nullptr;
	bool mounted_ = false;
	bool on_ = false;
};

// Whether a case can use its area: skipped without a root file system to
// make the area's node on, failed when the area did not come on.
bool area_ready(struct ktest *__kt, const SwapArea &area)
{
	if (!have_root()) {
		ktest_skip(__kt, __FILE__, __LINE__, "no root file system");
		return false;
	}
	if (!area.on()) {
		ktest_fail(__kt, __FILE__, __LINE__, "area.on()");
		return false;
	}
	return true;
}

void fill(struct page *page, unsigned long seed)
{
	unsigned long *words = static_cast<unsigned long *>(page_address(page));
	for (unsigned int i = 0; i < PAGE_SIZE / sizeof(long); i++)
		words[i] = seed * 0x9e3779b97f4a7c15UL + i;
}

bool holds(struct page *page, unsigned long seed)
{
	const unsigned long *words = static_cast<const unsigned long *>(page_address(page));
	for (unsigned int i = 0; i < PAGE_SIZE / sizeof(long); i++)
		if (words[i] != seed * 0x9e3779b97f4a7c15UL + i)
			return false;
	return true;
}

// An anonymous mapping of n pages in the test's address space, each page
// faulted in and filled with its own pattern.
constexpr unsigned long MAP_ADDR = 0x300000000000UL;

bool map_and_fill(unsigned int n)
{
	struct mm_struct *mm = current->mm;
	if (vm_mmap(nullptr, MAP_ADDR, n * PAGE_SIZE, PROTF_READ | PROTF_WRITE, MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED,
		    0) != MAP_ADDR)
		return false;
	for (unsigned int i = 0; i < n; i++) {
		struct page *page;
		down_read(&mm->mmap_sem);
		const long got = get_user_pages(current, mm, MAP_ADDR + i * PAGE_SIZE, 1, 1, 0, &page, nullptr);
		up_read(&mm->mmap_sem);
		if (got != 1)
			return false;
		fill(page, 100 + i);
		put_page(page);
	}
	return true;
}

// The page mapped at addr (with a reference), or none.
struct page *mapped_page(unsigned long addr, bool write)
{
	struct mm_struct *mm = current->mm;
	struct page *page;
	down_read(&mm->mmap_sem);
	const long got = get_user_pages(current, mm, addr, 1, write ? 1 : 0, 0, &page, nullptr);
	up_read(&mm->mmap_sem);
	return got == 1 ? page : nullptr;
}

pte_t *locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	return pmd ? pte_offset_map_lock(mm, pmd, addr, ptl) : nullptr;
}

// Swaps the page at addr out as reclaim does: into the swap cache, its
// entry in the page table, written to the area and dropped from memory.
// With kept, the page stays in the swap cache instead, still anonymous,
// and *kept holds a reference (so that reclaim cannot drop it).
bool swap_out(unsigned long addr, struct page **kept = nullptr)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = find_vma(mm, addr);
	struct page *page = mapped_page(addr, false);
	if (!page || !vma)
		return false;
	lock_page(page);
	if (!add_to_swap(page, nullptr)) {
		unlock_page(page);
		put_page(page);
		return false;
	}
	const swp_entry_t entry{page->private_};
	spinlock_t *ptl;
	pte_t *pte = locked_pte(mm, addr, &ptl);
	if (!pte || swap_duplicate(entry)) {
		if (pte)
			pte_unmap_unlock(pte, ptl);
		unlock_page(page);
		put_page(page);
		return false;
	}
	const pte_t old = ptep_clear_flush(vma, addr, pte);
	if (pte_dirty(old))
		SetPageDirty(page);
	{
		SpinLockGuard guard(mmlist_lock);
		if (list_empty(&mm->mmlist))
			list_add(&mm->mmlist, &init_mm.mmlist);
	}
	add_mm_counter(mm, MM_ANONPAGES, -1);
	add_mm_counter(mm, MM_SWAPENTS, 1);
	set_pte_at(mm, addr, pte, swp_entry_to_pte(entry));
	page_remove_rmap(page);
	put_page(page); // the mapping's reference
	pte_unmap_unlock(pte, ptl);
	if (kept) {
		unlock_page(page);
		*kept = page;
		return true;
	}

	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	if (!clear_page_dirty_for_io(page) || swap_writepage(page, &wbc)) {
		unlock_page(page);
		put_page(page);
		return false;
	}
	wait_on_page_writeback(page);
	lock_page(page);
	delete_from_swap_cache(page);
	unlock_page(page);
	put_page(page);
	return true;
}

// Swaps a mapped anonymous page out as reclaim does, through the reverse
// map: a slot and the swap cache, every mapping of the page replaced by
// the slot's entry, the page written, then dropped from the cache. Takes
// over the caller's reference to the page.
bool reclaim_page(struct page *page)
{
	if (!page)
		return false;
	lock_page(page);
	if (!add_to_swap(page, nullptr) ||
	    try_to_unmap(page, static_cast<enum ttu_flags>(TTU_UNMAP | TTU_IGNORE_ACCESS)) != RMAP_SUCCESS ||
	    !clear_page_dirty_for_io(page)) {
		unlock_page(page);
		put_page(page);
		return false;
	}
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	// The write unlocks the page.
	if (swap_writepage(page, &wbc)) {
		put_page(page);
		return false;
	}
	wait_on_page_writeback(page);
	lock_page(page);
	const bool cached = PageSwapCache(page);
	if (cached)
		delete_from_swap_cache(page);
	unlock_page(page);
	put_page(page);
	return cached;
}

// Waits until no read of the area's slots is in flight: a page read into
// the swap cache stays locked until its read completes, and a locked page
// is passed over by those who free slots.
void wait_for_swap_reads(struct swap_info_struct *si)
{
	for (unsigned long offset = 1; offset < si->max; offset++) {
		const swp_entry_t entry = swp_entry(static_cast<unsigned int>(si->type), offset);
		struct page *page = find_get_page(swap_address_space(entry), entry.val);
		if (page) {
			wait_on_page_locked(page);
			put_page(page);
		}
	}
}

unsigned char resident(unsigned long addr)
{
	unsigned char vec = 0xff;
	return sys_mincore(addr, PAGE_SIZE, &vec) == 0 ? vec : 0xff;
}

} // namespace

KTEST(swap, page_written_out_and_read_back_through_the_swap_cache)
{
	SwapArea area;
	if (!area_ready(__kt, area))
		return;
	const unsigned int used_before = area.si()->inuse_pages;

	const swp_entry_t entry = get_swap_page();
	KT_ASSERT(entry.val != 0);
	KT_EXPECT_EQ(swp_type(entry), static_cast<unsigned int>(area.si()->type));
	KT_EXPECT_EQ(area.count(entry), SLOT_CACHED);
	KT_EXPECT_EQ(area.si()->inuse_pages, used_before + 1);

	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	fill(page, 7);
	__SetPageLocked(page);
	SetPageSwapBacked(page);
	SetPageUptodate(page);
	KT_ASSERT_EQ(add_to_swap_cache(page, entry, GFP_KERNEL), 0);
	KT_EXPECT(lookup_swap_cache(entry) == page);
	put_page(page); // the look-up's reference
	// A page table's reference, so that the slot outlives the cache.
	KT_ASSERT_EQ(swap_duplicate(entry), 0);
	KT_EXPECT_EQ(area.count(entry), SLOT_CACHED | 1);

	const unsigned long out_before = ktest_vm_event(PSWPOUT);
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	SetPageDirty(page);
	KT_ASSERT(clear_page_dirty_for_io(page));
	KT_EXPECT_EQ(swap_writepage(page, &wbc), 0);
	wait_on_page_writeback(page);
	KT_EXPECT(!PageError(page));
	KT_EXPECT_EQ(ktest_vm_event(PSWPOUT), out_before + 1);

	// Out of the cache: only the page table's reference holds the slot.
	lock_page(page);
	delete_from_swap_cache(page);
	unlock_page(page);
	KT_EXPECT_EQ(area.count(entry), 1);
	KT_EXPECT(!PageSwapCache(page));
	put_page(page);
	KT_EXPECT(lookup_swap_cache(entry) == nullptr);

	const unsigned long in_before = ktest_vm_event(PSWPIN);
	struct page *back = read_swap_cache_async(entry, GFP_KERNEL, nullptr, 0);
	KT_ASSERT(back);
	wait_on_page_locked(back);
	KT_EXPECT(PageUptodate(back));
	KT_EXPECT(PageSwapCache(back));
	KT_EXPECT(holds(back, 7));
	KT_EXPECT_EQ(ktest_vm_event(PSWPIN), in_before + 1);
	KT_EXPECT_EQ(area.count(entry), SLOT_CACHED | 1);
	// The same slot gives the same page.
	struct page *again = read_swap_cache_async(entry, GFP_KERNEL, nullptr, 0);
	KT_EXPECT(again == back);
	if (again)
		put_page(again);

	// Dropping the last page-table reference leaves the cache's; the
	// page then leaves the cache and the slot is free.
	swap_free(entry);
	KT_EXPECT_EQ(area.count(entry), SLOT_CACHED);
	lock_page(back);
	KT_EXPECT_EQ(try_to_free_swap(back), 1);
	unlock_page(back);
	put_page(back);
	KT_EXPECT_EQ(area.count(entry), 0);
	KT_EXPECT_EQ(area.si()->inuse_pages, used_before);
}

KTEST(swap, counts_carry_into_continuation_pages_and_back)
{
	SwapArea area;
	if (!area_ready(__kt, area))
		return;
	const swp_entry_t entry = get_swap_page();
	KT_ASSERT(entry.val != 0);

	// 62 references fit the byte; the 63rd starts a continuation page.
	constexpr unsigned int REFS = 63 + 63 * 127 + 10; // needs a second page
	for (unsigned int i = 0; i < REFS; i++)
		KT_ASSERT_EQ(swap_duplicate(entry), 0);
	KT_EXPECT(area.si()->flags & SWP_CONTINUED);
	KT_EXPECT(area.count(entry) & SLOT_CARRY);
	for (unsigned int i = REFS; i > 62; i--)
		swap_free(entry);
	KT_EXPECT_EQ(area.count(entry), SLOT_CACHED | 62);
	for (unsigned int i = 62; i > 0; i--)
		swap_free(entry);
	KT_EXPECT_EQ(area.count(entry), SLOT_CACHED);
	swapcache_free(entry, nullptr);
	KT_EXPECT_EQ(area.count(entry), 0);
}

KTEST(swap, swapcache_prepare_answers)
{
	SwapArea area;
	if (!area_ready(__kt, area))
		return;
	const unsigned int type = static_cast<unsigned int>(area.si()->type);
	const swp_entry_t entry = get_swap_page();
	KT_ASSERT(entry.val != 0);
	struct Case {
		const char *name;
		swp_entry_t entry;
		int want;
	} cases[] = {
		{"already cached", entry, -EEXIST},
		{"free slot", swp_entry(type, swp_offset(entry) == SLOTS - 1 ? SLOTS - 2 : SLOTS - 1), -ENOENT},
		{"header slot", swp_entry(type, 0), -ENOENT},
		{"past the area", swp_entry(type, SLOTS + 5), -EINVAL},
		{"not a swap type", swp_entry(SWP_HWPOISON, 1), -EINVAL},
		{"unused type", swp_entry(MAX_SWAP_AREAS - 1, 1), -EINVAL},
	};
	for (const Case &c : cases) {
		KT_EXPECT_EQ(swapcache_prepare(c.entry), c.want);
		if (swapcache_prepare(c.entry) != c.want)
			pr_info("swapcache_prepare: %s\n", c.name);
	}
	// A page-table reference makes the cache bit settable again.
	KT_ASSERT_EQ(swap_duplicate(entry), 0);
	swapcache_free(entry, nullptr);
	KT_EXPECT_EQ(swapcache_prepare(entry), 0);
	swapcache_free(entry, nullptr);
	swap_free(entry);
	KT_EXPECT_EQ(area.count(entry), 0);
	// Refused entries leave nothing behind.
	KT_EXPECT_EQ(free_swap_and_cache(swp_entry(SWP_HWPOISON, 3)), 1);
	KT_EXPECT_EQ(free_swap_and_cache(swp_entry(type, SLOTS + 5)), 0);
}

KTEST(swap, a_bad_page_listed_twice_is_one_bad_slot)
{
	// Slot 5 appears three times: it is still one slot fewer.
	static constexpr unsigned int bad[] = {5, 9, 5, 5};
	SwapArea area(bad, 4);
	if (!area_ready(__kt, area))
		return;
	const signed char type = area.si()->type;
	KT_EXPECT_EQ(area.si()->pages, SLOTS - 1 - 2);
	KT_EXPECT_EQ(area.count(swp_entry(type, 5)), SLOT_BAD);
	KT_EXPECT_EQ(area.count(swp_entry(type, 9)), SLOT_BAD);
	KT_EXPECT_EQ(area.count(swp_entry(type, 6)), 0);
	// The used-slot count of the first cluster names each bad slot once:
	// the header slot and slots 5 and 9.
	if (area.si()->cluster_info)
		KT_EXPECT_EQ(static_cast<unsigned int>(area.si()->cluster_info[0].data), 3U);
}

KTEST(swap, a_record_is_reused_after_swapoff)
{
	if (!have_root())
		KT_SKIP("no root file system");
	signed char type;
	unsigned int files;
	{
		SwapArea area;
		KT_ASSERT(area.on());
		type = area.si()->type;
		files = nr_swapfiles;
		KT_EXPECT_EQ(area.si()->pages, SLOTS - 1);
		KT_EXPECT_EQ(static_cast<unsigned long>(total_swap_pages) >= SLOTS - 1, true);
	}
	SwapArea again;
	KT_ASSERT(again.on());
	KT_EXPECT_EQ(again.si()->type, type);
	KT_EXPECT_EQ(nr_swapfiles, files);
}

KTEST(swap, a_swapped_out_page_faults_back_in_intact)
{
	SwapArea area;
	if (!area_ready(__kt, area))
		return;
	KT_ASSERT(map_and_fill(4));
	struct mm_struct *mm = current->mm;
	const unsigned int used = area.si()->inuse_pages;
	for (unsigned int i = 0; i < 4; i++)
		KT_ASSERT(swap_out(MAP_ADDR + i * PAGE_SIZE));
	KT_EXPECT_EQ(area.si()->inuse_pages, used + 4);
	KT_EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), 4);
	// Out of memory and out of the swap cache: not resident.
	KT_EXPECT_EQ(resident(MAP_ADDR), 0);

	const unsigned long in_before = ktest_vm_event(PSWPIN);
	// A read fault maps the slot's page; a write fault takes it over.
	struct page *read = mapped_page(MAP_ADDR, false);
	KT_ASSERT(read);
	KT_EXPECT(holds(read, 100));
	put_page(read);
	KT_EXPECT_EQ(resident(MAP_ADDR), 1);
	struct page *written = mapped_page(MAP_ADDR + PAGE_SIZE, true);
	KT_ASSERT(written);
	KT_EXPECT(holds(written, 101));
	KT_EXPECT(!PageSwapCache(written)); // the slot's only user owns it now
	put_page(written);
	KT_EXPECT(ktest_vm_event(PSWPIN) >= in_before + 2);
	sync_mm_rss(mm);
	KT_EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), 2);

	// Unmapping drops the swap entries left and frees their slots.
	KT_EXPECT_EQ(vm_munmap(MAP_ADDR, 4 * PAGE_SIZE), 0);
	sync_mm_rss(mm);
	KT_EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), 0);
	lru_add_drain();
	// The read-in page may still sit in the swap cache: it goes when
	// nothing maps it.
	KT_EXPECT(area.si()->inuse_pages <= used + 1);
}

KTEST(swap, swapoff_brings_the_pages_in_use_back)
{
	SwapArea area;
	if (!area_ready(__kt, area))
		return;
	constexpr unsigned int N = 16;
	KT_ASSERT(map_and_fill(N));
	for (unsigned int i = 0; i < N; i += 2)
		KT_ASSERT(swap_out(MAP_ADDR + i * PAGE_SIZE));
	KT_EXPECT_EQ(get_mm_counter(current->mm, MM_SWAPENTS), N / 2);

	KT_ASSERT_EQ(sys_swapoff(NODE), 0);
	area.forget_on();
	sync_mm_rss(current->mm);
	KT_EXPECT_EQ(get_mm_counter(current->mm, MM_SWAPENTS), 0);
	for (unsigned int i = 0; i < N; i++) {
		KT_EXPECT_EQ(resident(MAP_ADDR + i * PAGE_SIZE), 1);
		struct page *page = mapped_page(MAP_ADDR + i * PAGE_SIZE, false);
		KT_ASSERT(page);
		KT_EXPECT(holds(page, 100 + i));
		put_page(page);
	}
	KT_EXPECT_EQ(vm_munmap(MAP_ADDR, N * PAGE_SIZE), 0);
}

KTEST(swap, swapoff_gives_a_mapping_that_does_not_own_the_cached_page_a_copy)
{
	SwapArea area;
	if (!area_ready(__kt, area))
		return;
	KT_ASSERT(map_and_fill(1));
	struct page *cached = nullptr;
	KT_ASSERT(swap_out(MAP_ADDR, &cached));
	const swp_entry_t entry{cached->private_};

	// Another address space maps the same slot at the same address
	// through an anon_vma of its own.
	TestMm other;
	KT_ASSERT(other.mm());
	struct vm_area_struct *vma = other.map(MAP_ADDR, 2);
	KT_ASSERT(vma);
	KT_ASSERT_EQ(other.fault(vma, MAP_ADDR + PAGE_SIZE, true) & FR_ERROR, 0U);
	KT_ASSERT(vma->anon_vma);
	{
		spinlock_t *ptl;
		pte_t *pte = locked_pte(other.mm(), MAP_ADDR, &ptl);
		KT_ASSERT(pte);
		const int dup = swap_duplicate(entry);
		if (!dup) {
			set_pte_at(other.mm(), MAP_ADDR, pte, swp_entry_to_pte(entry));
			add_mm_counter(other.mm(), MM_SWAPENTS, 1);
		}
		pte_unmap_unlock(pte, ptl);
		KT_ASSERT_EQ(dup, 0);
	}
	{
		SpinLockGuard guard(mmlist_lock);
		list_add(&other.mm()->mmlist, &init_mm.mmlist);
	}
	ScopeExit off_mmlist([&] {
		SpinLockGuard guard(mmlist_lock);
		list_del_init(&other.mm()->mmlist);
	});

	KT_ASSERT_EQ(sys_swapoff(NODE), 0);
	area.forget_on();
	// The owner maps the cached page itself.
	struct page *own = mapped_page(MAP_ADDR, false);
	KT_ASSERT(own);
	KT_EXPECT(own == cached);
	put_page(own);
	// The other gets a copy of its own, in its own reverse map.
	struct page *copy = other.page_at(MAP_ADDR);
	KT_ASSERT(copy);
	KT_EXPECT(copy != cached);
	KT_EXPECT(holds(copy, 100));
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(copy->mapping), reinterpret_cast<unsigned long>(vma->anon_vma) + 1);
	KT_EXPECT(!PageLocked(copy));
	KT_EXPECT_EQ(atomic_long_read(&other.mm()->rss_stat.count[MM_SWAPENTS]), 0L);
	put_page(cached);
	KT_EXPECT_EQ(vm_munmap(MAP_ADDR, PAGE_SIZE), 0);
}

namespace {

// The area's slots in use and free at one moment.
struct SlotFigures {
	unsigned int used;
	long free;
};

SlotFigures slot_figures(SwapArea &area)
{
	return {area.si()->inuse_pages, get_nr_swap_pages()};
}

// The area holds `taken` slots more than it did at `before`, in both of
// its counts.
void expect_slots_taken(struct ktest *__kt, SwapArea &area, const SlotFigures &before, unsigned int taken)
{
	KT_EXPECT_EQ(area.si()->inuse_pages, before.used + taken);
	KT_EXPECT_EQ(get_nr_swap_pages(), before.free - static_cast<long>(taken));
}

// Every slot of `entries` is free, and so are all the slots the area had
// free at `before`.
void expect_slots_given_back(struct ktest *__kt, SwapArea &area, const SlotFigures &before,
			     const swp_entry_t *entries, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		KT_EXPECT_EQ(area.count(entries[i]), 0);
	expect_slots_taken(__kt, area, before, 0);
}

} // namespace

// A page reclaimed out of the running task's own address space counts in
// that address space at once: the task's own tally is folded in only at
// its faults, so that a program reclaiming for itself would otherwise show
// fewer swap entries than its page tables hold. Swapped back in and
// written, each page owns itself again and every slot is free.
KTEST(swap, slots_of_pages_swapped_in_and_written_are_free_again)
{
	SwapArea area;
	if (!area_ready(__kt, area))
		return;
	constexpr unsigned int N = 16;
	KT_ASSERT(map_and_fill(N));
	struct mm_struct *mm = current->mm;
	sync_mm_rss(mm);
	const long anon_before = get_mm_counter(mm, MM_ANONPAGES);
	const SlotFigures before = slot_figures(area);

	for (unsigned int i = 0; i < N; i++)
		KT_ASSERT(reclaim_page(mapped_page(MAP_ADDR + i * PAGE_SIZE, false)));
	expect_slots_taken(__kt, area, before, N);
	// Read from the address space, as the OOM killer reads it.
	KT_EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), static_cast<long>(N));
	KT_EXPECT_EQ(get_mm_counter(mm, MM_ANONPAGES), anon_before - N);
	KT_EXPECT_EQ(current->rss_stat.count[MM_SWAPENTS], 0);

	// Even pages are read first (the page stays in the swap cache, its
	// slot held by the cache alone), odd ones written straight away;
	// readahead brings neighbours into the cache meanwhile.
	for (unsigned int i = 0; i < N; i++) {
		const unsigned long addr = MAP_ADDR + i * PAGE_SIZE;
		if (i % 2 == 0) {
			struct page *read = mapped_page(addr, false);
			KT_ASSERT(read);
			KT_EXPECT(holds(read, 100 + i));
			KT_EXPECT(PageSwapCache(read));
			put_page(read);
		}
		struct page *written = mapped_page(addr, true);
		KT_ASSERT(written);
		KT_EXPECT(holds(written, 100 + i));
		KT_EXPECT(!PageSwapCache(written));
		put_page(written);
	}
	wait_for_swap_reads(area.si());
	expect_slots_given_back(__kt, area, before, nullptr, 0);
	sync_mm_rss(mm);
	KT_EXPECT_EQ(get_mm_counter(mm, MM_SWAPENTS), 0L);
	KT_EXPECT_EQ(vm_munmap(MAP_ADDR, N * PAGE_SIZE), 0);
}

// Pages read ahead into the swap cache and never mapped, and pages read
// in and mapped but not written: unmapping the range frees every slot
// once the reads are done.
KTEST(swap, unmapping_frees_the_slots_of_pages_read_ahead_and_read_in)
{
	SwapArea area;
	if (!area_ready(__kt, area))
		return;
	constexpr unsigned int N = 8;
	KT_ASSERT(map_and_fill(N));
	const SlotFigures before = slot_figures(area);
	swp_entry_t entries[N];
	for (unsigned int i = 0; i < N; i++) {
		KT_ASSERT(reclaim_page(mapped_page(MAP_ADDR + i * PAGE_SIZE, false)));
		spinlock_t *ptl;
		pte_t *pte = locked_pte(current->mm, MAP_ADDR + i * PAGE_SIZE, &ptl);
		KT_ASSERT(pte);
		entries[i] = pte_to_swp_entry(*pte);
		pte_unmap_unlock(pte, ptl);
		KT_EXPECT_EQ(area.count(entries[i]), 1);
	}
	// The first two pages mapped by read faults; the rest read ahead as
	// swap-in readahead reads a faulting page's neighbours.
	for (unsigned int i = 0; i < 2; i++) {
		struct page *read = mapped_page(MAP_ADDR + i * PAGE_SIZE, false);
		KT_ASSERT(read);
		put_page(read);
	}
	for (unsigned int i = 2; i < N; i++) {
		struct page *ahead = read_swap_cache_async(entries[i], GFP_HIGHUSER_MOVABLE, nullptr, 0);
		KT_ASSERT(ahead);
		SetPageReadahead(ahead);
		put_page(ahead);
	}
	wait_for_swap_reads(area.si());
	for (unsigned int i = 0; i < N; i++)
		KT_EXPECT_EQ(area.count(entries[i]), i < 2 ? SLOT_CACHED : (SLOT_CACHED | 1));

	KT_EXPECT_EQ(vm_munmap(MAP_ADDR, N * PAGE_SIZE), 0);
	expect_slots_given_back(__kt, area, before, entries, N);
}

// Fork gives each swap entry a second reference; the child's swap-in
// copies (the slot is not its alone), its exit drops what it still holds,
// and the parent's writes then take every page over and free every slot.
KTEST(swap, slots_shared_by_fork_are_freed_when_both_sides_are_done)
{
	SwapArea area;
	if (!area_ready(__kt, area))
		return;
	constexpr unsigned int N = 8;
	TestMm parent;
	KT_ASSERT(parent.mm());
	struct vm_area_struct *pvma = parent.map(BASE, N);
	KT_ASSERT(pvma);
	for (unsigned int i = 0; i < N; i++) {
		KT_ASSERT_EQ(parent.fault(pvma, BASE + i * PAGE_SIZE, true) & FR_ERROR, 0U);
		fill(parent.page_at(BASE + i * PAGE_SIZE), 200 + i);
	}
	lru_add_drain_all();
	const SlotFigures before = slot_figures(area);
	swp_entry_t entries[N];
	for (unsigned int i = 0; i < N; i++) {
		struct page *page = parent.page_at(BASE + i * PAGE_SIZE);
		KT_ASSERT(page);
		get_page(page);
		KT_ASSERT(reclaim_page(page));
		entries[i] = pte_to_swp_entry(*parent.entry(BASE + i * PAGE_SIZE));
	}
	KT_EXPECT_EQ(get_mm_counter(parent.mm(), MM_SWAPENTS), static_cast<long>(N));
	{
		TestMm child;
		KT_ASSERT(child.mm());
		struct vm_area_struct *cvma = child.fork_from(parent.mm(), pvma);
		KT_ASSERT(cvma);
		for (unsigned int i = 0; i < N; i++)
			KT_EXPECT_EQ(area.count(entries[i]), 2);
		KT_EXPECT_EQ(get_mm_counter(child.mm(), MM_SWAPENTS), static_cast<long>(N));
		// The child writes half the pages: each a copy of its own, the
		// slot's page left in the cache for the parent.
		for (unsigned int i = 0; i < N; i += 2) {
			KT_EXPECT_EQ(child.fault(cvma, BASE + i * PAGE_SIZE, true) & FR_ERROR, 0U);
			struct page *copy = child.page_at(BASE + i * PAGE_SIZE);
			KT_ASSERT(copy);
			KT_EXPECT(!PageSwapCache(copy));
			KT_EXPECT(holds(copy, 200 + i));
		}
		wait_for_swap_reads(area.si());
		for (unsigned int i = 0; i < N; i++)
			KT_EXPECT_EQ(area.count(entries[i]) & ~SLOT_CACHED, i % 2 ? 2 : 1);
	}
	// The child's exit leaves the parent's references only.
	for (unsigned int i = 0; i < N; i++)
		KT_EXPECT_EQ(area.count(entries[i]) & ~SLOT_CACHED, 1);
	for (unsigned int i = 0; i < N; i++) {
		KT_EXPECT_EQ(parent.fault(pvma, BASE + i * PAGE_SIZE, true) & FR_ERROR, 0U);
		struct page *page = parent.page_at(BASE + i * PAGE_SIZE);
		KT_ASSERT(page);
		KT_EXPECT(!PageSwapCache(page));
		KT_EXPECT(holds(page, 200 + i));
	}
	wait_for_swap_reads(area.si());
	expect_slots_given_back(__kt, area, before, entries, N);
}

// Guest instructions per page swapped in by a fault (readahead included),
// from a tblk area, asked for by name (ktest=swap_bench.page_swapped_in)
// and printed, never judged: under QEMU's -icount the time-stamp counter
// counts instructions.
KTEST_MANUAL(swap_bench, page_swapped_in)
{
	SwapArea area;
	if (!area_ready(__kt, area))
		return;
	constexpr unsigned int N = 64;
	KT_ASSERT(map_and_fill(N));
	for (unsigned int i = 0; i < N; i++)
		KT_ASSERT(swap_out(MAP_ADDR + i * PAGE_SIZE));
	const unsigned long in_before = ktest_vm_event(PSWPIN);
	const u64 start = get_cycles();
	for (unsigned int i = 0; i < N; i++) {
		struct page *page = mapped_page(MAP_ADDR + i * PAGE_SIZE, false);
		KT_ASSERT(page);
		put_page(page);
	}
	const u64 ticks = get_cycles() - start;
	KT_EXPECT_EQ(ktest_vm_event(PSWPIN), in_before + N);
	printk("bench: page swapped in: %llu instructions per page\n", static_cast<unsigned long long>(ticks / N));
	KT_EXPECT_EQ(vm_munmap(MAP_ADDR, N * PAGE_SIZE), 0);
}

namespace {

// A file whose blocks sit where a table says (0: a hole), for the walk
// that maps a regular swap file onto its disk blocks.
struct BlockMap {
	const sector_t *blocks;
	unsigned int nr;
};
BlockMap current_map;

sector_t table_bmap(struct address_space *, sector_t block)
{
	return block < current_map.nr ? current_map.blocks[block] : 0;
}

// The block an extent of the list gives a slot; 0 when none holds it.
sector_t block_of(struct swap_info_struct *sis, unsigned long offset)
{
	struct swap_extent *se = &sis->first_swap_extent;
	do {
		if (se->start_page <= offset && offset < se->start_page + se->nr_pages)
			return se->start_block + (offset - se->start_page);
		se = list_next_entry(se, list);
	} while (se != &sis->first_swap_extent);
	return 0;
}

constinit const struct address_space_operations table_aops = [] {
	struct address_space_operations a = {};
	a.bmap = table_bmap;
	return a;
}();

} // namespace

KTEST(swap, a_regular_file_maps_onto_its_disk_blocks)
{
	if (!have_root())
		KT_SKIP("no root file system");
	static const sector_t two_runs[] = {100, 101, 102, 103, 200, 201, 202, 203};
	static const sector_t hole[] = {100, 101, 0, 103};
	// 1 KiB blocks: the first is not page-aligned on disk and is
	// skipped one block at a time; the next eight make two pages.
	static const sector_t unaligned[] = {1, 8, 9, 10, 11, 12, 13, 14, 15};
	static const sector_t broken_run[] = {8, 9, 20, 11, 12, 13, 14, 15, 16};
	struct Case {
		const char *name;
		BlockMap map;
		unsigned int blkbits;
		int extents; // or the error
		unsigned int max;
		sector_t span;
		unsigned long probe_offset;
		sector_t probe_block;
	} cases[] = {
		{"two runs", {two_runs, 8}, 12, 2, 8, 103, 5, 201},
		{"a hole", {hole, 4}, 12, -EINVAL, 0, 0, 0, 0},
		{"unaligned first block", {unaligned, 9}, 10, 1, 2, 1, 1, 3},
		{"a page whose blocks do not follow", {broken_run, 9}, 10, 1, 1, 0, 0, 3},
	};
	// Inodes of the test area's ramfs, which frees them plainly.
	SwapArea area;
	KT_ASSERT(area.on());
	struct path dir;
	KT_ASSERT_EQ(kern_path(DIR, 0, &dir), 0);
	struct super_block *sb = dir.dentry->d_sb;
	for (const Case &c : cases) {
		current_map = c.map;
		struct inode *inode = new_inode(sb);
		KT_ASSERT(inode);
		inode->i_data.a_ops = &table_aops;
		inode->i_blkbits = c.blkbits;
		i_size_write(inode, static_cast<loff_t>(c.map.nr) << c.blkbits);
		struct file *file = static_cast<struct file *>(kzalloc(sizeof(*file), GFP_KERNEL));
		struct swap_info_struct *sis = static_cast<struct swap_info_struct *>(kzalloc(sizeof(*sis), GFP_KERNEL));
		KT_ASSERT(file && sis);
		file->f_mapping = &inode->i_data;
		INIT_LIST_HEAD(&sis->first_swap_extent.list);
		sis->max = 1000;
		sector_t span = 0;
		const int ret = generic_swapfile_activate(sis, file, &span);
		KT_EXPECT_EQ(ret, c.extents);
		if (ret != c.extents)
			pr_info("swap file layout: %s\n", c.name);
		if (ret > 0) {
			KT_EXPECT_EQ(sis->max, c.max);
			KT_EXPECT_EQ(sis->pages, c.max - 1);
			KT_EXPECT_EQ(span, c.span);
			KT_EXPECT_EQ(block_of(sis, c.probe_offset), c.probe_block);
		}
		sis->swap_file = file;
		destroy_swap_extents(sis);
		kfree(sis);
		kfree(file);
		iput(inode);
	}
	path_put(&dir);
}
