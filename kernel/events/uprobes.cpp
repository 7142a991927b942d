// User-space probes: the registry of probes (one per inode and offset),
// breakpoints planted by replacing the page in each process that maps the
// probed part of the file, the reactions to mmap, munmap, fork and exit,
// the per-thread step state, the out-of-line page and return probes.
//
// Lock order: dup_mmap_sem (write, registration only), a probe's
// register_rwsem, a file's i_mmap_mutex (only while collecting mappings),
// an mm's mmap_sem, a probe's consumer_rwsem. The tree is searched under
// uprobes_treelock and every lookup takes a reference before the lock
// goes. mmap processing of one inode is serialised by its hashed
// uprobes_mmap_mutex. Handlers run in the probed thread, in process
// context, on its way back to user mode.
#include <asm/kdebug.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/uprobes.h>
#include <uapi/varno/sched.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kdebug.h>
#include <varno/lockdep.h>
#include <varno/memcontrol.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmu_notifier.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/pagemap.h>
#include <varno/percpu-rwsem.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rbtree.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/shmem_fs.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/task_work.h>
#include <varno/uaccess.h>
#include <varno/uprobes.h>
#include <varno/wait.h>

// One probe. Freed when ref reaches 0; the tree holds one reference
// until the last consumer goes.
struct uprobe {
	struct rb_node rb_node; // uprobes_treelock; cleared once deleted
	atomic_t ref;
	struct rw_semaphore register_rwsem; // registration changes against handler runs
	struct rw_semaphore consumer_rwsem; // the consumer list and the instruction copy
	struct list_head pending_list;      // the hashed uprobes_mmap_mutex
	struct uprobe_consumer *consumers;  // newest first
	struct inode *inode;                // a reference held until deletion
	loff_t offset;
	unsigned long flags; // UPROBE_COPY_INSN
	struct arch_uprobe arch;
};

// A redirected return address, one per pending return probe.
struct return_instance {
	struct uprobe *uprobe; // a reference held
	unsigned long func;
	unsigned long orig_ret_vaddr;
	bool chained; // pushed while the return address was already the trampoline
	struct return_instance *next;
};

// One page of 32 slots of 128 bytes; slot 0 is the return trampoline.
struct xol_area {
	wait_queue_head_t wq; // threads waiting for a free slot
	atomic_t slot_count;  // slots in use, the trampoline included
	unsigned long *bitmap;
	struct page *page;
	unsigned long vaddr;
};

namespace {

// Bit of uprobe.flags: the instruction is copied and analysed.
constexpr unsigned int UPROBE_COPY_INSN = 0;
constexpr unsigned int UPROBES_HASH_SZ = 13;
constexpr unsigned int UINSNS_PER_PAGE = PAGE_SIZE / UPROBE_XOL_SLOT_BYTES;
constexpr unsigned int MAX_URETPROBE_DEPTH = 64;
static_assert(UINSNS_PER_PAGE == 32);

constinit struct rb_root uprobes_tree = RB_ROOT;
constinit DEFINE_SPINLOCK(uprobes_treelock);
// Serialise uprobe_mmap of one inode, chosen by its address.
struct mutex uprobes_mmap_mutex[UPROBES_HASH_SZ];
// Fork holds it for reading while it copies mappings, registration for
// writing: a child either gets the parent's breakpoints with the pages,
// or is seen by the registration's walk.
struct percpu_rw_semaphore dup_mmap_sem;

struct mutex &uprobes_mmap_hash(const struct inode *inode)
{
	return uprobes_mmap_mutex[reinterpret_cast<unsigned long>(inode) % UPROBES_HASH_SZ];
}

class PercpuReadGuard {
public:
	[[nodiscard]] explicit PercpuReadGuard(struct percpu_rw_semaphore &sem) : sem_(&sem) { percpu_down_read(sem_); }
	~PercpuReadGuard() { percpu_up_read(sem_); }
	PercpuReadGuard(const PercpuReadGuard &) = delete;
	PercpuReadGuard &operator=(const PercpuReadGuard &) = delete;

private:
	struct percpu_rw_semaphore *sem_;
};

class PercpuWriteGuard {
public:
	[[nodiscard]] explicit PercpuWriteGuard(struct percpu_rw_semaphore &sem) : sem_(&sem)
	{
		percpu_down_write(sem_);
	}
	~PercpuWriteGuard() { percpu_up_write(sem_); }
	PercpuWriteGuard(const PercpuWriteGuard &) = delete;
	PercpuWriteGuard &operator=(const PercpuWriteGuard &) = delete;

private:
	struct percpu_rw_semaphore *sem_;
};

// Holds a page's lock for the rest of a scope.
class PageLock {
public:
	[[nodiscard]] explicit PageLock(struct page *page) : page_(page) { lock_page(page_); }
	~PageLock() { unlock_page(page_); }
	PageLock(const PageLock &) = delete;
	PageLock &operator=(const PageLock &) = delete;

private:
	struct page *page_;
};

bool is_swbp_insn(const u8 *insn) { return *insn == UPROBE_SWBP_INSN; }
bool is_trap_insn(const u8 *insn) { return is_swbp_insn(insn); }

// Mappings that may hold breakpoints: executable private file mappings;
// one that is being installed into must also be read-only.
bool valid_vma(const struct vm_area_struct *vma, bool is_register)
{
	unsigned long flags = VMA_HUGETLB | VMA_MAY_EXEC | VMA_SHARED;
	if (is_register)
		flags |= VMA_WRITE;
	return vma->vm_file && (vma->vm_flags & flags) == VMA_MAY_EXEC;
}

unsigned long offset_to_vaddr(const struct vm_area_struct *vma, loff_t offset)
{
	return vma->vm_start + static_cast<unsigned long>(offset) - (vma->vm_pgoff << PAGE_SHIFT);
}

loff_t vaddr_to_offset(const struct vm_area_struct *vma, unsigned long vaddr)
{
	return static_cast<loff_t>((vma->vm_pgoff << PAGE_SHIFT) + (vaddr - vma->vm_start));
}

void copy_from_page(struct page *page, unsigned long vaddr, void *dst, size_t len)
{
	memcpy(dst, static_cast<char *>(page_address(page)) + (vaddr & ~PAGE_MASK), len);
}

void copy_to_page(struct page *page, unsigned long vaddr, const void *src, size_t len)
{
	memcpy(static_cast<char *>(page_address(page)) + (vaddr & ~PAGE_MASK), src, len);
}

void uprobe_warn(struct task_struct *t, const char *msg)
{
	printk(KERN_WARNING "uprobe: %s:%d failed to %s\n", current->comm, current->pid, msg);
	(void)t;
}

// ------------------------------------------------------------ the registry

struct uprobe *get_uprobe(struct uprobe *uprobe)
{
	atomic_inc(&uprobe->ref);
	return uprobe;
}

void put_uprobe(struct uprobe *uprobe)
{
	if (atomic_dec_and_test(&uprobe->ref))
		kfree(uprobe);
}

int match_uprobe(const struct inode *inode, loff_t offset, const struct uprobe *r)
{
	if (inode < r->inode)
		return -1;
	if (inode > r->inode)
		return 1;
	if (offset < r->offset)
		return -1;
	if (offset > r->offset)
		return 1;
	return 0;
}

struct uprobe *__find_uprobe_locked(struct inode *inode, loff_t offset)
{
	lockdep_assert_held(&uprobes_treelock);
	struct rb_node *n = uprobes_tree.rb_node;
	while (n) {
		struct uprobe *uprobe = rb_entry(n, struct uprobe, rb_node);
		const int match = match_uprobe(inode, offset, uprobe);
		if (!match)
			return get_uprobe(uprobe);
		n = match < 0 ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

// The probe at (inode, offset) with a reference, or none.
struct uprobe *find_uprobe(struct inode *inode, loff_t offset)
{
	SpinLockGuard guard(uprobes_treelock);
	return __find_uprobe_locked(inode, offset);
}

// Links uprobe into the tree unless one for its place is there already:
// then that one is returned with a reference.
struct uprobe *__insert_uprobe_locked(struct uprobe *uprobe)
{
	lockdep_assert_held(&uprobes_treelock);
	struct rb_node **p = &uprobes_tree.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct uprobe *u = rb_entry(parent, struct uprobe, rb_node);
		const int match = match_uprobe(uprobe->inode, uprobe->offset, u);
		if (!match)
			return get_uprobe(u);
		p = match < 0 ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&uprobe->rb_node, parent, p);
	rb_insert_color(&uprobe->rb_node, &uprobes_tree);
	// One for the tree, one for the caller.
	atomic_set(&uprobe->ref, 2);
	return nullptr;
}

struct uprobe *alloc_uprobe(struct inode *inode, loff_t offset)
{
	auto *uprobe = static_cast<struct uprobe *>(kzalloc(sizeof(struct uprobe), GFP_KERNEL));
	if (!uprobe)
		return nullptr;
	uprobe->inode = igrab(inode);
	uprobe->offset = offset;
	init_rwsem(&uprobe->register_rwsem);
	init_rwsem(&uprobe->consumer_rwsem);
	INIT_LIST_HEAD(&uprobe->pending_list);

	struct uprobe *cur;
	{
		SpinLockGuard guard(uprobes_treelock);
		cur = __insert_uprobe_locked(uprobe);
	}
	if (cur) {
		iput(uprobe->inode);
		kfree(uprobe);
		return cur;
	}
	return uprobe;
}

bool uprobe_is_active(const struct uprobe *uprobe) { return !RB_EMPTY_NODE(&uprobe->rb_node); }

void delete_uprobe(struct uprobe *uprobe)
{
	{
		SpinLockGuard guard(uprobes_treelock);
		rb_erase(&uprobe->rb_node, &uprobes_tree);
		RB_CLEAR_NODE(&uprobe->rb_node);
	}
	iput(uprobe->inode);
	put_uprobe(uprobe);
}

bool no_uprobe_events() { return RB_EMPTY_ROOT(&uprobes_tree); }

void consumer_add(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
	WriteSemGuard guard(uprobe->consumer_rwsem);
	uc->next = uprobe->consumers;
	uprobe->consumers = uc;
}

bool consumer_del(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
	WriteSemGuard guard(uprobe->consumer_rwsem);
	for (struct uprobe_consumer **con = &uprobe->consumers; *con; con = &(*con)->next) {
		if (*con == uc) {
			*con = uc->next;
			return true;
		}
	}
	return false;
}

bool consumer_filter(struct uprobe_consumer *uc, enum uprobe_filter_ctx ctx, struct mm_struct *mm)
{
	return !uc->filter || uc->filter(uc, ctx, mm);
}

// Whether any consumer wants breakpoints in mm.
bool filter_chain(struct uprobe *uprobe, enum uprobe_filter_ctx ctx, struct mm_struct *mm)
{
	ReadSemGuard guard(uprobe->consumer_rwsem);
	for (struct uprobe_consumer *uc = uprobe->consumers; uc; uc = uc->next)
		if (consumer_filter(uc, ctx, mm))
			return true;
	return false;
}

// ------------------------------------------------------------ the instruction

// The page of the file at index, read through its own path.
struct page *read_file_page(struct address_space *mapping, pgoff_t index, struct file *filp)
{
	if (shmem_mapping(mapping))
		return shmem_read_mapping_page_gfp(mapping, index, mapping_gfp_mask(mapping));
	return read_mapping_page(mapping, index, filp);
}

// Reads MAX_UINSN_BYTES at the probe's offset (fewer at the end of the
// file, or when a later page cannot be read; the rest stays zero). -EIO
// when not one byte could be read, whatever the failing read answered.
int copy_insn(struct uprobe *uprobe, struct file *filp)
{
	struct address_space *mapping = uprobe->inode->i_mapping;
	const loff_t size = i_size_read(uprobe->inode);
	loff_t offs = uprobe->offset;
	u8 *dst = uprobe->arch.insn;
	size_t left = MAX_UINSN_BYTES;
	size_t copied = 0;
	while (left && offs < size) {
		const unsigned long in_page = static_cast<unsigned long>(offs) & ~PAGE_MASK;
		size_t len = min<size_t>(left, PAGE_SIZE - in_page);
		len = min<size_t>(len, static_cast<size_t>(size - offs));
		struct page *page = read_file_page(mapping, static_cast<pgoff_t>(offs >> PAGE_SHIFT), filp);
		if (IS_ERR(page))
			break;
		copy_from_page(page, in_page, dst + copied, len);
		page_cache_release(page);
		copied += len;
		left -= len;
		offs += static_cast<loff_t>(len);
	}
	return copied ? 0 : -EIO;
}

int prepare_uprobe(struct uprobe *uprobe, struct file *file, struct mm_struct *mm, unsigned long vaddr)
{
	if (test_bit(UPROBE_COPY_INSN, &uprobe->flags))
		return 0;
	WriteSemGuard guard(uprobe->consumer_rwsem);
	if (test_bit(UPROBE_COPY_INSN, &uprobe->flags))
		return 0;
	if (int ret = copy_insn(uprobe, file))
		return ret;
	if (is_trap_insn(uprobe->arch.insn))
		return -ENOTSUPP;
	if (int ret = arch_uprobe_analyze_insn(&uprobe->arch, mm, vaddr))
		return ret;
	// The analysis is seen before the flag that says it is done.
	smp_wmb();
	set_bit(UPROBE_COPY_INSN, &uprobe->flags);
	return 0;
}

// ------------------------------------------------------------ writing into a process

// 1 when the page must change to hold opcode at vaddr, 0 when it already
// does.
int verify_opcode(struct page *page, unsigned long vaddr, u8 opcode)
{
	u8 old;
	copy_from_page(page, vaddr, &old, 1);
	const bool has_swbp = is_swbp_insn(&old);
	if (opcode == UPROBE_SWBP_INSN)
		return has_swbp ? 0 : 1;
	return has_swbp ? 1 : 0;
}

// Puts kpage where page is mapped at addr in vma: kpage becomes an
// anonymous page of the mapping. -EAGAIN when the entry changed meanwhile.
int __replace_page(struct vm_area_struct *vma, unsigned long addr, struct page *page, struct page *kpage)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long mmun_start = addr & PAGE_MASK;
	const unsigned long mmun_end = mmun_start + PAGE_SIZE;
	PageLock page_lock(page);
	mmu_notifier_invalidate_range_start(mm, mmun_start, mmun_end);
	int err = -EAGAIN;
	spinlock_t *ptl;
	if (pte_t *ptep = page_check_address(page, mm, addr, &ptl, 0)) {
		get_page(kpage);
		page_add_new_anon_rmap(kpage, vma, addr);
		if (!PageAnon(page)) {
			add_mm_counter_fast(mm, MM_FILEPAGES, -1);
			add_mm_counter_fast(mm, MM_ANONPAGES, 1);
		}
		const pte_t entry = pfn_pte(page_to_pfn(kpage), vma->vm_page_prot);
		ptep_clear_flush(vma, addr, ptep);
		mmu_notifier_change_pte(mm, addr, entry);
		set_pte_at(mm, addr, ptep, entry);
		page_remove_rmap(page);
		if (!page_mapped(page))
			try_to_free_swap(page);
		pte_unmap_unlock(ptep, ptl);
		if (vma->vm_flags & VMA_LOCKED)
			munlock_vma_page(page);
		// The reference the entry held.
		put_page(page);
		err = 0;
	}
	mmu_notifier_invalidate_range_end(mm, mmun_start, mmun_end);
	return err;
}

// Writes one byte into mm at vaddr, through a private anonymous copy of
// the page. Called with mm->mmap_sem held.
int uprobe_write_opcode(struct mm_struct *mm, unsigned long vaddr, u8 opcode)
{
	for (;;) {
		struct page *old_page;
		struct vm_area_struct *vma;
		// Read access, forced: the mapping need not be writable.
		long got = get_user_pages(nullptr, mm, vaddr, 1, 0, 1, &old_page, &vma);
		if (got <= 0)
			return got ? static_cast<int>(got) : -EFAULT;
		int ret = verify_opcode(old_page, vaddr, opcode);
		if (ret > 0) {
			ret = anon_vma_prepare(vma);
			struct page *new_page = nullptr;
			if (!ret) {
				new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
				ret = new_page ? 0 : -ENOMEM;
			}
			if (!ret && mem_cgroup_charge_anon(new_page, mm, GFP_KERNEL))
				ret = -ENOMEM;
			if (!ret) {
				__SetPageUptodate(new_page);
				copy_page(page_address(new_page), page_address(old_page));
				copy_to_page(new_page, vaddr, &opcode, 1);
				ret = __replace_page(vma, vaddr, old_page, new_page);
				if (ret)
					mem_cgroup_uncharge_page(new_page);
			}
			if (new_page)
				put_page(new_page);
		}
		put_page(old_page);
		if (ret != -EAGAIN)
			return ret;
	}
}

int set_swbp(struct arch_uprobe *, struct mm_struct *mm, unsigned long vaddr)
{
	return uprobe_write_opcode(mm, vaddr, UPROBE_SWBP_INSN);
}

int set_orig_insn(struct arch_uprobe *auprobe, struct mm_struct *mm, unsigned long vaddr)
{
	return uprobe_write_opcode(mm, vaddr, auprobe->insn[0]);
}

int install_breakpoint(struct uprobe *uprobe, struct mm_struct *mm, struct vm_area_struct *vma,
		       unsigned long vaddr)
{
	if (int ret = prepare_uprobe(uprobe, vma->vm_file, mm, vaddr))
		return ret;
	// Set first, so that a racing hit is not taken for a stray int3.
	const bool first_uprobe = !test_bit(MMF_HAS_UPROBES, &mm->flags);
	if (first_uprobe)
		set_bit(MMF_HAS_UPROBES, &mm->flags);
	const int ret = set_swbp(&uprobe->arch, mm, vaddr);
	if (!ret)
		clear_bit(MMF_RECALC_UPROBES, &mm->flags);
	else if (first_uprobe)
		clear_bit(MMF_HAS_UPROBES, &mm->flags);
	return ret;
}

int remove_breakpoint(struct uprobe *uprobe, struct mm_struct *mm, unsigned long vaddr)
{
	set_bit(MMF_RECALC_UPROBES, &mm->flags);
	return set_orig_insn(&uprobe->arch, mm, vaddr);
}

// ------------------------------------------------------------ all mappings of a probe

struct map_info {
	struct map_info *next;
	struct mm_struct *mm;
	unsigned long vaddr;
};

struct map_info *free_map_info(struct map_info *info)
{
	struct map_info *next = info->next;
	kfree(info);
	return next;
}

// The (mm, address) of every live address space that maps the probe's
// page eligibly, each with a user reference on the mm.
struct map_info *build_map_info(struct address_space *mapping, loff_t offset, bool is_register)
{
	const pgoff_t pgoff = static_cast<pgoff_t>(offset >> PAGE_SHIFT);
	struct map_info *curr = nullptr, *prev = nullptr, *free = nullptr;
	for (;;) {
		int more = 0;
		{
			MutexGuard guard(mapping->i_mmap_mutex);
			struct vm_area_struct *vma;
			vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff, pgoff)
			{
				if (!valid_vma(vma, is_register))
					continue;
				if (!prev && !more) {
					// Not sleeping under the mutex: the rest is
					// allocated after it is dropped.
					prev = static_cast<struct map_info *>(kmalloc(sizeof(struct map_info), gfp_t(GFP_NOWAIT) | gfp_t(GFP_NOWARN)));
					if (prev)
						prev->next = nullptr;
				}
				if (!prev) {
					more++;
					continue;
				}
				if (!atomic_inc_not_zero(&vma->vm_mm->mm_users))
					continue;
				struct map_info *info = prev;
				prev = prev->next;
				info->next = curr;
				curr = info;
				info->mm = vma->vm_mm;
				info->vaddr = offset_to_vaddr(vma, offset);
			}
		}
		if (!more)
			break;
		// Start again with enough records: release what was taken.
		prev = curr;
		while (curr) {
			mmput(curr->mm);
			curr = curr->next;
		}
		for (; more > 0; more--) {
			auto *info = static_cast<struct map_info *>(kmalloc(sizeof(struct map_info), GFP_KERNEL));
			if (!info) {
				curr = static_cast<struct map_info *>(ERR_PTR(-ENOMEM));
				free = prev;
				prev = nullptr;
				break;
			}
			info->next = prev;
			prev = info;
		}
		if (IS_ERR(curr))
			break;
	}
	while (prev)
		prev = free_map_info(prev);
	while (free)
		free = free_map_info(free);
	return curr;
}

// Installs (new: the consumer being added) or removes (new: none)
// breakpoints in every address space that maps the probe.
int register_for_each_vma(struct uprobe *uprobe, struct uprobe_consumer *uc_new)
{
	const bool is_register = uc_new != nullptr;
	PercpuWriteGuard dup_guard(dup_mmap_sem);
	struct map_info *info = build_map_info(uprobe->inode->i_mapping, uprobe->offset, is_register);
	if (IS_ERR(info))
		return static_cast<int>(PTR_ERR(info));

	int err = 0;
	while (info) {
		struct mm_struct *mm = info->mm;
		if (!(err && is_register)) {
			WriteSemGuard guard(mm->mmap_sem);
			struct vm_area_struct *vma = find_vma(mm, info->vaddr);
			if (vma && valid_vma(vma, is_register) && file_inode(vma->vm_file) == uprobe->inode &&
			    vma->vm_start <= info->vaddr && vaddr_to_offset(vma, info->vaddr) == uprobe->offset) {
				if (is_register) {
					if (consumer_filter(uc_new, UPROBE_FILTER_REGISTER, mm))
						err = install_breakpoint(uprobe, mm, vma, info->vaddr);
				} else if (test_bit(MMF_HAS_UPROBES, &mm->flags)) {
					if (!filter_chain(uprobe, UPROBE_FILTER_UNREGISTER, mm))
						err |= remove_breakpoint(uprobe, mm, info->vaddr);
				}
			}
		}
		mmput(mm);
		info = free_map_info(info);
	}
	return err;
}

void __uprobe_unregister(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
	if (WARN_ON(!consumer_del(uprobe, uc)))
		return;
	const int err = register_for_each_vma(uprobe, nullptr);
	// The probe stays while some process may still hold its breakpoint.
	if (!uprobe->consumers && !err)
		delete_uprobe(uprobe);
}

} // namespace

extern "C" int uprobe_register(struct inode *inode, loff_t offset, struct uprobe_consumer *uc)
{
	if (!uc->handler && !uc->ret_handler)
		return -EINVAL;
	// Breakpoints are planted from the page cache.
	struct address_space *mapping = inode->i_mapping;
	if (!mapping || ((!mapping->a_ops || !mapping->a_ops->readpage) && !shmem_mapping(mapping)))
		return -EIO;
	if (offset < 0 || offset > i_size_read(inode))
		return -EINVAL;

	for (;;) {
		struct uprobe *uprobe = alloc_uprobe(inode, offset);
		if (!uprobe)
			return -ENOMEM;
		int ret = -EAGAIN;
		{
			WriteSemGuard guard(uprobe->register_rwsem);
			// A probe deleted meanwhile is left to its last user.
			if (uprobe_is_active(uprobe)) {
				consumer_add(uprobe, uc);
				ret = register_for_each_vma(uprobe, uc);
				if (ret)
					__uprobe_unregister(uprobe, uc);
			}
		}
		put_uprobe(uprobe);
		if (ret != -EAGAIN)
			return ret;
	}
}
EXPORT_SYMBOL_GPL(uprobe_register);

extern "C" int uprobe_apply(struct inode *inode, loff_t offset, struct uprobe_consumer *uc, bool add)
{
	struct uprobe *uprobe = find_uprobe(inode, offset);
	if (!uprobe)
		return -ENOENT;
	int ret = -ENOENT;
	{
		WriteSemGuard guard(uprobe->register_rwsem);
		struct uprobe_consumer *con = uprobe->consumers;
		while (con && con != uc)
			con = con->next;
		if (con)
			ret = register_for_each_vma(uprobe, add ? uc : nullptr);
	}
	put_uprobe(uprobe);
	return ret;
}
EXPORT_SYMBOL_GPL(uprobe_apply);

extern "C" void uprobe_unregister(struct inode *inode, loff_t offset, struct uprobe_consumer *uc)
{
	struct uprobe *uprobe = find_uprobe(inode, offset);
	if (WARN_ON(!uprobe))
		return;
	{
		WriteSemGuard guard(uprobe->register_rwsem);
		__uprobe_unregister(uprobe, uc);
	}
	put_uprobe(uprobe);
}
EXPORT_SYMBOL_GPL(uprobe_unregister);

// ------------------------------------------------------------ mmap and munmap

namespace {

// One probe of inode whose offset lies in [min, max], or none.
struct rb_node *find_node_in_range_locked(struct inode *inode, loff_t min, loff_t max)
{
	struct rb_node *n = uprobes_tree.rb_node;
	while (n) {
		struct uprobe *u = rb_entry(n, struct uprobe, rb_node);
		if (inode < u->inode) {
			n = n->rb_left;
		} else if (inode > u->inode) {
			n = n->rb_right;
		} else if (max < u->offset) {
			n = n->rb_left;
		} else if (min > u->offset) {
			n = n->rb_right;
		} else {
			break;
		}
	}
	return n;
}

// Collects, each with a reference, the probes of inode mapped by vma
// between start and end. Called with the inode's uprobes_mmap_mutex held.
void build_probe_list(struct inode *inode, struct vm_area_struct *vma, unsigned long start, unsigned long end,
		      struct list_head *head)
{
	INIT_LIST_HEAD(head);
	const loff_t min = vaddr_to_offset(vma, start);
	const loff_t max = min + static_cast<loff_t>(end - start) - 1;
	SpinLockGuard guard(uprobes_treelock);
	struct rb_node *n = find_node_in_range_locked(inode, min, max);
	if (!n)
		return;
	for (struct rb_node *t = n; t; t = rb_prev(t)) {
		struct uprobe *u = rb_entry(t, struct uprobe, rb_node);
		if (u->inode != inode || u->offset < min)
			break;
		list_add(&u->pending_list, head);
		get_uprobe(u);
	}
	for (struct rb_node *t = rb_next(n); t; t = rb_next(t)) {
		struct uprobe *u = rb_entry(t, struct uprobe, rb_node);
		if (u->inode != inode || u->offset > max)
			break;
		list_add(&u->pending_list, head);
		get_uprobe(u);
	}
}

bool vma_has_uprobes(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct inode *inode = file_inode(vma->vm_file);
	const loff_t min = vaddr_to_offset(vma, start);
	const loff_t max = min + static_cast<loff_t>(end - start) - 1;
	SpinLockGuard guard(uprobes_treelock);
	return find_node_in_range_locked(inode, min, max) != nullptr;
}

} // namespace

extern "C" int uprobe_mmap(struct vm_area_struct *vma)
{
	if (no_uprobe_events() || !valid_vma(vma, true))
		return 0;
	struct inode *inode = file_inode(vma->vm_file);
	if (!inode)
		return 0;
	MutexGuard guard(uprobes_mmap_hash(inode));
	struct list_head tmp_list;
	build_probe_list(inode, vma, vma->vm_start, vma->vm_end, &tmp_list);
	struct uprobe *uprobe, *u;
	list_for_each_entry_safe(uprobe, u, &tmp_list, pending_list)
	{
		if (!fatal_signal_pending(current) && filter_chain(uprobe, UPROBE_FILTER_MMAP, vma->vm_mm)) {
			// An instruction that cannot be probed leaves this
			// mapping as it is.
			(void)install_breakpoint(uprobe, vma->vm_mm, vma, offset_to_vaddr(vma, uprobe->offset));
		}
		put_uprobe(uprobe);
	}
	return 0;
}

extern "C" void uprobe_munmap(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	if (no_uprobe_events() || !valid_vma(vma, false))
		return;
	struct mm_struct *mm = vma->vm_mm;
	// The address space is being torn down.
	if (!atomic_read(&mm->mm_users))
		return;
	if (!test_bit(MMF_HAS_UPROBES, &mm->flags) || test_bit(MMF_RECALC_UPROBES, &mm->flags))
		return;
	if (vma_has_uprobes(vma, start, end))
		set_bit(MMF_RECALC_UPROBES, &mm->flags);
}

// ------------------------------------------------------------ the out-of-line page

namespace {

void free_xol_area(struct xol_area *area)
{
	if (area->page)
		put_page(area->page);
	kfree(area->bitmap);
	kfree(area);
}

// Maps area into mm unless mm has one already (-EALREADY).
int xol_add_vma(struct mm_struct *mm, struct xol_area *area)
{
	WriteSemGuard guard(mm->mmap_sem);
	if (mm->uprobes_state.xol_area)
		return -EALREADY;
	if (!area->vaddr) {
		// Near the top of the task's address space, out of the way.
		const unsigned long vaddr = get_unmapped_area(nullptr, task_size_current() - PAGE_SIZE, PAGE_SIZE, 0, 0);
		if (IS_ERR_VALUE(vaddr))
			return static_cast<int>(vaddr);
		area->vaddr = vaddr;
	}
	if (int ret = install_special_mapping(mm, area->vaddr, PAGE_SIZE,
					      VMA_EXEC | VMA_MAY_EXEC | VMA_DONT_COPY | VMA_IO, &area->page))
		return ret;
	// The area is complete before threads can see it.
	smp_wmb();
	mm->uprobes_state.xol_area = area;
	return 0;
}

// The current process's area, created at vaddr (0: anywhere) unless
// another thread made one first.
struct xol_area *__create_xol_area(unsigned long vaddr)
{
	struct mm_struct *mm = current->mm;
	auto *area = static_cast<struct xol_area *>(kzalloc(sizeof(struct xol_area), GFP_KERNEL));
	if (!area)
		return nullptr;
	area->bitmap = static_cast<unsigned long *>(kzalloc(BITS_TO_LONGS(UINSNS_PER_PAGE) * sizeof(long), GFP_KERNEL));
	area->page = alloc_page(gfp_t(GFP_HIGHUSER) | gfp_t(GFP_ZERO));
	if (!area->bitmap || !area->page) {
		free_xol_area(area);
		return nullptr;
	}
	area->vaddr = vaddr;
	init_waitqueue_head(&area->wq);
	// Slot 0: the return trampoline, a lone breakpoint.
	set_bit(0, area->bitmap);
	atomic_set(&area->slot_count, 1);
	const u8 insn = UPROBE_SWBP_INSN;
	copy_to_page(area->page, 0, &insn, UPROBE_SWBP_INSN_SIZE);

	const int ret = xol_add_vma(mm, area);
	if (!ret)
		return area;
	free_xol_area(area);
	if (ret == -EALREADY)
		return READ_ONCE(mm->uprobes_state.xol_area);
	return nullptr;
}

struct xol_area *get_xol_area()
{
	struct mm_struct *mm = current->mm;
	if (!READ_ONCE(mm->uprobes_state.xol_area))
		__create_xol_area(0);
	struct xol_area *area = READ_ONCE(mm->uprobes_state.xol_area);
	smp_rmb();
	return area;
}

unsigned long xol_take_insn_slot(struct xol_area *area)
{
	for (;;) {
		const unsigned long slot_nr = find_first_zero_bit(area->bitmap, UINSNS_PER_PAGE);
		if (slot_nr < UINSNS_PER_PAGE) {
			if (!test_and_set_bit(static_cast<long>(slot_nr), area->bitmap)) {
				atomic_inc(&area->slot_count);
				return area->vaddr + slot_nr * UPROBE_XOL_SLOT_BYTES;
			}
			continue;
		}
		wait_event(area->wq, atomic_read(&area->slot_count) < static_cast<int>(UINSNS_PER_PAGE));
	}
}

// A slot of the current process's area holding the probe's instruction,
// or 0.
unsigned long xol_get_insn_slot(struct uprobe *uprobe)
{
	struct xol_area *area = get_xol_area();
	if (!area)
		return 0;
	const unsigned long xol_vaddr = xol_take_insn_slot(area);
	arch_uprobe_copy_ixol(area->page, xol_vaddr, uprobe->arch.ixol, sizeof(uprobe->arch.ixol));
	return xol_vaddr;
}

void xol_free_insn_slot(struct task_struct *tsk)
{
	if (!tsk->mm || !tsk->mm->uprobes_state.xol_area || !tsk->utask)
		return;
	const unsigned long slot_addr = tsk->utask->xol_vaddr;
	if (unlikely(!slot_addr))
		return;
	struct xol_area *area = tsk->mm->uprobes_state.xol_area;
	const unsigned long vma_end = area->vaddr + PAGE_SIZE;
	if (area->vaddr <= slot_addr && slot_addr < vma_end) {
		const unsigned long offset = slot_addr - area->vaddr;
		clear_bit(static_cast<long>(offset / UPROBE_XOL_SLOT_BYTES), area->bitmap);
		atomic_dec(&area->slot_count);
		smp_mb__after_atomic();
		if (waitqueue_active(&area->wq))
			wake_up(&area->wq);
		tsk->utask->xol_vaddr = 0;
	}
}

unsigned long get_trampoline_vaddr()
{
	struct xol_area *area = READ_ONCE(current->mm->uprobes_state.xol_area);
	return area ? area->vaddr : static_cast<unsigned long>(-1);
}

} // namespace

extern "C" void uprobe_clear_state(struct mm_struct *mm)
{
	struct xol_area *area = mm->uprobes_state.xol_area;
	if (!area)
		return;
	mm->uprobes_state.xol_area = nullptr;
	free_xol_area(area);
}

extern "C" void uprobe_start_dup_mmap(void) { percpu_down_read(&dup_mmap_sem); }
extern "C" void uprobe_end_dup_mmap(void) { percpu_up_read(&dup_mmap_sem); }

extern "C" void uprobe_dup_mmap(struct mm_struct *oldmm, struct mm_struct *newmm)
{
	// The area's mapping is not copied; the child makes its own.
	newmm->uprobes_state.xol_area = nullptr;
	if (test_bit(MMF_HAS_UPROBES, &oldmm->flags)) {
		set_bit(MMF_HAS_UPROBES, &newmm->flags);
		set_bit(MMF_RECALC_UPROBES, &newmm->flags);
	}
}

// ------------------------------------------------------------ threads

namespace {

struct uprobe_task *get_utask()
{
	if (!current->utask)
		current->utask = static_cast<struct uprobe_task *>(kzalloc(sizeof(struct uprobe_task), GFP_KERNEL));
	return current->utask;
}

struct return_instance *free_ret_instance(struct return_instance *ri)
{
	struct return_instance *next = ri->next;
	put_uprobe(ri->uprobe);
	kfree(ri);
	return next;
}

int dup_utask(struct task_struct *t, struct uprobe_task *o_utask)
{
	auto *n_utask = static_cast<struct uprobe_task *>(kzalloc(sizeof(struct uprobe_task), GFP_KERNEL));
	if (!n_utask)
		return -ENOMEM;
	t->utask = n_utask;
	struct return_instance **p = &n_utask->return_instances;
	for (struct return_instance *o = o_utask->return_instances; o; o = o->next) {
		auto *n = static_cast<struct return_instance *>(kmalloc(sizeof(struct return_instance), GFP_KERNEL));
		if (!n)
			return -ENOMEM;
		*n = *o;
		get_uprobe(n->uprobe);
		n->next = nullptr;
		*p = n;
		p = &n->next;
		n_utask->depth++;
	}
	return 0;
}

// Runs in a new child on its first way to user mode: it gets its own
// out-of-line page where the parent has one, for the return addresses
// it inherited.
void dup_xol_work(struct callback_head *work)
{
	(void)work;
	if (current->flags & PF_EXITING)
		return;
	if (!__create_xol_area(current->utask->dup_xol_addr) && !fatal_signal_pending(current))
		uprobe_warn(current, "dup xol area");
}

} // namespace

extern "C" void uprobe_free_utask(struct task_struct *t)
{
	struct uprobe_task *utask = t->utask;
	if (!utask)
		return;
	if (utask->active_uprobe)
		put_uprobe(utask->active_uprobe);
	for (struct return_instance *ri = utask->return_instances; ri;)
		ri = free_ret_instance(ri);
	xol_free_insn_slot(t);
	kfree(utask);
	t->utask = nullptr;
}

extern "C" void uprobe_copy_process(struct task_struct *t, unsigned long flags)
{
	struct uprobe_task *utask = current->utask;
	struct mm_struct *mm = current->mm;
	t->utask = nullptr;
	if (!utask || !utask->return_instances)
		return;
	// A thread of the same process starts in other code.
	if (mm == t->mm && !(flags & CLONE_VFORK))
		return;
	if (dup_utask(t, utask))
		return uprobe_warn(t, "dup ret instances");
	struct xol_area *area = mm->uprobes_state.xol_area;
	if (!area)
		return uprobe_warn(t, "dup xol area");
	if (mm == t->mm)
		return;
	t->utask->dup_xol_addr = area->vaddr;
	init_task_work(&t->utask->dup_xol_work, dup_xol_work);
	task_work_add(t, &t->utask->dup_xol_work, true);
}

extern "C" unsigned long uprobe_get_swbp_addr(struct pt_regs *regs) { return regs->ip - UPROBE_SWBP_INSN_SIZE; }

extern "C" unsigned long uprobe_get_trap_addr(struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;
	if (unlikely(utask && utask->active_uprobe))
		return utask->vaddr;
	return regs->ip;
}

// ------------------------------------------------------------ hits

namespace {

// Whether the byte at vaddr is a breakpoint: 1, 0, or a negative error.
int is_trap_at_addr(struct mm_struct *mm, unsigned long vaddr)
{
	u8 opcode;
	// Without faulting first: mmap_sem is held.
	if (!copy_from_user_nmi(&opcode, reinterpret_cast<const void __user *>(vaddr), sizeof(opcode)))
		return is_trap_insn(&opcode);
	struct page *page;
	const long got = get_user_pages(current, mm, vaddr, 1, 0, 1, &page, nullptr);
	if (got < 0)
		return static_cast<int>(got);
	if (!got)
		return -EFAULT;
	copy_from_page(page, vaddr, &opcode, 1);
	put_page(page);
	return is_trap_insn(&opcode);
}

void mmf_recalc_uprobes(struct mm_struct *mm)
{
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (!valid_vma(vma, false))
			continue;
		// A probe somewhere in a valid mapping: it may be planted.
		if (vma_has_uprobes(vma, vma->vm_start, vma->vm_end))
			return;
	}
	clear_bit(MMF_HAS_UPROBES, &mm->flags);
}

struct uprobe *find_active_uprobe(unsigned long bp_vaddr, int *is_swbp)
{
	struct mm_struct *mm = current->mm;
	struct uprobe *uprobe = nullptr;
	ReadSemGuard guard(mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, bp_vaddr);
	if (vma && vma->vm_start <= bp_vaddr) {
		if (valid_vma(vma, false))
			uprobe = find_uprobe(file_inode(vma->vm_file), vaddr_to_offset(vma, bp_vaddr));
		if (!uprobe)
			*is_swbp = is_trap_at_addr(mm, bp_vaddr);
	} else {
		*is_swbp = -EFAULT;
	}
	if (!uprobe && test_and_clear_bit(MMF_RECALC_UPROBES, &mm->flags))
		mmf_recalc_uprobes(mm);
	return uprobe;
}

// Takes the breakpoint out of every mapping of the probe in mm.
int unapply_uprobe(struct uprobe *uprobe, struct mm_struct *mm)
{
	int err = 0;
	ReadSemGuard guard(mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (!valid_vma(vma, false) || file_inode(vma->vm_file) != uprobe->inode)
			continue;
		const loff_t offset = static_cast<loff_t>(vma->vm_pgoff << PAGE_SHIFT);
		if (uprobe->offset < offset || uprobe->offset >= offset + static_cast<loff_t>(vma->vm_end - vma->vm_start))
			continue;
		err |= remove_breakpoint(uprobe, mm, offset_to_vaddr(vma, uprobe->offset));
	}
	return err;
}

void prepare_uretprobe(struct uprobe *uprobe, struct pt_regs *regs)
{
	if (!get_xol_area())
		return;
	struct uprobe_task *utask = get_utask();
	if (!utask)
		return;
	if (utask->depth >= MAX_URETPROBE_DEPTH) {
		printk_ratelimited(KERN_INFO "uprobe: omit uretprobe due to nestedness limit pid/tgid=%d/%d\n",
				   current->pid, current->tgid);
		return;
	}
	auto *ri = static_cast<struct return_instance *>(kzalloc(sizeof(struct return_instance), GFP_KERNEL));
	if (!ri)
		return;
	const unsigned long trampoline_vaddr = get_trampoline_vaddr();
	unsigned long orig_ret_vaddr = arch_uretprobe_hijack_return_addr(trampoline_vaddr, regs);
	if (orig_ret_vaddr == static_cast<unsigned long>(-1)) {
		kfree(ri);
		return;
	}
	bool chained = false;
	if (orig_ret_vaddr == trampoline_vaddr) {
		// A tail call: the caller's instance already holds the real
		// return address.
		if (!utask->return_instances) {
			printk(KERN_WARNING "uprobe: unable to set uretprobe pid/tgid=%d/%d\n", current->pid,
			       current->tgid);
			kfree(ri);
			return;
		}
		chained = true;
		orig_ret_vaddr = utask->return_instances->orig_ret_vaddr;
	}
	ri->uprobe = get_uprobe(uprobe);
	ri->func = regs->ip;
	ri->orig_ret_vaddr = orig_ret_vaddr;
	ri->chained = chained;
	utask->depth++;
	ri->next = utask->return_instances;
	utask->return_instances = ri;
}

void handler_chain(struct uprobe *uprobe, struct pt_regs *regs)
{
	int remove = UPROBE_HANDLER_REMOVE;
	bool need_prep = false;
	bool has_consumers;
	{
		ReadSemGuard guard(uprobe->register_rwsem);
		for (struct uprobe_consumer *uc = uprobe->consumers; uc; uc = uc->next) {
			int rc = 0;
			if (uc->handler) {
				rc = uc->handler(uc, regs);
				WARN(rc & ~UPROBE_HANDLER_MASK, "bad rc=0x%x from %pf()\n", rc,
				     reinterpret_cast<void *>(uc->handler));
			}
			if (uc->ret_handler)
				need_prep = true;
			remove &= rc;
		}
		if (need_prep && !remove)
			prepare_uretprobe(uprobe, regs);
		has_consumers = uprobe->consumers != nullptr;
		if (remove && has_consumers) {
			WARN_ON(!uprobe_is_active(uprobe));
			unapply_uprobe(uprobe, current->mm);
		}
	}
}

void handle_uretprobe_chain(struct return_instance *ri, struct pt_regs *regs)
{
	struct uprobe *uprobe = ri->uprobe;
	ReadSemGuard guard(uprobe->register_rwsem);
	for (struct uprobe_consumer *uc = uprobe->consumers; uc; uc = uc->next)
		if (uc->ret_handler)
			uc->ret_handler(uc, ri->func, regs);
}

// The thread returned through the trampoline: back to the real return
// address, and the return handlers of every instance this return ends.
void handle_trampoline(struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;
	struct return_instance *ri = utask->return_instances;
	regs->ip = ri->orig_ret_vaddr;
	for (;;) {
		handle_uretprobe_chain(ri, regs);
		const bool chained = ri->chained;
		ri = free_ret_instance(ri);
		utask->depth--;
		if (!chained || !ri)
			break;
	}
	utask->return_instances = ri;
}

// Prepares the step of the probed instruction from a slot. 0 when the
// thread now steps; else it re-executes the breakpoint.
int pre_ssout(struct uprobe *uprobe, struct pt_regs *regs, unsigned long bp_vaddr)
{
	struct uprobe_task *utask = get_utask();
	if (!utask)
		return -ENOMEM;
	const unsigned long xol_vaddr = xol_get_insn_slot(uprobe);
	if (!xol_vaddr)
		return -ENOMEM;
	utask->xol_vaddr = xol_vaddr;
	utask->vaddr = bp_vaddr;
	if (int err = arch_uprobe_pre_xol(&uprobe->arch, regs)) {
		xol_free_insn_slot(current);
		return err;
	}
	utask->active_uprobe = uprobe;
	utask->state = UTASK_SSTEP;
	return 0;
}

void handle_swbp(struct pt_regs *regs)
{
	const unsigned long bp_vaddr = uprobe_get_swbp_addr(regs);
	if (bp_vaddr == get_trampoline_vaddr()) {
		if (current->utask && current->utask->return_instances)
			return handle_trampoline(regs);
		printk(KERN_WARNING "uprobe: unable to handle uretprobe pid/tgid=%d/%d\n", current->pid,
		       current->tgid);
	}

	int is_swbp = 0;
	struct uprobe *uprobe = find_active_uprobe(bp_vaddr, &is_swbp);
	if (!uprobe) {
		if (is_swbp > 0) {
			// A breakpoint of the program's own.
			send_sig(SIGTRAP, current, 0);
		} else {
			// Removed meanwhile, or unreadable: run what is there
			// now.
			regs->ip = bp_vaddr;
		}
		return;
	}
	regs->ip = bp_vaddr;

	// The analysis is seen once its flag is.
	const bool prepared = test_bit(UPROBE_COPY_INSN, &uprobe->flags);
	smp_rmb();
	if (prepared && get_utask() && !arch_uprobe_ignore(&uprobe->arch, regs)) {
		handler_chain(uprobe, regs);
		if (!arch_uprobe_skip_sstep(&uprobe->arch, regs) && !pre_ssout(uprobe, regs, bp_vaddr))
			return; // the step keeps the reference
	}
	put_uprobe(uprobe);
}

void handle_singlestep(struct uprobe_task *utask, struct pt_regs *regs)
{
	struct uprobe *uprobe = utask->active_uprobe;
	int err = 0;
	if (utask->state == UTASK_SSTEP_ACK)
		err = arch_uprobe_post_xol(&uprobe->arch, regs);
	else if (utask->state == UTASK_SSTEP_TRAPPED)
		arch_uprobe_abort_xol(&uprobe->arch, regs);
	else
		WARN_ON_ONCE(1);

	put_uprobe(uprobe);
	utask->active_uprobe = nullptr;
	utask->state = UTASK_RUNNING;
	xol_free_insn_slot(current);
	{
		// Signals held back during the step are delivered now.
		SpinLockIrqGuard guard(current->sighand->siglock);
		recalc_sigpending();
	}
	if (unlikely(err)) {
		uprobe_warn(current, "execute the probed insn, sending SIGILL.");
		force_sig_info(SIGILL, SEND_SIG_FORCED, current);
	}
}

} // namespace

extern "C" void uprobe_notify_resume(struct pt_regs *regs)
{
	clear_tsk_thread_flag(current, TIF_UPROBE);
	struct uprobe_task *utask = current->utask;
	if (utask && utask->active_uprobe)
		handle_singlestep(utask, regs);
	else
		handle_swbp(regs);
}

extern "C" bool uprobe_deny_signal(void)
{
	struct task_struct *t = current;
	struct uprobe_task *utask = t->utask;
	if (!utask || !utask->active_uprobe)
		return false;
	WARN_ON_ONCE(utask->state != UTASK_SSTEP);
	if (signal_pending(t)) {
		{
			SpinLockIrqGuard guard(t->sighand->siglock);
			clear_tsk_thread_flag(t, TIF_SIGPENDING);
		}
		// The step ends first; the signal follows it.
		if (__fatal_signal_pending(t) || arch_uprobe_xol_was_trapped(t)) {
			utask->state = UTASK_SSTEP_TRAPPED;
			set_tsk_thread_flag(t, TIF_UPROBE);
		}
	}
	return true;
}

extern "C" int uprobe_pre_sstep_notifier(struct pt_regs *)
{
	if (!current->mm)
		return 0;
	if (!test_bit(MMF_HAS_UPROBES, &current->mm->flags) &&
	    (!current->utask || !current->utask->return_instances))
		return 0;
	set_tsk_thread_flag(current, TIF_UPROBE);
	return 1;
}

extern "C" int uprobe_post_sstep_notifier(struct pt_regs *)
{
	struct uprobe_task *utask = current->utask;
	if (!current->mm || !utask || !utask->active_uprobe)
		return 0;
	utask->state = UTASK_SSTEP_ACK;
	set_tsk_thread_flag(current, TIF_UPROBE);
	return 1;
}

extern "C" int arch_uprobe_exception_notify(struct notifier_block *self, unsigned long val, void *data);

// After the kernel-probe hook (0x7fffffff): kernel probes see a trap first.
constinit struct notifier_block uprobe_exception_nb = {arch_uprobe_exception_notify, nullptr, 0x7ffffffe};

namespace {

int __init init_uprobes()
{
	for (auto &m : uprobes_mmap_mutex)
		mutex_init(&m);
	if (percpu_init_rwsem(&dup_mmap_sem))
		return -ENOMEM;
	return register_die_notifier(&uprobe_exception_nb);
}

} // namespace

device_initcall(init_uprobes);
