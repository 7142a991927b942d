// Huge-page pools. Present form: no pool holds pages yet.
#include <varno/mm.h>

extern "C" unsigned long hugetlb_total_pages(void)
{
	return 0;
}
