// The kernel's page tables on x86-64: the direct mapping's table builders,
// the image mapping's clean-up, the tables behind fixed-address slots, and
// the copies of kernel top-level entries into other page directories.
#include <asm/alternative.h>
#include <asm/cacheflush.h>
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/iommu.h>
#include <asm/microcode.h>
#include <asm/page.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/init.h>
#include <varno/kcore.h>
#include <varno/kernel.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <asm/cpufeature.h>
#include <varno/bootmem.h>
#include <varno/memblock.h>
#include <varno/memory_hotplug.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <uapi/varno/personality.h>

#include "mm_internal.h"

extern "C" {
// Set once the page allocator owns memory: page tables come from it then.
int after_bootmem;

// Personality bits forced on 32-bit programs; "noexec32=off" adds
// read-implies-exec.
int force_personality32;
}

static int __init nonx32_setup(char *str)
{
	if (!strcmp(str, "on"))
		force_personality32 &= ~READ_IMPLIES_EXEC;
	else if (!strcmp(str, "off"))
		force_personality32 |= READ_IMPLIES_EXEC;
	return 1;
}
__setup("noexec32=", nonx32_setup);

// Fills a PTE table for [addr, end); existing entries stay. Returns the end
// of the last page written.
static unsigned long phys_pte_init(pte_t *pte_page, unsigned long addr, unsigned long end,
				   pgprot_t prot)
{
	unsigned long pages = 0, next;
	unsigned long last_map_addr = end;
	pte_t *pte = pte_page + pte_index(addr);
	// A slot beyond the range is cleared when the firmware map has neither
	// RAM nor kernel-reserved memory anywhere in it (only before the page
	// allocator owns memory, when such slots cannot hold anything else).
	// One walk answers the slots of one table; the PMD and PUD builders
	// clear theirs alike.
	E820SlotWalk slots;

	{
		// Memory hot-remove clears these tables under the same lock.
		SpinLockGuard guard(init_mm.page_table_lock);
		for (unsigned long i = pte_index(addr); i < PTRS_PER_PTE; i++, addr = next, pte++) {
			next = (addr & PAGE_MASK) + PAGE_SIZE;
			if (addr >= end) {
				if (!after_bootmem && !slots.has_memory(addr & PAGE_MASK, next))
					set_pte(pte, __pte(0));
				continue;
			}
			if (pte_val(*pte)) {
				if (!after_bootmem)
					pages++;
				continue;
			}
			set_pte(pte, pfn_pte(addr >> PAGE_SHIFT, prot));
			last_map_addr = (addr & PAGE_MASK) + PAGE_SIZE;
			pages++;
		}
	}
	// The page counts have their own lock (pgd_lock), which nests outside
	// page_table_lock, so they are added after it is dropped.
	update_page_count(PG_LEVEL_4K, pages);
	return last_map_addr;
}

// The attribute bits of a large leaf without its page-size bit: what the
// smaller pages of a split leaf keep.
template <typename Entry>
static pgprot_t split_prot(Entry entry)
{
	unsigned long val;
	static_assert(sizeof(Entry) == sizeof(val));
	memcpy(&val, &entry, sizeof(val));
	return __pgprot(val & PTE_FLAGS_MASK & ~_PAGE_PSE);
}

static unsigned long phys_pmd_init(pmd_t *pmd_page, unsigned long address, unsigned long end,
				   unsigned long page_size_mask, pgprot_t prot)
{
	unsigned long pages = 0, next;
	unsigned long last_map_addr = end;
	E820SlotWalk slots;

	for (unsigned long i = pmd_index(address); i < PTRS_PER_PMD; i++, address = next) {
		pmd_t *pmd = pmd_page + pmd_index(address);
		pgprot_t new_prot = prot;

		next = (address & PMD_MASK) + PMD_SIZE;
		if (address >= end) {
			if (!after_bootmem && !slots.has_memory(address & PMD_MASK, next))
				set_pmd(pmd, __pmd(0));
			continue;
		}

		if (pmd_val(*pmd)) {
			if (!pmd_large(*pmd)) {
				pte_t *pte = reinterpret_cast<pte_t *>(pmd_page_vaddr(*pmd));
				last_map_addr = phys_pte_init(pte, address, end, prot);
				continue;
			}
			if (page_size_mask & (1U << PG_LEVEL_2M)) {
				if (!after_bootmem)
					pages++;
				last_map_addr = next;
				continue;
			}
			new_prot = split_prot(*pmd);
		}

		if (page_size_mask & (1U << PG_LEVEL_2M)) {
			pages++;
			SpinLockGuard guard(init_mm.page_table_lock);
			set_pmd(pmd, pfn_pmd((address & PMD_MASK) >> PAGE_SHIFT,
					     __pgprot(pgprot_val(prot) | _PAGE_PSE)));
			last_map_addr = next;
			continue;
		}

		pte_t *pte = static_cast<pte_t *>(alloc_low_page());
		last_map_addr = phys_pte_init(pte, address, end, new_prot);
		SpinLockGuard guard(init_mm.page_table_lock);
		pmd_populate_kernel(&init_mm, pmd, pte);
	}
	update_page_count(PG_LEVEL_2M, pages);
	return last_map_addr;
}

static unsigned long phys_pud_init(pud_t *pud_page, unsigned long addr, unsigned long end,
				   unsigned long page_size_mask)
{
	unsigned long pages = 0, next;
	unsigned long last_map_addr = end;
	E820SlotWalk slots;

	for (unsigned long i = pud_index(addr); i < PTRS_PER_PUD; i++, addr = next) {
		pud_t *pud = pud_page + pud_index(addr);
		pgprot_t prot = PAGE_KERNEL;

		next = (addr & PUD_MASK) + PUD_SIZE;
		if (addr >= end) {
			if (!after_bootmem && !slots.has_memory(addr & PUD_MASK, next))
				set_pud(pud, __pud(0));
			continue;
		}

		if (pud_val(*pud)) {
			if (!pud_large(*pud)) {
				pmd_t *pmd = pmd_offset(pud, 0);
				last_map_addr = phys_pmd_init(pmd, addr, end, page_size_mask, prot);
				__flush_tlb_all();
				continue;
			}
			if (page_size_mask & (1U << PG_LEVEL_1G)) {
				if (!after_bootmem)
					pages++;
				last_map_addr = next;
				continue;
			}
			prot = split_prot(*pud);
		}

		if (page_size_mask & (1U << PG_LEVEL_1G)) {
			pages++;
			SpinLockGuard guard(init_mm.page_table_lock);
			set_pud(pud, pfn_pud((addr & PUD_MASK) >> PAGE_SHIFT, PAGE_KERNEL_LARGE));
			last_map_addr = next;
			continue;
		}

		pmd_t *pmd = static_cast<pmd_t *>(alloc_low_page());
		last_map_addr = phys_pmd_init(pmd, addr, end, page_size_mask, prot);
		SpinLockGuard guard(init_mm.page_table_lock);
		pud_populate(&init_mm, pud, pmd);
	}
	__flush_tlb_all();
	update_page_count(PG_LEVEL_1G, pages);
	return last_map_addr;
}

// Boot runs these on the boot processor alone, memory hotplug at any time:
// every table pointer and leaf is stored under init_mm's page_table_lock,
// which memory hot-remove holds while it clears them, and every table is
// complete before a pointer to it is stored, so a walker never sees a
// half-filled table.
extern "C" unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end,
						      unsigned long page_size_mask)
{
	bool pgd_changed = false;
	unsigned long next, last_map_addr = end;

	start = reinterpret_cast<unsigned long>(__va(start));
	end = reinterpret_cast<unsigned long>(__va(end));
	unsigned long addr = start;

	for (; start < end; start = next) {
		pgd_t *pgd = pgd_offset_k(start);
		next = (start & PGDIR_MASK) + PGDIR_SIZE;

		if (pgd_val(*pgd)) {
			pud_t *pud = reinterpret_cast<pud_t *>(pgd_page_vaddr(*pgd));
			last_map_addr = phys_pud_init(pud, __pa(start), __pa(end), page_size_mask);
			continue;
		}

		pud_t *pud = static_cast<pud_t *>(alloc_low_page());
		last_map_addr = phys_pud_init(pud, __pa(start), __pa(end), page_size_mask);
		{
			SpinLockGuard guard(init_mm.page_table_lock);
			pgd_populate(&init_mm, pgd, pud);
		}
		pgd_changed = true;
	}

	if (pgd_changed)
		sync_global_pgds(addr, end - 1);

	__flush_tlb_all();
	return last_map_addr;
}

// The image mapping covers 512 MiB from the load address; keep only the
// image itself (up to the end of the brk area) and drop the rest, which
// the direct mapping serves.
extern "C" void __init cleanup_highmap(void)
{
	unsigned long vaddr = __START_KERNEL_map;
	unsigned long vaddr_end = __START_KERNEL_map + KERNEL_IMAGE_SIZE;
	unsigned long end = round_up(reinterpret_cast<unsigned long>(_brk_end), PMD_SIZE) - 1;

	// Never past the image mapping: level2_kernel_pgt ends there, and a
	// large max_pfn_mapped would otherwise walk off the table (or wrap).
	if (max_pfn_mapped)
		vaddr_end = __START_KERNEL_map + min(max_pfn_mapped << PAGE_SHIFT, KERNEL_IMAGE_SIZE);

	for (pmd_t *pmd = level2_kernel_pgt; vaddr + PMD_SIZE - 1 < vaddr_end; pmd++, vaddr += PMD_SIZE) {
		if (pmd_none(*pmd))
			continue;
		if (vaddr < reinterpret_cast<unsigned long>(_text) || vaddr > end)
			set_pmd(pmd, __pmd(0));
	}
}

// Page-table pages for fixed-address slots: boot memory until the page
// allocator owns memory.
static void *spp_getpage(void)
{
	void *ptr = nullptr;

	if (after_bootmem) {
		ptr = reinterpret_cast<void *>(get_zeroed_page(gfp_t{GFP_ATOMIC} | GFP_NOTRACK));
	} else {
		ptr = memblock_virt_alloc_nopanic(PAGE_SIZE, PAGE_SIZE);
	}

	if (!ptr || (reinterpret_cast<unsigned long>(ptr) & ~PAGE_MASK))
		panic("set_pte_phys: cannot allocate page data %s\n", after_bootmem ? "after bootmem" : "");

	pr_debug("spp_getpage %p\n", ptr);
	return ptr;
}

static pud_t *fill_pud(pgd_t *pgd, unsigned long vaddr)
{
	if (pgd_none(*pgd)) {
		pud_t *pud = static_cast<pud_t *>(spp_getpage());
		pgd_populate(nullptr, pgd, pud);
		if (pud != pud_offset(pgd, 0))
			printk(KERN_ERR "PAGETABLE BUG #00! %p <-> %p\n", static_cast<void *>(pud),
			       static_cast<void *>(pud_offset(pgd, 0)));
	}
	return pud_offset(pgd, vaddr);
}

// The new tables of fill_pmd and fill_pte, apart: a fixed-map slot is set
// and cleared on every live code patch, and its tables always exist then.
static noinline void new_pmd_table(pud_t *pud)
{
	pmd_t *pmd = static_cast<pmd_t *>(spp_getpage());
	pud_populate(nullptr, pud, pmd);
	if (pmd != pmd_offset(pud, 0))
		printk(KERN_ERR "PAGETABLE BUG #01! %p <-> %p\n", static_cast<void *>(pmd),
		       static_cast<void *>(pmd_offset(pud, 0)));
}

static noinline void new_pte_table(pmd_t *pmd)
{
	pte_t *pte = static_cast<pte_t *>(spp_getpage());
	pmd_populate_kernel(nullptr, pmd, pte);
	if (pte != pte_offset_kernel(pmd, 0))
		printk(KERN_ERR "PAGETABLE BUG #02!\n");
}

static noinline pmd_t *fill_pmd(pud_t *pud, unsigned long vaddr)
{
	if (unlikely(pud_none(*pud)))
		new_pmd_table(pud);
	return pmd_offset(pud, vaddr);
}

static noinline pte_t *fill_pte(pmd_t *pmd, unsigned long vaddr)
{
	if (unlikely(pmd_none(*pmd)))
		new_pte_table(pmd);
	return pte_offset_kernel(pmd, vaddr);
}

extern "C" void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte)
{
	pud_t *pud = pud_page + pud_index(vaddr);
	pmd_t *pmd = fill_pmd(pud, vaddr);
	pte_t *pte = fill_pte(pmd, vaddr);

	set_pte(pte, new_pte);
	// A stale translation of this one page is all that can be cached.
	__flush_tlb_one(vaddr);
}

extern "C" void set_pte_vaddr(unsigned long vaddr, pte_t pteval)
{
	pr_debug("set_pte_vaddr %lx to %lx\n", vaddr, pte_val(pteval));

	pgd_t *pgd = pgd_offset_k(vaddr);
	if (pgd_none(*pgd)) {
		printk(KERN_ERR "PGD FIXMAP MISSING, it should be setup in head.S!\n");
		return;
	}
	set_pte_vaddr_pud(reinterpret_cast<pud_t *>(pgd_page_vaddr(*pgd)), vaddr, pteval);
}

extern "C" pmd_t *__init populate_extra_pmd(unsigned long vaddr)
{
	pud_t *pud = fill_pud(pgd_offset_k(vaddr), vaddr);
	return fill_pmd(pud, vaddr);
}

extern "C" pte_t *__init populate_extra_pte(unsigned long vaddr)
{
	return fill_pte(populate_extra_pmd(vaddr), vaddr);
}

// Copies the kernel's top-level entries for [start, end] into every other
// page directory (those of address spaces, on pgd_list): a new kernel
// entry is added to each, one removed by memory hot-remove is cleared.
extern "C" void sync_global_pgds(unsigned long start, unsigned long end)
{
	for (unsigned long address = start; address <= end; address = ALIGN(address + 1, PGDIR_SIZE)) {
		const pgd_t *pgd_ref = pgd_offset_k(address);
		SpinLockGuard guard(pgd_lock);
		struct page *page;
		list_for_each_entry(page, &pgd_list, lru) {
			pgd_t *pgd = static_cast<pgd_t *>(page_address(page)) + pgd_index(address);
			SpinLockGuard table_guard(pgd_page_get_mm(page)->page_table_lock);
			if (pgd_none(*pgd_ref))
				pgd_clear(pgd);
			else if (pgd_none(*pgd))
				set_pgd(pgd, *pgd_ref);
			else
				BUG_ON(pgd_page_vaddr(*pgd) != pgd_page_vaddr(*pgd_ref));
		}
		if (address + PGDIR_SIZE - 1 < address)
			break;
	}
}

// Maps [phys, phys + size) at its direct-mapping address with 2 MiB pages;
// both must be 2 MiB multiples and the PMD slots empty.
static void __init __init_extra_mapping(unsigned long phys, unsigned long size, pgprot_t prot)
{
	BUG_ON((phys & ~PMD_MASK) || (size & ~PMD_MASK));
	for (; size; phys += PMD_SIZE, size -= PMD_SIZE) {
		unsigned long vaddr = reinterpret_cast<unsigned long>(__va(phys));
		pgd_t *pgd = pgd_offset_k(vaddr);
		if (pgd_none(*pgd))
			set_pgd(pgd, __pgd(__pa(spp_getpage()) | _KERNPG_TABLE | _PAGE_USER));
		pud_t *pud = pud_offset(pgd, vaddr);
		if (pud_none(*pud))
			set_pud(pud, __pud(__pa(spp_getpage()) | _KERNPG_TABLE | _PAGE_USER));
		pmd_t *pmd = pmd_offset(pud, vaddr);
		BUG_ON(!pmd_none(*pmd));
		// Bits the processor lacks (no-execute) must not reach the entry.
		set_pmd(pmd, pfn_pmd(phys >> PAGE_SHIFT, prot));
	}
}

extern "C" void __init init_extra_mapping_wb(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, PAGE_KERNEL_LARGE);
}

extern "C" void __init init_extra_mapping_uc(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, __pgprot(__PAGE_KERNEL_LARGE_NOCACHE));
}

// Identity mappings with 2 MiB pages in a caller's page directory (kexec,
// hibernation). Present slots are left as they are.
static void ident_pmd_init(unsigned long pmd_flag, pmd_t *pmd_page, unsigned long addr,
			   unsigned long end)
{
	for (addr &= PMD_MASK; addr < end; addr += PMD_SIZE) {
		pmd_t *pmd = pmd_page + pmd_index(addr);
		if (!pmd_present(*pmd))
			set_pmd(pmd, __pmd(addr | pmd_flag));
	}
}

static int ident_pud_init(struct x86_mapping_info *info, pud_t *pud_page, unsigned long addr,
			  unsigned long end)
{
	unsigned long next;

	for (; addr < end; addr = next) {
		pud_t *pud = pud_page + pud_index(addr);
		next = min((addr & PUD_MASK) + PUD_SIZE, end);

		if (pud_present(*pud)) {
			ident_pmd_init(info->pmd_flag, pmd_offset(pud, 0), addr, next);
			continue;
		}
		auto *pmd = static_cast<pmd_t *>(info->alloc_pgt_page(info->context));
		if (!pmd)
			return -ENOMEM;
		ident_pmd_init(info->pmd_flag, pmd, addr, next);
		set_pud(pud, __pud(__pa(pmd) | _KERNPG_TABLE));
	}
	return 0;
}

extern "C" int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page,
					 unsigned long addr, unsigned long end)
{
	unsigned long next;
	unsigned long off = info->kernel_mapping ? pgd_index(__PAGE_OFFSET) : 0;

	for (; addr < end; addr = next) {
		pgd_t *pgd = pgd_page + pgd_index(addr) + off;
		next = min((addr & PGDIR_MASK) + PGDIR_SIZE, end);

		if (pgd_present(*pgd)) {
			int result = ident_pud_init(info, pud_offset(pgd, 0), addr, next);
			if (result)
				return result;
			continue;
		}
		auto *pud = static_cast<pud_t *>(info->alloc_pgt_page(info->context));
		if (!pud)
			return -ENOMEM;
		// A table filled only in part is installed all the same: what was
		// built before an allocation failed stays mapped, and the caller's
		// allocator still owns (and frees) every page of it.
		int result = ident_pud_init(info, pud, addr, next);
		set_pgd(pgd, __pgd(__pa(pud) | _KERNPG_TABLE));
		if (result)
			return result;
	}
	return 0;
}

// Marks the memory of every node in the memory model, gives the sections
// their page arrays and sizes the zones.
extern "C" void __init paging_init(void)
{
	sparse_memory_present_with_active_regions(MAX_NUMNODES);
	sparse_init();
	// Node 0 regains its memory state when its zones have present pages.
	node_clear_state(0, N_MEMORY);
	zone_sizes_init();
}

// Hands boot memory over to the page allocator: from here on page tables
// come from it.
extern "C" void __init mem_init(void)
{
	// Before the boot allocator lets go: a back end may need a large low
	// block.
	pci_iommu_alloc();
	// The boot allocator's pages that describe each node (its record,
	// wait tables and memory maps) are marked, so that removing the
	// node's memory later can give them back.
	int nid;
	for_each_online_node(nid)
		register_page_bootmem_info_node(NODE_DATA(nid));
	free_all_bootmem();
	after_bootmem = 1;
	static struct kcore_list kcore_vsyscall;
	kclist_add(&kcore_vsyscall, reinterpret_cast<void *>(VSYSCALL_ADDR), PAGE_SIZE, KCORE_OTHER);
	mem_init_print_info(nullptr);
}

extern "C" int kern_addr_valid(unsigned long addr)
{
	// Bits 47 to 63 all equal, or the address is not canonical.
	const long above = static_cast<long>(addr) >> 47;
	if (above != 0 && above != -1)
		return 0;
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd))
		return 0;
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud))
		return 0;
	if (pud_large(*pud))
		return pfn_valid(pud_pfn(*pud));
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return 0;
	if (pmd_large(*pmd))
		return pfn_valid(pmd_pfn(*pmd));
	pte_t *pte = pte_offset_kernel(pmd, addr);
	if (pte_none(*pte))
		return 0;
	return pfn_valid(pte_pfn(*pte));
}

// The gate area: the vsyscall page as a mapping. It is in no address
// space's list or tree; /proc/PID/maps and smaps show it after the last
// mapping, core dumps write it, and get_user_pages reads it through the
// kernel tables. 32-bit programs have no such page.
namespace {

const char *gate_vma_name(struct vm_area_struct *) { return "[vsyscall]"; }

constinit const struct vm_operations_struct gate_vma_ops = {
	.name = gate_vma_name,
};

constinit struct vm_area_struct gate_vma = {
	.vm_start = VSYSCALL_ADDR,
	.vm_end = VSYSCALL_ADDR + PAGE_SIZE,
	.vm_page_prot = __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED),
	.vm_flags = VMA_READ | VMA_EXEC,
	.vm_ops = &gate_vma_ops,
};
static_assert((_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED) == 0x25 && (VMA_READ | VMA_EXEC) == 5);

} // namespace

extern "C" struct vm_area_struct *get_gate_vma(struct mm_struct *mm)
{
	if (!mm || mm->context.ia32_compat)
		return nullptr;
	return &gate_vma;
}

extern "C" int in_gate_area(struct mm_struct *mm, unsigned long addr)
{
	const struct vm_area_struct *vma = get_gate_vma(mm);
	return vma && addr >= vma->vm_start && addr < vma->vm_end;
}

extern "C" int in_gate_area_no_mm(unsigned long addr)
{
	return (addr & PAGE_MASK) == VSYSCALL_ADDR;
}

extern "C" {
extern char __brk_limit[];
}

// Returns start-up or other no longer needed image memory to the page
// allocator: not executable, writable again, filled with 0xcc.
extern "C" void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	const unsigned long begin_aligned = PAGE_ALIGN(begin);
	const unsigned long end_aligned = end & PAGE_MASK;
	if (WARN_ON_ONCE(begin_aligned != begin || end_aligned != end)) {
		begin = begin_aligned;
		end = end_aligned;
	}
	if (begin >= end)
		return;
	const int pages = static_cast<int>((end - begin) >> PAGE_SHIFT);
	set_memory_nx(begin, pages);
	set_memory_rw(begin, pages);
	free_reserved_area(reinterpret_cast<void *>(begin), reinterpret_cast<void *>(end), 0xcc, what);
}

// The boot loader's RAM-disk area once unpacked, to the end of its last
// page; the boot loader places its start on a page, which free_init_pages
// checks. The microcode loader first copies out the updates it found
// there.
extern "C" void free_initrd_mem(unsigned long start, unsigned long end)
{
	save_microcode_in_initrd();
	free_init_pages("initrd", start, PAGE_ALIGN(end));
}

extern "C" void free_initmem(void)
{
	free_smp_locks();
	free_init_pages("unused kernel", reinterpret_cast<unsigned long>(__init_begin),
			reinterpret_cast<unsigned long>(__init_end));
}

// The pages of [start, end) whose entry is present and writable; one
// look-up per entry, so that a large page counts all its pages in the
// range at once.
static unsigned long writable_pages(unsigned long start, unsigned long end)
{
	unsigned long writable = 0;
	for (unsigned long addr = start; addr < end;) {
		unsigned int level;
		pte_t *pte = lookup_address(addr, &level);
		unsigned long next = addr + PAGE_SIZE;
		if (pte && level == PG_LEVEL_2M)
			next = (addr & PMD_MASK) + PMD_SIZE;
		else if (pte && level == PG_LEVEL_1G)
			next = (addr & PUD_MASK) + PUD_SIZE;
		if (next > end || next < addr)
			next = end;
		if (pte && (pte->pte & _PAGE_PRESENT) && (pte->pte & _PAGE_RW))
			writable += (next - addr) >> PAGE_SHIFT;
		addr = next;
	}
	return writable;
}

// Every page of [start, end) in the image mapping and its direct-mapping
// alias must have lost its writable bit.
static void check_read_only(unsigned long start, unsigned long end)
{
	const auto alias = [](unsigned long addr) { return reinterpret_cast<unsigned long>(__va(__pa_symbol(addr))); };
	const unsigned long writable = writable_pages(start, end) + writable_pages(alias(start), alias(end));
	if (writable)
		pr_err("rodata: %lu pages of read-only data are still writable\n", writable);
}

// The text and read-only data become read-only in the image mapping and
// in the direct mapping; everything after the text stops being
// executable.
extern "C" void mark_rodata_ro(void)
{
	const unsigned long start = PAGE_ALIGN(reinterpret_cast<unsigned long>(_text));
	const unsigned long rodata_end = PAGE_ALIGN(reinterpret_cast<unsigned long>(__end_rodata));
	// The image puts its writable data right after the read-only data (no
	// 2 MiB gap between them), so the protection ends at the page.
	const unsigned long end = rodata_end;
	printk(KERN_INFO "Write protecting the kernel read-only data: %luk\n", (end - start) >> 10);
	set_memory_ro(start, static_cast<int>((end - start) >> PAGE_SHIFT));
	kernel_set_to_readonly = 1;

	const unsigned long rodata_start = PAGE_ALIGN(reinterpret_cast<unsigned long>(__start_rodata));
	const unsigned long all_end = ALIGN(reinterpret_cast<unsigned long>(__brk_limit), PMD_SIZE);
	set_memory_nx(rodata_start, static_cast<int>((all_end - rodata_start) >> PAGE_SHIFT));
	check_read_only(start, rodata_end);

	// The alignment gaps around the read-only data hold nothing.
	const unsigned long text_end = PAGE_ALIGN(reinterpret_cast<unsigned long>(__stop___ex_table));
	if (text_end < rodata_start)
		free_init_pages("unused kernel", reinterpret_cast<unsigned long>(__va(__pa_symbol(text_end))),
				reinterpret_cast<unsigned long>(__va(__pa_symbol(rodata_start))));
	const unsigned long data_start = reinterpret_cast<unsigned long>(_sdata) & PAGE_MASK;
	if (rodata_end < data_start)
		free_init_pages("unused kernel", reinterpret_cast<unsigned long>(__va(__pa_symbol(rodata_end))),
				reinterpret_cast<unsigned long>(__va(__pa_symbol(data_start))));
}

namespace {

// The image's text through its exception table, in whole pages.
struct kernel_text_range {
	unsigned long start, end;
};

kernel_text_range kernel_text(void)
{
	return {PAGE_ALIGN(reinterpret_cast<unsigned long>(_text)),
		PAGE_ALIGN(reinterpret_cast<unsigned long>(__stop___ex_table))};
}

} // namespace

extern "C" void set_kernel_text_rw(void)
{
	if (!kernel_set_to_readonly)
		return;
	const kernel_text_range text = kernel_text();
	pr_debug("Set kernel text: %lx - %lx for read write\n", text.start, text.end);
	set_memory_rw(text.start, static_cast<int>((text.end - text.start) >> PAGE_SHIFT));
}

extern "C" void set_kernel_text_ro(void)
{
	if (!kernel_set_to_readonly)
		return;
	const kernel_text_range text = kernel_text();
	pr_debug("Set kernel text: %lx - %lx for read only\n", text.start, text.end);
	set_memory_ro(text.start, static_cast<int>((text.end - text.start) >> PAGE_SHIFT));
}

// The memory map's backing with 2 MiB pages: the run being mapped
// contiguously, printed when the next block does not continue it.
static unsigned long vmemmap_p_start, vmemmap_p_end, vmemmap_node_start;
static char *vmemmap_b_start, *vmemmap_b_end;

static void vmemmap_print_run(void)
{
	if (vmemmap_p_start)
		printk(KERN_DEBUG " [%lx-%lx] PMD -> [%p-%p] on node %d\n", vmemmap_p_start,
		       vmemmap_p_end - 1, vmemmap_b_start, vmemmap_b_end - 1,
		       static_cast<int>(vmemmap_node_start));
}

static int vmemmap_populate_hugepages(unsigned long start, unsigned long end, int node)
{
	static bool warned_fallback;

	for (unsigned long addr = start, next; addr < end; addr = next) {
		next = min((addr + PMD_SIZE) & PMD_MASK, end);
		pgd_t *pgd = vmemmap_pgd_populate(addr, node);
		if (!pgd)
			return -ENOMEM;
		pud_t *pud = vmemmap_pud_populate(pgd, addr, node);
		if (!pud)
			return -ENOMEM;
		pmd_t *pmd = pmd_offset(pud, addr);
		if (pmd_large(*pmd)) {
			vmemmap_verify(reinterpret_cast<pte_t *>(pmd), node, addr, next);
			continue;
		}
		// A step that already has a PTE table stays with 4 KiB pages.
		char *p = pmd_none(*pmd) ? static_cast<char *>(vmemmap_alloc_block_buf(PMD_SIZE, node)) : nullptr;
		if (p) {
			set_pmd(pmd, pmd_t{(__pa(p) & PTE_PFN_MASK) |
					   (__PAGE_KERNEL_LARGE & __supported_pte_mask)});
			if (vmemmap_p_end != addr || vmemmap_node_start != static_cast<unsigned long>(node)) {
				vmemmap_print_run();
				vmemmap_node_start = static_cast<unsigned long>(node);
				vmemmap_p_start = addr;
				vmemmap_b_start = p;
			}
			vmemmap_p_end = addr + PMD_SIZE;
			vmemmap_b_end = p + PMD_SIZE;
			continue;
		}
		if (!warned_fallback) {
			warned_fallback = true;
			printk(KERN_WARNING "vmemmap: falling back to regular page backing\n");
		}
		if (vmemmap_populate_basepages(addr, next, node))
			return -ENOMEM;
	}
	return 0;
}

extern "C" int vmemmap_populate(unsigned long start, unsigned long end, int node)
{
	const int err = boot_cpu_has(X86_FEATURE_PSE) ? vmemmap_populate_hugepages(start, end, node)
						      : vmemmap_populate_basepages(start, end, node);
	if (!err)
		sync_global_pgds(start, end - 1);
	return err;
}

extern "C" void __init vmemmap_populate_print_last(void)
{
	vmemmap_print_run();
	vmemmap_p_start = 0;
	vmemmap_p_end = 0;
	vmemmap_node_start = 0;
}
