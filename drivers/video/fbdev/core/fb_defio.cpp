// Deferred I/O: user mappings of a framebuffer kept in ordinary memory.
//
// Every mapped page starts write-protected. The first write to a page
// records it on the driver's page list (once, by ascending index) and arms
// the framebuffer's delayed work; when that runs, every listed page is
// write-protected again and the driver is handed the list, so that it can
// push the changed area to the real display.
//
// Lock order: the inode's lock (fsync), then fbdefio->lock, then the page
// lock. The first-write handler returns with the page locked and
// fbdefio->lock released; the fault code unlocks the page once its table
// entry is writable and dirty, so the cycle, which locks each page before
// write-protecting it, cannot clean the entry before it is set.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>

namespace {

// The page of frame memory at a byte offset: through the kernel's
// virtually mapped area when the memory lies there, else by its physical
// address. Null when there is none.
struct page *deferred_io_page_at(struct fb_info *info, unsigned long offset)
{
	const auto addr = reinterpret_cast<unsigned long>(info->screen_base);
	if (addr >= VMALLOC_START && addr < VMALLOC_END)
		return vmalloc_to_page(info->screen_base + offset);
	const unsigned long pfn = (info->fix.smem_start + offset) >> PAGE_SHIFT;
	if (!pfn_valid(pfn))
		return nullptr;
	return pfn_to_page(pfn);
}

int fb_deferred_io_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	auto *info = static_cast<struct fb_info *>(vma->vm_private_data);
	const unsigned long offset = vmf->pgoff << PAGE_SHIFT;
	if (offset >= info->fix.smem_len)
		return FR_SIGBUS;

	struct page *page = deferred_io_page_at(info, offset);
	if (!page)
		return FR_SIGBUS;

	get_page(page);
	// The mapping and index let the write-protection find this page's
	// user entries again. Once deferred I/O has stopped nothing looks for
	// them, and a mapping set then would stay on the page after cleanup
	// cleared the others, until the driver freed its memory with it: set
	// under the lock that cleanup sets the stop under.
	{
		struct fb_deferred_io *fbdefio = info->fbdefio;
		MutexGuard guard(fbdefio->lock);
		if (fbdefio->stopped) {
			// served as it is; no write is recorded any more
		} else if (vma->vm_file) {
			page->mapping = vma->vm_file->f_mapping;
		} else if (!page->mapping) {
			pr_err("no mapping available\n");
			put_page(page);
			return FR_SIGBUS;
		}
	}
	page->index = vmf->pgoff;
	vmf->page = page;
	return 0;
}

int fb_deferred_io_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	auto *info = static_cast<struct fb_info *>(vma->vm_private_data);
	struct fb_deferred_io *fbdefio = info->fbdefio;

	if (vma->vm_file)
		file_update_time(vma->vm_file);

	MutexGuard guard(fbdefio->lock);
	// Held until the caller has made the entry dirty (see the top); also
	// after cleanup, when the write goes through unrecorded: the fault
	// code retries a write whose page comes back unlocked and unmapped.
	if (fbdefio->stopped) {
		lock_page(page);
		return FR_LOCKED;
	}
	if (list_empty(&fbdefio->pagelist) && fbdefio->first_io)
		fbdefio->first_io(info);
	lock_page(page);

	// Sorted by index, each page at most once: insert before the first
	// entry with a higher index, or at the end.
	struct list_head *before = &fbdefio->pagelist;
	bool listed = false;
	struct page *cur;
	list_for_each_entry(cur, &fbdefio->pagelist, lru) {
		if (cur == page) {
			listed = true;
			break;
		}
		if (cur->index > page->index) {
			before = &cur->lru;
			break;
		}
	}
	if (!listed)
		list_add_tail(&page->lru, before);

	// A cycle already scheduled keeps its time. Queued under the lock, so
	// that cleanup, which sets the stop under it before cancelling, finds
	// every cycle queued before the stop.
	schedule_delayed_work(&info->deferred_work, fbdefio->delay);
	return FR_LOCKED;
}

const struct vm_operations_struct fb_deferred_io_vm_ops = {
	.fault = fb_deferred_io_fault,
	.page_mkwrite = fb_deferred_io_mkwrite,
};

int deferred_io_mark_page_dirty(struct page *page)
{
	if (!PageDirty(page))
		SetPageDirty(page);
	return 0;
}

const struct address_space_operations fb_deferred_io_aops = {
	.set_page_dirty = deferred_io_mark_page_dirty,
};

// Starts a new cycle's list. Called with fbdefio->lock held.
void fb_deferred_io_empty_list_locked(struct fb_deferred_io *fbdefio)
{
	lockdep_assert_held(&fbdefio->lock);
	struct page *page, *next;
	list_for_each_entry_safe(page, next, &fbdefio->pagelist, lru)
		list_del_init(&page->lru);
}

// One cycle: write-protect every page written since the last one, hand
// the list to the driver and start a new list.
void fb_deferred_io_work(struct work_struct *work)
{
	struct fb_info *info = container_of(work, struct fb_info, deferred_work.work);
	struct fb_deferred_io *fbdefio = info->fbdefio;

	MutexGuard guard(fbdefio->lock);
	struct page *page;
	list_for_each_entry(page, &fbdefio->pagelist, lru) {
		lock_page(page);
		page_mkclean(page);
		unlock_page(page);
		cond_resched();
	}
	fbdefio->deferred_io(info, &fbdefio->pagelist);
	fb_deferred_io_empty_list_locked(fbdefio);
}

} // namespace

extern "C" {

int fb_deferred_io_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	(void)datasync;
	auto *info = static_cast<struct fb_info *>(file->private_data);
	struct inode *inode = file_inode(file);
	int err = filemap_write_and_wait_range(file->f_mapping, start, end);
	if (err)
		return err;
	if (!info || !info->fbdefio)
		return 0;

	// Run the cycle now rather than after the delay; never again once
	// cleanup has stopped the framebuffer's deferred I/O.
	MutexGuard guard(inode->i_mutex);
	cancel_delayed_work_sync(&info->deferred_work);
	struct fb_deferred_io *fbdefio = info->fbdefio;
	MutexGuard defio_guard(fbdefio->lock);
	if (fbdefio->stopped)
		return -ENODEV;
	schedule_delayed_work(&info->deferred_work, 0);
	return 0;
}
EXPORT_SYMBOL_GPL(fb_deferred_io_fsync);

int fb_deferred_io_mmap(struct fb_info *info, struct vm_area_struct *vma)
{
	vma->vm_ops = &fb_deferred_io_vm_ops;
	vma->vm_flags |= VMA_DONT_EXPAND | VMA_DONT_DUMP;
	if (!(info->flags & FB_FLAG_VIRTUAL))
		vma->vm_flags |= VMA_IO;
	vma->vm_private_data = info;
	return 0;
}
EXPORT_SYMBOL(fb_deferred_io_mmap);

void fb_deferred_io_init(struct fb_info *info)
{
	struct fb_deferred_io *fbdefio = info->fbdefio;
	// A driver error: nothing to set up without the driver's record.
	if (WARN_ON(!fbdefio))
		return;
	mutex_init(&fbdefio->lock);
	INIT_LIST_HEAD(&fbdefio->pagelist);
	fbdefio->stopped = false;
	if (fbdefio->delay == 0)
		fbdefio->delay = HZ;
	info->fbops->fb_mmap = fb_deferred_io_mmap;
	INIT_DELAYED_WORK(&info->deferred_work, fb_deferred_io_work);
}
EXPORT_SYMBOL_GPL(fb_deferred_io_init);

void fb_deferred_io_open(struct fb_info *info, struct inode *inode, struct file *file)
{
	(void)info;
	(void)inode;
	file->f_mapping->a_ops = &fb_deferred_io_aops;
}
EXPORT_SYMBOL_GPL(fb_deferred_io_open);

void fb_deferred_io_cleanup(struct fb_info *info)
{
	struct fb_deferred_io *fbdefio = info->fbdefio;
	if (WARN_ON(!fbdefio))
		return;
	// Stopped first: no write or fsync queues a cycle after the cancel.
	{
		MutexGuard guard(fbdefio->lock);
		fbdefio->stopped = true;
	}
	cancel_delayed_work_sync(&info->deferred_work);

	// A cycle cancelled before it ran leaves its pages listed: they leave
	// the list here, so that none is freed while still linked into it.
	{
		MutexGuard guard(fbdefio->lock);
		fb_deferred_io_empty_list_locked(fbdefio);
	}

	// The pages go back to their owner without our mapping: a page freed
	// with one would be taken for a page-cache page.
	for (unsigned long offset = 0; offset < info->fix.smem_len; offset += PAGE_SIZE) {
		struct page *page = deferred_io_page_at(info, offset);
		if (page)
			page->mapping = nullptr;
	}
	info->fbops->fb_mmap = nullptr;
}
EXPORT_SYMBOL_GPL(fb_deferred_io_cleanup);

} // extern "C"
