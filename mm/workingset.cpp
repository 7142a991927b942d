// Refault detection of evicted file pages.
//
// Each zone keeps an eviction clock, inactive_age, that advances on every
// eviction of a file page and on every activation. Reclaim leaves the
// clock's value in the evicted page's slot as a shadow entry; when the page
// is read in again the distance between then and now counts the pages
// that left or were promoted meanwhile. A distance no larger than the
// active file list means the page would have stayed had that list been
// smaller: it comes back active.
//
// Tree nodes holding only shadow entries sit on workingset_shadow_nodes; a
// shrinker frees them once they exceed a sixteenth of the node's pages.
//
// Lock order: a mapping's tree_lock (interrupts off) -> the list lock of
// workingset_shadow_nodes. The shrinker starts from the list and only
// tries the tree_lock.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/list_lru.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/pagemap.h>
#include <varno/radix-tree.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/workingset_rules.h>

extern "C" struct list_lru workingset_shadow_nodes;

namespace {

using namespace workingset_rules;

enum lru_status shadow_lru_isolate(struct list_head *item, spinlock_t *lru_lock, void *)
{
	auto *node = container_of(item, struct radix_tree_node, private_list);
	auto *mapping = static_cast<struct address_space *>(node->private_data);
	enum lru_status ret;
	{
		// Against the usual order: only try, and restart the walk when
		// the tree is busy.
		SpinLockGuard tree(mapping->tree_lock, try_to_lock);
		if (!tree.owns_lock()) {
			SpinUnlockScope unlocked(*lru_lock);
			ret = LRU_RETRY;
		} else {
			list_del_init(item);
			SpinUnlockScope unlocked(*lru_lock);

			BUG_ON(!node->count);
			BUG_ON(node->count & WORKINGSET_PAGES_MASK);
			for (unsigned int i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
				if (node->slots[i]) {
					BUG_ON(!radix_tree_exceptional_entry(node->slots[i]));
					node->slots[i] = nullptr;
					node->count -= 1U << WORKINGSET_SHADOWS_SHIFT;
					BUG_ON(!mapping->nrshadows);
					mapping->nrshadows--;
				}
			}
			BUG_ON(node->count);
			inc_zone_state(page_zone(virt_to_page(node)), WORKINGSET_NODERECLAIM);
			if (!__radix_tree_delete_node(&mapping->page_tree, node))
				BUG();
			ret = LRU_REMOVED_RETRY;
		}
	}
	{
		SpinUnlockIrqScope unlocked(*lru_lock);
		cond_resched();
	}
	return ret;
}

unsigned long count_shadow_nodes(struct shrinker *, struct shrink_control *sc)
{
	unsigned long shadow_nodes;
	{
		// The list lock nests inside the interrupt-safe tree_lock.
		IrqSaveGuard irqs;
		shadow_nodes = list_lru_count_node(&workingset_shadow_nodes, sc->nid);
	}
	const unsigned long max_nodes = NODE_DATA(sc->nid)->node_present_pages >> 4;
	return shadow_nodes > max_nodes ? shadow_nodes - max_nodes : 0;
}

unsigned long scan_shadow_nodes(struct shrinker *, struct shrink_control *sc)
{
	IrqSaveGuard irqs;
	return list_lru_walk_node(&workingset_shadow_nodes, sc->nid, shadow_lru_isolate, nullptr,
				  &sc->nr_to_scan);
}

constinit struct shrinker workingset_shadow_shrinker = {
	.count_objects = count_shadow_nodes,
	.scan_objects = scan_shadow_nodes,
	.seeks = DEFAULT_SEEKS,
	.batch = 0,
	.flags = SHRINKER_NUMA_AWARE,
	.list = {},
	.nr_deferred = nullptr,
};

} // namespace

// The shadow-node list's locks nest inside tree_lock: a class of their own.
static struct lock_class_key shadow_nodes_key;

extern "C" {

// Tree nodes holding only shadow entries, for the shadow-node shrinker.
struct list_lru workingset_shadow_nodes;

void *workingset_eviction(struct address_space *, struct page *page)
{
	struct zone *zone = page_zone(page);
	const unsigned long eviction = static_cast<unsigned long>(atomic_long_inc_return(&zone->inactive_age));
	return reinterpret_cast<void *>(pack_shadow(eviction & EVICTION_MASK, zone->node, zone_idx(zone)));
}

bool workingset_refault(void *shadow)
{
	const unpacked_shadow unpacked = unpack_shadow(reinterpret_cast<unsigned long>(shadow));
	struct zone *zone = NODE_DATA(unpacked.nid)->node_zones + unpacked.zid;
	const unsigned long now = static_cast<unsigned long>(atomic_long_read(&zone->inactive_age));
	const unsigned long distance = refault_distance(now, unpacked.eviction);
	inc_zone_state(zone, WORKINGSET_REFAULT);
	if (distance <= zone_page_state(zone, NR_ACTIVE_FILE)) {
		inc_zone_state(zone, WORKINGSET_ACTIVATE);
		return true;
	}
	return false;
}

void workingset_activation(struct page *page)
{
	atomic_long_inc(&page_zone(page)->inactive_age);
}

} // extern "C"

static int __init workingset_init(void)
{
	int ret = list_lru_init_key(&workingset_shadow_nodes, &shadow_nodes_key);
	if (ret)
		return ret;
	ret = register_shrinker(&workingset_shadow_shrinker);
	if (ret)
		list_lru_destroy(&workingset_shadow_nodes);
	return ret;
}
core_initcall(workingset_init);
