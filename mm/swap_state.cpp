// The swap cache. Present form: there is no swap, so the pages of an
// unmap batch only lose the batch's reference.
#include <varno/memory.h>
#include <varno/mm.h>

extern "C" void free_pages_and_swap_cache(struct page **pages, int nr)
{
	for (int i = 0; i < nr; i++)
		put_page(pages[i]);
}
