// Refault detection of evicted file pages.
//
// Present form: reclaim leaves no shadow entries yet, so nothing is
// remembered at eviction and no refault is judged recent; the list of tree
// nodes that hold only shadow entries exists for the page cache to keep.
#include <varno/export.h>
#include <varno/init.h>
#include <varno/list_lru.h>
#include <varno/swap.h>

extern "C" {

// Tree nodes holding only shadow entries, for the shadow-node shrinker.
struct list_lru workingset_shadow_nodes;

bool workingset_refault(void *)
{
	return false;
}

void workingset_activation(struct page *)
{
}

} // extern "C"

static int __init workingset_init(void)
{
	return list_lru_init(&workingset_shadow_nodes);
}
core_initcall(workingset_init);
