// The real-mode area: reserved below 1 MiB, filled with the blob and its
// trampoline data for the 64-bit start, then protected.
#include <asm/cacheflush.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" {
extern const u32 real_mode_relocs[], real_mode_relocs_end[];
extern char secondary_startup_64[];

struct real_mode_header *real_mode_header;
}

static size_t real_mode_size()
{
	return PAGE_ALIGN(static_cast<size_t>(real_mode_blob_end - real_mode_blob));
}

extern "C" void __init reserve_real_mode(void)
{
	const size_t size = real_mode_size();
	phys_addr_t mem = memblock_find_in_range(0, 1UL << 20, size, PAGE_SIZE);
	if (!mem || memblock_reserve(mem, size))
		panic("Cannot allocate trampoline\n");
	real_mode_header = static_cast<struct real_mode_header *>(__va(mem));
	printk(KERN_DEBUG "Base memory trampoline at [%p] %llx size %zu\n", real_mode_header,
	       static_cast<unsigned long long>(mem), size);
}

extern "C" void __init setup_real_mode(void)
{
	const size_t size = real_mode_size();
	u8 *base = reinterpret_cast<u8 *>(real_mode_header);
	const u32 phys = static_cast<u32>(__pa(base));

	memset(base, 0, size);
	memcpy(base, real_mode_blob, static_cast<size_t>(real_mode_blob_end - real_mode_blob));
	if (!real_mode_relocate(base, size, real_mode_relocs,
				static_cast<size_t>(real_mode_relocs_end - real_mode_relocs), phys))
		panic("real-mode blob: bad relocation list\n");

	auto *th = static_cast<struct trampoline_header *>(__va(real_mode_header->trampoline_header));
	u64 efer;
	rdmsrl(MSR_EFER, efer);
	real_mode_fill_trampoline(th, reinterpret_cast<u64>(secondary_startup_64), efer,
				  static_cast<u32>(native_read_cr4()));
	trampoline_cr4_features = &th->cr4;

	// Low memory at its physical address through the direct mapping's
	// tables, and the kernel image where it is linked.
	auto *pgd = static_cast<pgd_t *>(__va(real_mode_header->trampoline_pgd));
	pgd[0] = init_level4_pgt[pgd_index(__PAGE_OFFSET)];
	pgd[PTRS_PER_PGD - 1] = init_level4_pgt[PTRS_PER_PGD - 1];
}

// Nothing in the area is executable but its code, and the code and the
// header are read-only.
static int __init set_real_mode_permissions(void)
{
	if (!real_mode_header)
		return 0;
	const unsigned long base = reinterpret_cast<unsigned long>(real_mode_header);
	const unsigned long phys = __pa(base);
	const unsigned long ro_end = PAGE_ALIGN(static_cast<unsigned long>(real_mode_header->ro_end));
	const unsigned long text = real_mode_header->text_start;

	set_memory_nx(base, static_cast<int>(real_mode_size() >> PAGE_SHIFT));
	set_memory_ro(base, static_cast<int>((ro_end - phys) >> PAGE_SHIFT));
	set_memory_x(reinterpret_cast<unsigned long>(__va(text)), static_cast<int>((ro_end - text) >> PAGE_SHIFT));
	return 0;
}
early_initcall(set_real_mode_permissions);
