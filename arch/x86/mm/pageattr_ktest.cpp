// Page attribute changes on the running kernel's own page tables.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/mm.h>

KTEST(pageattr, read_only_and_back_splits_the_large_page)
{
	const unsigned long addr = __get_free_page(GFP_KERNEL);
	KT_ASSERT(addr != 0);
	KT_EXPECT_EQ(set_memory_ro(addr, 1), 0);
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);
	KT_EXPECT(pte != nullptr);
	KT_EXPECT_EQ(level, static_cast<unsigned int>(PG_LEVEL_4K));
	KT_EXPECT(pte && (pte->pte & _PAGE_PRESENT) && !(pte->pte & _PAGE_RW));
	// The neighbouring page kept its protection.
	pte_t *next = lookup_address(addr ^ PAGE_SIZE, &level);
	KT_EXPECT(next && (next->pte & _PAGE_RW));
	KT_EXPECT_EQ(set_memory_rw(addr, 1), 0);
	pte = lookup_address(addr, &level);
	KT_EXPECT(pte && (pte->pte & _PAGE_RW));
	*reinterpret_cast<volatile unsigned long *>(addr) = 1;
	KT_EXPECT_EQ(set_memory_4k(addr, 1), 0); // already split: nothing to do
	free_page(addr);
}

KTEST(pageattr, kernel_text_never_becomes_non_executable)
{
	const unsigned long text = reinterpret_cast<unsigned long>(_stext) & PAGE_MASK;
	unsigned int level;
	KT_EXPECT_EQ(set_memory_nx(text, 1), 0);
	pte_t *after = lookup_address(text, &level);
	KT_EXPECT(after && (after->pte & _PAGE_PRESENT) && !(after->pte & _PAGE_NX));
}
