// The x86 half of hibernation: the record this kernel puts at the start of
// the image header (where to jump and which page-table root to load), the
// temporary page tables the restore runs on, and the hand-over to the copy
// loop in hibernate_asm_64.S.
//
// The restore runs in the freshly booted kernel once the image's pages sit
// in safe frames (frames no image page belongs in). The copy loop overwrites
// every frame the image occupies, page tables and this kernel's own code
// among them, so it runs from a copy in a safe page, on page tables built
// from safe pages: the direct map in 2 MiB pages and the kernel image's
// top-level entry. Both kernels are the same build, so the kernel image's
// mapping stays what it was while the pages under it are replaced.
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/range.h>
#include <varno/string.h>
#include <varno/types.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/processor.h>
#include <asm/suspend_64.h>
#include "../../../kernel/power/power.h"

extern "C" {
extern struct range pfn_mapped[];
extern int nr_pfn_mapped;
// The kernel's no-save data (the linker script): never part of an image.
extern char __nosave_begin[], __nosave_end[];

// The machine-level code (hibernate_asm_64.S).
void restore_image(void);
void restore_registers(void);
extern const char core_restore_code[];

// Set when the image is made (the image kernel) or from the image header
// (the restoring kernel); read by restore_image before anything is copied.
unsigned long restore_jump_address;
unsigned long restore_cr3;
// Physical address of the temporary top-level table, and the page holding
// the copy of the loop (a direct-map address).
unsigned long temp_level4_pgt;
unsigned long relocated_restore_code;
}

namespace {

// The architecture's record at the start of the image header.
struct restore_data_record {
	unsigned long jump_address;
	unsigned long cr3;
	unsigned long magic;
};
static_assert(sizeof(restore_data_record) == 24);
static_assert(__builtin_offsetof(restore_data_record, cr3) == 8);
static_assert(__builtin_offsetof(restore_data_record, magic) == 16);

constexpr unsigned long RESTORE_MAGIC = 0x0123456789ABCDEFUL;

// Present, writable, accessed, dirty, large and global: the direct map's
// 2 MiB entries while the image is copied.
constexpr unsigned long TEMP_PMD_FLAGS =
	_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_PSE | _PAGE_GLOBAL;
static_assert(TEMP_PMD_FLAGS == 0x1E3);

// The top-level slot of the kernel image's mapping.
constexpr int KERNEL_PGD_INDEX = 511;

void *alloc_pgt_page(void *)
{
	return reinterpret_cast<void *>(get_safe_page(GFP_ATOMIC));
}

int set_up_temporary_mappings(void)
{
	auto *pgd = reinterpret_cast<pgd_t *>(get_safe_page(GFP_ATOMIC));
	if (!pgd)
		return -ENOMEM;
	// The kernel image keeps the mapping it has now.
	const auto *current_pgd = static_cast<const pgd_t *>(__va(native_read_cr3() & PTE_PFN_MASK));
	pgd[KERNEL_PGD_INDEX] = current_pgd[KERNEL_PGD_INDEX];

	struct x86_mapping_info info = {
		.alloc_pgt_page = alloc_pgt_page,
		.context = nullptr,
		.pmd_flag = TEMP_PMD_FLAGS,
		.kernel_mapping = true,
	};
	for (int i = 0; i < nr_pfn_mapped; i++) {
		unsigned long mstart = pfn_mapped[i].start << PAGE_SHIFT;
		unsigned long mend = pfn_mapped[i].end << PAGE_SHIFT;
		if (int result = kernel_ident_mapping_init(&info, pgd, mstart, mend))
			return result;
	}
	temp_level4_pgt = __pa(pgd);
	return 0;
}

} // namespace

// The assembly's view of the records it reads and writes.
#define ASM_CONST(name, value) ".globl " #name "\n\t.set " #name ", %c" #value "\n\t"
extern "C" __attribute__((used, section(".discard.asm_offsets"))) void hibernate_asm_offsets(void)
{
	asm volatile(ASM_CONST(ASM_SC_regs, 0) ASM_CONST(ASM_SC_gdt_desc, 1) ASM_CONST(ASM_PBE_address, 2)
			     ASM_CONST(ASM_PBE_orig_address, 3) ASM_CONST(ASM_PBE_next, 4)
		     :
		     : "i"(__builtin_offsetof(struct saved_context, regs)),
		       "i"(__builtin_offsetof(struct saved_context, gdt_desc)),
		       "i"(__builtin_offsetof(struct pbe, address)),
		       "i"(__builtin_offsetof(struct pbe, orig_address)),
		       "i"(__builtin_offsetof(struct pbe, next)));
}

extern "C" {

int pfn_is_nosave(unsigned long pfn)
{
	unsigned long nosave_begin_pfn = __pa_symbol(__nosave_begin) >> PAGE_SHIFT;
	unsigned long nosave_end_pfn = PAGE_ALIGN(__pa_symbol(__nosave_end)) >> PAGE_SHIFT;
	return pfn >= nosave_begin_pfn && pfn < nosave_end_pfn;
}

int arch_hibernation_header_save(void *addr, unsigned int max_size)
{
	if (max_size < sizeof(restore_data_record))
		return -EOVERFLOW;
	restore_data_record rdr = {restore_jump_address, restore_cr3, RESTORE_MAGIC};
	memcpy(addr, &rdr, sizeof(rdr));
	return 0;
}

int arch_hibernation_header_restore(void *addr)
{
	restore_data_record rdr;
	memcpy(&rdr, addr, sizeof(rdr));
	restore_jump_address = rdr.jump_address;
	restore_cr3 = rdr.cr3;
	return rdr.magic == RESTORE_MAGIC ? 0 : -EINVAL;
}

int swsusp_arch_resume(void)
{
	if (int error = set_up_temporary_mappings())
		return error;
	void *code = reinterpret_cast<void *>(get_safe_page(GFP_ATOMIC));
	if (!code)
		return -ENOMEM;
	// The loop runs from its copy: the frames of the original are
	// overwritten while it runs.
	unsigned long size = reinterpret_cast<unsigned long>(&restore_registers) -
			     reinterpret_cast<unsigned long>(core_restore_code);
	memcpy(code, core_restore_code, size);
	relocated_restore_code = reinterpret_cast<unsigned long>(code);
	restore_image();
	// restore_image does not come back.
	return 0;
}

} // extern "C"
