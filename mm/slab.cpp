// The slab allocator: caches of equally sized objects carved out of page
// blocks ("slabs"). Each processor keeps a stack of free objects per cache
// and moves them to and from the node's slab lists (and the node's shared
// stack) a batch at a time; slabs move between the free, partial and full
// lists as their objects are taken and returned.
//
// Slab layout from the first byte of the block: colour area, the freelist
// (on-slab caches), `num` objects of `size` bytes from s_mem, the rest.
// The freelist holds one byte per object: entries active .. num - 1 are
// the indexes of the free objects.
//
// An object of another node's slab freed here waits in this node's alien
// array for that node (one per remote node, the node record's alien set),
// which goes back to that node a batch at a time: when a free finds it
// full, when the reaper's turn comes to that node, and when the cache is
// shrunk or the node loses its last processor.
//
// Locks, in the order they nest: slab_mutex (tuning, hotplug, the reaper,
// the cache list), an alien array's lock, a node record's list_lock. The
// reaper only tries the first two. An object's free may free a slab's
// off-slab freelist to the freelist's cache, taking that cache's locks
// inside this one's, never the reverse.
//
// Start-up (with slab_is_available and get_slabinfo), the periodic
// reaper and the hotplug hooks are in slab_bootstrap.cpp.
#include <trace/events/kmem.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cpuset.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/smp.h>
#include <varno/sock_memalloc.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/timer.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include <asm/processor.h>

#include "internal.h"
#include "slab.h"
#include "slab_internal.h"

extern "C" {
enum slab_state_t slab_state = DOWN;
int slab_max_order;
bool pfmemalloc_active;
}

namespace {

constexpr unsigned int SLAB_OBJ_MIN_SIZE = 16;
constexpr unsigned long CREATE_MASK = SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC |
				      SLAB_DESTROY_BY_RCU | SLAB_MEM_SPREAD | SLAB_NOLEAKTRACE;
static_assert(CREATE_MASK == 0x9e6000);
// The constraint and reclaim bits a growth keeps.
constexpr gfp_t GFP_CONSTRAINT_MASK = GFP_HARDWALL | GFP_THISNODE;
constexpr gfp_t GFP_RECLAIM_MASK = GFP_WAIT | GFP_HIGH | GFP_IO | GFP_FS | GFP_NOWARN | GFP_REPEAT | GFP_NOFAIL |
				   GFP_NORETRY | GFP_MEMALLOC | GFP_NOMEMALLOC;
static_assert((GFP_CONSTRAINT_MASK | GFP_RECLAIM_MASK) == 0x73ef0);

// Each boot cache has its own first array, so that an object one of them
// keeps cached can never be handed out by the other.
arraycache_init initarray_generic = {{0, BOOT_CPUCACHE_ENTRIES, 1, 0, {}, {}}, {}};

} // namespace

arraycache_init initarray_ac = {{0, BOOT_CPUCACHE_ENTRIES, 1, 0, {}, {}}, {}};

struct kmem_cache_node init_kmem_cache_node[NUM_INIT_LISTS * MAX_NUMNODES];

int slab_early_init = 1;

namespace {

unsigned int cache_line_size() { return boot_cpu_cache_line(); }

struct page *virt_to_head_page(const void *x)
{
	struct page *page = virt_to_page(x);
	return PageTail(page) ? page->first_page : page;
}

freelist_idx_t *slab_freelist(struct page *page)
{
	return static_cast<freelist_idx_t *>(page->freelist);
}

void *index_to_obj(struct kmem_cache *cache, struct page *page, unsigned int idx)
{
	return static_cast<char *>(page->s_mem) + cache->size * idx;
}

unsigned int obj_to_index(const struct kmem_cache *cache, const struct page *page, const void *obj)
{
	const u32 offset = static_cast<u32>(static_cast<const char *>(obj) - static_cast<const char *>(page->s_mem));
	return reciprocal_divide(offset, cache->reciprocal_buffer_size);
}

// The free record of a slab whose cache keeps one: a bit per object, set
// while the object is free (in its slab or on any array, an alien array
// included: the record serves the double-free check, and a second free of
// an object waiting there is as wrong as one of an object in its slab),
// in the last words of the block, object 0 in the last word's bit 0,
// object 64 in the word before it. The bits are changed by atomic
// operations, since processors free and take objects of one slab without
// a common lock.
__always_inline bool keeps_free_record(const struct kmem_cache *cachep)
{
	return cachep->flags & CFLGS_FREE_RECORD;
}

constexpr size_t free_record_bytes(unsigned int num)
{
	return BITS_TO_LONGS(num) * sizeof(unsigned long);
}

// The bit of an object in its slab's free record.
struct free_record_bit {
	unsigned long *word;
	unsigned int bit;
};

// The record's words count back from the end of the slab's block.
__always_inline free_record_bit free_record_at(const struct kmem_cache *cachep, const struct page *page,
					       unsigned int index)
{
	auto *block_end = static_cast<char *>(page_address(page)) + (PAGE_SIZE << cachep->gfporder);
	auto *last_word = reinterpret_cast<unsigned long *>(block_end) - 1;
	return {last_word - index / BITS_PER_LONG, index % BITS_PER_LONG};
}

// The block's end is counted from its head page's address, as the slab's
// objects are.
__always_inline free_record_bit free_record_of(const struct kmem_cache *cachep, const void *objp)
{
	const struct page *page = virt_to_head_page(objp);
	return free_record_at(cachep, page, obj_to_index(cachep, page, objp));
}

// Whether a slab of this geometry has room for the record at its end
// whatever its colour: the last colour offset, (colour - 1) * colour_off,
// leaves that much of the left-over behind the last object.
constexpr bool free_record_fits(size_t left_over, size_t colour, size_t colour_off, unsigned int num)
{
	const size_t least_room = colour ? left_over - (colour - 1) * colour_off : left_over;
	return least_room >= free_record_bytes(num);
}

} // namespace

void kmem_cache_node_init(struct kmem_cache_node *parent)
{
	INIT_LIST_HEAD(&parent->slabs_full);
	INIT_LIST_HEAD(&parent->slabs_partial);
	INIT_LIST_HEAD(&parent->slabs_free);
	parent->shared = nullptr;
	parent->alien = nullptr;
	parent->colour_next = 0;
	spin_lock_init(&parent->list_lock);
	parent->free_objects = 0;
	parent->free_touched = 0;
	parent->free_limit = 0;
	parent->next_reap = 0;
}

// Node passes of different caches are staggered by the cache's address.
unsigned long first_reap(const struct kmem_cache *cachep)
{
	return jiffies + REAPTIMEOUT_NODE + reinterpret_cast<unsigned long>(cachep) % REAPTIMEOUT_NODE;
}

void set_up_node(struct kmem_cache *cachep, int index)
{
	int node;
	for_each_online_node(node) {
		cachep->node[node] = &init_kmem_cache_node[index + node];
		cachep->node[node]->next_reap = first_reap(cachep);
	}
}

struct array_cache *alloc_arraycache(int node, unsigned int entries, unsigned int batchcount, gfp_t gfp)
{
	const size_t memsize = sizeof(void *) * entries + sizeof(struct array_cache);
	auto *nc = static_cast<struct array_cache *>(__kmalloc_node(memsize, gfp, node));
	if (nc) {
		nc->avail = 0;
		nc->limit = entries;
		nc->batchcount = batchcount;
		nc->touched = 0;
		spin_lock_init(&nc->lock);
	}
	return nc;
}

struct array_cache **alloc_alien_cache(int node, unsigned int limit, gfp_t gfp)
{
	const unsigned int entries = limit > 1 ? ALIEN_ARRAY_ENTRIES : 1;
	auto **alien = static_cast<struct array_cache **>(
		kzalloc_node(sizeof(struct array_cache *) * static_cast<size_t>(nr_node_ids), gfp, node));
	if (!alien)
		return nullptr;
	int i;
	for_each_node(i) {
		if (i == node || !node_online(i))
			continue;
		alien[i] = alloc_arraycache(node, entries, BATCHCOUNT_UNUSED, gfp);
		if (!alien[i]) {
			free_alien_cache(alien);
			return nullptr;
		}
	}
	return alien;
}

void free_alien_cache(struct array_cache **alien)
{
	if (!alien)
		return;
	int i;
	for_each_node(i)
		kfree(alien[i]);
	kfree(alien);
}

namespace {

// Moves up to max objects from the top of from to the top of to.
unsigned int transfer_objects(struct array_cache *to, struct array_cache *from, unsigned int max)
{
	const unsigned int nr = min(min(from->avail, max), to->limit - to->avail);
	if (!nr)
		return 0;
	memcpy(to->entry + to->avail, from->entry + from->avail - nr, sizeof(void *) * nr);
	from->avail -= nr;
	to->avail += nr;
	return nr;
}

// ---- Growing and shrinking ------------------------------------------------

struct page *kmem_getpages(struct kmem_cache *cachep, gfp_t flags, int nodeid)
{
	flags |= cachep->allocflags | GFP_NOTRACK;
	if (cachep->flags & SLAB_RECLAIM_ACCOUNT)
		flags |= GFP_RECLAIMABLE;
	struct page *page = alloc_pages_node(nodeid, flags, cachep->gfporder);
	if (!page)
		return nullptr;
	// Read before the slab's freelist pointer takes the same word.
	const bool from_reserves = page->pfmemalloc;
	if (from_reserves)
		WRITE_ONCE(pfmemalloc_active, true);
	const long nr_pages = 1L << cachep->gfporder;
	mod_zone_page_state(page_zone(page),
			    (cachep->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
			    nr_pages);
	__SetPageSlab(page);
	if (from_reserves)
		SetPageSlabPfmemalloc(page);
	return page;
}

void kmem_freepages(struct kmem_cache *cachep, struct page *page)
{
	const long nr_freed = 1L << cachep->gfporder;
	mod_zone_page_state(page_zone(page),
			    (cachep->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
			    -nr_freed);
	BUG_ON(!PageSlab(page));
	__ClearPageSlabPfmemalloc(page);
	__ClearPageSlab(page);
	page_mapcount_reset(page);
	page->mapping = nullptr;
	page->freelist = nullptr;
	// The slab fields shared the words of the compound head.
	page->slab_cache = nullptr;
	struct task_struct *task = current;
	if (task && task->reclaim_state)
		task->reclaim_state->reclaimed_slab += nr_freed;
	__free_pages(page, cachep->gfporder);
}

void kmem_rcu_free(struct rcu_head *head)
{
	struct page *page = container_of(reinterpret_cast<struct list_head *>(head), struct page, lru);
	kmem_freepages(page->slab_cache, page);
}

void slab_destroy(struct kmem_cache *cachep, struct page *page)
{
	void *freelist = page->freelist;
	if (cachep->flags & SLAB_DESTROY_BY_RCU) {
		// Readers may still look at objects: the pages stay this cache's
		// until a grace period has passed.
		static_assert(sizeof(struct rcu_head) <= sizeof(struct list_head));
		call_rcu(reinterpret_cast<struct rcu_head *>(&page->lru), kmem_rcu_free);
	} else {
		kmem_freepages(cachep, page);
	}
	if (cachep->flags & CFLGS_OFF_SLAB)
		slab_free(cachep->freelist_cache, freelist);
}

// ---- Reserve objects -------------------------------------------------------
//
// While a socket may use the emergency reserves, an array entry whose
// object lies in a slab built from reserve pages carries bit 0 (objects
// are at least 8-byte aligned), so that only a caller allowed the
// reserves is handed it. Every taking of an entry clears the bit: entries
// marked while such a socket existed may outlive the last one.
constexpr unsigned long SLAB_OBJ_PFMEMALLOC = 1;

__always_inline bool is_obj_pfmemalloc(const void *objp)
{
	return reinterpret_cast<unsigned long>(objp) & SLAB_OBJ_PFMEMALLOC;
}

__always_inline void *clear_obj_pfmemalloc(void *objp)
{
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(objp) & ~SLAB_OBJ_PFMEMALLOC);
}

// objp, marked when its slab came from the reserves and some slab still
// does.
noinline void *__ac_put_obj(void *objp)
{
	if (READ_ONCE(pfmemalloc_active) && PageSlabPfmemalloc(virt_to_head_page(objp)))
		return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(objp) | SLAB_OBJ_PFMEMALLOC);
	return objp;
}

__always_inline void ac_put_obj(struct array_cache *ac, void *objp)
{
	if (unlikely(sk_memalloc_socks()))
		objp = __ac_put_obj(objp);
	ac->entry[ac->avail++] = objp;
}

// Clears pfmemalloc_active once no slab of the local node's lists of this
// cache is a reserve slab any longer. Interrupts are off.
void recheck_pfmemalloc_active(struct kmem_cache *cachep)
{
	if (!READ_ONCE(pfmemalloc_active))
		return;
	struct kmem_cache_node *n = get_node(cachep, numa_node_id());
	SpinLockGuard guard(n->list_lock);
	struct list_head *const lists[] = {&n->slabs_full, &n->slabs_partial, &n->slabs_free};
	for (struct list_head *list : lists) {
		struct page *page;
		list_for_each_entry(page, list, lru)
			if (PageSlabPfmemalloc(page))
				return;
	}
	WRITE_ONCE(pfmemalloc_active, false);
}

// The top entry for a caller while reserve sockets exist. A reserve
// object goes only to a caller allowed the reserves; any other takes the
// oldest ordinary entry in its place. With none, a forced refill that has
// just grown the cache takes the reserve object all the same: memory is
// no longer short, and its slab becomes an ordinary one. NULL when the
// caller must wait for that. Interrupts are off.
noinline void *__ac_get_obj(struct kmem_cache *cachep, struct array_cache *ac, gfp_t flags, bool force_refill)
{
	void *objp = ac->entry[--ac->avail];
	if (likely(!is_obj_pfmemalloc(objp)))
		return objp;
	objp = clear_obj_pfmemalloc(objp);
	if (gfp_pfmemalloc_allowed(flags))
		return objp;
	for (unsigned int i = 0; i < ac->avail; i++) {
		void *plain = ac->entry[i];
		if (!is_obj_pfmemalloc(plain)) {
			// The reserve object keeps its place in the array.
			ac->entry[i] = ac->entry[ac->avail];
			return plain;
		}
	}
	if (force_refill) {
		struct kmem_cache_node *n = get_node(cachep, numa_node_id());
		bool grown;
		{
			SpinLockGuard guard(n->list_lock);
			grown = !list_empty(&n->slabs_free);
		}
		if (grown) {
			ClearPageSlabPfmemalloc(virt_to_head_page(objp));
			recheck_pfmemalloc_active(cachep);
			return objp;
		}
	}
	ac->avail++;
	return nullptr;
}

__always_inline void *ac_get_obj(struct kmem_cache *cachep, struct array_cache *ac, gfp_t flags, bool force_refill)
{
	if (unlikely(sk_memalloc_socks()))
		return __ac_get_obj(cachep, ac, flags, force_refill);
	return clear_obj_pfmemalloc(ac->entry[--ac->avail]);
}

} // namespace

// Returns the objects to their slabs; the node's list_lock is held.
void free_block(struct kmem_cache *cachep, void **objpp, unsigned int nr_objects, int node)
{
	struct kmem_cache_node *n = get_node(cachep, node);
	for (unsigned int i = 0; i < nr_objects; i++) {
		void *objp = clear_obj_pfmemalloc(objpp[i]);
		struct page *page = virt_to_head_page(objp);
		list_del(&page->lru);
		page->active--;
		slab_freelist(page)[page->active] = static_cast<freelist_idx_t>(obj_to_index(cachep, page, objp));
		n->free_objects++;
		if (page->active == 0) {
			if (n->free_objects > n->free_limit) {
				n->free_objects -= cachep->num;
				slab_destroy(cachep, page);
			} else {
				list_add(&page->lru, &n->slabs_free);
			}
		} else {
			// Partial slabs at the tail: allocations take the fuller ones.
			list_add_tail(&page->lru, &n->slabs_partial);
		}
	}
}

void __drain_alien_cache(struct kmem_cache *cachep, struct array_cache *ac, int node)
{
	lockdep_assert_held(&ac->lock);
	if (!ac->avail)
		return;
	struct kmem_cache_node *rn = get_node(cachep, node);
	SpinLockGuard guard(rn->list_lock);
	// The remote node's processors take from its shared array before its
	// slabs: what fits there is reused without a trip through the slab.
	if (rn->shared)
		transfer_objects(rn->shared, ac, ac->limit);
	free_block(cachep, ac->entry, ac->avail, node);
	ac->avail = 0;
}

void drain_alien_cache(struct kmem_cache *cachep, struct array_cache **alien)
{
	int i;
	for_each_online_node(i) {
		struct array_cache *ac = alien[i];
		if (ac) {
			SpinLockIrqSaveGuard guard(ac->lock);
			__drain_alien_cache(cachep, ac, i);
		}
	}
}

namespace {

freelist_idx_t *alloc_slabmgmt(struct kmem_cache *cachep, struct page *page, int colour_off, gfp_t local_flags,
			       int nodeid)
{
	void *addr = page_address(page);
	freelist_idx_t *freelist;
	if (cachep->flags & CFLGS_OFF_SLAB) {
		freelist = static_cast<freelist_idx_t *>(
			kmem_cache_alloc_node(cachep->freelist_cache, local_flags, nodeid));
		if (!freelist)
			return nullptr;
	} else {
		freelist = reinterpret_cast<freelist_idx_t *>(static_cast<char *>(addr) + colour_off);
		colour_off += static_cast<int>(cachep->freelist_size);
	}
	page->active = 0;
	page->s_mem = static_cast<char *>(addr) + colour_off;
	return freelist;
}

void cache_init_objs(struct kmem_cache *cachep, struct page *page)
{
	for (unsigned int i = 0; i < cachep->num; i++) {
		if (cachep->ctor)
			cachep->ctor(index_to_obj(cachep, page, i));
		slab_freelist(page)[i] = static_cast<freelist_idx_t>(i);
	}
	// Every object of a new slab is free. The slab is no processor's
	// yet, so plain stores do.
	if (keeps_free_record(cachep)) {
		auto *block = static_cast<char *>(page_address(page));
		memset(block + (PAGE_SIZE << cachep->gfporder) - free_record_bytes(cachep->num), 0,
		       free_record_bytes(cachep->num));
		for (unsigned int i = 0; i < cachep->num; i++) {
			const free_record_bit bit = free_record_at(cachep, page, i);
			__set_bit(bit.bit, bit.word);
		}
	}
}

// Grows the cache by one slab on the node; true on success. Interrupts
// are off on entry and on return, and on for the page allocation when the
// caller may sleep.
bool cache_grow(struct kmem_cache *cachep, gfp_t flags, int nodeid, struct page *page)
{
	BUG_ON(flags & ~gfp_t{GFP_BITS_MASK});
	BUG_ON(flags & (GFP_DMA32 | GFP_HIGHMEM));
	const gfp_t local_flags = flags & (GFP_CONSTRAINT_MASK | GFP_RECLAIM_MASK);

	struct kmem_cache_node *n = get_node(cachep, nodeid);
	size_t offset;
	{
		SpinLockGuard guard(n->list_lock);
		offset = n->colour_next;
		n->colour_next++;
		if (n->colour_next >= cachep->colour)
			n->colour_next = 0;
	}
	offset *= cachep->colour_off;

	// The DMA choice of a request must be the cache's.
	BUG_ON(!(flags & GFP_DMA) != !(cachep->allocflags & GFP_DMA));
	bool ok = false;
	{
		// A growth that may sleep allocates with interrupts on; they
		// are off again before the slab joins the node's lists.
		IrqEnabledScope may_sleep((local_flags & GFP_WAIT) != 0);
		if (!page)
			page = kmem_getpages(cachep, local_flags, nodeid);
		if (page) {
			freelist_idx_t *freelist = alloc_slabmgmt(cachep, page, static_cast<int>(offset),
								  local_flags & ~GFP_CONSTRAINT_MASK, nodeid);
			if (!freelist) {
				kmem_freepages(cachep, page);
			} else {
				page->slab_cache = cachep;
				page->freelist = freelist;
				cache_init_objs(cachep, page);
				ok = true;
			}
		}
	}
	if (!ok)
		return false;
	SpinLockGuard guard(n->list_lock);
	list_add_tail(&page->lru, &n->slabs_free);
	n->free_objects += cachep->num;
	return true;
}

void *slab_get_obj(struct kmem_cache *cachep, struct page *page)
{
	void *objp = index_to_obj(cachep, page, slab_freelist(page)[page->active]);
	page->active++;
	return objp;
}

// ---- Allocation -----------------------------------------------------------

// Fills this processor's empty array from the node's shared array or
// slabs, growing the cache when they have nothing, and takes its top. A
// forced refill comes from an array holding only reserve objects that
// the caller may not have: it grows the cache first.
void *cache_alloc_refill(struct kmem_cache *cachep, gfp_t flags, bool force_refill)
{
	bool grow_now = force_refill;
	for (;;) {
		// Both are read again on every pass: cache_grow may enable
		// interrupts and sleep, and the task may wake on a processor
		// of another node, whose array must be filled from its own
		// node's slabs.
		const int node = numa_node_id();
		struct array_cache *ac = cpu_cache_get(cachep);
		if (!grow_now) {
			unsigned int batchcount = ac->batchcount;
			if (!ac->touched && batchcount > 16)
				batchcount = 16;
			struct kmem_cache_node *n = get_node(cachep, node);
			BUG_ON(ac->avail > 0 || !n);
			SpinLockGuard guard(n->list_lock);
			if (n->shared && transfer_objects(ac, n->shared, batchcount)) {
				n->shared->touched = 1;
			} else {
				while (batchcount > 0) {
					struct list_head *entry = n->slabs_partial.next;
					if (entry == &n->slabs_partial) {
						n->free_touched = 1;
						entry = n->slabs_free.next;
						if (entry == &n->slabs_free)
							break;
					}
					struct page *page = list_entry(entry, struct page, lru);
					while (page->active < cachep->num && batchcount) {
						batchcount--;
						ac_put_obj(ac, slab_get_obj(cachep, page));
					}
					list_del(&page->lru);
					if (page->active == cachep->num)
						list_add(&page->lru, &n->slabs_full);
					else
						list_add(&page->lru, &n->slabs_partial);
				}
				n->free_objects -= ac->avail;
			}
		}
		if (grow_now || !ac->avail) {
			const bool grown = cache_grow(cachep, flags | GFP_THISNODE_FLAGS, node, nullptr);
			ac = cpu_cache_get(cachep);
			if (!grown && (!ac->avail || force_refill))
				return nullptr;
			if (!ac->avail) {
				grow_now = false;
				continue;
			}
		}
		ac->touched = 1;
		return ac_get_obj(cachep, ac, flags, force_refill);
	}
}

void *fallback_alloc(struct kmem_cache *cachep, gfp_t flags);

void *____cache_alloc_node(struct kmem_cache *cachep, gfp_t flags, int nodeid)
{
	struct kmem_cache_node *n = get_node(cachep, nodeid);
	BUG_ON(!n);
	for (;;) {
		{
			SpinLockGuard guard(n->list_lock);
			struct list_head *entry = n->slabs_partial.next;
			if (entry == &n->slabs_partial) {
				n->free_touched = 1;
				entry = n->slabs_free.next;
			}
			if (entry != &n->slabs_free) {
				struct page *page = list_entry(entry, struct page, lru);
				BUG_ON(page->active == cachep->num);
				void *obj = slab_get_obj(cachep, page);
				n->free_objects--;
				list_del(&page->lru);
				if (page->active == cachep->num)
					list_add(&page->lru, &n->slabs_full);
				else
					list_add(&page->lru, &n->slabs_partial);
				return obj;
			}
		}
		if (!cache_grow(cachep, flags | GFP_THISNODE_FLAGS, nodeid, nullptr))
			return fallback_alloc(cachep, flags);
	}
}

// Any node's slabs, in the order of the zone list of the node the task's
// policy names; failing that, a fresh slab wherever the page allocator
// finds one, with all its reclaim behind it (the growths on one node
// alone neither retry nor reclaim hard). Interrupts are off.
void *fallback_alloc(struct kmem_cache *cache, gfp_t flags)
{
	if (flags & GFP_THISNODE)
		return nullptr;
	const gfp_t local_flags = flags & (GFP_CONSTRAINT_MASK | GFP_RECLAIM_MASK);
	for (;;) {
		const unsigned int cpuset_seq = read_mems_allowed_begin();
		struct zonelist *zonelist = node_zonelist(static_cast<int>(mempolicy_slab_node()), flags);
		void *obj = nullptr;
		while (!obj) {
			struct zoneref *z;
			struct zone *zone;
			for_each_zone_zonelist(zone, z, zonelist, gfp_zone(flags)) {
				const int nid = zone->node;
				struct kmem_cache_node *n = get_node(cache, nid);
				if (!cpuset_node_allowed_hardwall(nid, flags) || !n || !n->free_objects)
					continue;
				obj = ____cache_alloc_node(cache, flags | GFP_THISNODE_FLAGS, nid);
				if (obj)
					break;
			}
			if (obj)
				break;
			struct page *page;
			{
				// Off again before the slab is grown under the node lock;
				// the caller's interrupt state is restored by its guard.
				IrqEnabledScope may_sleep((local_flags & GFP_WAIT) != 0);
				page = kmem_getpages(cache, local_flags, numa_node_id());
			}
			if (!page)
				break;
			const int nid = page_to_nid(page);
			if (!get_node(cache, nid)) {
				kmem_freepages(cache, page);
				break;
			}
			if (!cache_grow(cache, flags, nid, page))
				break;
			// Another processor may take the new slab's objects first:
			// then look again.
			obj = ____cache_alloc_node(cache, flags | GFP_THISNODE_FLAGS, nid);
		}
		if (obj || !read_mems_allowed_retry(cpuset_seq))
			return obj;
	}
}

// An allocation for no node in particular whose task spreads slab memory
// over its cpuset or has a memory policy: from the node those name, when
// that is not this one. NULL sends it to this node's arrays.
noinline void *alternate_node_alloc(struct kmem_cache *cachep, gfp_t flags)
{
	if (in_interrupt() || (flags & GFP_THISNODE))
		return nullptr;
	const int local = numa_node_id();
	int nid = local;
	if (cpuset_do_slab_mem_spread() && (cachep->flags & SLAB_MEM_SPREAD))
		nid = cpuset_slab_spread_node();
	else if (current->mempolicy)
		nid = static_cast<int>(mempolicy_slab_node());
	if (nid == local || nid < 0 || nid >= MAX_NUMNODES || !get_node(cachep, nid))
		return nullptr;
	return ____cache_alloc_node(cachep, flags, nid);
}

// Whether the current task places its slab objects itself: a memory
// policy, or a cpuset that spreads slab memory. With one node online
// either can only name this node, so neither is asked.
__always_inline bool task_places_slab_objects()
{
	if (nr_online_nodes <= 1)
		return false;
	struct task_struct *task = current;
	return task && (task->mempolicy || (task->flags & PF_SPREAD_SLAB));
}

void *____cache_alloc(struct kmem_cache *cachep, gfp_t flags)
{
	struct array_cache *ac = cpu_cache_get(cachep);
	if (likely(ac->avail)) {
		ac->touched = 1;
		if (void *objp = ac_get_obj(cachep, ac, flags, false))
			return objp;
		// Every entry is a reserve object this caller may not have.
		return cache_alloc_refill(cachep, flags, true);
	}
	return cache_alloc_refill(cachep, flags, false);
}

// A freed object of a cache without a constructor and without delayed
// slab release carries this value in its first word (every slot has at
// least 16 bytes) until its next owner writes there. A free that does not
// find it knows in one load that the object is not free already; only one
// that does find it searches the arrays and the slab. Caches with a
// constructor keep their free objects constructed, and the readers of
// RCU-released slabs may still read a freed object, so theirs are left as
// they are and always searched.
constexpr unsigned long SLAB_FREE_MARK = 0x6b6b6b6b5a5a5a5aUL;

static bool marks_free_objects(const struct kmem_cache *cachep)
{
	return cachep->flags & CFLGS_FREE_MARKS;
}

// Every way to an object but the top of this processor's array: a node
// without a record for the cache, a remote node, an empty array.
// Interrupts are off.
noinline void *slab_alloc_node_slow(struct kmem_cache *cachep, gfp_t flags, int nodeid, int local)
{
	if (nodeid >= MAX_NUMNODES || !get_node(cachep, nodeid))
		return fallback_alloc(cachep, flags);
	void *obj = nullptr;
	if (nodeid == local)
		obj = ____cache_alloc(cachep, flags);
	if (!obj)
		obj = ____cache_alloc_node(cachep, flags, nodeid);
	return obj;
}

// An object of a cache with a free record leaves it: no longer free.
__always_inline void free_record_take(const struct kmem_cache *cachep, const void *objp)
{
	const free_record_bit bit = free_record_of(cachep, objp);
	clear_bit(bit.bit, bit.word);
}

// An object of a cache with a free record comes back: true when it was
// free already.
__always_inline bool free_record_give(const struct kmem_cache *cachep, const void *objp)
{
	const free_record_bit bit = free_record_of(cachep, objp);
	return test_and_set_bit(bit.bit, bit.word);
}

// What every object handed out gets once it has left the arrays: cleared
// when asked for, else the free mark taken off its first word; taken off
// its slab's free record where the cache keeps one.
__always_inline void *prepare_object(struct kmem_cache *cachep, gfp_t flags, void *obj)
{
	if (!obj)
		return nullptr;
	if (flags & GFP_ZERO) {
		memset(obj, 0, static_cast<size_t>(cachep->object_size));
		if (keeps_free_record(cachep))
			free_record_take(cachep, obj);
	} else if (marks_free_objects(cachep)) {
		*static_cast<unsigned long *>(obj) = 0;
	} else if (keeps_free_record(cachep)) {
		free_record_take(cachep, obj);
	}
	return obj;
}

// Who picks the node of a request for no node in particular: the plain
// entry points let the task's memory policy or slab spreading choose,
// while the node entry points read -1 as the local node and nothing more.
enum class Placement { task, local };

// Every way to an object with interrupts saved afresh: the top of this
// processor's array was empty, or the request was for another node. The
// decision is made again here, so the path in line keeps no call inside
// its interrupt-off section.
template <Placement placement>
noinline void *slab_alloc_node_refill(struct kmem_cache *cachep, gfp_t flags, int nodeid)
{
	void *obj;
	{
		IrqSaveGuard irqs;
		const int local = numa_node_id();
		obj = nullptr;
		if (placement == Placement::task && nodeid < 0 && task_places_slab_objects())
			obj = alternate_node_alloc(cachep, flags);
		if (!obj)
			obj = slab_alloc_node_slow(cachep, flags, nodeid < 0 ? local : nodeid, local);
	}
	return prepare_object(cachep, flags, obj);
}

// The top of this processor's array, the common way to an object, with
// no call inside its interrupt-off section. NULL sends the request down
// the full path, which decides afresh: a reschedule due for a request
// that may sleep, another node asked for, a node asked for that has no
// record of the cache, an empty array, a socket that may use the reserves. A request for no node in
// particular takes the array's top as the local allocation does; only
// the array's refill needs the local node's record. flags are already
// masked by gfp_allowed_mask.
template <Placement placement>
__always_inline void *slab_take_object(struct kmem_cache *cachep, gfp_t flags, int nodeid)
{
	if ((flags & GFP_WAIT) && unlikely(alloc_resched_due()))
		return nullptr;
	if (placement == Placement::task && nodeid < 0 && unlikely(task_places_slab_objects()))
		return nullptr;
	// Reserve objects are told apart on the full path.
	if (unlikely(sk_memalloc_socks()))
		return nullptr;
	IrqSaveGuard irqs;
	if (nodeid >= 0) {
		const int local = numa_node_id();
		if (unlikely(nodeid != local || !get_node(cachep, local)))
			return nullptr;
	}
	struct array_cache *ac = cpu_cache_get(cachep);
	if (unlikely(!ac->avail))
		return nullptr;
	ac->touched = 1;
	return clear_obj_pfmemalloc(ac->entry[--ac->avail]);
}

// The object path, inline in the kmalloc family, out of line for the rest.
// flags are already masked by gfp_allowed_mask.
template <Placement placement>
__always_inline void *slab_alloc_node_inline(struct kmem_cache *cachep, gfp_t flags, int nodeid)
{
	void *obj = slab_take_object<placement>(cachep, flags, nodeid);
	if (unlikely(!obj)) {
		if (flags & GFP_WAIT)
			alloc_offer_resched();
		return slab_alloc_node_refill<placement>(cachep, flags, nodeid);
	}
	return prepare_object(cachep, flags, obj);
}

// The node-specific entry: -1 is the local node.
void *slab_alloc_node(struct kmem_cache *cachep, gfp_t flags, int nodeid)
{
	return slab_alloc_node_inline<Placement::local>(cachep, flags & gfp_allowed_mask, nodeid);
}

// ---- Freeing --------------------------------------------------------------

noinline void cache_flusharray(struct kmem_cache *cachep, struct array_cache *ac)
{
	unsigned int batchcount = ac->batchcount;
	const int node = numa_node_id();
	struct kmem_cache_node *n = get_node(cachep, node);
	{
		SpinLockGuard guard(n->list_lock);
		bool moved = false;
		if (n->shared) {
			struct array_cache *shared_array = n->shared;
			const unsigned int max = shared_array->limit - shared_array->avail;
			if (max) {
				batchcount = min(batchcount, max);
				memcpy(&shared_array->entry[shared_array->avail], ac->entry, sizeof(void *) * batchcount);
				shared_array->avail += batchcount;
				moved = true;
			}
		}
		if (!moved)
			free_block(cachep, ac->entry, batchcount, node);
	}
	ac->avail -= batchcount;
	memmove(ac->entry, &ac->entry[batchcount], sizeof(void *) * ac->avail);
}

// The node of the slab that holds objp, when that is not this processor's
// node; -1 otherwise. Only with two or more nodes online can it differ.
__always_inline int remote_object_node(const void *objp)
{
	if (likely(nr_online_nodes <= 1))
		return -1;
	const int node = page_to_nid(virt_to_page(objp));
	return node == numa_node_id() ? -1 : node;
}

// An object of another node's slab never goes on this processor's array:
// from there it would be returned under this node's lock, moving a slab
// that the other node's lists hold. It waits in this node's alien array
// for its node, which goes back to that node a batch at a time, under the
// node's lock; without such an array it goes straight back to its slab.
// Interrupts are off.
noinline void cache_free_alien(struct kmem_cache *cachep, void *objp, int node)
{
	struct kmem_cache_node *n = get_node(cachep, numa_node_id());
	// This node's set is freed only when its last processor has gone, so
	// it stays while this processor runs with interrupts off. A record is
	// given a set only while no other processor of its node runs (at boot
	// on the boot processor, or after the node lost its last processor and
	// before the next one starts), so a plain read sees no set or a whole
	// one: no release/acquire pair is needed.
	struct array_cache **alien = n ? READ_ONCE(n->alien) : nullptr;
	if (alien && alien[node]) {
		struct array_cache *ac = alien[node];
		SpinLockGuard guard(ac->lock);
		if (unlikely(ac->avail == ac->limit))
			__drain_alien_cache(cachep, ac, node);
		ac_put_obj(ac, objp);
		return;
	}
	struct kmem_cache_node *rn = get_node(cachep, node);
	SpinLockGuard guard(rn->list_lock);
	free_block(cachep, &objp, 1, node);
}

void __cache_free(struct kmem_cache *cachep, void *objp)
{
	const int node = remote_object_node(objp);
	if (unlikely(node >= 0)) {
		cache_free_alien(cachep, objp, node);
		return;
	}
	struct array_cache *ac = cpu_cache_get(cachep);
	if (unlikely(ac->avail >= ac->limit))
		cache_flusharray(cachep, ac);
	ac_put_obj(ac, objp);
}

} // namespace

void drain_array(struct kmem_cache *cachep, struct kmem_cache_node *n, struct array_cache *ac, bool force,
		 int node)
{
	if (!ac || !ac->avail)
		return;
	if (ac->touched && !force) {
		ac->touched = 0;
		return;
	}
	SpinLockIrqGuard guard(n->list_lock);
	if (ac->avail) {
		unsigned int tofree = force ? ac->avail : (ac->limit + 4) / 5;
		if (tofree > ac->avail)
			tofree = (ac->avail + 1) / 2;
		free_block(cachep, ac->entry, tofree, node);
		ac->avail -= tofree;
		memmove(ac->entry, &ac->entry[tofree], sizeof(void *) * ac->avail);
	}
}

int drain_freelist(struct kmem_cache *cache, struct kmem_cache_node *n, unsigned long tofree)
{
	unsigned long nr_freed = 0;
	while (nr_freed < tofree && !list_empty(&n->slabs_free)) {
		struct page *page;
		{
			SpinLockIrqGuard guard(n->list_lock);
			if (list_empty(&n->slabs_free))
				break;
			page = list_last_entry(&n->slabs_free, struct page, lru);
			list_del(&page->lru);
			n->free_objects -= cache->num;
		}
		slab_destroy(cache, page);
		nr_freed++;
	}
	return static_cast<int>(nr_freed);
}

unsigned long slabs_tofree(struct kmem_cache *cachep, struct kmem_cache_node *n)
{
	return (n->free_objects + cachep->num - 1) / cachep->num;
}

namespace {

void do_drain(void *arg)
{
	auto *cachep = static_cast<struct kmem_cache *>(arg);
	const int node = numa_node_id();
	struct array_cache *ac = cpu_cache_get(cachep);
	struct kmem_cache_node *n = get_node(cachep, node);
	SpinLockGuard guard(n->list_lock);
	free_block(cachep, ac->entry, ac->avail, node);
	ac->avail = 0;
}

} // namespace

// ---- Array sizing -----------------------------------------------------------

// The node of a processor's array: its own, or this one for a processor of
// no online node (one never brought up, whose array stays empty).
int cpu_array_node(unsigned int cpu)
{
	const int node = cpu_to_node(static_cast<int>(cpu));
	if (node >= 0 && node < MAX_NUMNODES && node_online(node))
		return node;
	return numa_node_id();
}

// The boot arrays are static.
void free_cpu_array(struct array_cache *ac)
{
	if (ac != &initarray_generic.cache && ac != &initarray_ac.cache)
		kfree(ac);
}

unsigned int node_free_limit(const struct kmem_cache *cachep, int node)
{
	return (1 + cpumask_weight(cpumask_of_node(node))) * cachep->batchcount + cachep->num;
}

namespace {

struct ccupdate_struct {
	struct kmem_cache *cachep;
	struct array_cache *new_arrays[0];
};

void do_ccupdate_local(void *info)
{
	auto *update = static_cast<struct ccupdate_struct *>(info);
	const int cpu = smp_processor_id();
	struct array_cache *old = update->cachep->array[cpu];
	update->cachep->array[cpu] = update->new_arrays[cpu];
	update->new_arrays[cpu] = old;
}

// The arrays a tuning makes for one node's record: what the record does
// not take goes.
struct node_arrays {
	struct array_cache **alien = nullptr;
	struct array_cache *shared = nullptr;

	node_arrays() = default;
	~node_arrays()
	{
		kfree(shared);
		free_alien_cache(alien);
	}
	node_arrays(const node_arrays &) = delete;
	node_arrays &operator=(const node_arrays &) = delete;
};

// Node records, shared arrays, alien sets and free limits for every online
// node, installed node by node. A record keeps an alien set it has: its
// arrays may hold objects, and their size does not depend on the tuning
// but on whether the limit is 1.
int alloc_kmem_cache_node(struct kmem_cache *cachep, gfp_t gfp)
{
	int node;
	bool done = false;
	// On a failure a cache still being created gives back the records of
	// the nodes before the failing one; one in the cache list keeps the
	// arrays installed so far.
	UndoUnless drop_records(done, [cachep, &node] {
		if (cachep->list.next)
			return;
		while (--node >= 0) {
			struct kmem_cache_node *n = get_node(cachep, node);
			if (n) {
				kfree(n->shared);
				free_alien_cache(n->alien);
				kfree(n);
				cachep->node[node] = nullptr;
			}
		}
	});
	for_each_online_node(node) {
		node_arrays arrays;
		if (use_alien_caches) {
			arrays.alien = alloc_alien_cache(node, cachep->limit, gfp);
			if (!arrays.alien)
				return -ENOMEM;
		}
		if (cachep->shared) {
			arrays.shared = alloc_arraycache(node, cachep->shared * cachep->batchcount, BATCHCOUNT_UNUSED,
							 gfp);
			if (!arrays.shared)
				return -ENOMEM;
		}
		struct kmem_cache_node *n = get_node(cachep, node);
		if (n) {
			struct array_cache *shared = n->shared;
			{
				SpinLockIrqGuard guard(n->list_lock);
				if (shared)
					free_block(cachep, shared->entry, shared->avail, node);
				n->shared = arrays.shared;
				arrays.shared = nullptr;
				// A record without a set has no other processor of
				// its node running (see cache_free_alien): the next
				// to come up starts after this store.
				if (!n->alien) {
					WRITE_ONCE(n->alien, arrays.alien);
					arrays.alien = nullptr;
				}
				n->free_limit = node_free_limit(cachep, node);
			}
			kfree(shared);
			continue;
		}
		n = static_cast<struct kmem_cache_node *>(__kmalloc_node(sizeof(*n), gfp, node));
		if (!n)
			return -ENOMEM;
		kmem_cache_node_init(n);
		n->next_reap = first_reap(cachep);
		n->shared = arrays.shared;
		n->alien = arrays.alien;
		arrays.shared = nullptr;
		arrays.alien = nullptr;
		n->free_limit = node_free_limit(cachep, node);
		cachep->node[node] = n;
	}
	done = true;
	return 0;
}

} // namespace

int enable_cpucache(struct kmem_cache *cachep, gfp_t gfp)
{
	unsigned int limit;
	if (cachep->size > 131072)
		limit = 1;
	else if (cachep->size > PAGE_SIZE)
		limit = 8;
	else if (cachep->size > 1024)
		limit = 24;
	else if (cachep->size > 256)
		limit = 54;
	else
		limit = 120;
	const unsigned int shared = (cachep->size <= PAGE_SIZE && num_possible_cpus() > 1) ? 8 : 0;
	const unsigned int batchcount = (limit + 1) / 2;
	const int err = __do_tune_cpucache(cachep, static_cast<int>(limit), static_cast<int>(batchcount),
					   static_cast<int>(shared), gfp);
	if (err)
		printk(KERN_ERR "enable_cpucache failed for %s, error %d.\n", cachep->name, -err);
	return err;
}

namespace {

int setup_cpu_cache(struct kmem_cache *cachep, gfp_t gfp)
{
	if (slab_state >= FULL)
		return enable_cpucache(cachep, gfp);

	const int cpu = smp_processor_id();
	if (slab_state == DOWN) {
		cachep->array[cpu] = &initarray_generic.cache;
		slab_state = PARTIAL;
	} else if (slab_state == PARTIAL) {
		cachep->array[cpu] = &initarray_ac.cache;
		set_up_node(cachep, SIZE_AC * MAX_NUMNODES);
		slab_state = PARTIAL_ARRAYCACHE;
	} else {
		cachep->array[cpu] = static_cast<struct array_cache *>(kmalloc(sizeof(arraycache_init), gfp));
		if (!cachep->array[cpu])
			return -ENOMEM;
		if (slab_state == PARTIAL_ARRAYCACHE) {
			set_up_node(cachep, SIZE_NODE * MAX_NUMNODES);
			slab_state = PARTIAL_NODE;
		} else {
			int node;
			for_each_online_node(node) {
				auto *n = static_cast<struct kmem_cache_node *>(
					__kmalloc_node(sizeof(struct kmem_cache_node), gfp, node));
				BUG_ON(!n);
				kmem_cache_node_init(n);
				cachep->node[node] = n;
			}
		}
	}
	cachep->node[numa_node_id()]->next_reap = first_reap(cachep);
	struct array_cache *ac = cpu_cache_get(cachep);
	ac->avail = 0;
	ac->limit = BOOT_CPUCACHE_ENTRIES;
	ac->batchcount = 1;
	ac->touched = 0;
	spin_lock_init(&ac->lock);
	cachep->batchcount = 1;
	cachep->limit = BOOT_CPUCACHE_ENTRIES;
	return 0;
}

} // namespace

// ---- Interfaces of the cache layer -------------------------------------------

extern "C" unsigned int boot_cpu_cache_line(void)
{
	const int line = boot_cpu_data.x86_cache_alignment;
	return line > 0 ? static_cast<unsigned int>(line) : 64;
}

extern "C" size_t cache_record_size(void)
{
	return offsetof(struct kmem_cache, array) +
	       sizeof(struct array_cache *) * static_cast<size_t>(nr_cpu_ids + nr_node_ids);
}

extern "C" int __do_tune_cpucache(struct kmem_cache *cachep, int limit, int batchcount, int shared, gfp_t gfp)
{
	auto *update = static_cast<struct ccupdate_struct *>(
		kzalloc(sizeof(struct ccupdate_struct) + sizeof(struct array_cache *) * static_cast<size_t>(nr_cpu_ids),
			gfp));
	if (!update)
		return -ENOMEM;
	// Every possible processor gets its array now, so that one coming
	// online finds it; the online ones swap theirs in themselves, the
	// others (held offline meanwhile) are swapped here.
	OnlineCpusGuard hotplug_held;
	unsigned int cpu;
	// Each array lies on its processor's node, the node whose objects it
	// holds.
	for_each_possible_cpu(cpu) {
		update->new_arrays[cpu] = alloc_arraycache(cpu_array_node(cpu), static_cast<unsigned int>(limit),
							   static_cast<unsigned int>(batchcount), gfp);
		if (!update->new_arrays[cpu]) {
			for (unsigned int i = 0; i < cpu; i++)
				kfree(update->new_arrays[i]);
			kfree(update);
			return -ENOMEM;
		}
	}
	update->cachep = cachep;
	on_each_cpu(do_ccupdate_local, update, 1);
	for_each_possible_cpu(cpu) {
		if (!cpu_online(static_cast<int>(cpu))) {
			struct array_cache *old = cachep->array[cpu];
			cachep->array[cpu] = update->new_arrays[cpu];
			update->new_arrays[cpu] = old;
		}
	}

	cachep->batchcount = static_cast<unsigned int>(batchcount);
	cachep->limit = static_cast<unsigned int>(limit);
	cachep->shared = static_cast<unsigned int>(shared);

	for_each_possible_cpu(cpu) {
		struct array_cache *ccold = update->new_arrays[cpu];
		if (!ccold)
			continue;
		// A processor's array holds objects of its own node's slabs
		// only (remote frees go to an alien array or to their node at
		// once): they go back to that node's lists, under its lock.
		const int node = cpu_array_node(cpu);
		struct kmem_cache_node *n = get_node(cachep, node);
		if (n) {
			SpinLockIrqGuard guard(n->list_lock);
			free_block(cachep, ccold->entry, ccold->avail, node);
		}
		free_cpu_array(ccold);
	}
	kfree(update);
	return alloc_kmem_cache_node(cachep, gfp);
}

extern "C" int __kmem_cache_create(struct kmem_cache *cachep, unsigned long flags)
{
	size_t size = cachep->size;
	gfp_t gfp = slab_is_available() ? GFP_KERNEL : GFP_NOWAIT;

	size = ALIGN(size, sizeof(void *));
	if (cachep->align < static_cast<int>(sizeof(void *)))
		cachep->align = sizeof(void *);
	const size_t align = static_cast<size_t>(cachep->align);
	cachep->node = reinterpret_cast<struct kmem_cache_node **>(&cachep->array[nr_cpu_ids]);

	if (size >= (PAGE_SIZE >> 5) && !slab_early_init && !(flags & SLAB_NOLEAKTRACE))
		flags |= CFLGS_OFF_SLAB;

	size = ALIGN(size, align);
	if (size < SLAB_OBJ_MIN_SIZE)
		size = ALIGN(SLAB_OBJ_MIN_SIZE, align);

	cachep->num = 0;
	size_t left_over = calculate_slab_order(cachep, size, align, flags);
	if (!cachep->num)
		return -E2BIG;

	size_t freelist_size = ALIGN(cachep->num * sizeof(freelist_idx_t), align);
	if ((flags & CFLGS_OFF_SLAB) && left_over >= freelist_size) {
		flags &= ~CFLGS_OFF_SLAB;
		left_over -= freelist_size;
	}
	if (flags & CFLGS_OFF_SLAB)
		freelist_size = cachep->num * sizeof(freelist_idx_t);

	cachep->colour_off = max(cache_line_size(), static_cast<unsigned int>(align));
	cachep->colour = left_over / cachep->colour_off;
	cachep->freelist_size = static_cast<unsigned int>(freelist_size);
	// The constructor is set before the cache is made.
	if (!cachep->ctor && !(flags & SLAB_DESTROY_BY_RCU))
		flags |= CFLGS_FREE_MARKS;
	else if (free_record_fits(left_over, cachep->colour, cachep->colour_off, cachep->num))
		flags |= CFLGS_FREE_RECORD;
	cachep->flags = static_cast<unsigned int>(flags);
	cachep->allocflags = GFP_COMP;
	if (flags & SLAB_CACHE_DMA)
		cachep->allocflags |= GFP_DMA;
	cachep->size = static_cast<unsigned int>(size);
	cachep->reciprocal_buffer_size = reciprocal_value(static_cast<u32>(size));

	if (flags & CFLGS_OFF_SLAB) {
		cachep->freelist_cache = kmalloc_slab(freelist_size, 0);
		BUG_ON(ZERO_OR_NULL_PTR(cachep->freelist_cache));
	}

	const int err = setup_cpu_cache(cachep, gfp);
	if (err) {
		__kmem_cache_shutdown(cachep);
		return err;
	}
	return 0;
}

extern "C" int __kmem_cache_shrink(struct kmem_cache *cachep)
{
	on_each_cpu(do_drain, cachep, 1);
	int node;
	for_each_online_node(node) {
		struct kmem_cache_node *n = get_node(cachep, node);
		if (n && n->alien)
			drain_alien_cache(cachep, n->alien);
	}
	for_each_online_node(node) {
		struct kmem_cache_node *n = get_node(cachep, node);
		if (n)
			drain_array(cachep, n, n->shared, true, node);
	}
	bool ret = false;
	for_each_online_node(node) {
		struct kmem_cache_node *n = get_node(cachep, node);
		if (!n)
			continue;
		drain_freelist(cachep, n, slabs_tofree(cachep, n));
		ret = ret || !list_empty(&n->slabs_full) || !list_empty(&n->slabs_partial);
	}
	return ret ? 1 : 0;
}

extern "C" int __kmem_cache_shutdown(struct kmem_cache *cachep)
{
	const int rc = __kmem_cache_shrink(cachep);
	if (rc)
		return rc;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		free_cpu_array(cachep->array[cpu]);
		cachep->array[cpu] = nullptr;
	}
	int node;
	for_each_online_node(node) {
		struct kmem_cache_node *n = get_node(cachep, node);
		if (n) {
			kfree(n->shared);
			free_alien_cache(n->alien);
			if (n < init_kmem_cache_node || n >= init_kmem_cache_node + ARRAY_SIZE(init_kmem_cache_node))
				kfree(n);
			cachep->node[node] = nullptr;
		}
	}
	return 0;
}

extern "C" void *slab_alloc(struct kmem_cache *cachep, gfp_t flags)
{
	return slab_alloc_node_inline<Placement::task>(cachep, flags & gfp_allowed_mask, NUMA_NO_NODE);
}

namespace {

noinline __cold struct kmem_cache *no_cache_holds(const void *objp)
{
	pr_err_ratelimited("slab: free of %p, which no cache holds\n", objp);
	dump_stack();
	return nullptr;
}

noinline __cold struct kmem_cache *inside_an_object(const void *objp, const struct kmem_cache *cachep)
{
	pr_err_ratelimited("slab: free of %p, inside an object of cache %s\n", objp, cachep->name);
	dump_stack();
	return nullptr;
}

// What a free entry point takes as "nothing to free" rather than as a
// pointer no cache holds: kmem_cache_free takes NULL, kfree and ksize
// also ZERO_SIZE_PTR.
enum class Nothing { none, null, zero_or_null };

// The address test's refusal: nothing to free for the pointers the entry
// point takes as such, else the report.
template <Nothing nothing>
noinline __cold struct kmem_cache *unmapped_object(const void *objp)
{
	if (nothing == Nothing::zero_or_null && ZERO_OR_NULL_PTR(objp))
		return nullptr;
	if (nothing == Nothing::null && !objp)
		return nullptr;
	return no_cache_holds(objp);
}

// The owning cache of objp, from the head page of the block that holds
// it, once objp is known to be the start of an object of that cache;
// NULL (with a report, unless objp is what the entry point takes as
// nothing to free) otherwise. NULL and ZERO_SIZE_PTR fail the address
// test, so the entry points need no test of their own before it.
template <Nothing nothing = Nothing::none>
__always_inline struct kmem_cache *object_cache(const void *objp)
{
#ifdef VARNO_HOST_TEST
	if (unlikely(!__virt_addr_valid(reinterpret_cast<unsigned long>(objp))))
		return unmapped_object<nothing>(objp);
	struct page *page = virt_to_head_page(objp);
#else
	// Slabs are addressed through the direct map only: an address
	// elsewhere, or one whose frame has no memory map, is no object. The
	// offset into the direct map, taken modulo 2^64, is below the largest
	// physical address exactly for the direct map's addresses, so the
	// section bound pfn_valid tests also refuses every address below
	// PAGE_OFFSET; and no section past what the processor addresses has a
	// memory map.
	static_assert(PAGE_OFFSET + (1UL << MAX_PHYSADDR_BITS) > PAGE_OFFSET,
		      "the direct map's offsets do not wrap");
	// NULL and ZERO_SIZE_PTR lie below PAGE_OFFSET: their offsets wrap
	// to at least 2^64 - PAGE_OFFSET, past every section.
	static_assert(0UL - PAGE_OFFSET >= (1UL << MAX_PHYSADDR_BITS), "addresses below the direct map wrap far");
	const unsigned long phys = reinterpret_cast<unsigned long>(objp) - PAGE_OFFSET;
	if (unlikely(!pfn_valid(phys >> PAGE_SHIFT)))
		return unmapped_object<nothing>(objp);
	struct page *page = compound_head(pfn_to_page(phys >> PAGE_SHIFT));
#endif
	struct kmem_cache *cachep = page->slab_cache;
	if (unlikely(!PageSlab(page) || !cachep))
		return no_cache_holds(objp);
	// The offset from the first object, unsigned: objp lies in the slab's
	// pages, less than 4 GiB below the first object, so one before it
	// wraps to at least 2^64 - 2^32, whose quotient by a 32-bit size is
	// at least 2^32, above any object count: the count's bound refuses it.
	static_assert(sizeof(cachep->size) == 4 && sizeof(cachep->num) == 4);
	const unsigned long offset = reinterpret_cast<unsigned long>(objp) - reinterpret_cast<unsigned long>(page->s_mem);
	if (unlikely(offset % cachep->size || offset / cachep->size >= cachep->num))
		return inside_an_object(objp, cachep);
	return cachep;
}

// Whether the n indices at list hold idx: eight at a time, since an index
// is a byte. A word XORed with idx in every byte has a zero byte exactly
// where the word holds idx, and (w - 0x01..01) & ~w & 0x80..80 is nonzero
// exactly when w has a zero byte.
static_assert(sizeof(freelist_idx_t) == 1, "the free-list search reads indices as bytes");
bool freelist_holds(const freelist_idx_t *list, unsigned int n, unsigned int idx)
{
	constexpr u64 ones = 0x0101010101010101ULL;
	constexpr u64 highs = 0x8080808080808080ULL;
	if (idx > 0xff)
		return false;
	const u64 pattern = ones * idx;
	unsigned int i = 0;
	for (; i + 8 <= n; i += 8) {
		u64 w;
		__builtin_memcpy(&w, list + i, sizeof(w));
		w ^= pattern;
		if ((w - ones) & ~w & highs)
			return true;
	}
	for (; i < n; i++)
		if (list[i] == idx)
			return true;
	return false;
}

bool array_holds(const struct array_cache *ac, const void *objp)
{
	for (unsigned int i = 0; i < ac->avail; i++)
		if (clear_obj_pfmemalloc(ac->entry[i]) == objp)
			return true;
	return false;
}

// Whether objp waits in this node's alien array for its node. The array
// is searched before the node's lists, in the order objects move: an
// object it gives back while the search runs is then found there.
// Only this node's set is searched: an object waiting in a third node's
// set, or in another node's set while the second free is made on its own
// node, is not found. Other nodes' sets are freed when their last
// processor goes down, so reading them from here would race with that.
bool alien_array_holds(struct kmem_cache *cachep, const void *objp, int node)
{
	if (node == numa_node_id())
		return false;
	struct kmem_cache_node *n = get_node(cachep, numa_node_id());
	struct array_cache **alien = n ? READ_ONCE(n->alien) : nullptr;
	if (!alien || !alien[node])
		return false;
	SpinLockGuard guard(alien[node]->lock);
	return array_holds(alien[node], objp);
}

// Whether objp, whose first word carries the free mark or whose cache
// keeps no mark, was freed already: it is still free in its slab, or
// already in this processor's array, this node's alien array for its node
// or its node's shared array. A first free that waits in another node's
// alien array escapes the search (see alien_array_holds), and the second
// free is then not caught. Interrupts are off.
noinline bool object_is_free_search(struct kmem_cache *cachep, void *objp)
{
	if (array_holds(cpu_cache_get(cachep), objp))
		return true;
	struct page *page = virt_to_head_page(objp);
	const int node = page_to_nid(page);
	if (unlikely(nr_online_nodes > 1) && alien_array_holds(cachep, objp, node))
		return true;
	const unsigned int idx = obj_to_index(cachep, page, objp);
	struct kmem_cache_node *n = get_node(cachep, node);
	SpinLockGuard guard(n->list_lock);
	if (page->active < cachep->num &&
	    freelist_holds(slab_freelist(page) + page->active, cachep->num - page->active, idx))
		return true;
	return n->shared && array_holds(n->shared, objp);
}

noinline __cold void double_free(struct kmem_cache *cachep, void *objp)
{
	pr_err_ratelimited("slab: double free of %p in cache %s\n", objp, cachep->name);
	dump_stack();
}

// The common free path of every object: refused when the object is free
// already, else marked free (where the cache keeps marks or a record) and
// pushed on this processor's array.
noinline void free_object(struct kmem_cache *cachep, void *objp)
{
	IrqSaveGuard irqs;
	const bool marks = marks_free_objects(cachep);
	if (keeps_free_record(cachep)) {
		// The record is exact: its bit is set exactly while the object
		// is free, wherever it waits.
		if (unlikely(free_record_give(cachep, objp))) {
			double_free(cachep, objp);
			return;
		}
	} else if (unlikely((!marks || *static_cast<const unsigned long *>(objp) == SLAB_FREE_MARK) &&
			    object_is_free_search(cachep, objp))) {
		// A marked cache's object without the mark in its first word
		// is in use: only one that carries it can have been freed
		// already.
		double_free(cachep, objp);
		return;
	}
	if (marks)
		*static_cast<unsigned long *>(objp) = SLAB_FREE_MARK;
	__cache_free(cachep, objp);
}

// free_object's common case in line, with no call inside its
// interrupt-off section: an object of a marked cache without the mark,
// pushed on an array with room. Every other free (a cache without marks,
// an object that may be free already, a full array, any free while a
// socket may use the reserves) goes to free_object, which decides afresh:
// a cache with a free record pays one bit test there, no search. (In
// line, the record's test made the marked caches' frees dearer.)
__always_inline void free_object_inline(struct kmem_cache *cachep, void *objp)
{
	if (likely(marks_free_objects(cachep)) && likely(!sk_memalloc_socks())) {
		auto *first_word = static_cast<unsigned long *>(objp);
		IrqSaveGuard irqs;
		struct array_cache *ac = cpu_cache_get(cachep);
		const unsigned int avail = ac->avail;
		if (likely(*first_word != SLAB_FREE_MARK && avail < ac->limit && remote_object_node(objp) < 0)) {
			*first_word = SLAB_FREE_MARK;
			ac->entry[avail] = objp;
			ac->avail = avail + 1;
			return;
		}
	}
	free_object(cachep, objp);
}

} // namespace

// Finds the owning cache of objp and checks that objp is an object of it
// that is not free already; reports and answers NULL otherwise.
extern "C" struct kmem_cache *slab_object_cache(const void *objp)
{
	return object_cache(objp);
}

// Here beside the owner lookup, which it runs in line: every socket
// buffer's allocation asks for the size of its data block.
extern "C" size_t ksize(const void *objp)
{
	// Asking the size of no object is a caller's bug; ZERO_SIZE_PTR has 0.
	BUG_ON(!objp);
	struct kmem_cache *c = object_cache<Nothing::zero_or_null>(objp);
	return c ? static_cast<size_t>(c->object_size) : 0;
}
EXPORT_SYMBOL(ksize);

extern "C" void slab_free(struct kmem_cache *cachep, void *objp)
{
	free_object(cachep, objp);
}

// A kfree whose event has a probe: emitted with the caller of kfree,
// then the same free, out of line so that kfree keeps no registers for
// the call.
static noinline void kfree_traced(const void *objp, unsigned long caller)
{
	trace_kfree(caller, objp);
	struct kmem_cache *c = object_cache<Nothing::zero_or_null>(objp);
	if (likely(c))
		free_object(c, const_cast<void *>(objp));
}

extern "C" void kfree(const void *objp)
{
	if (trace_kfree.enabled())
		return kfree_traced(objp, _RET_IP_);
	struct kmem_cache *c = object_cache<Nothing::zero_or_null>(objp);
	if (likely(c))
		free_object_inline(c, const_cast<void *>(objp));
}
EXPORT_SYMBOL(kfree);

// ---- kmalloc ----------------------------------------------------------------------

// The rest of a kmalloc, out of line: the object found by the full path
// when the array's top had none (obj NULL), cleared when asked for, and
// the event emitted with the caller of the entry point.
template <Placement placement>
noinline void *kmalloc_finish(struct kmem_cache *cachep, void *obj, size_t size, gfp_t flags, int node,
			      unsigned long caller)
{
	const gfp_t allowed = flags & gfp_allowed_mask;
	if (!obj) {
		if (allowed & GFP_WAIT)
			alloc_offer_resched();
		obj = slab_alloc_node_refill<placement>(cachep, allowed, node);
	} else {
		obj = prepare_object(cachep, allowed, obj);
	}
	if (node == NUMA_NO_NODE)
		trace_kmalloc(caller, obj, size, cachep->size, flags);
	else
		trace_kmalloc_node(caller, obj, size, cachep->size, flags, node);
	return obj;
}

// The allocation behind the kmalloc family, with the class lookup and
// the array's top in line: an object that needs no clearing, with no
// event to emit, is handed out without a call (and without keeping
// registers for one); kmalloc_finish does all the rest.
template <Placement placement>
static __always_inline void *do_kmalloc(size_t size, gfp_t flags, int node, unsigned long caller)
{
	if (unlikely(kmalloc_size_outside(size)))
		return kmalloc_class_outside(size, flags);
	struct kmem_cache *cachep = kmalloc_class_in_range(size, flags);
	// Before the slab allocator has made its classes, every request fails.
	if (unlikely(!cachep))
		return nullptr;
	void *ret = slab_take_object<placement>(cachep, flags & gfp_allowed_mask, node);
	const bool traced = node == NUMA_NO_NODE ? trace_kmalloc.enabled() : trace_kmalloc_node.enabled();
	if (unlikely(!ret || (flags & GFP_ZERO) || traced))
		return kmalloc_finish<placement>(cachep, ret, size, flags, node, caller);
	// A kmalloc cache has no constructor and no delayed slab release
	// (create_kmalloc_cache refuses one), so its objects carry the mark.
	*static_cast<unsigned long *>(ret) = 0;
	return ret;
}

extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	return do_kmalloc<Placement::task>(size, flags, NUMA_NO_NODE, _RET_IP_);
}
EXPORT_SYMBOL(__kmalloc);

extern "C" void *__kmalloc_node(size_t size, gfp_t flags, int node)
{
	return do_kmalloc<Placement::local>(size, flags, node, _RET_IP_);
}
EXPORT_SYMBOL(__kmalloc_node);

extern "C" void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
	return do_kmalloc<Placement::task>(size, flags, NUMA_NO_NODE, caller);
}
EXPORT_SYMBOL(__kmalloc_track_caller);

extern "C" void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
	return do_kmalloc<Placement::local>(size, flags, node, caller);
}
EXPORT_SYMBOL(__kmalloc_node_track_caller);

// ---- Object interfaces --------------------------------------------------------

extern "C" void *slab_alloc_on_node(struct kmem_cache *cachep, gfp_t flags, int nodeid)
{
	return slab_alloc_node(cachep, flags, nodeid);
}

// The object path in line: this is the entry the per-call caches (path
// names, files, dentries) take on every system call that uses them.
extern "C" void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags)
{
	void *ret = slab_alloc_node_inline<Placement::task>(cachep, flags & gfp_allowed_mask, NUMA_NO_NODE);
	trace_kmem_cache_alloc(_RET_IP_, ret, static_cast<size_t>(cachep->object_size), cachep->size, flags);
	return ret;
}
EXPORT_SYMBOL(kmem_cache_alloc);

extern "C" void *kmem_cache_alloc_node(struct kmem_cache *cachep, gfp_t flags, int nodeid)
{
	void *ret = slab_alloc_node(cachep, flags, nodeid);
	trace_kmem_cache_alloc_node(_RET_IP_, ret, static_cast<size_t>(cachep->object_size), cachep->size, flags,
				    nodeid);
	return ret;
}
EXPORT_SYMBOL(kmem_cache_alloc_node);

extern "C" void *kmem_cache_alloc_trace(struct kmem_cache *cachep, gfp_t flags, size_t size)
{
	void *ret = slab_alloc(cachep, flags);
	trace_kmalloc(_RET_IP_, ret, size, cachep->size, flags);
	return ret;
}
EXPORT_SYMBOL(kmem_cache_alloc_trace);

extern "C" void *kmem_cache_alloc_node_trace(struct kmem_cache *cachep, gfp_t flags, int nodeid, size_t size)
{
	void *ret = slab_alloc_node(cachep, flags, nodeid);
	trace_kmalloc_node(_RET_IP_, ret, size, cachep->size, flags, nodeid);
	return ret;
}
EXPORT_SYMBOL(kmem_cache_alloc_node_trace);

extern "C" void kmem_cache_free(struct kmem_cache *cachep, void *objp)
{
	struct kmem_cache *owner = object_cache<Nothing::null>(objp);
	if (!owner)
		return;
	if (owner != cachep) {
		pr_err_ratelimited("slab: object %p of cache %s freed to cache %s\n", objp, owner->name,
				   cachep->name);
		dump_stack();
		return;
	}
	free_object_inline(cachep, objp);
	trace_kmem_cache_free(_RET_IP_, objp);
}
EXPORT_SYMBOL(kmem_cache_free);
