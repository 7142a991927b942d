// Memory types: the page attribute table, the reservations of physical
// ranges that are not RAM (an interval tree ordered by start), the types
// of RAM pages (two page flags), the direct mapping kept in agreement
// with them, and the user mappings of raw frames (/dev/mem and drivers
// that remap frames into processes).
#include <asm/e820.h>
#include <asm/ioremap.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/mtrr_rules.h>
#include <asm/page.h>
#include <asm/pat.h>
#include <asm/pat_rules.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rbtree_augmented.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <uapi/varno/fcntl.h>

using pat_rules::memtype_name;

static_assert(VM_PAT == VMA_ARCH_1);
static_assert(pat_rules::MT_WC == _PAGE_CACHE_WC && pat_rules::MT_UC_MINUS == _PAGE_CACHE_UC_MINUS);
static_assert(pat_rules::MT_UC == _PAGE_CACHE_UC && pat_rules::MT_MASK == _PAGE_CACHE_MASK);
static_assert(PG_arch_1 == 9 && PG_uncached == 22);

extern "C" {
int pat_enabled = 1;
u64 boot_pat_state;
int pat_debug_enable;

}

namespace {

using mtrr_rules::MTRR_TYPE_WRBACK;

template <typename... Args>
void dprintk(const char *fmt, Args... args)
{
	if (pat_debug_enable)
		printk(fmt, args...);
}

int __init nopat(char *)
{
	pat_enabled = 0;
	printk(KERN_INFO "%s\n", "PAT support disabled.");
	return 0;
}

int __init pat_debug_setup(char *)
{
	pat_debug_enable = 1;
	return 0;
}

} // namespace

early_param("nopat", nopat);
__setup("debugpat", pat_debug_setup);

extern "C" void pat_init(void)
{
	if (!pat_enabled)
		return;
	const bool boot_cpu = boot_pat_state == 0;
	if (!cpu_has_pat) {
		if (boot_cpu) {
			pat_enabled = 0;
			printk(KERN_INFO "%s\n", "PAT not supported by CPU.");
			return;
		}
		printk(KERN_ERR "PAT enabled, but not supported by secondary CPU\n");
		BUG();
	}
	if (boot_cpu)
		rdmsrl(MSR_IA32_CR_PAT, boot_pat_state);
	wrmsrl(MSR_IA32_CR_PAT, pat_rules::PAT_VALUE);
	if (boot_cpu)
		printk(KERN_INFO "x86 PAT enabled: cpu %d, old 0x%Lx, new 0x%Lx\n", raw_smp_processor_id(),
		       static_cast<unsigned long long>(boot_pat_state),
		       static_cast<unsigned long long>(pat_rules::PAT_VALUE));
}

// The reservation tree.

namespace {

constinit DEFINE_SPINLOCK(memtype_lock);
constinit struct rb_root memtype_rbroot = RB_ROOT;

memtype *to_memtype(struct rb_node *node)
{
	return node ? container_of(node, struct memtype, rb) : nullptr;
}

u64 compute_subtree_max_end(memtype *data)
{
	u64 max_end = data->end;
	if (memtype *l = to_memtype(data->rb.rb_left); l && l->subtree_max_end > max_end)
		max_end = l->subtree_max_end;
	if (memtype *r = to_memtype(data->rb.rb_right); r && r->subtree_max_end > max_end)
		max_end = r->subtree_max_end;
	return max_end;
}

void memtype_rb_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		memtype *node = to_memtype(rb);
		const u64 max_end = compute_subtree_max_end(node);
		if (node->subtree_max_end == max_end)
			break;
		node->subtree_max_end = max_end;
		rb = rb_parent(&node->rb);
	}
}

void memtype_rb_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	to_memtype(rb_new)->subtree_max_end = to_memtype(rb_old)->subtree_max_end;
}

void memtype_rb_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	memtype *old = to_memtype(rb_old);
	to_memtype(rb_new)->subtree_max_end = old->subtree_max_end;
	old->subtree_max_end = compute_subtree_max_end(old);
}

constexpr struct rb_augment_callbacks memtype_rb_augment_cb = {memtype_rb_propagate, memtype_rb_copy,
							       memtype_rb_rotate};

memtype *memtype_rb_lowest_match(struct rb_root *root, u64 start, u64 end)
{
	struct rb_node *node = root->rb_node;
	memtype *last_lower = nullptr;
	while (node) {
		memtype *data = to_memtype(node);
		if (node->rb_left && to_memtype(node->rb_left)->subtree_max_end > start) {
			node = node->rb_left;
		} else if (pat_rules::ranges_overlap(start, end, data->start, data->end)) {
			last_lower = data;
			break;
		} else if (start >= data->start) {
			node = node->rb_right;
		} else {
			break;
		}
	}
	return last_lower;
}

memtype *memtype_rb_exact_match(struct rb_root *root, u64 start, u64 end)
{
	for (memtype *match = memtype_rb_lowest_match(root, start, end); match && match->start < end;
	     match = to_memtype(rb_next(&match->rb)))
		if (match->start == start && match->end == end)
			return match;
	return nullptr;
}

void memtype_rb_insert(struct rb_root *root, memtype *newdata)
{
	struct rb_node **node = &root->rb_node;
	struct rb_node *parent = nullptr;
	while (*node) {
		memtype *data = to_memtype(*node);
		parent = *node;
		if (data->subtree_max_end < newdata->end)
			data->subtree_max_end = newdata->end;
		node = newdata->start <= data->start ? &(*node)->rb_left : &(*node)->rb_right;
	}
	rb_link_node(&newdata->rb, parent, node);
	rb_insert_augmented(&newdata->rb, root, &memtype_rb_augment_cb);
}

// The rule's view of a tree node: the node itself is laid out with the
// span's three fields first.
const pat_rules::memtype_span *as_span(memtype *m, pat_rules::memtype_span &buf)
{
	if (!m)
		return nullptr;
	buf = {m->start, m->end, m->type};
	return &buf;
}

} // namespace

// Lays new over the reservations; 0 (inserted, *ret_type set when given)
// or -EBUSY.
extern "C" int rbt_memtype_check_insert(struct memtype *newdata, unsigned long *ret_type)
{
	memtype *first = memtype_rb_lowest_match(&memtype_rbroot, newdata->start, newdata->end);
	// The rule walks spans; keep the node behind each span it is shown.
	memtype *cursor = first;
	pat_rules::memtype_span cur{};
	const auto next = [&](const pat_rules::memtype_span *) -> const pat_rules::memtype_span * {
		cursor = to_memtype(rb_next(&cursor->rb));
		return as_span(cursor, cur);
	};
	const pat_rules::memtype_verdict v = pat_rules::memtype_check(
		newdata->start, newdata->end, newdata->type, ret_type != nullptr, as_span(first, cur), next);
	if (v.adopted)
		dprintk(KERN_INFO "Overlap at 0x%Lx-0x%Lx\n", static_cast<unsigned long long>(v.adopted_start),
			static_cast<unsigned long long>(v.adopted_end));
	if (v.conflict) {
		printk(KERN_INFO "%s:%d conflicting memory types %Lx-%Lx %s<->%s\n", current->comm,
		       task_pid_nr(current), static_cast<unsigned long long>(newdata->start),
		       static_cast<unsigned long long>(newdata->end), memtype_name(v.granted),
		       memtype_name(v.conflicting_type));
		return -EBUSY;
	}
	if (ret_type) {
		newdata->type = v.granted;
		*ret_type = v.granted;
	}
	newdata->subtree_max_end = newdata->end;
	memtype_rb_insert(&memtype_rbroot, newdata);
	return 0;
}

extern "C" struct memtype *rbt_memtype_erase(u64 start, u64 end)
{
	memtype *data = memtype_rb_exact_match(&memtype_rbroot, start, end);
	if (!data)
		return nullptr;
	rb_erase_augmented(&data->rb, &memtype_rbroot, &memtype_rb_augment_cb);
	return data;
}

extern "C" struct memtype *rbt_memtype_lookup(u64 addr)
{
	return memtype_rb_lowest_match(&memtype_rbroot, addr, addr + PAGE_SIZE);
}

extern "C" int rbt_memtype_copy_nth_element(struct memtype *out, loff_t pos)
{
	int i = 1;
	struct rb_node *node = rb_first(&memtype_rbroot);
	while (node && pos != i) {
		node = rb_next(node);
		i++;
	}
	if (!node)
		return 1;
	*out = *to_memtype(node);
	return 0;
}

namespace {

// RAM classification: 1 all RAM, 0 none, -1 mixed. The first megabyte
// never counts as RAM.
struct pagerange_state {
	unsigned long cur_pfn;
	int ram;
	int not_ram;
};

int pagerange_is_ram_callback(unsigned long initial_pfn, unsigned long total_nr_pages, void *arg)
{
	auto *state = static_cast<pagerange_state *>(arg);
	state->not_ram |= initial_pfn > state->cur_pfn;
	state->ram |= total_nr_pages > 0;
	state->cur_pfn = initial_pfn + total_nr_pages;
	return state->ram && state->not_ram;
}

int pat_pagerange_is_ram(resource_size_t start, resource_size_t end)
{
	unsigned long start_pfn = start >> PAGE_SHIFT;
	const unsigned long end_pfn = (end + PAGE_SIZE - 1) >> PAGE_SHIFT;
	pagerange_state state = {start_pfn, 0, 0};
	if (start_pfn < ISA_END_ADDRESS >> PAGE_SHIFT)
		start_pfn = ISA_END_ADDRESS >> PAGE_SHIFT;
	if (start_pfn >= end_pfn)
		return 0;
	const int ret = walk_system_ram_range(start_pfn, end_pfn - start_pfn, &state, pagerange_is_ram_callback);
	if (ret > 0)
		return -1;
	return state.ram ? 1 : 0;
}

// A RAM page's type in its flags: none (-1), write-combining, uncached-
// minus or write-back.
constexpr unsigned long PG_MEMTYPE_MASK = (1UL << PG_arch_1) | (1UL << PG_uncached);
constexpr unsigned long MEMTYPE_NONE = ~0UL;

unsigned long get_page_memtype(struct page *pg)
{
	const unsigned long f = pg->flags & PG_MEMTYPE_MASK;
	if (f == (1UL << PG_arch_1))
		return _PAGE_CACHE_WC;
	if (f == (1UL << PG_uncached))
		return _PAGE_CACHE_UC_MINUS;
	if (f == PG_MEMTYPE_MASK)
		return _PAGE_CACHE_WB;
	return MEMTYPE_NONE;
}

void set_page_memtype(struct page *pg, unsigned long memtype)
{
	unsigned long bits;
	switch (memtype) {
	case _PAGE_CACHE_WC:
		bits = 1UL << PG_arch_1;
		break;
	case _PAGE_CACHE_UC_MINUS:
		bits = 1UL << PG_uncached;
		break;
	case _PAGE_CACHE_WB:
		bits = PG_MEMTYPE_MASK;
		break;
	default:
		bits = 0;
		break;
	}
	unsigned long old = __atomic_load_n(&pg->flags, __ATOMIC_RELAXED);
	for (;;) {
		const unsigned long n = (old & ~PG_MEMTYPE_MASK) | bits;
		if (__atomic_compare_exchange_n(&pg->flags, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			break;
	}
}

int reserve_ram_pages_type(u64 start, u64 end, unsigned long req_type, unsigned long *new_type)
{
	if (req_type == _PAGE_CACHE_UC) {
		// Uncached is not tracked on RAM: uncached-minus instead.
		WARN_ON_ONCE(1);
		req_type = _PAGE_CACHE_UC_MINUS;
	}
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn) {
		const unsigned long type = get_page_memtype(pfn_to_page(pfn));
		if (type != MEMTYPE_NONE) {
			printk(KERN_INFO "reserve_ram_pages_type failed [mem %#010Lx-%#010Lx], track 0x%lx, req 0x%lx\n",
			       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1), type,
			       req_type);
			if (new_type)
				*new_type = type;
			return -EBUSY;
		}
	}
	if (new_type)
		*new_type = req_type;
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn)
		set_page_memtype(pfn_to_page(pfn), req_type);
	return 0;
}

int free_ram_pages_type(u64 start, u64 end)
{
	for (u64 pfn = start >> PAGE_SHIFT; pfn < end >> PAGE_SHIFT; ++pfn)
		set_page_memtype(pfn_to_page(pfn), MEMTYPE_NONE);
	return 0;
}

bool is_untracked(u64 start, u64 end)
{
	return x86_platform.is_untracked_pat_range ? x86_platform.is_untracked_pat_range(start, end)
						     : is_ISA_range(start, end);
}

// The type a write-back request really gets: what the MTRRs allow.
unsigned long pat_x_mtrr_type(u64 start, u64 end, unsigned long req_type)
{
	if (req_type == _PAGE_CACHE_WB && mtrr_type_lookup(start, end) != MTRR_TYPE_WRBACK)
		return _PAGE_CACHE_UC_MINUS;
	return req_type;
}

} // namespace

extern "C" int reserve_memtype(u64 start, u64 end, unsigned long req_type, unsigned long *new_type)
{
	BUG_ON(start >= end);
	req_type &= _PAGE_CACHE_MASK;
	if (!pat_enabled) {
		if (new_type)
			*new_type = pat_rules::memtype_without_pat(req_type);
		return 0;
	}
	if (is_untracked(start, end)) {
		if (new_type)
			*new_type = _PAGE_CACHE_WB;
		return 0;
	}
	const unsigned long actual_type = pat_x_mtrr_type(start, end, req_type);
	if (new_type)
		*new_type = actual_type;

	const int is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1)
		return reserve_ram_pages_type(start, end, req_type, new_type);
	if (is_range_ram < 0)
		return -EINVAL;

	auto *n = static_cast<memtype *>(kzalloc(sizeof(memtype), GFP_KERNEL));
	if (!n)
		return -ENOMEM;
	n->start = start;
	n->end = end;
	n->type = actual_type;

	int err;
	{
		SpinLockGuard guard(memtype_lock);
		err = rbt_memtype_check_insert(n, new_type);
	}
	if (err) {
		printk(KERN_INFO "reserve_memtype failed [mem %#010Lx-%#010Lx], track %s, req %s\n",
		       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1),
		       memtype_name(n->type), memtype_name(req_type));
		kfree(n);
		return err;
	}
	dprintk(KERN_INFO "reserve_memtype added [mem %#010Lx-%#010Lx], track %s, req %s, ret %s\n",
		static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - 1),
		memtype_name(n->type), memtype_name(req_type), new_type ? memtype_name(*new_type) : "-");
	return 0;
}
EXPORT_SYMBOL(reserve_memtype);

extern "C" int free_memtype(u64 start, u64 end)
{
	if (!pat_enabled || is_untracked(start, end))
		return 0;
	const int is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1)
		return free_ram_pages_type(start, end);
	if (is_range_ram < 0)
		return -EINVAL;

	memtype *entry;
	{
		SpinLockGuard guard(memtype_lock);
		entry = rbt_memtype_erase(start, end);
	}
	if (!entry) {
		printk(KERN_INFO "%s:%d freeing invalid memtype [mem %#010Lx-%#010Lx]\n", current->comm,
		       task_pid_nr(current), static_cast<unsigned long long>(start),
		       static_cast<unsigned long long>(end - 1));
		return -EINVAL;
	}
	kfree(entry);
	dprintk(KERN_INFO "free_memtype request [mem %#010Lx-%#010Lx]\n", static_cast<unsigned long long>(start),
		static_cast<unsigned long long>(end - 1));
	return 0;
}
EXPORT_SYMBOL(free_memtype);

// The type in force for the page at paddr.
extern "C" unsigned long lookup_memtype(u64 paddr)
{
	if (is_untracked(paddr, paddr + PAGE_SIZE))
		return _PAGE_CACHE_WB;
	if (pat_pagerange_is_ram(paddr, paddr + PAGE_SIZE)) {
		const unsigned long type = get_page_memtype(pfn_to_page(paddr >> PAGE_SHIFT));
		return type == MEMTYPE_NONE ? _PAGE_CACHE_WB : type;
	}
	SpinLockGuard guard(memtype_lock);
	memtype *entry = rbt_memtype_lookup(paddr);
	return entry ? entry->type : _PAGE_CACHE_UC_MINUS;
}

extern "C" int kernel_map_sync_memtype(u64 base, unsigned long size, unsigned long flags)
{
	const u64 last = __pa(reinterpret_cast<unsigned long>(high_memory) - 1);
	if (base > last || !page_is_ram(base >> PAGE_SHIFT))
		return 0;
	// Only the part inside the direct mapping.
	if (base + size - 1 > last)
		size = last - base + 1;
	const unsigned long vaddr = reinterpret_cast<unsigned long>(__va(base));
	if (ioremap_change_attr(vaddr, size, flags) < 0) {
		printk(KERN_INFO "%s:%d ioremap_change_attr failed %s for [mem %#010Lx-%#010Lx]\n", current->comm,
		       task_pid_nr(current), memtype_name(flags), static_cast<unsigned long long>(base),
		       static_cast<unsigned long long>(base + size - 1));
		return -EINVAL;
	}
	return 0;
}

extern "C" int io_reserve_memtype(resource_size_t start, resource_size_t end, unsigned long *type)
{
	const resource_size_t size = end - start;
	const unsigned long req_type = *type;
	WARN_ON_ONCE(iomem_map_sanity_check(start, size));
	unsigned long new_type;
	const int ret = reserve_memtype(start, end, req_type, &new_type);
	if (ret)
		return ret;
	if (!pat_rules::memtype_change_allowed(!is_untracked(start, end), req_type, new_type) ||
	    kernel_map_sync_memtype(start, size, new_type) < 0) {
		free_memtype(start, end);
		return -EBUSY;
	}
	*type = new_type;
	return 0;
}

extern "C" void io_free_memtype(resource_size_t start, resource_size_t end)
{
	free_memtype(start, end);
}

extern "C" pgprot_t pgprot_writecombine(pgprot_t prot)
{
	if (pat_enabled)
		return __pgprot(pgprot_val(prot) | _PAGE_CACHE_WC);
	if (boot_cpu_data.x86 > 3)
		return __pgprot(pgprot_val(prot) | _PAGE_CACHE_UC_MINUS);
	return prot;
}
EXPORT_SYMBOL_GPL(pgprot_writecombine);

extern "C" pgprot_t phys_mem_access_prot(struct file *, unsigned long, unsigned long, pgprot_t vma_prot)
{
	return vma_prot;
}

extern "C" int phys_mem_access_prot_allowed(struct file *file, unsigned long, unsigned long, pgprot_t *vma_prot)
{
	const unsigned long type = (file->f_flags & O_DSYNC) ? _PAGE_CACHE_UC_MINUS : _PAGE_CACHE_WB;
	*vma_prot = __pgprot((pgprot_val(*vma_prot) & ~_PAGE_CACHE_MASK) | type);
	return 1;
}

namespace {

pgprot_t with_type(pgprot_t prot, unsigned long type)
{
	return __pgprot((pgprot_val(prot) & ~_PAGE_CACHE_MASK) | type);
}

int reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *vma_prot, bool strict)
{
	const unsigned long want = pgprot_val(*vma_prot) & _PAGE_CACHE_MASK;
	const int is_ram = pat_pagerange_is_ram(paddr, paddr + size);
	if (is_ram) {
		if (!pat_enabled)
			return 0;
		const unsigned long in_force = lookup_memtype(paddr);
		if (want != in_force) {
			printk(KERN_WARNING "%s:%d map pfn RAM range req %s for [mem %#010Lx-%#010Lx], got %s\n",
			       current->comm, task_pid_nr(current), memtype_name(want),
			       static_cast<unsigned long long>(paddr), static_cast<unsigned long long>(paddr + size - 1),
			       memtype_name(in_force));
			*vma_prot = with_type(*vma_prot, in_force);
		}
		return 0;
	}
	unsigned long granted;
	const int ret = reserve_memtype(paddr, paddr + size, want, &granted);
	if (ret)
		return ret;
	if (granted != want) {
		if (strict || !pat_rules::memtype_change_allowed(!is_untracked(paddr, paddr + size), want, granted)) {
			free_memtype(paddr, paddr + size);
			printk(KERN_ERR "%s:%d map pfn expected mapping type %s for [mem %#010Lx-%#010Lx], got %s\n",
			       current->comm, task_pid_nr(current), memtype_name(want),
			       static_cast<unsigned long long>(paddr), static_cast<unsigned long long>(paddr + size - 1),
			       memtype_name(granted));
			return -EINVAL;
		}
		*vma_prot = with_type(*vma_prot, granted);
	}
	if (kernel_map_sync_memtype(paddr, size, granted) < 0) {
		free_memtype(paddr, paddr + size);
		return -EINVAL;
	}
	return 0;
}

void free_pfn_range(u64 paddr, unsigned long size)
{
	if (pat_pagerange_is_ram(paddr, paddr + size) == 0)
		free_memtype(paddr, paddr + size);
}

} // namespace

extern "C" int track_pfn_copy(struct vm_area_struct *vma)
{
	if (!(vma->vm_flags & VM_PAT))
		return 0;
	const unsigned long vma_size = vma->vm_end - vma->vm_start;
	unsigned long prot;
	phys_addr_t paddr;
	// The first page tells the frame and protection of the whole range.
	if (follow_phys(vma, vma->vm_start, 0, &prot, &paddr)) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	pgprot_t pgprot = __pgprot(prot);
	return reserve_pfn_range(paddr, vma_size, &pgprot, true);
}

extern "C" int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn,
			       unsigned long addr, unsigned long size)
{
	const u64 paddr = static_cast<u64>(pfn) << PAGE_SHIFT;
	if (addr == vma->vm_start && size == vma->vm_end - vma->vm_start) {
		const int ret = reserve_pfn_range(paddr, size, prot, false);
		if (!ret)
			vma->vm_flags |= VM_PAT;
		return ret;
	}
	if (!pat_enabled)
		return 0;
	// Part of a mapping: every page must already have one type.
	const unsigned long flags = lookup_memtype(paddr);
	for (unsigned long off = PAGE_SIZE; off < size; off += PAGE_SIZE)
		if (lookup_memtype(paddr + off) != flags)
			return -EINVAL;
	*prot = with_type(vma->vm_page_prot, flags);
	return 0;
}

extern "C" int track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn)
{
	if (!pat_enabled)
		return 0;
	*prot = with_type(vma->vm_page_prot, lookup_memtype(static_cast<u64>(pfn) << PAGE_SHIFT));
	return 0;
}

extern "C" void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size)
{
	if (!(vma->vm_flags & VM_PAT))
		return;
	u64 paddr = static_cast<u64>(pfn) << PAGE_SHIFT;
	if (!paddr && !size) {
		unsigned long prot;
		phys_addr_t phys;
		if (follow_phys(vma, vma->vm_start, 0, &prot, &phys)) {
			WARN_ON_ONCE(1);
			return;
		}
		paddr = phys;
		size = vma->vm_end - vma->vm_start;
	}
	free_pfn_range(paddr, size);
	vma->vm_flags &= ~VM_PAT;
}

// The debugfs list of the tree's reservations.

namespace {

memtype *memtype_get_idx(loff_t pos)
{
	auto *print_entry = static_cast<memtype *>(kzalloc(sizeof(memtype), GFP_KERNEL));
	if (!print_entry)
		return nullptr;
	int ret;
	{
		SpinLockGuard guard(memtype_lock);
		ret = rbt_memtype_copy_nth_element(print_entry, pos);
	}
	if (!ret)
		return print_entry;
	kfree(print_entry);
	return nullptr;
}

void *memtype_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (*pos == 0) {
		++*pos;
		seq_puts(seq, "PAT memtype list:\n");
	}
	return memtype_get_idx(*pos);
}

void *memtype_seq_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return memtype_get_idx(*pos);
}

void memtype_seq_stop(struct seq_file *, void *) {}

int memtype_seq_show(struct seq_file *seq, void *v)
{
	auto *print_entry = static_cast<memtype *>(v);
	seq_printf(seq, "%s @ 0x%Lx-0x%Lx\n", memtype_name(print_entry->type),
		   static_cast<unsigned long long>(print_entry->start),
		   static_cast<unsigned long long>(print_entry->end));
	kfree(print_entry);
	return 0;
}

constexpr struct seq_operations memtype_seq_ops = {memtype_seq_start, memtype_seq_stop, memtype_seq_next,
						   memtype_seq_show};

constexpr const struct file_operations &memtype_fops = seq_file_fops<&memtype_seq_ops>;

} // namespace

static int __init pat_memtype_list_init(void)
{
	if (pat_enabled && arch_debugfs_dir)
		debugfs_create_file("pat_memtype_list", 0400, arch_debugfs_dir, nullptr, &memtype_fops);
	return 0;
}
late_initcall(pat_memtype_list_init);
