// Huge-page pools. Present form: no pool holds pages yet.
#include <asm/hugetlb.h>
#include <varno/mm.h>

extern "C" unsigned long hugetlb_total_pages(void)
{
	return 0;
}

// Records a huge-page size the processor offers. Present form: no pool
// is kept, so the size is noted by nobody.
extern "C" void hugetlb_add_hstate(unsigned int)
{
}
