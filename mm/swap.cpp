// Page references and the LRU addition batches.
//
// Present form: there are no LRU lists yet, so user pages are never on
// one; the last reference frees a page straight to the allocator.
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/swap.h>

extern "C" {

void put_page(struct page *page)
{
	__free_page(page);
}
EXPORT_SYMBOL(put_page);

// Nothing is batched for the LRU lists yet.
void lru_add_drain(void)
{
}

} // extern "C"
