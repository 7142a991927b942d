// The x86 half of the kexec hand-over: the identity page table built when
// an image is loaded, and the jump into the relocation code, which moves
// the image's pages into place and enters it.
//
// The relocation code (relocate_kernel_64.S) keeps running across its
// switch to the identity table because that table also maps the code's
// own page at its link address onto the control page that holds its copy.
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/gfp.h>
#include <varno/kexec.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/range.h>
#include <varno/string.h>
#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/kexec.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>

extern "C" {
extern struct range pfn_mapped[];
extern int nr_pfn_mapped;
}

namespace {

void *alloc_pgt_page(void *data)
{
	auto *image = static_cast<struct kimage *>(data);
	struct page *page = kimage_alloc_control_pages(image, 0);
	if (!page)
		return nullptr;
	void *p = page_address(page);
	memset(p, 0, PAGE_SIZE);
	return p;
}

void free_transition_pgtable(struct kimage *image)
{
	void **tables[] = {&image->arch.pud, &image->arch.pmd, &image->arch.pte};
	for (void **table : tables) {
		if (*table)
			free_page(reinterpret_cast<unsigned long>(*table));
		*table = nullptr;
	}
}

// Gets a zeroed table page for a missing entry, recorded in slot.
template <typename Entry>
void *transition_table(Entry *entry, unsigned long value, void **slot, void (*set)(Entry *, Entry))
{
	if (value & _PAGE_PRESENT)
		return __va(value & PTE_PFN_MASK);
	void *table = reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL));
	if (!table)
		return nullptr;
	*slot = table;
	set(entry, Entry{__pa(table) | _KERNPG_TABLE});
	return table;
}

// The virtual page of relocate_kernel leads to the control page.
int init_transition_pgtable(struct kimage *image, pgd_t *pgd)
{
	unsigned long vaddr = reinterpret_cast<unsigned long>(&relocate_kernel);
	unsigned long paddr = page_to_phys(image->control_code_page) + PAGE_SIZE;

	pgd_t *pgde = pgd + pgd_index(vaddr);
	auto *pud = static_cast<pud_t *>(transition_table<pgd_t>(pgde, pgde->pgd, &image->arch.pud,
								    [](pgd_t *e, pgd_t v) { *e = v; }));
	if (!pud)
		return -ENOMEM;
	pud_t *pude = pud + pud_index(vaddr);
	auto *pmd = static_cast<pmd_t *>(transition_table<pud_t>(pude, pude->pud, &image->arch.pmd,
								    [](pud_t *e, pud_t v) { *e = v; }));
	if (!pmd)
		return -ENOMEM;
	pmd_t *pmde = pmd + pmd_index(vaddr);
	auto *pte = static_cast<pte_t *>(transition_table<pmd_t>(pmde, pmde->pmd, &image->arch.pte,
								    [](pmd_t *e, pmd_t v) { *e = v; }));
	if (!pte)
		return -ENOMEM;
	pte[pte_index(vaddr)] = pte_t{paddr | (__PAGE_KERNEL_EXEC & __supported_pte_mask)};
	return 0;
}

int init_pgtable(struct kimage *image, unsigned long start_pgtable)
{
	struct x86_mapping_info info = {
		.alloc_pgt_page = alloc_pgt_page,
		.context = image,
		.pmd_flag = __PAGE_KERNEL_LARGE_EXEC,
		.kernel_mapping = false,
	};
	auto *level4p = static_cast<pgd_t *>(__va(start_pgtable));
	memset(level4p, 0, PAGE_SIZE);

	for (int i = 0; i < nr_pfn_mapped; i++) {
		unsigned long mstart = pfn_mapped[i].start << PAGE_SHIFT;
		unsigned long mend = pfn_mapped[i].end << PAGE_SHIFT;
		int result = kernel_ident_mapping_init(&info, level4p, mstart, mend);
		if (result)
			return result;
	}
	// Segments may lie outside the direct map: they are mapped too.
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem;
		unsigned long mend = mstart + image->segment[i].memsz;
		int result = kernel_ident_mapping_init(&info, level4p, mstart, mend);
		if (result)
			return result;
	}
	return init_transition_pgtable(image, level4p);
}

} // namespace

extern "C" {

int machine_kexec_prepare(struct kimage *image)
{
	unsigned long start_pgtable = page_to_phys(image->control_code_page);
	int result = init_pgtable(image, start_pgtable);
	if (result) {
		free_transition_pgtable(image);
		return result;
	}
	return 0;
}

void machine_kexec_cleanup(struct kimage *image)
{
	free_transition_pgtable(image);
}

void machine_kexec(struct kimage *image)
{
	// No traced call may run while the pages are moved: the tracer's code
	// and buffers may be among them.
	ftrace_enabled = 0;
	// Off for good: this kernel does not come back from the hand-over.
	local_irq_disable();
	// No breakpoint may fire once the descriptor tables are gone.
	constexpr int debug_registers[] = {7, 0, 1, 2, 3};
	for (int reg : debug_registers)
		set_debugreg(0, reg);

	auto *control_page = static_cast<unsigned char *>(page_address(image->control_code_page)) + PAGE_SIZE;
	memcpy(control_page, reinterpret_cast<const void *>(&relocate_kernel), KEXEC_CONTROL_CODE_MAX_SIZE);

	unsigned long page_list[PAGES_NR] = {};
	page_list[PA_CONTROL_PAGE] = __pa(control_page);
	page_list[VA_CONTROL_PAGE] = reinterpret_cast<unsigned long>(control_page);
	page_list[PA_TABLE_PAGE] = page_to_phys(image->control_code_page);
	if (image->type == KEXEC_TYPE_DEFAULT)
		page_list[PA_SWAP_PAGE] = page_to_phys(image->swap_page);

	// The hidden parts of the segment registers stay valid once the
	// descriptor tables are gone.
	asm volatile("movl %0, %%ds\n\t"
		     "movl %0, %%es\n\t"
		     "movl %0, %%ss\n\t"
		     "movl %0, %%fs\n\t"
		     "movl %0, %%gs"
		     :
		     : "r"(__KERNEL_DS)
		     : "memory");
	struct desc_ptr empty = {0, reinterpret_cast<unsigned long>(__va(0))};
	asm volatile("lgdt %0" : : "m"(empty));
	asm volatile("lidt %0" : : "m"(empty));

	relocate_kernel(image->head, reinterpret_cast<unsigned long>(page_list), image->start,
			image->preserve_context);
	__builtin_unreachable();
}

} // extern "C"

extern "C" void arch_crash_save_vmcoreinfo(void)
{
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "phys_base", reinterpret_cast<unsigned long>(&phys_base));
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "init_level4_pgt", reinterpret_cast<unsigned long>(init_level4_pgt));
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "node_data", reinterpret_cast<unsigned long>(node_data));
	vmcoreinfo_append_str("LENGTH(%s)=%lu\n", "node_data", static_cast<unsigned long>(MAX_NUMNODES));
	// The image runs at its link address.
	vmcoreinfo_append_str("KERNELOFFSET=%lx\n", 0UL);
}
