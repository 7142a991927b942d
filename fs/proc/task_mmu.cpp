// The per-task views of an address space: the memory figures of status,
// stat and statm, the mapping listings maps and smaps, the page-by-page
// pagemap and the reference reset clear_refs.
#include <varno/capability.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/kstrtox.h>
#include <varno/memory.h>
#include <varno/mempolicy.h>
#include <varno/huge_mm.h>
#include <varno/mm.h>
#include <varno/mmu_notifier.h>
#include <varno/page-flags.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/swapops.h>
#include <varno/uaccess.h>

#include <asm/pgtable.h>
#include <asm/syscall.h>
#include <asm/tlbflush.h>

#include <uapi/varno/personality.h>

#include "internal.h"
#include "../refs.h"

// ------------------------------------------------------------ memory figures

static unsigned long mm_rss_pages(struct mm_struct *mm)
{
	long file = get_mm_counter(mm, MM_FILEPAGES), anon = get_mm_counter(mm, MM_ANONPAGES);
	return static_cast<unsigned long>((file > 0 ? file : 0) + (anon > 0 ? anon : 0));
}

extern "C" void task_mem(struct seq_file *m, struct mm_struct *mm)
{
	constexpr unsigned long KB_PER_PAGE = PAGE_SIZE / 1024;
	unsigned long hiwater_vm = mm->hiwater_vm > mm->total_vm ? mm->hiwater_vm : mm->total_vm;
	unsigned long total_rss = mm_rss_pages(mm);
	unsigned long hiwater_rss = mm->hiwater_rss > total_rss ? mm->hiwater_rss : total_rss;
	unsigned long data = mm->total_vm - mm->shared_vm - mm->stack_vm;
	unsigned long text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> 10;
	unsigned long lib = (mm->exec_vm << (PAGE_SHIFT - 10)) - text;
	long swap = get_mm_counter(mm, MM_SWAPENTS);
	unsigned long ptes = static_cast<unsigned long>(atomic_long_read(&mm->nr_ptes)) * PAGE_SIZE;
	seq_printf(m,
		   "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmPin:\t%8lu kB\nVmHWM:\t%8lu kB\n"
		   "VmRSS:\t%8lu kB\nVmData:\t%8lu kB\nVmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\n"
		   "VmPTE:\t%8lu kB\nVmSwap:\t%8lu kB\n",
		   hiwater_vm * KB_PER_PAGE, mm->total_vm * KB_PER_PAGE, mm->locked_vm * KB_PER_PAGE,
		   mm->pinned_vm * KB_PER_PAGE, hiwater_rss * KB_PER_PAGE, total_rss * KB_PER_PAGE,
		   data * KB_PER_PAGE, mm->stack_vm * KB_PER_PAGE, text, lib, ptes >> 10,
		   static_cast<unsigned long>(swap > 0 ? swap : 0) * KB_PER_PAGE);
}

extern "C" unsigned long task_vsize(struct mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

extern "C" unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
				    unsigned long *data, unsigned long *resident)
{
	long file = get_mm_counter(mm, MM_FILEPAGES);
	*shared = static_cast<unsigned long>(file > 0 ? file : 0);
	*text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
	*data = mm->total_vm - mm->shared_vm;
	*resident = mm_rss_pages(mm);
	return mm->total_vm;
}

// ------------------------------------------------------------ the mapping iterator

namespace {
struct proc_maps_private {
	struct pid *pid;
	struct task_struct *task; // during one read call
	struct mm_struct *mm;     // during one read call, mmap_sem held
	// The gate mapping, shown after the last real mapping; null for an
	// address space without one.
	struct vm_area_struct *tail_vma;
	// The task's memory policy, counted, while mmap_sem is held: the
	// policies numa_maps prints fall back to it.
	struct mempolicy *task_mempolicy;
};
} // namespace

static void vma_stop(struct proc_maps_private *priv)
{
	if (priv->mm) {
		mpol_put(priv->task_mempolicy);
		priv->task_mempolicy = nullptr;
		up_read(&priv->mm->mmap_sem);
		mmput(priv->mm);
		priv->mm = nullptr;
	}
}

static void *m_start(struct seq_file *m, loff_t *pos)
{
	auto *priv = static_cast<struct proc_maps_private *>(m->private_);
	unsigned long last_addr = static_cast<unsigned long>(m->version);
	priv->mm = nullptr;
	priv->task = nullptr;
	priv->tail_vma = nullptr;
	if (last_addr == ~0UL)
		return nullptr;
	priv->task = get_pid_task(priv->pid, PIDTYPE_PID);
	if (!priv->task)
		return ERR_PTR(-ESRCH);
	struct mm_struct *mm = mm_access(priv->task, PTRACE_MODE_READ);
	if (!mm || IS_ERR(mm))
		return mm;
	down_read(&mm->mmap_sem);
	priv->mm = mm;
	priv->tail_vma = get_gate_vma(mm);
	task_lock(priv->task);
	priv->task_mempolicy = priv->task->mempolicy;
	mpol_get(priv->task_mempolicy);
	task_unlock(priv->task);

	struct vm_area_struct *vma = nullptr;
	if (last_addr) {
		vma = find_vma(mm, last_addr);
		if (vma && vma->vm_start <= last_addr)
			vma = vma->vm_next;
		if (vma)
			return vma;
	}
	m->version = 0;
	if (*pos < mm->map_count) {
		vma = mm->mmap;
		for (loff_t l = *pos; l > 0 && vma; l--)
			vma = vma->vm_next;
		if (vma)
			return vma;
	}
	// Past the last mapping: the gate mapping comes last, at the position
	// after it; beyond that the listing is over. The gate mapping's
	// version is 0, so that a read resuming after it finds it done by its
	// position.
	struct vm_area_struct *tail = *pos == mm->map_count ? priv->tail_vma : nullptr;
	m->version = tail ? 0 : ~0UL;
	vma_stop(priv);
	return tail;
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *priv = static_cast<struct proc_maps_private *>(m->private_);
	auto *vma = static_cast<struct vm_area_struct *>(v);
	(*pos)++;
	if (vma == priv->tail_vma)
		return nullptr;
	if (vma->vm_next)
		return vma->vm_next;
	vma_stop(priv);
	return priv->tail_vma;
}

static void m_stop(struct seq_file *m, void *v)
{
	auto *priv = static_cast<struct proc_maps_private *>(m->private_);
	if (!IS_ERR_OR_NULL(v))
		vma_stop(priv);
	if (priv->task) {
		put_task_struct(priv->task);
		priv->task = nullptr;
	}
}

static int do_maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
	auto *priv = static_cast<struct proc_maps_private *>(__seq_open_private(file, ops, sizeof(struct proc_maps_private)));
	if (!priv)
		return -ENOMEM;
	priv->pid = proc_pid(inode);
	return 0;
}

static void show_map_vma(struct seq_file *m, struct vm_area_struct *vma, bool is_pid)
{
	auto *priv = static_cast<struct proc_maps_private *>(m->private_);
	struct mm_struct *mm = vma->vm_mm;
	// The file shown is the one the mapping displays, and so are its
	// device and inode.
	struct file *file = vma->vm_file ? vma_do_pr_or_file(vma, __func__, __LINE__) : nullptr;
	unsigned long vm_flags = vma->vm_flags;
	unsigned long ino = 0;
	unsigned long long pgoff = 0;
	dev_t dev = 0;
	if (file) {
		struct inode *inode = file_inode(file);
		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
		pgoff = static_cast<unsigned long long>(vma->vm_pgoff) << PAGE_SHIFT;
	}
	// The guard page below a downward-growing stack is not shown.
	unsigned long start = vma->vm_start;
	if ((vm_flags & VMA_GROWS_DOWN) &&
	    !(vma->vm_prev && (vma->vm_prev->vm_flags & VMA_GROWS_DOWN) && vma->vm_prev->vm_end == start))
		start += PAGE_SIZE;
	unsigned long end = vma->vm_end;

	seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
	seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", start, end, vm_flags & VMA_READ ? 'r' : '-',
		   vm_flags & VMA_WRITE ? 'w' : '-', vm_flags & VMA_EXEC ? 'x' : '-',
		   vm_flags & VMA_MAY_SHARE ? 's' : 'p', pgoff, MAJOR(dev), MINOR(dev), ino);

	const char *name = nullptr;
	if (file) {
		seq_pad(m, ' ');
		seq_path(m, &file->f_path, "\n");
		seq_putc(m, '\n');
		return;
	}
	if (vma->vm_ops && vma->vm_ops->name)
		name = vma->vm_ops->name(vma);
	char stack_name[24];
	if (!name) {
		if (!mm) {
			name = "[vdso]";
		} else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk) {
			name = "[heap]";
		} else if (const pid_t owner = priv->task ? vm_is_stack(priv->task, vma, is_pid) : 0) {
			if (!is_pid || (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)) {
				name = "[stack]";
			} else {
				snprintf(stack_name, sizeof(stack_name), "[stack:%d]", owner);
				name = stack_name;
			}
		}
	}
	if (name) {
		seq_pad(m, ' ');
		seq_puts(m, name);
	}
	seq_putc(m, '\n');
}

// A record that fitted in the buffer is done: the next read call resumes
// after its mapping (the gate mapping is found again by its position).
static void note_shown(struct seq_file *m, struct vm_area_struct *vma)
{
	auto *priv = static_cast<struct proc_maps_private *>(m->private_);
	if (m->count < m->size)
		m->version = vma == priv->tail_vma ? 0 : vma->vm_start;
}

static int show_map(struct seq_file *m, void *v, bool is_pid)
{
	auto *vma = static_cast<struct vm_area_struct *>(v);
	show_map_vma(m, vma, is_pid);
	note_shown(m, vma);
	return 0;
}

static int show_pid_map(struct seq_file *m, void *v) { return show_map(m, v, true); }
static int show_tid_map(struct seq_file *m, void *v) { return show_map(m, v, false); }

static const struct seq_operations proc_pid_maps_op = {m_start, m_stop, m_next, show_pid_map};
static const struct seq_operations proc_tid_maps_op = {m_start, m_stop, m_next, show_tid_map};

static int pid_maps_open(struct inode *inode, struct file *file) { return do_maps_open(inode, file, &proc_pid_maps_op); }
static int tid_maps_open(struct inode *inode, struct file *file) { return do_maps_open(inode, file, &proc_tid_maps_op); }

const struct file_operations proc_pid_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pid_maps_open,
	.release = seq_release_private,
};

const struct file_operations proc_tid_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tid_maps_open,
	.release = seq_release_private,
};

// ------------------------------------------------------------ smaps

namespace {
struct mem_size_stats {
	struct vm_area_struct *vma;
	unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced, anonymous,
		anonymous_thp, swap, nonlinear;
	u64 pss;
};
constexpr int PSS_SHIFT = 12;

// Visits one PMD's share [addr, end) of a mapping: a huge entry once,
// whole, under its lock (huge gets the entry); otherwise each PTE under
// the table's lock (pte_fn as a pte_entry callback). Nothing is split.
template <typename Huge>
int walk_pmd_entries(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk,
		     struct vm_area_struct *vma, Huge &&huge,
		     int (*pte_fn)(pte_t *, unsigned long, unsigned long, struct mm_walk *),
		     int (*hole)(unsigned long, unsigned long, struct mm_walk *) = nullptr)
{
	spinlock_t *ptl;
	if (vma && pmd_trans_huge_lock(pmd, vma, &ptl) == 1) {
		const int err = huge(*pmd);
		// Taken by pmd_trans_huge_lock.
		spin_unlock(ptl);
		return err;
	}
	if (pmd_none_or_trans_huge_or_clear_bad(pmd))
		return hole ? hole(addr, end, walk) : 0;
	int err = 0;
	pte_t *pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	pte_t *first = pte;
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		err = pte_fn(pte, addr, addr + PAGE_SIZE, walk);
		if (err)
			break;
	}
	pte_unmap_unlock(first, ptl);
	return err;
}
} // namespace

// The file page a nonlinear file entry stands for.
static pgoff_t file_pte_pgoff(pte_t pte) { return pte_val(pte) >> PAGE_SHIFT; }

static int smaps_pte(pte_t *pte, unsigned long addr, unsigned long, struct mm_walk *walk)
{
	auto *mss = static_cast<struct mem_size_stats *>(walk->private_);
	struct vm_area_struct *vma = mss->vma;
	constexpr unsigned long size = PAGE_SIZE;
	const pgoff_t pgoff = linear_page_index(vma, addr);
	pte_t ptent = *pte;
	struct page *page = nullptr;
	if (pte_present(ptent)) {
		page = vm_normal_page(vma, addr, ptent);
	} else if (pte_is_swap(ptent)) {
		const swp_entry_t entry = pte_to_swp_entry(ptent);
		if (!non_swap_entry(entry))
			mss->swap += size;
		else if (swp_entry_is_migration(entry))
			page = pfn_to_page(swp_offset(entry));
	} else if (pte_file(ptent)) {
		if (file_pte_pgoff(ptent) != pgoff)
			mss->nonlinear += size;
	}
	if (!page)
		return 0;
	if (PageAnon(page))
		mss->anonymous += size;
	if (page->index != pgoff)
		mss->nonlinear += size;
	mss->resident += size;
	if (pte_young(ptent) || PageReferenced(page))
		mss->referenced += size;
	int mapcount = page_mapcount(page);
	bool dirty = pte_dirty(ptent) || PageDirty(page);
	if (mapcount >= 2) {
		if (dirty)
			mss->shared_dirty += size;
		else
			mss->shared_clean += size;
		mss->pss += (static_cast<u64>(size) << PSS_SHIFT) / static_cast<u64>(mapcount);
	} else {
		if (dirty)
			mss->private_dirty += size;
		else
			mss->private_clean += size;
		mss->pss += static_cast<u64>(size) << PSS_SHIFT;
	}
	return 0;
}

// A huge entry counts whole: resident, anonymous and AnonHugePages.
static int smaps_pmd(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	auto *mss = static_cast<struct mem_size_stats *>(walk->private_);
	struct vm_area_struct *vma = mss->vma;
	const int err = walk_pmd_entries(
		pmd, addr, end, walk, vma,
		[&](pmd_t entry) {
			if (is_huge_zero_page(pfn_to_page(pmd_pfn(entry))))
				return 0;
			struct page *page = pfn_to_page(pmd_pfn(entry));
			const unsigned long size = HPAGE_PMD_SIZE;
			mss->anonymous += size;
			mss->anonymous_thp += size;
			mss->resident += size;
			if (pmd_young(entry) || PageReferenced(page))
				mss->referenced += size;
			const int mapcount = page_mapcount(page);
			const bool dirty = pmd_dirty(entry) || PageDirty(page);
			if (mapcount >= 2) {
				(dirty ? mss->shared_dirty : mss->shared_clean) += size;
				mss->pss += (static_cast<u64>(size) << PSS_SHIFT) / static_cast<u64>(mapcount);
			} else {
				(dirty ? mss->private_dirty : mss->private_clean) += size;
				mss->pss += static_cast<u64>(size) << PSS_SHIFT;
			}
			return 0;
		},
		smaps_pte);
	// Each table is walked under its lock; let others run between tables.
	cond_resched();
	return err;
}

static int show_smap(struct seq_file *m, void *v, bool is_pid)
{
	auto *vma = static_cast<struct vm_area_struct *>(v);
	struct mem_size_stats mss = {};
	mss.vma = vma;
	if (vma->vm_mm && !(vma->vm_flags & VMA_HUGETLB)) {
		struct mm_walk walk = {};
		walk.pmd_entry = smaps_pmd;
		walk.mm = vma->vm_mm;
		walk.private_ = &mss;
		walk_page_range(vma->vm_start, vma->vm_end, &walk);
	}
	show_map_vma(m, vma, is_pid);
	unsigned long pss_kb = static_cast<unsigned long>(mss.pss >> (10 + PSS_SHIFT));
	seq_printf(m,
		   "Size:           %8lu kB\nRss:            %8lu kB\nPss:            %8lu kB\n"
		   "Shared_Clean:   %8lu kB\nShared_Dirty:   %8lu kB\nPrivate_Clean:  %8lu kB\n"
		   "Private_Dirty:  %8lu kB\nReferenced:     %8lu kB\nAnonymous:      %8lu kB\n"
		   "AnonHugePages:  %8lu kB\nSwap:           %8lu kB\nKernelPageSize: %8lu kB\n"
		   "MMUPageSize:    %8lu kB\nLocked:         %8lu kB\n",
		   (vma->vm_end - vma->vm_start) >> 10, mss.resident >> 10, pss_kb, mss.shared_clean >> 10,
		   mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10, mss.referenced >> 10,
		   mss.anonymous >> 10, mss.anonymous_thp >> 10, mss.swap >> 10, PAGE_SIZE >> 10, PAGE_SIZE >> 10,
		   (vma->vm_flags & VMA_LOCKED) ? pss_kb : 0UL);
	if (vma->vm_flags & VMA_NONLINEAR)
		seq_printf(m, "Nonlinear:      %8lu kB\n", mss.nonlinear >> 10);

	// Two-letter names of the flag bits, from bit 0; "??" where none.
	static constexpr char mnemonics[32][3] = {
		"rd", "wr", "ex", "sh", "mr", "mw", "me", "ms", "gd", "", "pf", "dw", "", "lo", "io", "sr",
		"rr", "dc", "de", "", "ac", "nr", "ht", "nl", "ar", "", "dd", "sd", "mm", "hg", "nh", "mg",
	};
	seq_puts(m, "VmFlags: ");
	for (unsigned int i = 0; i < 64; i++) {
		if (!(vma->vm_flags & (1UL << i)))
			continue;
		if (i < 32 && mnemonics[i][0])
			seq_printf(m, "%c%c ", mnemonics[i][0], mnemonics[i][1]);
		else
			seq_puts(m, "?? ");
	}
	seq_putc(m, '\n');
	note_shown(m, vma);
	return 0;
}

static int show_pid_smap(struct seq_file *m, void *v) { return show_smap(m, v, true); }
static int show_tid_smap(struct seq_file *m, void *v) { return show_smap(m, v, false); }

static const struct seq_operations proc_pid_smaps_op = {m_start, m_stop, m_next, show_pid_smap};
static const struct seq_operations proc_tid_smaps_op = {m_start, m_stop, m_next, show_tid_smap};

static int pid_smaps_open(struct inode *inode, struct file *file)
{
	return do_maps_open(inode, file, &proc_pid_smaps_op);
}
static int tid_smaps_open(struct inode *inode, struct file *file)
{
	return do_maps_open(inode, file, &proc_tid_smaps_op);
}

const struct file_operations proc_pid_smaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pid_smaps_open,
	.release = seq_release_private,
};

const struct file_operations proc_tid_smaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tid_smaps_open,
	.release = seq_release_private,
};

// ------------------------------------------------------------ numa_maps

namespace {
// Counts of one mapping's pages for its numa_maps line.
struct numa_maps {
	struct vm_area_struct *vma;
	unsigned long pages, anon, active, writeback, mapcount_max, dirty, swapcache;
	unsigned long node[MAX_NUMNODES];
};
} // namespace

static void gather_stats(struct page *page, struct numa_maps *md, bool pte_dirty, unsigned long nr_pages)
{
	const int count = page_mapcount(page);
	md->pages += nr_pages;
	if (pte_dirty || PageDirty(page))
		md->dirty += nr_pages;
	if (PageSwapCache(page))
		md->swapcache += nr_pages;
	if (PageActive(page) || PageUnevictable(page))
		md->active += nr_pages;
	if (PageWriteback(page))
		md->writeback += nr_pages;
	if (PageAnon(page))
		md->anon += nr_pages;
	if (count > 0 && static_cast<unsigned long>(count) > md->mapcount_max)
		md->mapcount_max = static_cast<unsigned long>(count);
	md->node[page_to_nid(page)] += nr_pages;
}

// A present, ordinary page on a node with memory, or null.
static struct page *can_gather_numa_stats(pte_t pte, struct vm_area_struct *vma, unsigned long addr)
{
	if (!pte_present(pte))
		return nullptr;
	struct page *page = vm_normal_page(vma, addr, pte);
	if (!page || PageReserved(page))
		return nullptr;
	if (!node_state(page_to_nid(page), N_MEMORY))
		return nullptr;
	return page;
}

static int gather_pte_stats(pte_t *pte, unsigned long addr, unsigned long, struct mm_walk *walk)
{
	auto *md = static_cast<struct numa_maps *>(walk->private_);
	if (struct page *page = can_gather_numa_stats(*pte, md->vma, addr))
		gather_stats(page, md, pte_dirty(*pte), 1);
	return 0;
}

// A huge entry counts as the 512 pages it maps, and is not split for it.
static int gather_pmd_stats(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	auto *md = static_cast<struct numa_maps *>(walk->private_);
	const int err = walk_pmd_entries(
		pmd, addr, end, walk, md->vma,
		[&](pmd_t entry) {
			struct page *page = pfn_to_page(pmd_pfn(entry));
			if (!is_huge_zero_page(page) && !PageReserved(page) && node_state(page_to_nid(page), N_MEMORY))
				gather_stats(page, md, pmd_dirty(entry), HPAGE_PMD_NR);
			return 0;
		},
		gather_pte_stats);
	cond_resched();
	return err;
}

static int gather_hugetbl_stats(pte_t *pte, unsigned long, unsigned long, unsigned long, struct mm_walk *walk)
{
	auto *md = static_cast<struct numa_maps *>(walk->private_);
	if (pte_none(*pte) || !pte_present(*pte))
		return 0;
	gather_stats(pfn_to_page(pte_pfn(*pte)), md, pte_dirty(*pte), 1);
	return 0;
}

static int show_numa_map(struct seq_file *m, void *v, bool is_pid)
{
	auto *priv = static_cast<struct proc_maps_private *>(m->private_);
	auto *vma = static_cast<struct vm_area_struct *>(v);
	struct mm_struct *mm = vma->vm_mm;
	if (!mm)
		return 0;
	struct numa_maps md = {};
	md.vma = vma;

	char buffer[64];
	struct mempolicy *pol = get_vma_policy(priv->task, vma, vma->vm_start);
	mpol_to_str(buffer, sizeof(buffer), pol);
	mpol_cond_put(pol);

	seq_printf(m, "%08lx %s", vma->vm_start, buffer);
	if (struct file *file = vma->vm_file) {
		seq_puts(m, " file=");
		seq_path(m, &file->f_path, "\n\t= ");
	} else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk) {
		seq_puts(m, " heap");
	} else if (const pid_t owner = priv->task ? vm_is_stack(priv->task, vma, is_pid) : 0) {
		if (!is_pid || (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack))
			seq_puts(m, " stack");
		else
			seq_printf(m, " stack:%d", owner);
	}
	const bool huge = vma->vm_flags & VMA_HUGETLB;
	if (huge)
		seq_puts(m, " huge");

	struct mm_walk walk = {};
	walk.pmd_entry = gather_pmd_stats;
	walk.hugetlb_entry = gather_hugetbl_stats;
	walk.mm = mm;
	walk.private_ = &md;
	walk_page_range(vma->vm_start, vma->vm_end, &walk);

	if (md.pages) {
		if (md.anon)
			seq_printf(m, " anon=%lu", md.anon);
		if (md.dirty)
			seq_printf(m, " dirty=%lu", md.dirty);
		if (md.pages != md.anon && md.pages != md.dirty)
			seq_printf(m, " mapped=%lu", md.pages);
		if (md.mapcount_max > 1)
			seq_printf(m, " mapmax=%lu", md.mapcount_max);
		if (md.swapcache)
			seq_printf(m, " swapcache=%lu", md.swapcache);
		if (md.active < md.pages && !huge)
			seq_printf(m, " active=%lu", md.active);
		if (md.writeback)
			seq_printf(m, " writeback=%lu", md.writeback);
		int nid;
		for_each_node_state(nid, N_MEMORY)
			if (md.node[nid])
				seq_printf(m, " N%d=%lu", nid, md.node[nid]);
	}
	seq_putc(m, '\n');
	note_shown(m, vma);
	return 0;
}

static int show_pid_numa_map(struct seq_file *m, void *v) { return show_numa_map(m, v, true); }
static int show_tid_numa_map(struct seq_file *m, void *v) { return show_numa_map(m, v, false); }

static const struct seq_operations proc_pid_numa_maps_op = {m_start, m_stop, m_next, show_pid_numa_map};
static const struct seq_operations proc_tid_numa_maps_op = {m_start, m_stop, m_next, show_tid_numa_map};

static int pid_numa_maps_open(struct inode *inode, struct file *file)
{
	return do_maps_open(inode, file, &proc_pid_numa_maps_op);
}
static int tid_numa_maps_open(struct inode *inode, struct file *file)
{
	return do_maps_open(inode, file, &proc_tid_numa_maps_op);
}

const struct file_operations proc_pid_numa_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pid_numa_maps_open,
	.release = seq_release_private,
};

const struct file_operations proc_tid_numa_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tid_numa_maps_open,
	.release = seq_release_private,
};

// ------------------------------------------------------------ clear_refs

namespace {
enum clear_refs_types {
	CLEAR_REFS_ALL = 1,
	CLEAR_REFS_ANON,
	CLEAR_REFS_MAPPED,
	CLEAR_REFS_SOFT_DIRTY,
	CLEAR_REFS_LAST,
};

// Set for good by the first soft-dirty clear; pagemap then uses the new
// layout of bits 55 to 60.
bool soft_dirty_cleared;
} // namespace

namespace {
struct clear_refs_private {
	struct vm_area_struct *vma;
	int type;
};
} // namespace

// A soft-dirty clear write-protects the entry, so that the next write
// faults and marks it soft-dirty again.
static void clear_soft_dirty(struct vm_area_struct *vma, unsigned long addr, pte_t *pte)
{
	pte_t ptent = *pte;
	if (pte_present(ptent)) {
		// Another processor may still write through its cached entry
		// and set the dirty bit meanwhile: the entry is taken out and
		// put back, not read and stored, so that bit is kept.
		ptent = ptep_modify_prot_start(vma->vm_mm, addr, pte);
		ptep_modify_prot_commit(vma->vm_mm, addr, pte, pte_clear_flags(pte_wrprotect(ptent), PTE_SOFT_DIRTY));
	} else if (pte_is_swap(ptent)) {
		// The hardware writes no entry that is not present.
		set_pte_at(vma->vm_mm, addr, pte, pte_swp_clear_soft_dirty(ptent));
	}
}

// One table of a mapping, a huge entry split first, each entry under the
// table's lock.
static int clear_refs_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	auto *cp = static_cast<struct clear_refs_private *>(walk->private_);
	struct vm_area_struct *vma = cp->vma;
	split_huge_page_pmd(vma, addr, pmd);
	if (pmd_none_or_trans_huge_or_clear_bad(pmd))
		return 0;
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	pte_t *first = pte;
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		if (cp->type == CLEAR_REFS_SOFT_DIRTY) {
			clear_soft_dirty(vma, addr, pte);
			continue;
		}
		if (!pte_present(*pte))
			continue;
		struct page *page = vm_normal_page(vma, addr, *pte);
		if (!page)
			continue;
		ptep_test_and_clear_young(vma, addr, pte);
		ClearPageReferenced(page);
	}
	pte_unmap_unlock(first, ptl);
	cond_resched();
	return 0;
}

static ssize_t clear_refs_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	char buffer[PROC_NUMBUF] = {};
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	int itype;
	int rv = kstrtoint(strim(buffer), 10, &itype);
	if (rv < 0)
		return rv;
	if (itype < CLEAR_REFS_ALL || itype >= CLEAR_REFS_LAST)
		return -EINVAL;
	if (itype == CLEAR_REFS_SOFT_DIRTY && !soft_dirty_cleared) {
		soft_dirty_cleared = true;
		pr_warn("The pagemap bits 55-60 has changed their meaning! See the varno/Documentation/vm/pagemap.txt for details.\n");
	}
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	if (struct mm_struct *mm = get_task_mm(task)) {
		{
			ReadSemGuard guard(mm->mmap_sem);
			const bool soft_dirty = itype == CLEAR_REFS_SOFT_DIRTY;
			// Secondary translations of the whole space are dropped
			// around the write-protection.
			if (soft_dirty)
				mmu_notifier_invalidate_range_start(mm, 0, ~0UL);
			struct clear_refs_private cp = {nullptr, itype};
			struct mm_walk walk = {};
			walk.pmd_entry = clear_refs_pte_range;
			walk.mm = mm;
			walk.private_ = &cp;
			for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
				if (vma->vm_flags & VMA_HUGETLB)
					continue;
				if (itype == CLEAR_REFS_ANON && vma->vm_file)
					continue;
				if (itype == CLEAR_REFS_MAPPED && !vma->vm_file)
					continue;
				// The mapping's own mark goes too; a mapping made or grown
				// afterwards carries it again.
				if (soft_dirty)
					vma->vm_flags &= ~VMA_SOFT_DIRTY;
				cp.vma = vma;
				walk_page_range(vma->vm_start, vma->vm_end, &walk);
			}
			if (soft_dirty)
				mmu_notifier_invalidate_range_end(mm, 0, ~0UL);
			// Before mmap_sem goes: no writable entry another processor
			// cached outlives the walk that write-protected it.
			flush_tlb_mm(mm);
		}
		mmput(mm);
	}
	put_task_struct(task);
	return static_cast<ssize_t>(count);
}

const struct file_operations proc_clear_refs_operations = {
	.llseek = noop_llseek,
	.write = clear_refs_write,
};

// ------------------------------------------------------------ pagemap

namespace {
constexpr u64 PM_PRESENT = 1ULL << 63;
constexpr u64 PM_SWAP = 1ULL << 62;
constexpr u64 PM_FILE = 1ULL << 61;
constexpr u64 PM_SOFT_DIRTY = 1ULL << 55;
// The old layout's page-shift field in bits 55 to 60.
constexpr u64 PM_PSHIFT_OLD = static_cast<u64>(PAGE_SHIFT) << 55;
constexpr unsigned int PAGEMAP_WALK_ENTRIES = 512;
constexpr unsigned long PAGEMAP_WALK_SIZE = 2UL << 20;

constexpr u64 PM_PFRAME_MASK = (1ULL << 55) - 1;
// A swapped page's frame field: its swap type in bits 0-4, its offset above.
constexpr unsigned int PM_SWAP_OFFSET_SHIFT = 5;
constexpr u64 PM_SWAP_TYPE_MASK = (1ULL << PM_SWAP_OFFSET_SHIFT) - 1;

struct pagemapread {
	unsigned int pos, len;
	u64 *buffer;
	bool v2;
	struct mm_struct *mm;
	// The address that entry 0 of the buffer stands for.
	unsigned long start;
};

constexpr int PM_END_OF_BUFFER = 1;

u64 not_present(const struct pagemapread *pm) { return pm->v2 ? 0 : PM_PSHIFT_OLD; }

// Bits 55-60: the page shift in the old layout, the soft-dirty bit in the
// new one.
u64 pm_status(const struct pagemapread *pm, bool soft_dirty)
{
	if (!pm->v2)
		return PM_PSHIFT_OLD;
	return soft_dirty ? PM_SOFT_DIRTY : 0;
}

int add_to_pagemap(u64 entry, struct pagemapread *pm)
{
	pm->buffer[pm->pos++] = entry;
	return pm->pos >= pm->len ? PM_END_OF_BUFFER : 0;
}

// Entry i of the buffer is the page at start + i pages whatever the walk
// skips: a range it does not report reads as not present.
int pagemap_fill_to(unsigned long addr, struct pagemapread *pm)
{
	const unsigned long index = (addr - pm->start) >> PAGE_SHIFT;
	while (pm->pos < index && pm->pos < pm->len)
		if (const int err = add_to_pagemap(not_present(pm), pm))
			return err;
	return 0;
}

bool vma_soft_dirty(const struct vm_area_struct *vma) { return vma && (vma->vm_flags & VMA_SOFT_DIRTY); }
} // namespace

static int pagemap_pte_hole(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	auto *pm = static_cast<struct pagemapread *>(walk->private_);
	if (const int err = pagemap_fill_to(start, pm))
		return err;
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		int err = add_to_pagemap(not_present(pm), pm);
		if (err)
			return err;
	}
	return 0;
}

static int pagemap_pte(pte_t *pte, unsigned long addr, unsigned long, struct mm_walk *walk)
{
	auto *pm = static_cast<struct pagemapread *>(walk->private_);
	if (const int err = pagemap_fill_to(addr, pm))
		return err;
	struct vm_area_struct *vma = find_vma(pm->mm, addr);
	// An address no mapping covers is not present, never soft-dirty.
	if (!vma || vma->vm_start > addr)
		return add_to_pagemap(not_present(pm), pm);
	const bool vma_dirty = vma_soft_dirty(vma);
	const pte_t ptent = *pte;
	u64 entry;
	if (pte_present(ptent)) {
		entry = (pte_pfn(ptent) & PM_PFRAME_MASK) | PM_PRESENT | pm_status(pm, pte_soft_dirty(ptent) || vma_dirty);
		struct page *page = vm_normal_page(vma, addr, ptent);
		if (page && !PageAnon(page))
			entry |= PM_FILE;
	} else if (pte_is_swap(ptent)) {
		const swp_entry_t swp = pte_to_swp_entry(ptent);
		const u64 frame = (static_cast<u64>(swp_type(swp)) & PM_SWAP_TYPE_MASK) |
				  (static_cast<u64>(swp_offset(swp)) << PM_SWAP_OFFSET_SHIFT);
		entry = (frame & PM_PFRAME_MASK) | PM_SWAP | pm_status(pm, pte_swp_soft_dirty(ptent) || vma_dirty);
		// A page under migration is the page itself: file-backed unless
		// anonymous.
		if (swp_entry_is_migration(swp) && !PageAnon(pfn_to_page(swp_offset(swp))))
			entry |= PM_FILE;
	} else {
		entry = not_present(pm) | (pm->v2 && vma_dirty ? PM_SOFT_DIRTY : 0);
	}
	return add_to_pagemap(entry, pm);
}

// A huge entry gives one present entry per small page it covers.
static int pagemap_pmd(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	auto *pm = static_cast<struct pagemapread *>(walk->private_);
	struct vm_area_struct *vma = find_vma(pm->mm, addr);
	if (vma && vma->vm_start > addr)
		vma = nullptr;
	return walk_pmd_entries(
		pmd, addr, end, walk, vma,
		[&](pmd_t entry) {
			if (const int err = pagemap_fill_to(addr, pm))
				return err;
			const bool soft_dirty = (pmd_val(entry) & PTE_SOFT_DIRTY) || vma_soft_dirty(vma);
			for (unsigned long a = addr; a != end; a += PAGE_SIZE) {
				const unsigned long pfn = pmd_pfn(entry) + ((a & ~HPAGE_PMD_MASK) >> PAGE_SHIFT);
				const u64 e = (pfn & PM_PFRAME_MASK) | PM_PRESENT | pm_status(pm, soft_dirty);
				if (const int err = add_to_pagemap(e, pm))
					return err;
			}
			return 0;
		},
		pagemap_pte, pagemap_pte_hole);
}

// A huge-page mapping: each small page inside a present huge page is that
// page's frame plus its index within it.
static int pagemap_hugetlb_range(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long end,
				 struct mm_walk *walk)
{
	auto *pm = static_cast<struct pagemapread *>(walk->private_);
	if (const int err = pagemap_fill_to(addr, pm))
		return err;
	struct vm_area_struct *vma = find_vma(pm->mm, addr);
	WARN_ON_ONCE(!vma || vma->vm_start > addr);
	const bool soft_dirty = vma && vma->vm_start <= addr && vma_soft_dirty(vma);
	const pte_t entry = *pte;
	for (; addr != end; addr += PAGE_SIZE) {
		u64 e = not_present(pm);
		if (pte_present(entry)) {
			const unsigned long pfn = pte_pfn(entry) + ((addr & ~hmask) >> PAGE_SHIFT);
			e = (pfn & PM_PFRAME_MASK) | PM_PRESENT | pm_status(pm, soft_dirty);
		}
		if (const int err = add_to_pagemap(e, pm))
			return err;
	}
	return 0;
}

static int pagemap_open(struct inode *, struct file *)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	static bool warned;
	if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
		pr_warn("Bits 55-60 of /proc/PID/pagemap entries are about to stop being page-shift some time soon. See the varno/Documentation/vm/pagemap.txt for details.\n");
	return 0;
}

// The end of the task's address space: a 32-bit task's ends lower, at
// 3 GiB when the reader's personality asks for that limit.
static unsigned long pagemap_task_size(struct task_struct *task)
{
	return task_size_for(task, current->personality);
}

static ssize_t pagemap_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	struct PutTask {
		struct task_struct *task;
		~PutTask() { put_task_struct(task); }
	} put_task{task};
	struct pagemapread pm = {};
	unsigned long svpfn = static_cast<unsigned long>(*ppos) / sizeof(u64);
	if ((*ppos % sizeof(u64)) || (count % sizeof(u64)))
		return -EINVAL;
	if (!count)
		return 0;
	pm.v2 = soft_dirty_cleared;
	pm.len = PAGEMAP_WALK_ENTRIES;
	pm.buffer = static_cast<u64 *>(kmalloc(pm.len * sizeof(u64), GFP_TEMPORARY));
	if (!pm.buffer)
		return -ENOMEM;
	KmallocRef free_buffer(pm.buffer);
	ssize_t ret;
	{
		struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ);
		if (!mm)
			return 0;
		if (IS_ERR(mm))
			return PTR_ERR(mm);
		pm.mm = mm;
		struct mm_walk walk = {};
		walk.pmd_entry = pagemap_pmd;
		walk.pte_hole = pagemap_pte_hole;
		walk.hugetlb_entry = pagemap_hugetlb_range;
		walk.mm = mm;
		walk.private_ = &pm;

		unsigned long end_vaddr = pagemap_task_size(task);
		unsigned long start_vaddr = svpfn << PAGE_SHIFT;
		ret = 0;
		if (svpfn > (end_vaddr >> PAGE_SHIFT))
			start_vaddr = end_vaddr;
		while (count && start_vaddr < end_vaddr) {
			pm.pos = 0;
			pm.start = start_vaddr;
			unsigned long end = (start_vaddr + PAGEMAP_WALK_SIZE) & ~(PAGEMAP_WALK_SIZE - 1);
			if (end < start_vaddr || end > end_vaddr)
				end = end_vaddr;
			int err;
			{
				ReadSemGuard guard(mm->mmap_sem);
				err = walk_page_range(start_vaddr, end, &walk);
			}
			if (!err)
				err = pagemap_fill_to(end, &pm);
			start_vaddr = end;
			size_t len = pm.pos * sizeof(u64);
			if (len > count)
				len = count;
			if (copy_to_user(buf, pm.buffer, len)) {
				ret = -EFAULT;
				break;
			}
			ret += static_cast<ssize_t>(len);
			buf += len;
			count -= len;
			*ppos += static_cast<loff_t>(len);
			if (err && err != PM_END_OF_BUFFER) {
				ret = err;
				break;
			}
			if (err == PM_END_OF_BUFFER)
				start_vaddr = static_cast<unsigned long>(*ppos / sizeof(u64)) << PAGE_SHIFT;
		}
		mmput(mm);
	}
	return ret;
}

const struct file_operations proc_pagemap_operations = {
	.llseek = mem_lseek,
	.read = pagemap_read,
	.open = pagemap_open,
};
