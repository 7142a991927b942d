// Loading a second kernel (kexec) and handing the machine over to it, at
// once on request or, for the crash image, when this kernel crashes.
//
// An image is a list of pages: source pages that hold the new kernel's
// data, each tagged with the physical destination it must be copied to at
// hand-over time. The relocation code copies them in list order while
// nothing else runs, so a source page must never be overwritten before it
// is copied: every source page is either its own destination or no
// destination at all (kimage_alloc_page). Crash images are written
// straight into the region reserved at boot and need no list of pages.
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/ioport.h>
#include <varno/kexec.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/panic.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/kexec.h>
#include <asm/reboot.h>

extern "C" {
struct kimage *kexec_image;
struct kimage *kexec_crash_image;
// Only ever tried: a second loader, a reboot into kexec and a crash that
// find it held give up rather than wait.
DEFINE_MUTEX(kexec_mutex);
int kexec_load_disabled;
bool kexec_in_progress;
}

namespace {

// Image pages are marked reserved and keep their order in the private
// word until they are freed.
struct page *kimage_alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	struct page *pages = alloc_pages(gfp_mask, order);
	if (!pages)
		return nullptr;
	pages->private_ = order;
	for (unsigned long i = 0; i < (1UL << order); i++)
		SetPageReserved(nth_page(pages, i));
	return pages;
}

void kimage_free_pages(struct page *page)
{
	unsigned int order = static_cast<unsigned int>(page->private_);
	page->private_ = 0;
	for (unsigned long i = 0; i < (1UL << order); i++)
		ClearPageReserved(nth_page(page, i));
	__free_pages(page, order);
}

void kimage_free_page_list(struct list_head *list)
{
	for (struct page *page : list_entries_safe<&page::lru>(list)) {
		list_del(&page->lru);
		kimage_free_pages(page);
	}
}

unsigned long page_end(const struct page *pages, unsigned int order)
{
	return page_to_phys(pages) + (PAGE_SIZE << order);
}

// Whether [start, end) is the destination of any part of the image.
bool kimage_is_destination_range(const struct kimage *image, unsigned long start, unsigned long end)
{
	return kimage_segments_overlap(image->segment, image->nr_segments, start, end);
}

kimage_entry_t *entry_slots(kimage_entry_t phys)
{
	return static_cast<kimage_entry_t *>(__va(phys));
}

int kimage_add_entry(struct kimage *image, kimage_entry_t entry)
{
	kimage_entry_cursor cursor{image->entry, image->last_entry};
	int result = kimage_add_entry_at(cursor, entry, [image]() -> kimage_indirection_page {
		// An indirection page is a source page that goes nowhere.
		struct page *page = kimage_alloc_page(image, GFP_KERNEL, ~0UL);
		if (!page)
			return {nullptr, 0};
		return {static_cast<kimage_entry_t *>(page_address(page)), page_to_phys(page)};
	});
	image->entry = cursor.entry;
	image->last_entry = cursor.last_entry;
	return result;
}

int kimage_set_destination(struct kimage *image, unsigned long destination)
{
	destination &= PAGE_MASK;
	int result = kimage_add_entry(image, destination | IND_DESTINATION);
	if (result == 0)
		image->destination = destination;
	return result;
}

int kimage_add_page(struct kimage *image, unsigned long page)
{
	page &= PAGE_MASK;
	int result = kimage_add_entry(image, page | IND_SOURCE);
	if (result == 0)
		image->destination += PAGE_SIZE;
	return result;
}

void kimage_terminate(struct kimage *image)
{
	kimage_entry_cursor cursor{image->entry, image->last_entry};
	kimage_terminate_at(cursor);
	image->entry = cursor.entry;
}

template <typename Visit>
void for_each_kimage_entry(struct kimage *image, Visit visit)
{
	kimage_walk_entries(&image->head, entry_slots, visit, [](kimage_entry_t) {});
}

// The source entry that copies to destination, or null.
kimage_entry_t *kimage_dst_used(struct kimage *image, unsigned long page)
{
	kimage_entry_t *found = nullptr;
	unsigned long destination = 0;
	for_each_kimage_entry(image, [&](kimage_entry_t word, kimage_entry_t *slot) {
		if (word & IND_DESTINATION) {
			destination = word & PAGE_MASK;
		} else if (word & IND_SOURCE) {
			if (page == destination && !found)
				found = slot;
			destination += PAGE_SIZE;
		}
	});
	return found;
}

void kimage_free(struct kimage *image)
{
	if (!image)
		return;
	kimage_free_page_list(&image->dest_pages);
	kimage_free_page_list(&image->unuseable_pages);
	// An indirection page is freed once the walk has left it.
	kimage_walk_entries(
		&image->head, entry_slots,
		[](kimage_entry_t word, kimage_entry_t *) {
			if (word & IND_SOURCE)
				kimage_free_pages(pfn_to_page(word >> PAGE_SHIFT));
		},
		[](kimage_entry_t ind) { kimage_free_pages(pfn_to_page(ind >> PAGE_SHIFT)); });
	machine_kexec_cleanup(image);
	kimage_free_page_list(&image->control_pages);
	kfree(image);
}

// Owns an image under construction; freed whole on any error path.
class ImageRef {
public:
	explicit ImageRef(struct kimage *image) : image_(image) {}
	~ImageRef() { kimage_free(image_); }
	ImageRef(const ImageRef &) = delete;
	ImageRef &operator=(const ImageRef &) = delete;
	struct kimage *get() const { return image_; }
	struct kimage *release()
	{
		struct kimage *image = image_;
		image_ = nullptr;
		return image;
	}

private:
	struct kimage *image_;
};

// The record with its segments checked, in *rimage; 0 or an error.
int do_kimage_alloc(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
		    const struct kexec_segment *segments)
{
	auto *image = static_cast<struct kimage *>(kzalloc(sizeof(struct kimage), GFP_KERNEL));
	if (!image)
		return -ENOMEM;
	image->head = 0;
	image->entry = &image->head;
	image->last_entry = &image->head;
	image->control_page = ~0UL;
	image->start = entry;
	image->type = KEXEC_TYPE_DEFAULT;
	INIT_LIST_HEAD(&image->control_pages);
	INIT_LIST_HEAD(&image->dest_pages);
	INIT_LIST_HEAD(&image->unuseable_pages);
	image->nr_segments = nr_segments;
	memcpy(image->segment, segments, nr_segments * sizeof(struct kexec_segment));

	ImageRef ref(image);
	int result = kimage_check_segments(image->segment, nr_segments);
	if (result)
		return result;
	*rimage = ref.release();
	return 0;
}

int kimage_normal_alloc(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
			const struct kexec_segment *segments)
{
	struct kimage *raw = nullptr;
	int result = do_kimage_alloc(&raw, entry, nr_segments, segments);
	if (result)
		return result;
	ImageRef image(raw);

	image.get()->control_code_page = kimage_alloc_control_pages(image.get(), 1);
	if (!image.get()->control_code_page) {
		pr_err("Could not allocate control_code_buffer\n");
		return -ENOMEM;
	}
	image.get()->swap_page = kimage_alloc_control_pages(image.get(), 0);
	if (!image.get()->swap_page) {
		pr_err("Could not allocate swap buffer\n");
		return -ENOMEM;
	}
	*rimage = image.release();
	return 0;
}

int kimage_crash_alloc(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
		       const struct kexec_segment *segments)
{
	// No region reserved: nothing can lie within it.
	if (crashk_res.end == 0 || entry < crashk_res.start || entry > crashk_res.end)
		return -EADDRNOTAVAIL;

	struct kimage *raw = nullptr;
	int result = do_kimage_alloc(&raw, entry, nr_segments, segments);
	if (result)
		return result;
	ImageRef image(raw);
	image.get()->control_page = crashk_res.start;
	image.get()->type = KEXEC_TYPE_CRASH;

	result = kimage_check_crash_segments(image.get()->segment, nr_segments, crashk_res.start,
					     crashk_res.end);
	if (result)
		return result;

	image.get()->control_code_page = kimage_alloc_control_pages(image.get(), 1);
	if (!image.get()->control_code_page) {
		pr_err("Could not allocate control_code_buffer\n");
		return -ENOMEM;
	}
	*rimage = image.release();
	return 0;
}

struct page *kimage_alloc_normal_control_pages(struct kimage *image, unsigned int order)
{
	// Pages that land on a segment's destination or past the limit are
	// kept aside, so that the allocator offers others, and freed at the
	// end.
	LIST_HEAD(extra_pages);
	struct page *pages = nullptr;
	for (;;) {
		pages = kimage_alloc_pages(GFP_KERNEL, order);
		if (!pages)
			break;
		unsigned long addr = page_to_phys(pages);
		unsigned long eaddr = page_end(pages, order);
		if (eaddr >= KEXEC_CONTROL_MEMORY_LIMIT || kimage_is_destination_range(image, addr, eaddr)) {
			list_add(&pages->lru, &extra_pages);
			pages = nullptr;
			continue;
		}
		break;
	}
	if (pages)
		list_add(&pages->lru, &image->control_pages);
	kimage_free_page_list(&extra_pages);
	return pages;
}

// The region's pages are reserved already: the hole is only found, never
// allocated.
struct page *kimage_alloc_crash_control_pages(struct kimage *image, unsigned int order)
{
	unsigned long size = (1UL << order) << PAGE_SHIFT;
	unsigned long hole_start = (image->control_page + (size - 1)) & ~(size - 1);
	unsigned long hole_end = hole_start + size - 1;
	while (hole_end <= crashk_res.end && hole_end < KEXEC_CONTROL_MEMORY_LIMIT) {
		bool moved = false;
		for (unsigned long i = 0; i < image->nr_segments; i++) {
			unsigned long mstart = image->segment[i].mem;
			unsigned long mend = mstart + image->segment[i].memsz - 1;
			if (image->segment[i].memsz == 0 || hole_end < mstart || hole_start > mend)
				continue;
			hole_start = (mend + (size - 1)) & ~(size - 1);
			hole_end = hole_start + size - 1;
			moved = true;
			break;
		}
		if (!moved) {
			image->control_page = hole_end;
			return pfn_to_page(hole_start >> PAGE_SHIFT);
		}
	}
	return nullptr;
}

int kimage_load_normal_segment(struct kimage *image, const struct kexec_segment *segment)
{
	auto *buf = static_cast<const unsigned char __user *>(segment->buf);
	unsigned long ubytes = segment->bufsz;
	unsigned long mbytes = segment->memsz;
	unsigned long maddr = segment->mem;

	int result = kimage_set_destination(image, maddr);
	if (result)
		return result;

	while (mbytes) {
		struct page *page = kimage_alloc_page(image, GFP_KERNEL, maddr);
		if (!page)
			return -ENOMEM;
		result = kimage_add_page(image, page_to_phys(page));
		if (result)
			return result;

		auto *ptr = static_cast<unsigned char *>(page_address(page));
		memset(ptr, 0, PAGE_SIZE);
		unsigned long offset = maddr & ~PAGE_MASK;
		unsigned long mchunk = min(mbytes, PAGE_SIZE - offset);
		unsigned long uchunk = min(ubytes, mchunk);
		if (uchunk && copy_from_user(ptr + offset, buf, uchunk))
			return -EFAULT;
		ubytes -= uchunk;
		maddr += mchunk;
		buf += mchunk;
		mbytes -= mchunk;
		cond_resched();
	}
	return 0;
}

int kimage_load_crash_segment(struct kimage *image, const struct kexec_segment *segment)
{
	(void)image;
	auto *buf = static_cast<const unsigned char __user *>(segment->buf);
	unsigned long ubytes = segment->bufsz;
	unsigned long mbytes = segment->memsz;
	unsigned long maddr = segment->mem;

	while (mbytes) {
		cond_resched();
		auto *ptr = static_cast<unsigned char *>(__va(maddr & PAGE_MASK));
		unsigned long offset = maddr & ~PAGE_MASK;
		unsigned long mchunk = min(mbytes, PAGE_SIZE - offset);
		unsigned long uchunk = min(ubytes, mchunk);
		if (uchunk < mchunk)
			memset(ptr + offset + uchunk, 0, mchunk - uchunk);
		crash_map_reserved_pages();
		unsigned long left = uchunk ? copy_from_user(ptr + offset, buf, uchunk) : 0;
		crash_unmap_reserved_pages();
		if (left)
			return -EFAULT;
		ubytes -= uchunk;
		maddr += mchunk;
		buf += mchunk;
		mbytes -= mchunk;
	}
	return 0;
}

// The load itself, with kexec_mutex held and the segments in kernel
// memory.
int do_kexec_load(unsigned long entry, unsigned long nr_segments, const struct kexec_segment *segments,
		  unsigned long flags)
{
	struct kimage **dest_image = (flags & KEXEC_ON_CRASH) ? &kexec_crash_image : &kexec_image;

	if (nr_segments == 0) {
		kimage_free(__atomic_exchange_n(dest_image, nullptr, __ATOMIC_SEQ_CST));
		return 0;
	}

	struct kimage *raw = nullptr;
	int result;
	if (flags & KEXEC_ON_CRASH) {
		// A failed load leaves no crash image behind: the old one is
		// gone before the new one is checked.
		kimage_free(__atomic_exchange_n(&kexec_crash_image, nullptr, __ATOMIC_SEQ_CST));
		result = kimage_crash_alloc(&raw, entry, nr_segments, segments);
	} else {
		result = kimage_normal_alloc(&raw, entry, nr_segments, segments);
	}
	if (result)
		return result;
	ImageRef image(raw);

	result = machine_kexec_prepare(image.get());
	if (result)
		return result;

	for (unsigned long i = 0; i < nr_segments; i++) {
		result = image.get()->type == KEXEC_TYPE_CRASH
				 ? kimage_load_crash_segment(image.get(), &image.get()->segment[i])
				 : kimage_load_normal_segment(image.get(), &image.get()->segment[i]);
		if (result)
			return result;
	}
	kimage_terminate(image.get());

	kimage_free(__atomic_exchange_n(dest_image, image.release(), __ATOMIC_SEQ_CST));
	return 0;
}

int kexec_load_allowed()
{
	if (!capable(CAP_SYS_BOOT) || __atomic_load_n(&kexec_load_disabled, __ATOMIC_RELAXED))
		return -EPERM;
	return 0;
}

} // namespace

extern "C" {

int kexec_load_segments(unsigned long entry, unsigned long nr_segments, const struct kexec_segment *segments,
			unsigned long flags)
{
	MutexGuard guard(kexec_mutex, try_to_lock);
	if (!guard.owns_lock())
		return -EBUSY;
	return do_kexec_load(entry, nr_segments, segments, flags);
}

struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order)
{
	if (image->type == KEXEC_TYPE_CRASH)
		return kimage_alloc_crash_control_pages(image, order);
	return kimage_alloc_normal_control_pages(image, order);
}

struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp_mask, unsigned long destination)
{
	// A page kept aside earlier because it is this very destination.
	for (struct page *page : list_entries<&page::lru>(&image->dest_pages)) {
		if (page_to_phys(page) == destination) {
			list_del(&page->lru);
			return page;
		}
	}

	for (;;) {
		struct page *page = kimage_alloc_pages(gfp_mask, 0);
		if (!page)
			return nullptr;
		unsigned long addr = page_to_phys(page);
		if (addr >= KEXEC_SOURCE_MEMORY_LIMIT) {
			list_add(&page->lru, &image->unuseable_pages);
			continue;
		}
		if (addr == destination)
			return page;
		if (!kimage_is_destination_range(image, addr, addr + PAGE_SIZE))
			return page;

		// The page is where some other part of the image goes. When a
		// source page already carries the data for it, the data moves
		// into this page, which is then its own destination, and the
		// old source page, which goes nowhere, serves this call.
		kimage_entry_t *old = kimage_dst_used(image, addr);
		if (old) {
			unsigned long old_addr = *old & PAGE_MASK;
			struct page *old_page = pfn_to_page(old_addr >> PAGE_SHIFT);
			memcpy(page_address(page), page_address(old_page), PAGE_SIZE);
			*old = addr | (*old & ~PAGE_MASK);
			return old_page;
		}
		list_add(&page->lru, &image->dest_pages);
	}
}

long sys_kexec_load(unsigned long entry, unsigned long nr_segments, struct kexec_segment __user *segments,
		    unsigned long flags)
{
	int result = kexec_load_allowed();
	if (result)
		return result;
	result = kexec_check_load_flags(flags, nr_segments, false);
	if (result)
		return result;

	struct kexec_segment copy[KEXEC_SEGMENT_MAX];
	if (nr_segments && copy_from_user(copy, segments, nr_segments * sizeof(copy[0])))
		return -EFAULT;
	return kexec_load_segments(entry, nr_segments, copy, flags);
}

long compat_sys_kexec_load(compat_ulong_t entry, compat_ulong_t nr_segments,
			   struct compat_kexec_segment __user *segments, compat_ulong_t flags)
{
	int result = kexec_load_allowed();
	if (result)
		return result;
	result = kexec_check_load_flags(flags, nr_segments, true);
	if (result)
		return result;

	struct kexec_segment copy[KEXEC_SEGMENT_MAX];
	for (unsigned long i = 0; i < nr_segments; i++) {
		struct compat_kexec_segment in;
		if (copy_from_user(&in, &segments[i], sizeof(in)))
			return -EFAULT;
		copy[i].buf = compat_ptr(in.buf);
		copy[i].bufsz = in.bufsz;
		copy[i].mem = in.mem;
		copy[i].memsz = in.memsz;
	}
	return kexec_load_segments(entry, nr_segments, copy, flags);
}

int kernel_kexec(void)
{
	MutexGuard guard(kexec_mutex, try_to_lock);
	if (!guard.owns_lock())
		return -EBUSY;
	if (!kexec_image)
		return -EINVAL;

	kexec_in_progress = true;
	kernel_restart_prepare(nullptr);
	migrate_to_reboot_cpu();
	// The shutdown below takes the other processors down itself.
	cpu_hotplug_enable();
	pr_emerg("Starting new kernel\n");
	machine_shutdown();
	machine_kexec(kexec_image);
}

bool kexec_should_crash(struct task_struct *p)
{
	return in_interrupt() || !p->pid || p->pid == 1 || panic_on_oops;
}

void crash_kexec(struct pt_regs *regs)
{
	// A load, a normal hand-over or another crash under way: give up.
	MutexGuard guard(kexec_mutex, try_to_lock);
	if (!guard.owns_lock())
		return;
	if (!kexec_crash_image)
		return;
	struct pt_regs fixed_regs;
	crash_setup_regs(&fixed_regs, regs);
	crash_save_vmcoreinfo();
	machine_crash_shutdown(&fixed_regs);
	machine_kexec(kexec_crash_image);
}

// Writes into the crash region need no mapping change on this machine.
void crash_map_reserved_pages(void)
{
}

void crash_unmap_reserved_pages(void)
{
}

} // extern "C"
