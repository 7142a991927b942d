// tmpfs page lookup on an internal file: holes read as no page and cost
// nothing, the largest index, reads beyond the size, zero-filled pages
// with their block charge, writeback that keeps pages in memory without a
// swap area, truncation giving every charge back, a fault inside a range
// being hole-punched waiting for the punch, and the write seal refused
// while a page is pinned.
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/memory.h>
#include <varno/mm_types.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/shmem_fs.h>
#include <varno/writeback.h>

namespace {

constexpr long PAGE = 4096;

} // namespace

KTEST(shmem, page_lookup_modes)
{
	struct file *file = shmem_kernel_file_setup("ktest", 4 * PAGE, SHMEM_NORESERVE);
	KT_ASSERT(!IS_ERR(file));
	struct inode *inode = file_inode(file);
	struct page *page = reinterpret_cast<struct page *>(1);

	// A hole inside the size: no page, nothing charged.
	KT_EXPECT_EQ(shmem_getpage_gfp(inode, 1, &page, SGP_READ, GFP_KERNEL, nullptr), 0);
	KT_EXPECT(page == nullptr);
	KT_EXPECT_EQ(inode->i_blocks, 0ul);
	KT_EXPECT_EQ(inode->i_mapping->nrpages, 0ul);

	// Beyond the size only writers and preallocation get pages; beyond
	// the largest file nobody does.
	KT_EXPECT_EQ(shmem_getpage_gfp(inode, 4, &page, SGP_CACHE, GFP_KERNEL, nullptr), -EINVAL);
	KT_EXPECT_EQ(shmem_getpage_gfp(inode, SHMEM_MAX_INDEX + 1, &page, SGP_WRITE, GFP_KERNEL, nullptr), -EFBIG);

	// A cache request fills the hole with a zeroed, up-to-date page.
	KT_ASSERT(shmem_getpage_gfp(inode, 2, &page, SGP_CACHE, GFP_KERNEL, nullptr) == 0);
	KT_ASSERT(page != nullptr);
	KT_EXPECT(PageLocked(page) && PageUptodate(page) && PageSwapBacked(page));
	const unsigned char *bytes = static_cast<const unsigned char *>(page_address(page));
	KT_EXPECT(bytes[0] == 0 && bytes[PAGE - 1] == 0);
	KT_EXPECT_EQ(inode->i_blocks, 8ul);
	KT_EXPECT_EQ(SHMEM_I(inode)->alloced, 1ul);

	// Reclaim asking to write it: no swap area, so it stays dirty and
	// locked, and reclaim is told to keep it active.
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.for_reclaim = 1;
	KT_EXPECT_EQ(inode->i_mapping->a_ops->writepage(page, &wbc), 0x80000);
	KT_EXPECT(PageLocked(page) && PageDirty(page));
	KT_EXPECT(page->mapping == inode->i_mapping);
	unlock_page(page);
	put_page(page);

	// Truncation to nothing gives the page and its charges back.
	shmem_truncate_range(inode, 0, -1);
	KT_EXPECT_EQ(inode->i_mapping->nrpages, 0ul);
	KT_EXPECT_EQ(SHMEM_I(inode)->alloced, 0ul);
	KT_EXPECT_EQ(inode->i_blocks, 0ul);
	fput(file);
}

KTEST(shmem, new_inodes_refuse_seals)
{
	struct file *file = shmem_file_setup("ktest", 0, SHMEM_NORESERVE);
	KT_ASSERT(!IS_ERR(file));
	KT_EXPECT_EQ(shmem_get_seals(file), static_cast<int>(F_SEAL_SEAL));
	KT_EXPECT_EQ(shmem_add_seals(file, F_SEAL_WRITE), -EPERM);
	KT_EXPECT_EQ(shmem_fcntl(file, 0, 0), -EINVAL);
	KT_EXPECT_EQ(shmem_fcntl(file, 1033, 1UL << 32), -EINVAL);
	KT_EXPECT(shmem_mapping(file->f_mapping));
	// A poisoned page leaves the file as from any page cache.
	KT_EXPECT(file->f_mapping->a_ops->error_remove_page == generic_error_remove_page);
	fput(file);
}

KTEST(shmem, write_seal_refuses_a_pinned_page_and_leaves_no_trace)
{
	struct file *file = shmem_file_setup("ktest-seal-pins", PAGE, SHMEM_NORESERVE);
	KT_ASSERT(!IS_ERR(file));
	SHMEM_I(file_inode(file))->seals &= ~F_SEAL_SEAL;
	struct address_space *mapping = file->f_mapping;
	// The reference the look-up hands out is neither the cache's nor a
	// mapping's: a pin, as a buffer of direct I/O holds one.
	struct page *page = shmem_read_mapping_page_gfp(mapping, 0, mapping_gfp_mask(mapping));
	KT_ASSERT(!IS_ERR(page));

	KT_EXPECT_EQ(shmem_add_seals(file, F_SEAL_WRITE | F_SEAL_GROW), -EBUSY);
	KT_EXPECT_EQ(shmem_get_seals(file), 0);
	// Writable shared mappings are allowed again, and the pin tags are gone.
	KT_EXPECT_EQ(atomic_read(&mapping->i_mmap_writable), 0);
	KT_EXPECT(!radix_tree_tagged(&mapping->page_tree, PAGECACHE_TAG_TOWRITE));

	page_cache_release(page);
	KT_EXPECT_EQ(shmem_add_seals(file, F_SEAL_WRITE | F_SEAL_GROW), 0);
	KT_EXPECT_EQ(shmem_get_seals(file), static_cast<int>(F_SEAL_WRITE | F_SEAL_GROW));
	KT_EXPECT_EQ(atomic_read(&mapping->i_mmap_writable), -1);
	fput(file);
}

namespace {

// A fault on a tmpfs mapping, made from a thread of its own that holds the
// mapping's mmap_sem for reading as the fault handler does, and gives it
// back unless the fault let it go.
struct PunchFault {
	struct vm_area_struct *vma;
	unsigned int flags;
	bool started;
	bool done;
	int result;
};

int punch_fault_thread(void *data)
{
	auto *f = static_cast<PunchFault *>(data);
	struct mm_struct *mm = f->vma->vm_mm;
	down_read(&mm->mmap_sem);
	struct vm_fault vmf = {};
	vmf.flags = f->flags;
	vmf.pgoff = 1;
	WRITE_ONCE(f->started, true);
	const int result = f->vma->vm_ops->fault(f->vma, &vmf);
	if (!(static_cast<unsigned int>(result) & FR_RETRY))
		up_read(&mm->mmap_sem);
	f->result = result;
	WRITE_ONCE(f->done, true);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST(shmem, fault_in_a_punched_range_waits_and_lets_mmap_sem_go_when_it_may_retry)
{
	struct file *file = shmem_kernel_file_setup("ktest", 4 * PAGE, SHMEM_NORESERVE);
	KT_ASSERT(!IS_ERR(file));
	auto *mm = static_cast<struct mm_struct *>(kzalloc(sizeof(struct mm_struct), GFP_KERNEL));
	KT_ASSERT(mm != nullptr);
	init_rwsem(&mm->mmap_sem);
	struct vm_area_struct vma = {};
	vma.vm_start = 0;
	vma.vm_end = 4 * PAGE;
	vma.vm_mm = mm;
	vma.vm_file = file;
	KT_ASSERT_EQ(file->f_op->mmap(file, &vma), 0);
	struct inode *inode = file_inode(file);

	const struct {
		unsigned int flags;
		unsigned int result;
		bool sem_held_while_waiting;
		// A fault that lets mmap_sem go holds the file itself.
		long file_count_while_waiting;
	} cases[] = {
		{FLT_ALLOW_RETRY, FR_RETRY, false, 2},
		{FLT_ALLOW_RETRY | FLT_RETRY_NOWAIT, FR_NOPAGE, true, 1},
		{0, FR_NOPAGE, true, 1},
	};
	for (const auto &c : cases) {
		// A punch of pages 0 to 2 in progress, as fallocate publishes it.
		wait_queue_head_t waitq;
		init_waitqueue_head(&waitq);
		struct shmem_falloc punch = {.waitq = &waitq, .start = 0, .next = 3, .nr_falloced = 0, .nr_unswapped = 0};
		{
			SpinLockGuard guard(inode->i_lock);
			inode->i_private = &punch;
		}
		PunchFault f{&vma, c.flags, false, false, 0};
		struct task_struct *t = kthread_run(punch_fault_thread, &f, "ktest-shmem-fault");
		KT_ASSERT(!IS_ERR(t));
		ktest_wait_until([&] {
			return READ_ONCE(f.done) || (READ_ONCE(f.started) && READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE);
		});
		KT_EXPECT(!READ_ONCE(f.done));
		KT_EXPECT_EQ(rwsem_is_locked(&mm->mmap_sem), c.sem_held_while_waiting);
		KT_EXPECT_EQ(file_count(file), c.file_count_while_waiting);
		{
			// The punch ends: waiters go in the section that clears
			// i_private, as the queue lives on this stack.
			SpinLockGuard guard(inode->i_lock);
			inode->i_private = nullptr;
			wake_up_all(&waitq);
		}
		ktest_wait_until([&] { return READ_ONCE(f.done); });
		kthread_stop(t);
		KT_EXPECT_EQ(static_cast<unsigned int>(f.result), c.result);
		KT_EXPECT(!rwsem_is_locked(&mm->mmap_sem));
		KT_EXPECT_EQ(file_count(file), 1l);
		// Nothing was filled in behind the punch.
		KT_EXPECT_EQ(inode->i_mapping->nrpages, 0ul);
	}
	kfree(mm);
	fput(file);
}
