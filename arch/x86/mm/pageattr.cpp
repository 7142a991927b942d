// Direct-mapping page counts by page size (the "DirectMap" lines).
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <varno/spinlock.h>

extern "C" {
unsigned long direct_pages_count[PG_LEVEL_NUM];

// Adds pages of one size to the direct mapping's count.
void update_page_count(int level, unsigned long pages)
{
	SpinLockGuard guard(pgd_lock);
	direct_pages_count[level] += pages;
}
}
