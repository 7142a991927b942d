// The espfix stacks: every online processor has its own slot, the slot
// addresses of all possible processors are distinct and leave bits 16..31
// to the user, and each slot is reached read-only at every 64 KiB step of
// the alias region, in the kernel's tables and in a user address space's.
#include <asm/espfix.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/sched.h>

namespace {

constexpr unsigned long USER_BITS = 0xffff0000UL;

bool slot_shape_ok(unsigned long addr)
{
	return espfix_address(addr) && (addr & USER_BITS) == 0 && addr % ESPFIX_STACK_SIZE == 0;
}

} // namespace

KTEST(espfix, each_online_processor_has_its_own_slot_and_page)
{
	unsigned int seen = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const unsigned long stack = per_cpu(espfix_stack, cpu);
		const unsigned long waddr = per_cpu(espfix_waddr, cpu);
		KT_EXPECT(slot_shape_ok(stack));
		KT_EXPECT_EQ(stack, espfix_slot_address(cpu));
		// The writable address is the same slot through the direct map.
		KT_EXPECT_EQ(waddr & ~PAGE_MASK, stack & ~PAGE_MASK);
		KT_EXPECT(__virt_addr_valid(waddr));
		unsigned int other;
		for_each_online_cpu(other) {
			if (other != cpu)
				KT_EXPECT(per_cpu(espfix_waddr, other) != waddr);
		}
		seen++;
	}
	KT_EXPECT(seen >= 1);
}

KTEST(espfix, slot_addresses_of_all_processors_are_distinct)
{
	// 512 processors fill 8 pages of 64 slots; two share a page exactly
	// when their numbers do divided by 64.
	for (unsigned int a = 0; a < NR_CPUS; a++) {
		const unsigned long sa = espfix_slot_address(a);
		KT_ASSERT(slot_shape_ok(sa));
		for (unsigned int b = a + 1; b < NR_CPUS; b++) {
			const unsigned long sb = espfix_slot_address(b);
			KT_ASSERT(sa != sb);
			const bool same_page = (sa & ~0xffffUL) == (sb & ~0xffffUL) &&
					       (sa & 0xf000) == (sb & 0xf000);
			KT_ASSERT_EQ(same_page, a / 64 == b / 64);
		}
	}
}

KTEST(espfix, slot_is_reached_read_only_at_every_64k_step)
{
	// Returns to kernel code never use the slot, so a pattern written with
	// interrupts off cannot be overwritten while it is read back. The
	// stack and its slot are read as one processor's pair.
	IrqSaveGuard irqs_off;
	const unsigned long stack = this_cpu_read(espfix_stack);
	auto *slot = reinterpret_cast<volatile unsigned long *>(this_cpu_read(espfix_waddr));
	KT_ASSERT(stack);
	for (unsigned long w = 0; w < ESPFIX_FRAME_WORDS; w++)
		slot[w] = 0x5eed0000UL + w;

	static constexpr unsigned long user_bits[] = {0x0000, 0x0001, 0x0010, 0x1234, 0x7fff,
						      0x8000, 0xa5a5, 0xffff};
	for (unsigned long bits : user_bits) {
		const unsigned long alias = stack | (bits << 16);
		KT_EXPECT_EQ(alias & USER_BITS, bits << 16);
		unsigned int level;
		pte_t *pte = lookup_address(alias, &level);
		KT_ASSERT(pte);
		KT_EXPECT_EQ(level, static_cast<unsigned int>(PG_LEVEL_4K));
		KT_EXPECT(pte->pte & _PAGE_PRESENT);
		KT_EXPECT(!(pte->pte & _PAGE_RW));
		KT_EXPECT(!(pte->pte & _PAGE_USER));
		KT_EXPECT_EQ(pte->pte & PTE_PFN_MASK, __pa(slot) & PAGE_MASK);
		if (__supported_pte_mask & _PAGE_NX)
			KT_EXPECT(pte->pte & _PAGE_NX);
		const auto *read = reinterpret_cast<const volatile unsigned long *>(alias);
		for (unsigned long w = 0; w < ESPFIX_FRAME_WORDS; w++)
			KT_EXPECT_EQ(read[w], 0x5eed0000UL + w);
	}
}

KTEST(espfix, region_is_in_every_address_space)
{
	const pgd_t kernel_entry = init_level4_pgt[ESPFIX_PGD_ENTRY];
	KT_ASSERT(kernel_entry.pgd & _PAGE_PRESENT);
	// A new address space copies the kernel half, the region with it.
	struct mm_struct *mm = mm_alloc();
	KT_ASSERT(mm);
	KT_EXPECT_EQ(mm->pgd[ESPFIX_PGD_ENTRY].pgd, kernel_entry.pgd);
	mmput(mm);
}
