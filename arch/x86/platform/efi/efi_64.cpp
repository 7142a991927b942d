// The EFI runtime services' mappings on x86-64 and the switch into virtual
// mode. The EFI page table is the trampoline's top-level table: its slot
// 0 shares the direct mapping's first upper table (so low memory is
// already mapped 1:1 there), its last slot shares the kernel image's, and
// slots 272 to 510 are copied from the kernel's before every call. Runtime
// regions are mapped 1:1 and again at high addresses packed downwards from
// 4 GiB below the top of the address space; those high mappings land in
// the shared last slot, so the kernel reaches the firmware's tables
// through them on its own page table too.
//
// Under the old scheme ("efi=old_map") the regions are mapped into the
// kernel's direct mapping or through I/O mappings instead, and the one
// physical-mode call runs with the low top-level slots pointed at the
// direct mapping.
// The mapping messages stand without the "efi: " prefix the rest carry.
#define pr_fmt(fmt) "efi: " fmt

#include <asm/bitops.h>
#include <asm/cacheflush.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <varno/bug.h>
#include <varno/efi.h>
#include <varno/efi_runtime.h>
#include <varno/efi_runtime_rules.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

using namespace efi_runtime_rules;

extern "C" {
constinit struct efi_scratch efi_scratch = {};
}

// The call routine's view of efi_scratch and of CR4 (efi_stub_64.S).
extern "C" __attribute__((used, section(".discard.asm_offsets"))) void asm_offsets_efi(void)
{
#define EFI_ASM_CONST(name, value) ".globl " #name "\n\t.set " #name ", %c" #value "\n\t"
	asm volatile(EFI_ASM_CONST(ASM_EFI_SCRATCH_r15, 0) EFI_ASM_CONST(ASM_EFI_SCRATCH_prev_cr3, 1)
			     EFI_ASM_CONST(ASM_EFI_SCRATCH_efi_pgt, 2) EFI_ASM_CONST(ASM_EFI_SCRATCH_use_pgd, 3)
				     EFI_ASM_CONST(ASM_EFI_CR4_CLEAR_PGE, 4)
		     :
		     : "i"(__builtin_offsetof(struct efi_scratch, r15)), "i"(__builtin_offsetof(struct efi_scratch, prev_cr3)),
		       "i"(__builtin_offsetof(struct efi_scratch, efi_pgt)), "i"(__builtin_offsetof(struct efi_scratch, use_pgd)),
		       "i"(~static_cast<long>(X86_CR4_PGE)));
#undef EFI_ASM_CONST
}

namespace {

// The next free high virtual address; moves down. Boot only.
constinit u64 efi_va = EFI_VA_START;

// The kernel's top-level slots that every call sees: from the direct
// mapping to the one below the modules area's end.
constexpr unsigned long SYNC_FIRST = pgd_index(__PAGE_OFFSET);
constexpr unsigned long SYNC_END = pgd_index(MODULES_END);
static_assert(SYNC_FIRST == 272 && SYNC_END == 511);

// The old scheme's saved low slots and interrupt state around the one
// physical-mode call.
constinit pgd_t *save_pgd;
constinit unsigned long save_pgd_count;
constinit unsigned long efi_flags;

pgd_t *trampoline_pgd()
{
	return static_cast<pgd_t *>(__va(real_mode_header->trampoline_pgd));
}

bool nx_supported()
{
	return (__supported_pte_mask & _PAGE_NX) != 0;
}

// Makes [addr, addr + size) uncached, rounded out to whole pages.
void memory_uc(unsigned long addr, unsigned long size)
{
	unsigned long start = addr & PAGE_MASK;
	unsigned long end = PAGE_ALIGN(addr + size);
	(void)set_memory_uc(start, static_cast<int>((end - start) >> PAGE_SHIFT));
}

// Makes the virtual range of every descriptor of type that is mapped
// executable or not.
void set_type_executable(u32 type, bool executable)
{
	struct efi_memory_map *map = efi.memmap;
	if (!map || !map->map)
		return;
	for (int i = 0; i < map->nr_map; i++) {
		const efi_memory_desc_t &md = *desc_at(map->map, i, map->desc_size);
		if (md.type != type || !md.virt_addr)
			continue;
		unsigned long start = md.virt_addr & PAGE_MASK;
		unsigned long end = PAGE_ALIGN(md.virt_addr + region_size(md));
		int pages = static_cast<int>((end - start) >> PAGE_SHIFT);
		if (executable)
			(void)set_memory_x(start, pages);
		else
			(void)set_memory_nx(start, pages);
	}
}

void __map_region(const efi_memory_desc_t *md, u64 va)
{
	// Runtime data is written by the firmware: writable, and uncached
	// unless the firmware says write-back is allowed.
	unsigned long flags = _PAGE_RW;
	if (!(md->attribute & EFI_MEMORY_WB))
		flags |= _PAGE_PCD;
	if (kernel_map_pages_in_pgd(trampoline_pgd(), md->phys_addr, va, static_cast<unsigned>(md->num_pages), flags))
		printk(KERN_WARNING "Error mapping PA 0x%llx -> VA 0x%llx!\n",
		       static_cast<unsigned long long>(md->phys_addr), static_cast<unsigned long long>(va));
}

} // namespace

extern "C" {

void efi_sync_low_kernel_mappings(void)
{
	if (efi_enabled(EFI_OLD_MEMMAP))
		return;
	memcpy(trampoline_pgd() + SYNC_FIRST, init_level4_pgt + SYNC_FIRST, sizeof(pgd_t) * (SYNC_END - SYNC_FIRST));
}

int __init efi_setup_page_tables(unsigned long pa_memmap, unsigned num_pages)
{
	if (efi_enabled(EFI_OLD_MEMMAP))
		return 0;
	efi_scratch.efi_pgt = real_mode_header->trampoline_pgd;
	pgd_t *pgd = trampoline_pgd();
	if (kernel_map_pages_in_pgd(pgd, pa_memmap, pa_memmap, num_pages, _PAGE_NX | _PAGE_RW)) {
		printk(KERN_ERR "Error ident-mapping new memmap (0x%lx)!\n", pa_memmap);
		return 1;
	}
	efi_scratch.use_pgd = true;

	struct page *page = alloc_page(gfp_t{GFP_KERNEL} | GFP_DMA32);
	if (!page)
		panic("Unable to allocate EFI runtime stack < 4GB\n");
	efi_scratch.phys_stack = page_to_phys(page) + PAGE_SIZE;

	// Only 32-bit firmware runs on the kernel image's 1:1 mapping (the
	// thunk returns through it). The low slot is the direct mapping's own
	// upper table, so mapping it for 64-bit firmware would only loosen
	// the direct mapping of the image.
	if (efi_enabled(EFI_64BIT))
		return 0;
	unsigned long text = __pa_symbol(_text);
	unsigned pages = static_cast<unsigned>((PAGE_ALIGN(__pa_symbol(_end)) - (text & PAGE_MASK)) >> PAGE_SHIFT);
	if (kernel_map_pages_in_pgd(pgd, text & PAGE_MASK, text & PAGE_MASK, pages, _PAGE_RW)) {
		printk(KERN_ERR "Failed to map kernel text 1:1\n");
		return 1;
	}
	return 0;
}

void efi_cleanup_page_tables(unsigned long pa_memmap, unsigned num_pages)
{
	// Low addresses of the EFI page table share the direct mapping's
	// upper table: taking them out would unmap the kernel's own view of
	// that memory. Only a range outside the shared slot is removed.
	if (pgd_index(pa_memmap) == 0)
		return;
	kernel_unmap_pages_in_pgd(trampoline_pgd(), pa_memmap, num_pages);
}

void efi_map_region(efi_memory_desc_t *md)
{
	u64 pa = md->phys_addr;
	u64 size = region_size(*md);
	__map_region(md, pa);

	// 32-bit firmware calls through the 1:1 mapping.
	if (!efi_enabled(EFI_64BIT)) {
		md->virt_addr = pa;
		return;
	}
	efi_va = next_efi_va(efi_va, pa, size);
	if (!efi_va_in_window(efi_va)) {
		printk(KERN_WARNING "[Firmware Warn]: VA address range overflow!\n");
		return;
	}
	__map_region(md, efi_va);
	md->virt_addr = efi_va;
}

void efi_map_region_fixed(efi_memory_desc_t *md)
{
	__map_region(md, md->phys_addr);
	__map_region(md, md->virt_addr);
}

void *efi_ioremap(unsigned long phys_addr, unsigned long size, u32 type, u64 attribute)
{
	if (type == EFI_MEMORY_MAPPED_IO)
		return ioremap(phys_addr, size);
	unsigned long last_map_pfn = init_memory_mapping(phys_addr, phys_addr + size);
	if ((last_map_pfn << PAGE_SHIFT) < phys_addr + size) {
		unsigned long top = last_map_pfn << PAGE_SHIFT;
		if (!efi_ioremap(top, phys_addr + size - top, type, attribute))
			return nullptr;
	}
	if (!(attribute & EFI_MEMORY_WB))
		memory_uc(reinterpret_cast<unsigned long>(__va(phys_addr)), size);
	return __va(phys_addr);
}

void old_map_region(efi_memory_desc_t *md)
{
	u64 start_pfn = md->phys_addr >> PAGE_SHIFT;
	u64 size = region_size(*md);
	u64 end_pfn = PAGE_ALIGN(md->phys_addr + size) >> PAGE_SHIFT;
	void *va;
	if (pfn_range_is_mapped(start_pfn, end_pfn)) {
		va = __va(md->phys_addr);
		if (!(md->attribute & EFI_MEMORY_WB))
			memory_uc(reinterpret_cast<unsigned long>(va), size);
	} else {
		va = efi_ioremap(md->phys_addr, size, md->type, md->attribute);
	}
	md->virt_addr = reinterpret_cast<u64>(va);
	if (!va)
		pr_err("ioremap of 0x%llX failed!\n", static_cast<unsigned long long>(md->phys_addr));
}

void __init efi_call_phys_prelog(void)
{
	if (!efi_enabled(EFI_OLD_MEMMAP))
		return;
	if (nx_supported()) {
		set_type_executable(EFI_RUNTIME_SERVICES_CODE, true);
		set_type_executable(EFI_BOOT_SERVICES_CODE, true);
	}
	efi_flags = arch_local_irq_save(); // restored by efi_call_phys_epilog
	// One slot per 512 GiB of memory below max_pfn.
	constexpr unsigned long slot_bytes = PGDIR_SIZE;
	save_pgd_count = ((max_pfn << PAGE_SHIFT) + slot_bytes - 1) / slot_bytes;
	save_pgd = static_cast<pgd_t *>(kmalloc(save_pgd_count * sizeof(pgd_t), GFP_ATOMIC));
	BUG_ON(!save_pgd);
	for (unsigned long i = 0; i < save_pgd_count; i++) {
		save_pgd[i] = init_level4_pgt[i];
		init_level4_pgt[i] = init_level4_pgt[SYNC_FIRST + i];
	}
	__flush_tlb_all();
}

void __init efi_call_phys_epilog(void)
{
	if (!efi_enabled(EFI_OLD_MEMMAP))
		return;
	for (unsigned long i = 0; i < save_pgd_count; i++)
		init_level4_pgt[i] = save_pgd[i];
	kfree(save_pgd);
	save_pgd = nullptr;
	__flush_tlb_all();
	arch_local_irq_restore(efi_flags); // saved by efi_call_phys_prelog
	if (nx_supported()) {
		set_type_executable(EFI_RUNTIME_SERVICES_CODE, false);
		set_type_executable(EFI_BOOT_SERVICES_CODE, false);
	}
}

void efi_runtime_mkexec(void)
{
	if (!efi_enabled(EFI_OLD_MEMMAP) || !nx_supported())
		return;
	set_type_executable(EFI_RUNTIME_SERVICES_CODE, true);
}

} // extern "C"

// ---------------------------------------------------------------- virtual mode

namespace {

void get_systab_virt_addr(const efi_memory_desc_t *md)
{
	u64 va = systab_virt_addr(*md, reinterpret_cast<u64>(efi_phys.systab));
	if (va)
		efi.systab = reinterpret_cast<efi_system_table_t *>(va);
}

// Hands the runtime descriptors (not boot services) to the runtime map.
void __init save_runtime_map()
{
	if (efi_enabled(EFI_OLD_MEMMAP))
		return;
	struct efi_memory_map *map = efi.memmap;
	void *saved = nullptr;
	int count = 0;
	for (int i = 0; i < map->nr_map; i++) {
		const efi_memory_desc_t *md = desc_at(map->map, i, map->desc_size);
		if (!saved_in_runtime_map(*md))
			continue;
		void *grown = krealloc(saved, (count + 1) * map->desc_size, GFP_KERNEL);
		if (!grown) {
			kfree(saved);
			pr_err("Error saving runtime map, efi runtime on kexec non-functional!!\n");
			return;
		}
		saved = grown;
		memcpy(static_cast<u8 *>(saved) + count * map->desc_size, md, map->desc_size);
		count++;
	}
	efi_runtime_map_setup(saved, count, static_cast<u32>(map->desc_size));
}

// The mapped descriptors copied into a page buffer that grows by doubling
// (2^order pages); null when it cannot grow.
void *__init efi_map_regions(int *count, unsigned int *order)
{
	struct efi_memory_map *map = efi.memmap;
	void *buf = nullptr;
	unsigned long pages = 0, left = 0;
	*count = 0;
	for (int i = 0; i < map->nr_map; i++) {
		efi_memory_desc_t *md = desc_at(map->map, i, map->desc_size);
		if (!should_map_region(*md))
			continue;
		if (efi_enabled(EFI_OLD_MEMMAP))
			old_map_region(md);
		else
			efi_map_region(md);
		get_systab_virt_addr(md);

		if (left < map->desc_size) {
			map_buffer_growth g = grow_map_buffer(pages, PAGE_SIZE);
			unsigned int new_order = static_cast<unsigned int>(__builtin_ctzl(g.pages));
			void *grown = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, new_order));
			if (!grown) {
				if (buf)
					free_pages(reinterpret_cast<unsigned long>(buf), *order);
				return nullptr;
			}
			if (buf) {
				memcpy(grown, buf, *count * map->desc_size);
				free_pages(reinterpret_cast<unsigned long>(buf), *order);
			}
			buf = grown;
			pages = g.pages;
			left += g.added;
			*order = new_order;
		}
		memcpy(static_cast<u8 *>(buf) + *count * map->desc_size, md, map->desc_size);
		left -= map->desc_size;
		(*count)++;
	}
	if (!buf) {
		// Nothing to map: an empty buffer still goes to the firmware.
		buf = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, 1));
		*order = 1;
	}
	return buf;
}

efi_status_t __init phys_efi_set_virtual_address_map(unsigned long memory_map_size, unsigned long descriptor_size,
						     u32 descriptor_version, u64 virtual_map)
{
	efi_call_phys_prelog();
	efi_status_t status = efi_call(reinterpret_cast<void *>(efi_phys.set_virtual_address_map), memory_map_size,
				       descriptor_size, descriptor_version, virtual_map, 0, 0);
	efi_call_phys_epilog();
	return status;
}

void __init delete_dummy_variable()
{
	efi_guid_t guid = EFI_DUMMY_GUID;
	constexpr u32 attributes =
		EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
	if (efi.set_variable)
		efi.set_variable(efi_dummy_name, &guid, attributes, 0, nullptr);
}

// An abandoned switch leaves the entry points empty: nothing may take
// the runtime services as usable (the "efivars" device, the late set-up).
void __init abandon_virtual_mode()
{
	clear_bit(EFI_RUNTIME_SERVICES, &efi.flags);
}

void __init __efi_enter_virtual_mode()
{
	struct efi_memory_map *map = efi.memmap;
	merge_regions(map->map, map->nr_map, map->desc_size);

	int count;
	unsigned int order = 0;
	void *new_memmap = efi_map_regions(&count, &order);
	if (!new_memmap) {
		pr_err("Error reallocating memory, EFI runtime non-functional!\n");
		abandon_virtual_mode();
		return;
	}
	save_runtime_map();
	BUG_ON(!efi.systab);

	if (efi_setup_page_tables(__pa(new_memmap), 1U << order)) {
		free_pages(reinterpret_cast<unsigned long>(new_memmap), order);
		abandon_virtual_mode();
		return;
	}
	efi_sync_low_kernel_mappings();

	if (!efi_enabled(EFI_64BIT)) {
		// Calls into 32-bit firmware are not built: it keeps running
		// without runtime services.
		pr_err("No EFI runtime services for 32-bit firmware\n");
		free_pages(reinterpret_cast<unsigned long>(new_memmap), order);
		abandon_virtual_mode();
		return;
	}
	efi_status_t status = phys_efi_set_virtual_address_map(count * map->desc_size, map->desc_size,
							       static_cast<u32>(map->desc_version), __pa(new_memmap));
	if (status != EFI_SUCCESS) {
		pr_alert("Unable to switch EFI into virtual mode (status=%lx)!\n", status);
		panic("EFI call to SetVirtualAddressMap() failed!");
	}

	efi.runtime_version = efi.systab->hdr.revision;
	efi_native_runtime_setup();
	efi.set_virtual_address_map = nullptr;
	if (efi_enabled(EFI_OLD_MEMMAP) && nx_supported())
		efi_runtime_mkexec();
	// Its 1:1 mapping in the EFI page table stays.
	free_pages(reinterpret_cast<unsigned long>(new_memmap), order);
	delete_dummy_variable();
}

// A kernel started by kexec: the regions keep the addresses the first
// kernel gave them, and SetVirtualAddressMap is not called again.
void __init kexec_enter_virtual_mode()
{
	struct efi_memory_map *map = efi.memmap;
	if (!efi_enabled(EFI_64BIT)) {
		efi_unmap_memmap();
		abandon_virtual_mode();
		return;
	}
	for (int i = 0; i < map->nr_map; i++) {
		efi_memory_desc_t *md = desc_at(map->map, i, map->desc_size);
		efi_map_region_fixed(md);
		get_systab_virt_addr(md);
	}
	save_runtime_map();
	BUG_ON(!efi.systab);
	efi_sync_low_kernel_mappings();
	efi.runtime_version = efi.systab->hdr.revision;
	efi_native_runtime_setup();
	efi.set_virtual_address_map = nullptr;
	if (efi_enabled(EFI_OLD_MEMMAP) && nx_supported())
		efi_runtime_mkexec();
	delete_dummy_variable();
}

} // namespace

extern "C" void __init efi_enter_virtual_mode(void)
{
	// Without the memory map there is nothing to map or hand to the
	// firmware (the set-up could not map it): no runtime services.
	if (!efi_enabled(EFI_MEMMAP) || !efi.memmap || !efi.memmap->map) {
		pr_err("No EFI memory map: runtime services not used\n");
		clear_bit(EFI_RUNTIME_SERVICES, &efi.flags);
		return;
	}
	efi.systab = nullptr;
	if (efi_setup)
		kexec_enter_virtual_mode();
	else
		__efi_enter_virtual_mode();
}
