// The 16-bit stack fix-up.
//
// An interrupt return to a 16-bit stack segment loads only the low 16 bits
// of the stack pointer: bits 16..31 keep what the kernel's stack pointer
// held at the return, and the user would read a kernel stack address
// there. So returns to a stack segment from the local descriptor table
// (the only way user code gets a 16-bit stack) copy their frame to a small
// per-CPU stack and return from an alias of it whose address bits 16..31
// are the user's own.
//
// The aliases fill one top-level slot of the kernel's page tables. Each
// CPU owns a 64-byte slot in a page shared by 64 CPUs; that page is mapped
// read-only at every 64 KiB step of the region, so that any value of bits
// 16..31 reaches it. The return path writes the frame through the page's
// direct-mapping address (espfix_waddr). The pages are never freed.
#include <asm/archrandom.h>
#include <asm/espfix.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/percpu.h>

namespace {

constexpr unsigned long STACKS_PER_PAGE = PAGE_SIZE / ESPFIX_STACK_SIZE;
// Enough pages for every possible CPU.
constexpr unsigned long ESPFIX_PAGES = (NR_CPUS + STACKS_PER_PAGE - 1) / STACKS_PER_PAGE;
// The page number is randomised within this many pages (11 bits).
constexpr unsigned long ESPFIX_PAGE_SPACE = 2048;
static_assert(STACKS_PER_PAGE == 64 && ESPFIX_PAGES == 8);

// Address bits 16..31 are the user's; the bits of the slot number move up
// by 16 to make room (see espfix_slot_address).
constexpr unsigned long USER_BITS_SHIFT = 16;
constexpr unsigned long USER_BITS_STEP = 1UL << USER_BITS_SHIFT;
// Page-table entries that map one stack page: every 64 KiB in a table.
constexpr unsigned long PTE_STRIDE = USER_BITS_STEP >> PAGE_SHIFT;
constexpr unsigned long PTE_CLONES = PTRS_PER_PTE / PTE_STRIDE;
// User bits 30 and 31 select among 4 consecutive upper-directory entries.
constexpr unsigned long PUD_CLONES = 1UL << (32 - PUD_SHIFT);
static_assert(PTE_STRIDE == 16 && PTE_CLONES == 32 && PUD_CLONES == 4);
// The whole region, spread, stays inside the one top-level slot.
static_assert((((ESPFIX_PAGE_SPACE * PAGE_SIZE) - 1) << USER_BITS_SHIFT) < PGDIR_SIZE);

// Present, accessed, dirty, global; read-only and not executable.
constexpr pteval_t ESPFIX_PTE_FLAGS = _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_GLOBAL | _PAGE_NX;
// The tables below the top-level entry: read-only and not executable too.
constexpr pteval_t ESPFIX_TABLE_FLAGS = _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_NX;
static_assert((ESPFIX_PTE_FLAGS & ~_PAGE_NX) == 0x161 && (ESPFIX_TABLE_FLAGS & ~_PAGE_NX) == 0x61);

// The upper directory of the region, entered in the kernel's top-level
// table and so in every table that copies the kernel half.
pud_t espfix_pud_page[PTRS_PER_PUD] __aligned(PAGE_SIZE);

// Drawn once at boot.
unsigned int slot_random;
unsigned int page_random;

// The stack pages, by CPU number / 64; written under espfix_init_mutex.
void *espfix_pages[ESPFIX_PAGES];

// Serialises the allocation of the tables and pages CPUs share.
DEFINE_MUTEX(espfix_init_mutex);

constexpr unsigned long espfix_page_index(unsigned int cpu)
{
	return cpu / STACKS_PER_PAGE;
}

// The table and stack pages: a failure here leaves a CPU that could not
// return to a 16-bit stack safely, so it is fatal at start-up.
void *espfix_alloc_page(gfp_t gfp)
{
	void *page = reinterpret_cast<void *>(__get_free_page(gfp));
	BUG_ON(!page);
	return page;
}

} // namespace

extern "C" {
DEFINE_PER_CPU_READ_MOSTLY(unsigned long, espfix_stack);
DEFINE_PER_CPU_READ_MOSTLY(unsigned long, espfix_waddr);
// Where the return path keeps di while it copies the frame (see entry_64.S).
DEFINE_PER_CPU(unsigned long, espfix_scratch);

// The slot address of a CPU, for the random values drawn at boot: bits
// 16..31 are zero, the slot's page and offset below bit 16 and above bit
// 31.
unsigned long espfix_slot_address(unsigned int cpu)
{
	const unsigned long slot = (cpu + slot_random) % STACKS_PER_PAGE;
	const unsigned long addr =
		((espfix_page_index(cpu) ^ page_random) << PAGE_SHIFT) + slot * ESPFIX_STACK_SIZE;
	const unsigned long spread =
		((addr & ~(USER_BITS_STEP - 1)) << USER_BITS_SHIFT) | (addr & (USER_BITS_STEP - 1));
	return ESPFIX_BASE_ADDR + spread;
}

void __init init_espfix_bsp(void)
{
	// Before any other page table copies the kernel half.
	pgd_t *pgd = &init_level4_pgt[ESPFIX_PGD_ENTRY];
	set_pgd(pgd, __pgd(__pa_symbol(espfix_pud_page) | _PAGE_TABLE));

	unsigned long rand;
	if (!arch_get_random_long(&rand))
		rand = native_read_tsc() * 0xc345c6b72fd16123UL;
	slot_random = static_cast<unsigned int>(rand % STACKS_PER_PAGE);
	page_random = static_cast<unsigned int>((rand / STACKS_PER_PAGE) % ESPFIX_PAGE_SPACE);

	init_espfix_ap();
}

void init_espfix_ap(void)
{
	if (this_cpu_read(espfix_stack))
		return;
	const unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	const unsigned long addr = espfix_slot_address(cpu);
	const unsigned long page = espfix_page_index(cpu);

	void *stack_page = __atomic_load_n(&espfix_pages[page], __ATOMIC_ACQUIRE);
	if (!stack_page) {
		MutexGuard guard(espfix_init_mutex);
		stack_page = espfix_pages[page];
		if (!stack_page) {
			const pteval_t table_flags = ESPFIX_TABLE_FLAGS & __supported_pte_mask;
			constexpr gfp_t table_gfp = gfp_t{GFP_KERNEL} | GFP_ZERO | GFP_REPEAT | GFP_NOTRACK;

			pud_t *pud = &espfix_pud_page[pud_index(addr)];
			if (!pud_present(*pud)) {
				auto *pmd_page = espfix_alloc_page(table_gfp);
				const pud_t entry = __pud(__pa(pmd_page) | table_flags);
				for (unsigned long n = 0; n < PUD_CLONES; n++)
					set_pud(&pud[n], entry);
			}
			pmd_t *pmd = pmd_offset(pud, addr);
			if (!pmd_present(*pmd)) {
				auto *pte_page = espfix_alloc_page(table_gfp);
				const pmd_t entry = __pmd(__pa(pte_page) | table_flags);
				auto *pmds = reinterpret_cast<pmd_t *>(pud_page_vaddr(*pud));
				for (unsigned long n = 0; n < PTRS_PER_PMD; n++)
					set_pmd(&pmds[n], entry);
			}
			pte_t *pte = pte_offset_kernel(pmd, addr);
			stack_page = espfix_alloc_page(GFP_KERNEL);
			const pte_t entry = __pte(__pa(stack_page) | (ESPFIX_PTE_FLAGS & __supported_pte_mask));
			for (unsigned long n = 0; n < PTE_CLONES; n++)
				set_pte(&pte[n * PTE_STRIDE], entry);
			__atomic_store_n(&espfix_pages[page], stack_page, __ATOMIC_RELEASE);
		}
	}

	this_cpu_write(espfix_waddr, reinterpret_cast<unsigned long>(stack_page) + (addr & ~PAGE_MASK));
	this_cpu_write(espfix_stack, addr);
}

} // extern "C"
