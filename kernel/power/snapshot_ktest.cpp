// In-kernel tests of the hibernation image: a snapshot of the running
// system streamed out, loaded back into a second set of pages and
// compared, with every page that the running kernel still uses loaded onto
// a safe page; hand-made images at the metadata-page boundaries; headers
// and metadata refused with their errors; and the image written to a swap
// area on a tblk disk and read back, compressed and not, with the swap
// signature checked, put back by unmark, and corrupted images refused
// without harm.
#include <uapi/varno/stat.h>
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/ktest_block.h>
#include <varno/ktest_mm.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/oom.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/stop_machine.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/syscalls.h>
#include <varno/tblk.h>
#include <varno/vmalloc.h>

#include "power.h"
#include "snapshot_rules.h"
#include "swap_rules.h"

namespace {

constexpr unsigned long END = snapshot_rules::BM_END_OF_MAP;

// The whole-system cases keep the image three times over (the copies, the
// test's own copy and the swap disk): they need a larger machine than the
// one most boots run on.
constexpr unsigned long BIG_MACHINE_PAGES = 400UL * 1024 * 1024 / PAGE_SIZE;

// Pages copied out of a stream, freed at the end of the scope.
class PageStore {
public:
	explicit PageStore(unsigned long cap)
		: pages_(static_cast<struct page **>(vzalloc(cap * sizeof(struct page *)))), cap_(cap)
	{
	}
	~PageStore()
	{
		for (unsigned long i = 0; i < n_; i++)
			__free_page(pages_[i]);
		vfree(pages_);
	}
	PageStore(const PageStore &) = delete;
	PageStore &operator=(const PageStore &) = delete;
	bool ok() const { return pages_; }
	bool add(const void *src)
	{
		if (n_ >= cap_)
			return false;
		struct page *page = alloc_page(static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN);
		if (!page)
			return false;
		memcpy(page_address(page), src, PAGE_SIZE);
		pages_[n_++] = page;
		return true;
	}
	unsigned long size() const { return n_; }
	void *at(unsigned long i) const { return page_address(pages_[i]); }
	const struct swsusp_info *header() const { return static_cast<const struct swsusp_info *>(at(0)); }
	unsigned long meta_pages() const { return header()->pages - header()->image_pages - 1; }
	// The frame of data page k, from the metadata.
	unsigned long pfn_of(unsigned long k) const
	{
		return static_cast<const unsigned long *>(at(1 + k / 512))[k % 512];
	}

private:
	struct page **pages_;
	unsigned long cap_;
	unsigned long n_ = 0;
};

unsigned long running_physpages()
{
	unsigned long n = 0;
	for (struct pglist_data *pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
		n += pgdat->node_present_pages;
	return n;
}

// The basic bitmaps for a test's life, and the image memory given back.
class BasicBitmaps {
public:
	BasicBitmaps() : error_(create_basic_memory_bitmaps()) {}
	~BasicBitmaps()
	{
		swsusp_free();
		if (!error_)
			free_basic_memory_bitmaps();
	}
	BasicBitmaps(const BasicBitmaps &) = delete;
	BasicBitmaps &operator=(const BasicBitmaps &) = delete;
	int error() const { return error_; }

private:
	int error_;
};

int save_alone(void *) { return swsusp_save(); }

// Preallocates and copies, the copy with every other processor stopped.
// As when tasks are frozen for hibernation, the allocator fails instead
// of choosing a task to kill while the preallocation squeezes memory.
int take_snapshot()
{
	struct oom_killer_off {
		bool was = oom_killer_disabled;
		oom_killer_off() { oom_killer_disabled = true; }
		~oom_killer_off() { oom_killer_disabled = was; }
	} off;
	if (int error = hibernate_preallocate_memory())
		return error;
	return stop_machine(save_alone, nullptr, nullptr);
}

// Reads the whole stream into store; 0 or the stream's error.
int stream_out(PageStore &store)
{
	struct snapshot_handle handle = {};
	for (;;) {
		const int ret = snapshot_read_next(&handle);
		if (ret <= 0)
			return ret;
		if (ret != static_cast<int>(PAGE_SIZE) || !store.add(handle.buffer))
			return -ENOMEM;
	}
}

// Where each data page of the loaded image lies: straight in its frame
// when the image machinery owns it, else on the safe page of its backup.
// The backups were pushed in frame order, so the list runs backwards.
// Counts the pages that differ from store, and those whose safe page is
// itself one of the image's frames.
struct LoadCheck {
	unsigned long differing = 0;
	unsigned long unsafe_backups = 0;
	unsigned long backups = 0;
};

bool image_frame(const PageStore &store, unsigned long pfn)
{
	unsigned long lo = 0, hi = store.header()->image_pages;
	while (lo < hi) {
		const unsigned long mid = (lo + hi) / 2;
		const unsigned long p = store.pfn_of(mid);
		if (p == pfn)
			return true;
		if (p < pfn)
			lo = mid + 1;
		else
			hi = mid;
	}
	return false;
}

LoadCheck check_loaded(const PageStore &store)
{
	LoadCheck c;
	const unsigned long n = store.header()->image_pages;
	const unsigned long first_data = 1 + store.meta_pages();
	unsigned long nr_pbe = 0;
	for (struct pbe *p = restore_pblist; p; p = p->next)
		nr_pbe++;
	struct pbe **order = static_cast<struct pbe **>(vmalloc((nr_pbe + 1) * sizeof(struct pbe *)));
	if (!order) {
		c.differing = n;
		return c;
	}
	unsigned long i = nr_pbe;
	for (struct pbe *p = restore_pblist; p; p = p->next)
		order[--i] = p;
	c.backups = nr_pbe;
	unsigned long next = 0;
	for (unsigned long k = 0; k < n; k++) {
		const unsigned long pfn = store.pfn_of(k);
		void *where = page_address(pfn_to_page(pfn));
		if (next < nr_pbe && order[next]->orig_address == where) {
			where = order[next]->address;
			if (image_frame(store, page_to_pfn(virt_to_page(where))))
				c.unsafe_backups++;
			next++;
		}
		if (memcmp(where, store.at(first_data + k), PAGE_SIZE))
			c.differing++;
	}
	vfree(order);
	return c;
}

// Writes every page of store into the stream being loaded; 0, or the
// stream's error.
int stream_in(const PageStore &store, struct snapshot_handle *handle)
{
	for (unsigned long k = 0;; k++) {
		const int ret = snapshot_write_next(handle);
		if (ret <= 0)
			return ret;
		if (k >= store.size())
			return -ENODATA;
		memcpy(handle->buffer, store.at(k), PAGE_SIZE);
	}
}

KTEST(snapshot, system_snapshot_streams_out_and_loads_back_onto_safe_pages)
{
	if (totalram_pages < BIG_MACHINE_PAGES)
		KT_SKIP("needs 400 MiB of memory");
	BasicBitmaps bitmaps;
	KT_ASSERT_EQ(bitmaps.error(), 0);
	const unsigned long saved_size = image_size;
	image_size = 0;
	const int error = take_snapshot();
	image_size = saved_size;
	KT_ASSERT_EQ(error, 0);
	const unsigned long total = snapshot_get_image_size();
	PageStore store(total);
	KT_ASSERT(store.ok());
	KT_ASSERT_EQ(stream_out(store), 0);
	KT_ASSERT_EQ(store.size(), total);
	const struct swsusp_info *info = store.header();
	KT_EXPECT_EQ(info->num_physpages, running_physpages());
	KT_EXPECT_EQ(info->pages, total);
	KT_EXPECT_EQ(info->size, total * PAGE_SIZE);
	KT_ASSERT(info->image_pages > 0);
	KT_EXPECT_EQ(store.meta_pages(), snapshot_rules::meta_pages_for(info->image_pages));
	// Ascending frames, the end marker after the last one when there is
	// room.
	for (unsigned long k = 1; k < info->image_pages; k++)
		KT_ASSERT(store.pfn_of(k - 1) < store.pfn_of(k));
	if (info->image_pages % 512)
		KT_EXPECT_EQ(static_cast<const unsigned long *>(store.at(store.meta_pages()))[info->image_pages % 512],
			     END);
	// The stream ends after the last data page.
	struct snapshot_handle again = {};
	again.cur = static_cast<unsigned int>(total);
	KT_EXPECT_EQ(snapshot_read_next(&again), 0);

	swsusp_free();
	struct snapshot_handle handle = {};
	KT_ASSERT_EQ(stream_in(store, &handle), 0);
	snapshot_write_finalize(&handle);
	KT_ASSERT(snapshot_image_loaded(&handle));
	const LoadCheck c = check_loaded(store);
	KT_EXPECT_EQ(c.differing, 0UL);
	KT_EXPECT_EQ(c.unsafe_backups, 0UL);
	// The frames the running kernel uses all went to safe pages.
	KT_EXPECT(c.backups > 0);
}

// A hand-made image of n data pages whose frames are pages the test holds:
// none of them is free, so every one loads onto a safe page.
class MadeImage {
public:
	explicit MadeImage(unsigned long n) : n_(n), held_(n), store_(n + snapshot_rules::meta_pages_for(n) + 1)
	{
		if (!held_.ok() || !store_.ok())
			return;
		unsigned char fill[PAGE_SIZE];
		memset(fill, 0, sizeof(fill));
		for (unsigned long k = 0; k < n; k++)
			if (!held_.add(fill))
				return;
		// Frames in ascending order, as the metadata lists them.
		pfns_ = static_cast<unsigned long *>(vmalloc(n * sizeof(unsigned long)));
		if (!pfns_)
			return;
		for (unsigned long k = 0; k < n; k++)
			pfns_[k] = page_to_pfn(virt_to_page(held_.at(k)));
		for (unsigned long i = 1; i < n; i++)
			for (unsigned long j = i; j > 0 && pfns_[j - 1] > pfns_[j]; j--) {
				const unsigned long t = pfns_[j];
				pfns_[j] = pfns_[j - 1];
				pfns_[j - 1] = t;
			}
		auto *info = reinterpret_cast<struct swsusp_info *>(fill);
		memset(info, 0, sizeof(*info));
		if (arch_hibernation_header_save(info, sizeof(info->uts)))
			return;
		info->num_physpages = running_physpages();
		info->image_pages = n;
		info->pages = n + snapshot_rules::meta_pages_for(n) + 1;
		info->size = info->pages * PAGE_SIZE;
		store_.add(info);
		for (unsigned long m = 0; m < snapshot_rules::meta_pages_for(n); m++) {
			auto *buf = reinterpret_cast<unsigned long *>(fill);
			memset(fill, 0, sizeof(fill));
			for (unsigned long j = 0; j < 512; j++) {
				const unsigned long k = m * 512 + j;
				if (k >= n) {
					buf[j] = END;
					break;
				}
				buf[j] = pfns_[k];
			}
			store_.add(buf);
		}
		for (unsigned long k = 0; k < n; k++) {
			for (unsigned int b = 0; b < PAGE_SIZE; b++)
				fill[b] = static_cast<unsigned char>(k * 7 + b);
			store_.add(fill);
		}
	}
	~MadeImage() { vfree(pfns_); }
	MadeImage(const MadeImage &) = delete;
	MadeImage &operator=(const MadeImage &) = delete;
	bool ok() const { return pfns_ && store_.size() == n_ + snapshot_rules::meta_pages_for(n_) + 1; }
	PageStore &store() { return store_; }
	struct swsusp_info *header() { return static_cast<struct swsusp_info *>(store_.at(0)); }
	unsigned long *meta(unsigned long m) { return static_cast<unsigned long *>(store_.at(1 + m)); }

private:
	unsigned long n_;
	PageStore held_;
	PageStore store_;
	unsigned long *pfns_ = nullptr;
};

KTEST(snapshot, made_images_load_at_the_metadata_page_boundaries)
{
	const unsigned long sizes[] = {1, 511, 512, 513};
	for (unsigned long n : sizes) {
		BasicBitmaps bitmaps;
		KT_ASSERT_EQ(bitmaps.error(), 0);
		MadeImage image(n);
		KT_ASSERT(image.ok());
		struct snapshot_handle handle = {};
		KT_ASSERT_EQ(stream_in(image.store(), &handle), 0);
		snapshot_write_finalize(&handle);
		KT_ASSERT(snapshot_image_loaded(&handle));
		const LoadCheck c = check_loaded(image.store());
		KT_EXPECT_EQ(c.differing, 0UL);
		KT_EXPECT_EQ(c.backups, n);
		KT_EXPECT_EQ(c.unsafe_backups, 0UL);
		KT_EXPECT_EQ(snapshot_write_next(&handle), 0);
	}
}

KTEST(snapshot, bad_headers_and_metadata_are_refused)
{
	struct bad_case {
		const char *what;
		void (*spoil)(MadeImage &);
		int error;
	};
	static const bad_case cases[] = {
		{"architecture record", [](MadeImage &m) { memset(m.header(), 0, 24); }, -EPERM},
		{"one page more memory", [](MadeImage &m) { m.header()->num_physpages++; }, -EPERM},
		{"one page less memory", [](MadeImage &m) { m.header()->num_physpages--; }, -EPERM},
		{"pages below the data pages", [](MadeImage &m) { m.header()->pages = m.header()->image_pages; }, -EPERM},
		{"metadata count off", [](MadeImage &m) { m.header()->pages++; m.header()->size += PAGE_SIZE; }, -EPERM},
		{"size not pages", [](MadeImage &m) { m.header()->size++; }, -EPERM},
		{"frame outside memory", [](MadeImage &m) { m.meta(0)[1] = 1UL << 40; }, -EFAULT},
		{"frame named twice", [](MadeImage &m) { m.meta(0)[1] = m.meta(0)[0]; }, -EFAULT},
		{"end marker early", [](MadeImage &m) { m.meta(0)[2] = END; }, -EFAULT},
	};
	for (const bad_case &bc : cases) {
		BasicBitmaps bitmaps;
		KT_ASSERT_EQ(bitmaps.error(), 0);
		MadeImage image(5);
		KT_ASSERT(image.ok());
		bc.spoil(image);
		struct snapshot_handle handle = {};
		const int ret = stream_in(image.store(), &handle);
		if (ret != bc.error)
			pr_info("snapshot test: case '%s' gave %d\n", bc.what, ret);
		KT_EXPECT_EQ(ret, bc.error);
		KT_EXPECT(!snapshot_image_loaded(&handle));
	}
}

// The first frame of a no-save region below 16 MiB (the legacy hole of a
// PC): forbidden in the basic bitmaps without being the image's own.
unsigned long first_nosave_frame()
{
	for (unsigned long pfn = 1; pfn < 4096; pfn++) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (swsusp_page_is_forbidden(page) && !swsusp_page_is_free(page))
			return pfn;
	}
	return 0;
}

KTEST(snapshot, a_frame_of_a_no_save_region_is_refused)
{
	BasicBitmaps bitmaps;
	KT_ASSERT_EQ(bitmaps.error(), 0);
	const unsigned long pfn = first_nosave_frame();
	if (!pfn)
		KT_SKIP("no no-save frame below 16 MiB");
	MadeImage image(5);
	KT_ASSERT(image.ok());
	// Listed first, the data page would be loaded straight into the
	// region and the frame later freed as if the image owned it.
	image.meta(0)[0] = pfn;
	struct snapshot_handle handle = {};
	KT_EXPECT_EQ(stream_in(image.store(), &handle), -EFAULT);
	KT_EXPECT(!snapshot_image_loaded(&handle));
	struct page *page = pfn_to_page(pfn);
	KT_EXPECT(swsusp_page_is_forbidden(page));
	KT_EXPECT(!swsusp_page_is_free(page));
}

KTEST(snapshot, empty_stream_is_not_a_loaded_image)
{
	BasicBitmaps bitmaps;
	KT_ASSERT_EQ(bitmaps.error(), 0);
	struct snapshot_handle handle = {};
	KT_EXPECT(!snapshot_image_loaded(&handle));
	// Without the basic bitmaps nothing could tell unsafe frames.
	swsusp_free();
	free_basic_memory_bitmaps();
	struct snapshot_handle none = {};
	KT_EXPECT_EQ(snapshot_write_next(&none), -EINVAL);
	KT_ASSERT_EQ(create_basic_memory_bitmaps(), 0);
}

KTEST(snapshot, page_marks_follow_the_basic_bitmaps)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(page);
	// Without the bitmaps, marks read as clear and setting them does
	// nothing.
	swsusp_set_page_forbidden(page);
	KT_EXPECT(!swsusp_page_is_forbidden(page));
	{
		BasicBitmaps bitmaps;
		KT_ASSERT_EQ(bitmaps.error(), 0);
		KT_EXPECT(!swsusp_page_is_forbidden(page));
		swsusp_set_page_forbidden(page);
		swsusp_set_page_free(page);
		KT_EXPECT(swsusp_page_is_forbidden(page));
		KT_EXPECT(swsusp_page_is_free(page));
		swsusp_unset_page_forbidden(page);
		swsusp_unset_page_free(page);
		KT_EXPECT(!swsusp_page_is_forbidden(page));
		KT_EXPECT(!swsusp_page_is_free(page));
		// Creating them again while they exist changes nothing.
		KT_EXPECT_EQ(create_basic_memory_bitmaps(), 0);
		// A safe page is zeroed and owned by the image machinery.
		const unsigned long safe = get_safe_page(GFP_KERNEL);
		KT_ASSERT(safe);
		KT_EXPECT(swsusp_page_is_forbidden(virt_to_page(reinterpret_cast<void *>(safe))));
		KT_EXPECT(swsusp_page_is_free(virt_to_page(reinterpret_cast<void *>(safe))));
		KT_EXPECT_EQ(*reinterpret_cast<unsigned long *>(safe), 0UL);
	}
	__free_page(page);
}

// ---- The image on swap ---------------------------------------------------

constexpr const char *DIR = "/hibkt";
constexpr const char *NODE = "/hibkt/swap";

bool have_root() { return current->fs && current->fs->root.mnt && current->fs->root.dentry; }

// A tblk disk of the given size with a swap header, switched on as a swap
// area and named as the resume device for the test's life.
class ResumeSwap {
public:
	explicit ResumeSwap(u64 sectors)
	{
		if (!have_root() || !current->mm)
			return;
		tblk_config cfg = tblk_basic_config(sectors);
		dev_ = tblk_create(&cfg);
		if (!dev_)
			return;
		bdev_ = bdget_disk(dev_->disk, 0);
		if (!bdev_ || blkdev_get(bdev_, FMODE_READ | FMODE_WRITE, nullptr)) {
			bdev_ = nullptr;
			return;
		}
		KtestPage header;
		if (!header.get())
			return;
		memset(header.data(), 0, PAGE_SIZE);
		union swap_header *h = reinterpret_cast<union swap_header *>(header.data());
		h->info.version = 1;
		h->info.last_page = static_cast<unsigned int>(sectors / 8 - 1);
		memcpy(h->magic.magic, "SWAPSPACE2", 10);
		if (ktest_page_io(bdev_, WRITE, 0, header.get(), PAGE_SIZE))
			return;
		const long mk = sys_mkdir(DIR, 0755);
		if (mk && mk != -EEXIST)
			return;
		if (sys_mount(const_cast<char *>("none"), const_cast<char *>(DIR), const_cast<char *>("ramfs"), 0,
			      nullptr))
			return;
		mounted_ = true;
		if (sys_mknod(NODE, S_IFBLK | 0600, new_encode_dev(disk_devt(dev_->disk))))
			return;
		on_ = sys_swapon(NODE, 0) == 0;
		saved_device_ = swsusp_resume_device;
		saved_block_ = swsusp_resume_block;
		swsusp_resume_device = disk_devt(dev_->disk);
		swsusp_resume_block = 0;
	}
	~ResumeSwap()
	{
		// Slots an image left taken would keep swapoff busy.
		if (on_ && swsusp_swap_in_use())
			free_all_swap_pages(swap_type_of(disk_devt(dev_->disk), 0, nullptr));
		if (on_) {
			swsusp_resume_device = saved_device_;
			swsusp_resume_block = saved_block_;
			sys_swapoff(NODE);
		}
		flush_delayed_fput();
		if (mounted_) {
			sys_unlink(NODE);
			sys_umount(const_cast<char *>(DIR), 0);
		}
		if (bdev_)
			blkdev_put(bdev_, FMODE_READ | FMODE_WRITE);
		if (dev_)
			tblk_destroy(dev_);
	}
	ResumeSwap(const ResumeSwap &) = delete;
	ResumeSwap &operator=(const ResumeSwap &) = delete;
	bool on() const { return on_; }
	// One page of the device, read or written around every cache.
	int io(int rw, sector_t slot, KtestPage &page) const { return ktest_page_io(bdev_, rw, slot * 8, page.get(), PAGE_SIZE); }

private:
	KernelAddrLimitGuard kds_;
	BorrowedMm borrowed_;
	struct tblk_device *dev_ = nullptr;
	struct block_device *bdev_ = nullptr;
	dev_t saved_device_ = 0;
	sector_t saved_block_ = 0;
	bool mounted_ = false;
	bool on_ = false;
};

bool swap_ready(struct ktest *__kt, const ResumeSwap &swap)
{
	if (!have_root()) {
		ktest_skip(__kt, __FILE__, __LINE__, "no root file system");
		return false;
	}
	if (!swap.on()) {
		ktest_fail(__kt, __FILE__, __LINE__, "swap.on()");
		return false;
	}
	return true;
}

const swap_rules::swsusp_header *as_header(const KtestPage &page)
{
	return reinterpret_cast<const swap_rules::swsusp_header *>(page.data());
}

// 256 MiB of swap (a RAM disk that takes pages only as they are written):
// room for the test machine's image uncompressed.
constexpr u64 SWAP_SECTORS = 256ULL * 1024 * 1024 / 512;

KTEST(snapshot, check_without_an_image_leaves_the_swap_area_alone)
{
	ResumeSwap swap(SWAP_SECTORS / 16);
	if (!swap_ready(__kt, swap))
		return;
	KtestPage before;
	KtestPage after;
	KT_ASSERT(before.get() && after.get());
	KT_ASSERT_EQ(swap.io(READ, 0, before), 0);
	KT_EXPECT_EQ(swsusp_check(), -EINVAL);
	KT_ASSERT_EQ(swap.io(READ, 0, after), 0);
	KT_EXPECT(!memcmp(before.data(), after.data(), PAGE_SIZE));
	KT_EXPECT(!swsusp_swap_in_use());
}

// Takes a snapshot, keeps its stream in store and writes it to swap with
// flags; 0 or the first error.
int snapshot_to_swap(PageStore &store, unsigned int flags)
{
	const unsigned long saved_size = image_size;
	image_size = 0;
	int error = take_snapshot();
	image_size = saved_size;
	if (error)
		return error;
	if ((error = stream_out(store)))
		return error;
	error = swsusp_write(flags);
	swsusp_free();
	return error;
}

KTEST(snapshot, image_written_to_swap_reads_back_in_both_forms)
{
	if (totalram_pages < BIG_MACHINE_PAGES)
		KT_SKIP("needs 400 MiB of memory");
	const unsigned int modes[] = {SF_CRC32_MODE, SF_PLATFORM_MODE | SF_NOCOMPRESS_MODE};
	for (unsigned int flags : modes) {
		ResumeSwap swap(SWAP_SECTORS);
		if (!swap_ready(__kt, swap))
			return;
		BasicBitmaps bitmaps;
		KT_ASSERT_EQ(bitmaps.error(), 0);
		PageStore store(totalram_pages);
		KT_ASSERT(store.ok());
		KT_ASSERT_EQ(snapshot_to_swap(store, flags), 0);
		KT_EXPECT(swsusp_swap_in_use());
		KtestPage header;
		KT_ASSERT(header.get());
		KT_ASSERT_EQ(swap.io(READ, 0, header), 0);
		KT_EXPECT(swap_rules::is_hibernate_sig(as_header(header)->sig));
		KT_EXPECT(!memcmp(as_header(header)->orig_sig, "SWAPSPACE2", 10));
		KT_EXPECT_EQ(as_header(header)->flags, flags);
		KT_EXPECT(as_header(header)->image != 0);
		KtestPage marked;
		KT_ASSERT(marked.get());
		memcpy(marked.data(), header.data(), PAGE_SIZE);

		// Found once: the signature goes back at once.
		KT_ASSERT_EQ(swsusp_check(), 0);
		KT_ASSERT_EQ(swap.io(READ, 0, header), 0);
		KT_EXPECT(!memcmp(as_header(header)->sig, "SWAPSPACE2", 10));
		unsigned int read_flags = 0;
		const int error = swsusp_read(&read_flags);
		swsusp_close(FMODE_READ);
		KT_ASSERT_EQ(error, 0);
		KT_EXPECT_EQ(read_flags, flags);
		const LoadCheck c = check_loaded(store);
		KT_EXPECT_EQ(c.differing, 0UL);
		KT_EXPECT_EQ(c.unsafe_backups, 0UL);
		KT_EXPECT_EQ(swsusp_check(), -EINVAL);
		// Marked again (as a suspend to RAM with the image on swap
		// leaves it), unmark puts the swap signature back and gives
		// the slots up; a second time there is nothing to unmark.
		KT_ASSERT_EQ(swap.io(WRITE, 0, marked), 0);
		KT_EXPECT_EQ(swsusp_unmark(), 0);
		KT_EXPECT(!swsusp_swap_in_use());
		KT_ASSERT_EQ(swap.io(READ, 0, header), 0);
		KT_EXPECT(!memcmp(as_header(header)->sig, "SWAPSPACE2", 10));
		KT_EXPECT_EQ(swsusp_unmark(), -ENODEV);
	}
}

constexpr int ANY_ERROR = 1;

KTEST(snapshot, corrupted_images_on_swap_are_refused)
{
	if (totalram_pages < BIG_MACHINE_PAGES)
		KT_SKIP("needs 400 MiB of memory");
	struct corruption {
		const char *what;
		unsigned int flags;
		// Spoils the first map page (entries and next_swap) or a page of
		// the image; the error the read gives (ANY_ERROR: which one
		// depends on what the decompressor makes of the bytes).
		void (*spoil)(const ResumeSwap &, swap_rules::swap_map_page *, sector_t map_slot);
		int error;
	};
	static const corruption cases[] = {
		{"map truncated", SF_NOCOMPRESS_MODE,
		 [](const ResumeSwap &, swap_rules::swap_map_page *map, sector_t) { map->entries[3] = 0; }, -EFAULT},
		{"map chain loops", SF_NOCOMPRESS_MODE,
		 [](const ResumeSwap &, swap_rules::swap_map_page *map, sector_t slot) { map->next_swap = slot; },
		 -EINVAL},
		{"slot past the device", SF_NOCOMPRESS_MODE,
		 [](const ResumeSwap &, swap_rules::swap_map_page *map, sector_t) { map->entries[2] = 1UL << 40; }, -EIO},
		{"chunk length", SF_CRC32_MODE,
		 [](const ResumeSwap &s, swap_rules::swap_map_page *map, sector_t) {
			 KtestPage p;
			 if (!p.get() || s.io(READ, map->entries[1], p))
				 return;
			 const u64 len = 1UL << 20;
			 memcpy(p.data(), &len, sizeof(len));
			 s.io(WRITE, map->entries[1], p);
		 },
		 -1},
		{"chunk bytes", SF_CRC32_MODE,
		 [](const ResumeSwap &s, swap_rules::swap_map_page *map, sector_t) {
			 KtestPage p;
			 if (!p.get() || s.io(READ, map->entries[1], p))
				 return;
			 for (unsigned int i = 8; i < 200; i++)
				 p.data()[i] ^= 0x5a;
			 s.io(WRITE, map->entries[1], p);
		 },
		 ANY_ERROR},
	};
	// One image per form; each case spoils a fresh copy of its pages.
	const unsigned int forms[] = {SF_NOCOMPRESS_MODE, SF_CRC32_MODE};
	for (unsigned int form : forms) {
		ResumeSwap swap(SWAP_SECTORS);
		if (!swap_ready(__kt, swap))
			return;
		BasicBitmaps bitmaps;
		KT_ASSERT_EQ(bitmaps.error(), 0);
		PageStore store(totalram_pages);
		KT_ASSERT(store.ok());
		KT_ASSERT_EQ(snapshot_to_swap(store, form), 0);
		KtestPage header, map, first, pristine_header, pristine_map, pristine_first;
		KT_ASSERT(header.get() && map.get() && first.get());
		KT_ASSERT(pristine_header.get() && pristine_map.get() && pristine_first.get());
		KT_ASSERT_EQ(swap.io(READ, 0, pristine_header), 0);
		const sector_t map_slot = as_header(pristine_header)->image;
		KT_ASSERT_EQ(swap.io(READ, map_slot, pristine_map), 0);
		const sector_t first_slot = reinterpret_cast<swap_rules::swap_map_page *>(pristine_map.data())->entries[1];
		KT_ASSERT_EQ(swap.io(READ, first_slot, pristine_first), 0);
		for (const corruption &cc : cases) {
			if (cc.flags != form)
				continue;
			KT_ASSERT_EQ(swap.io(WRITE, 0, pristine_header), 0);
			KT_ASSERT_EQ(swap.io(WRITE, first_slot, pristine_first), 0);
			memcpy(map.data(), pristine_map.data(), PAGE_SIZE);
			auto *m = reinterpret_cast<swap_rules::swap_map_page *>(map.data());
			KT_ASSERT_EQ(swap.io(WRITE, map_slot, map), 0);
			cc.spoil(swap, m, map_slot);
			KT_ASSERT_EQ(swap.io(WRITE, map_slot, map), 0);

			KT_ASSERT_EQ(swsusp_check(), 0);
			unsigned int flags = 0;
			const int error = swsusp_read(&flags);
			swsusp_close(FMODE_READ);
			if (error != cc.error && cc.error != ANY_ERROR)
				pr_info("snapshot test: corruption '%s' gave %d\n", cc.what, error);
			if (cc.error == ANY_ERROR)
				KT_EXPECT(error != 0);
			else
				KT_EXPECT_EQ(error, cc.error);
			// The system goes on: the image memory is given back and
			// the area is a swap area again.
			swsusp_free();
			KT_EXPECT_EQ(swsusp_check(), -EINVAL);
		}
	}
}

} // namespace
