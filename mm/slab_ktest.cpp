// The slab allocator in the running kernel: every kmalloc class and its
// DMA twin, class choice around each boundary, and bad frees that are
// reported without harm.
#include <varno/irqflags.h>
#include <varno/cpu.h>
#include <varno/kernel.h>
#include <varno/ktest_wait.h>
#include <varno/ktest.h>
#include <varno/jump_label.h>
#include <varno/ktest_kthread.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/smp.h>
#include <varno/slab.h>
#include <varno/slab_def.h>
#include <varno/spinlock.h>
#include <varno/sock_memalloc.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/topology.h>

#include "internal.h"
#include "slab.h"
#include "slab_internal.h"

namespace {

size_t class_of(size_t size)
{
	if (size <= 32)
		return 32;
	if (size <= 64)
		return 64;
	if (size <= 96)
		return 96;
	if (size <= 128)
		return 128;
	if (size <= 192)
		return 192;
	size_t c = 256;
	while (c < size)
		c <<= 1;
	return c;
}

} // namespace

KTEST(slab, every_class_and_its_boundaries)
{
	static const size_t bases[] = {32, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096, 8192, 16384,
				       32768, 65536, 131072, 262144, 524288, 1UL << 20, 2UL << 20, 4UL << 20};
	static const gfp_t extras[] = {0, GFP_DMA};
	bool ok = true;
	for (size_t base : bases) {
		for (size_t size = base - 1; size <= base + 1; size++) {
			if (size > (4UL << 20))
				continue;
			for (gfp_t extra : extras) {
				auto *p = static_cast<unsigned char *>(kmalloc(size, gfp_t{GFP_KERNEL} | extra | GFP_NOWARN));
				// The 16 MiB DMA zone may hold no free run of a megabyte or
				// more after the tests before this one: a refusal there is
				// the allocator's right answer.
				if (!p && (extra & GFP_DMA) && size >= (1UL << 20))
					continue;
				if (!p || ksize(p) != class_of(size)) {
					printk("ktest: kmalloc(%zu, %#x) gave %p of %zu bytes\n", size, extra, p,
					       p ? ksize(p) : 0);
					ok = false;
				}
				if (p) {
					p[0] = 1;
					p[size - 1] = 2;
					if ((extra & GFP_DMA) && page_zonenum(virt_to_page(p)) != ZONE_DMA)
						ok = false;
				}
				kfree(p);
			}
		}
	}
	KT_EXPECT(ok);
	KT_EXPECT(kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
	KT_EXPECT(kmalloc((4UL << 20) + 1, gfp_t{GFP_KERNEL} | GFP_NOWARN) == nullptr);
}

KTEST(slab, many_objects_are_distinct_and_come_back)
{
	constexpr int n = 2000;
	void **objs = static_cast<void **>(kmalloc(n * sizeof(void *), GFP_KERNEL));
	KT_ASSERT(objs != nullptr);
	bool distinct = true;
	for (int i = 0; i < n; i++) {
		objs[i] = kmalloc(64, GFP_KERNEL);
		memset(objs[i], i & 0xff, 64);
	}
	for (int i = 0; i < n; i++)
		distinct &= static_cast<unsigned char *>(objs[i])[63] == (i & 0xff);
	KT_EXPECT(distinct);
	for (int i = 0; i < n; i++)
		kfree(objs[i]);
	kfree(objs);
}

KTEST(slab, bad_frees_are_reported_and_change_nothing)
{
	static int outside;
	kfree(&outside);
	// A small object, and a large one whose slab spans several pages: a
	// pointer into it past its first page is found through a tail page.
	constexpr struct {
		size_t size;
		size_t inside;
	} cases[] = {{128, 8}, {64 * 1024, 3 * PAGE_SIZE + 8}};
	for (const auto &c : cases) {
		auto *p = static_cast<char *>(kmalloc(c.size, GFP_KERNEL));
		KT_ASSERT(p != nullptr);
		kfree(p + c.inside);
		// An address in the slab's pages before its first object (the
		// management records or the colour), where there is room for one.
		struct page *head = compound_head(virt_to_page(p));
		auto *first = static_cast<char *>(head->s_mem);
		if (first > static_cast<char *>(page_address(head)))
			kfree(first - 8);
		kfree(p);
		kfree(p); // twice
		void *a = kmalloc(c.size, GFP_KERNEL);
		void *b = kmalloc(c.size, GFP_KERNEL);
		KT_EXPECT(a != b);
		kfree(a);
		kfree(b);
	}
}

// NULL and ZERO_SIZE_PTR reach the owner lookup itself, whose address
// test turns them away as nothing to free, without a report: no object
// changes hands. kmem_cache_free does not take ZERO_SIZE_PTR as nothing
// (it reports it) but frees nothing either.
KTEST(slab, freeing_nothing_frees_nothing)
{
	// The array's top comes back only on this processor, to a task that
	// allocates on the local node.
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	KtestDefaultMemoryPolicy local;
	KT_ASSERT(local.placed());
	KT_EXPECT_EQ(ksize(ZERO_SIZE_PTR), size_t{0});
	struct kmem_cache *c = kmem_cache_create("ktest_nothing", 64, 0, 0, nullptr);
	KT_ASSERT(c != nullptr);
	void *a = kmem_cache_alloc(c, GFP_KERNEL);
	KT_ASSERT(a != nullptr);
	kmem_cache_free(c, a);
	const unsigned long long seq = ktest_log_seq();
	kmem_cache_free(c, nullptr);
	kfree(nullptr);
	kfree(ZERO_SIZE_PTR);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "slab: free of"), 0);
	// Had any of them pushed an entry on the array, the next allocation
	// would hand out that entry in place of a, the array's top.
	void *b = kmem_cache_alloc(c, GFP_KERNEL);
	KT_EXPECT(b == a);
	kmem_cache_free(c, ZERO_SIZE_PTR);
	void *d = kmem_cache_alloc(c, GFP_KERNEL);
	KT_EXPECT(d != nullptr && d != ZERO_SIZE_PTR && d != b);
	kmem_cache_free(c, d);
	kmem_cache_free(c, b);
	kmem_cache_destroy(c);
}

KTEST(slab, destroying_a_cache_with_objects_keeps_it)
{
	struct kmem_cache *c = kmem_cache_create("ktest_busy", 200, 0, SLAB_HWCACHE_ALIGN, nullptr);
	KT_ASSERT(c != nullptr);
	void *o = kmem_cache_alloc(c, GFP_KERNEL);
	KT_EXPECT(o != nullptr);
	kmem_cache_destroy(c); // reported: still has objects
	kmem_cache_free(c, o);
	// The cache stays registered and usable.
	KT_EXPECT_EQ(kmem_cache_shrink(c), 0);
	void *again = kmem_cache_alloc(c, GFP_KERNEL);
	KT_EXPECT(again != nullptr);
	kmem_cache_free(c, again);
}

namespace {

// Takes an object of a cache and frees it again on the processor running
// this, so that it waits in that processor's array.
void park_object_here(void *info)
{
	auto *c = static_cast<struct kmem_cache *>(info);
	if (void *o = kmem_cache_alloc(c, GFP_ATOMIC))
		kmem_cache_free(c, o);
}

} // namespace

// A processor taken down gives the objects waiting in its array back to
// their slabs, so the cache can be shrunk to nothing; up again, it gets a
// new array.
KTEST(slab, processor_taken_down_returns_its_arrays_objects)
{
	const unsigned int cpu = cpumask_next(0, cpu_online_mask);
	if (cpu >= static_cast<unsigned int>(nr_cpu_ids))
		KT_SKIP("no second processor");
	struct kmem_cache *c = kmem_cache_create("ktest_cpu_down", 96, 0, 0, nullptr);
	KT_ASSERT(c != nullptr);
	KT_ASSERT_EQ(smp_call_function_single(static_cast<int>(cpu), park_object_here, c, 1), 0);
	KT_ASSERT(c->array[cpu] != nullptr);
	if (cpu_down(cpu)) {
		kmem_cache_destroy(c);
		KT_SKIP("the second processor cannot go down");
	}
	KT_EXPECT(c->array[cpu] == nullptr);
	// Nothing waits anywhere: every slab is free and can go.
	KT_EXPECT_EQ(kmem_cache_shrink(c), 0);
	KT_ASSERT_EQ(cpu_up(cpu), 0);
	KT_ASSERT(c->array[cpu] != nullptr);
	KT_EXPECT_EQ(c->array[cpu]->avail, 0U);
	KT_EXPECT_EQ(c->array[cpu]->limit, c->limit);
	KT_ASSERT_EQ(smp_call_function_single(static_cast<int>(cpu), park_object_here, c, 1), 0);
	kmem_cache_destroy(c);
}

// The slab geometry a cache gets at creation: slot size, objects per
// slab, order, where the freelist lives and how many colours are left.
KTEST(slab, geometry_of_new_caches)
{
	// A 64-byte cache line makes the colours of the 200-byte case.
	if (boot_cpu_cache_line() != 64)
		KT_SKIP("the boot processor's cache line is not 64 bytes");
	constexpr struct {
		size_t size;
		unsigned int slot, num, order;
		bool off_slab;
		size_t colour;
	} cases[] = {
		{4096, 4096, 1, 0, true, 0}, // one object, no room for the freelist
		{200, 200, 20, 0, false, 1}, // the freelist moves in, 72 bytes left
		{128, 128, 32, 0, true, 0},  // nothing left over: stays off-slab
		{1, 16, 240, 0, false, 0},   // the smallest slot
		{16384, 16384, 1, 2, true, 0},
		{4UL << 20, 4UL << 20, 1, 10, true, 0},
	};
	for (const auto &c : cases) {
		struct kmem_cache *k = kmem_cache_create("ktest_geometry", c.size, 0, 0, nullptr);
		KT_ASSERT(k != nullptr);
		KT_EXPECT_EQ(k->size, c.slot);
		KT_EXPECT_EQ(k->num, c.num);
		KT_EXPECT_EQ(k->gfporder, c.order);
		KT_EXPECT_EQ((k->flags & CFLGS_OFF_SLAB) != 0, c.off_slab);
		KT_EXPECT_EQ(k->colour, c.colour);
		KT_EXPECT(k->num <= 255);
		if (c.off_slab)
			KT_EXPECT(k->freelist_cache != nullptr && k->freelist_cache->size >= k->num);
		kmem_cache_destroy(k);
	}
	// Nothing above 4 MiB fits a slab of the largest order.
	KT_EXPECT(kmem_cache_create("ktest_geometry", (4UL << 20) + 8, 0, SLAB_NOLEAKTRACE, nullptr) == nullptr);
}

namespace {

// Another online node with memory than local, or -1.
int other_node_with_memory(int local)
{
	int remote = -1;
	int node;
	for_each_online_node(node)
		if (node != local && node_state(node, N_NORMAL_MEMORY))
			remote = node;
	return remote;
}

// The setting of a case about frees of remote objects: the task held to
// one processor, that processor's node and another online node with
// memory.
struct TwoNodes {
	KtestStayOnProcessor here;
	int local;
	int remote;

	TwoNodes() : local(numa_node_id()), remote(other_node_with_memory(local)) {}
	explicit TwoNodes(unsigned int cpu) : here(cpu), local(numa_node_id()), remote(other_node_with_memory(local))
	{
	}
	// Why the case cannot run on this machine, or NULL.
	const char *unusable(bool needs_alien_arrays) const
	{
		if (nr_online_nodes < 2)
			return "one node online";
		if (remote < 0)
			return "no other node with memory";
		if (needs_alien_arrays && !use_alien_caches)
			return "noaliencache: no alien arrays";
		return nullptr;
	}
};

// This node's alien array for node, or NULL.
struct array_cache *alien_array(struct kmem_cache *c, int local, int node)
{
	struct kmem_cache_node *n = c->node[local];
	return n && n->alien ? n->alien[node] : nullptr;
}

// Objects of one node's slabs, taken for a test and freed by it.
struct RemoteObjects {
	static constexpr unsigned int MAX = 16;
	struct kmem_cache *cache;
	void *obj[MAX] = {};
	unsigned int nr = 0;

	RemoteObjects(struct kmem_cache *c, int node, unsigned int want) : cache(c)
	{
		while (nr < want && nr < MAX && (obj[nr] = kmem_cache_alloc_node(c, GFP_KERNEL, node)))
			nr++;
	}
};

} // namespace

// An object of another node's slab, freed here, waits in this node's alien
// array for that node, not on this processor's array; with no alien sets
// ("noaliencache") it goes back to its own slab under its node's lock.
KTEST(slab_numa, free_of_a_remote_object_waits_in_its_alien_array_or_goes_to_its_slab)
{
	TwoNodes nodes;
	if (const char *why = nodes.unusable(false))
		KT_SKIP(why);
	KT_ASSERT(nodes.here.pinned());
	const int local = nodes.local, remote = nodes.remote;
	struct kmem_cache *c = kmem_cache_create("ktest_remote", 256, 0, 0, nullptr);
	KT_ASSERT(c != nullptr);
	void *o = kmem_cache_alloc_node(c, GFP_KERNEL, remote);
	KT_ASSERT(o != nullptr);
	struct page *slab = compound_head(virt_to_page(o));
	KT_EXPECT_EQ(page_to_nid(slab), remote);
	struct array_cache *ac = alien_array(c, local, remote);
	KT_EXPECT_EQ(ac != nullptr, use_alien_caches != 0);
	unsigned int active_before, active_after, alien_before = 0, alien_after = 0, cpu_before, cpu_after;
	void *top = nullptr;
	{
		// Stay on this processor so that its node is the one compared.
		IrqSaveGuard irqs;
		struct array_cache *cpu_array = cpu_cache_get(c);
		active_before = slab->active;
		cpu_before = cpu_array->avail;
		if (ac)
			alien_before = ac->avail;
		kmem_cache_free(c, o);
		active_after = slab->active;
		cpu_after = cpu_array->avail;
		if (ac) {
			alien_after = ac->avail;
			top = alien_after ? ac->entry[alien_after - 1] : nullptr;
		}
	}
	KT_EXPECT_EQ(cpu_after, cpu_before);
	if (ac) {
		KT_EXPECT_EQ(active_after, active_before);
		KT_EXPECT_EQ(alien_after, alien_before + 1);
		KT_EXPECT(top == o);
	} else {
		KT_EXPECT_EQ(active_after + 1, active_before);
	}
	kmem_cache_destroy(c);
}

// Every node record of every cache has an alien set when alien caches are
// on: an array for each other online node, of 12 entries, or 1 for a
// cache whose limit is 1, and none for its own node. With "noaliencache"
// no record has a set.
KTEST(slab_numa, alien_sets_exist_exactly_when_alien_caches_are_on)
{
	if (nr_online_nodes < 2)
		KT_SKIP("one node online");
	// New caches of limit 1 and 120 among them: a retuned cache keeps the
	// set it had, whose size followed the limit it had then.
	struct kmem_cache *big = kmem_cache_create("ktest_alien_big", 256 * 1024, 0, 0, nullptr);
	KT_ASSERT(big != nullptr);
	struct kmem_cache *small = kmem_cache_create("ktest_alien_small", 64, 0, 0, nullptr);
	KT_ASSERT(small != nullptr);
	KT_EXPECT_EQ(big->limit, 1U);
	KT_EXPECT_EQ(small->limit, 120U);
	unsigned int records = 0;
	{
		MutexGuard guard(slab_mutex);
		struct kmem_cache *c;
		list_for_each_entry(c, &slab_caches, list) {
			const bool made_here = c == big || c == small;
			const unsigned int entries = c->limit > 1 ? ALIEN_ARRAY_ENTRIES : 1;
			int node;
			for_each_online_node(node) {
				struct kmem_cache_node *n = c->node[node];
				if (!n)
					continue;
				records++;
				if (!use_alien_caches) {
					if (n->alien)
						ktest_fail_values(__kt, __FILE__, __LINE__, c->name, node, -1);
					continue;
				}
				if (!n->alien) {
					ktest_fail_values(__kt, __FILE__, __LINE__, c->name, node, -1);
					continue;
				}
				int other;
				for_each_node(other) {
					struct array_cache *ac = n->alien[other];
					const bool wanted = other != node && node_online(other);
					if ((ac != nullptr) != wanted)
						ktest_fail_values(__kt, __FILE__, __LINE__, c->name, other, wanted);
					else if (ac && ac->batchcount != BATCHCOUNT_UNUSED)
						ktest_fail_values(__kt, __FILE__, __LINE__, c->name, ac->batchcount,
								  BATCHCOUNT_UNUSED);
					else if (ac && (made_here ? ac->limit != entries
								  : ac->limit != 1 && ac->limit != ALIEN_ARRAY_ENTRIES))
						ktest_fail_values(__kt, __FILE__, __LINE__, c->name, ac->limit, entries);
				}
			}
		}
	}
	KT_EXPECT(records > 0);
	kmem_cache_destroy(small);
	kmem_cache_destroy(big);
}

// A free that finds this node's alien array full first gives its objects
// back to their node: as many as fit into that node's shared array, from
// the top, the rest to their slabs; then the object waits alone.
KTEST(slab_numa, full_alien_array_drains_to_the_shared_array_first_then_to_the_slabs)
{
	TwoNodes nodes;
	if (const char *why = nodes.unusable(true))
		KT_SKIP(why);
	KT_ASSERT(nodes.here.pinned());
	const int local = nodes.local, remote = nodes.remote;
	struct kmem_cache *c = kmem_cache_create("ktest_alien_drain", 256, 0, 0, nullptr);
	KT_ASSERT(c != nullptr);
	{
		// A shared array of two entries: shared 1 times batchcount 2.
		OnlineCpusGuard cpus;
		MutexGuard guard(slab_mutex);
		KT_ASSERT_EQ(__do_tune_cpucache(c, 4, 2, 1, GFP_KERNEL), 0);
	}
	struct array_cache *ac = alien_array(c, local, remote);
	KT_ASSERT(ac != nullptr);
	KT_ASSERT_EQ(ac->limit, ALIEN_ARRAY_ENTRIES);
	RemoteObjects objs(c, remote, ALIEN_ARRAY_ENTRIES + 1);
	KT_ASSERT_EQ(objs.nr, ALIEN_ARRAY_ENTRIES + 1);
	struct kmem_cache_node *rn = c->node[remote];
	struct Seen {
		unsigned int full, after, shared;
		unsigned long slab_objects;
		void *alien_top, *shared_entry[2];
	} seen = {};
	unsigned long free_before;
	{
		// No reaper pass on either node meanwhile: it only tries the
		// mutex. No other processor of this node frees to the array.
		MutexGuard no_reaper(slab_mutex);
		IrqSaveGuard irqs;
		KT_ASSERT_EQ(rn->shared->avail, 0U);
		free_before = rn->free_objects;
		for (unsigned int i = 0; i < ALIEN_ARRAY_ENTRIES; i++)
			kmem_cache_free(c, objs.obj[i]);
		seen.full = ac->avail;
		kmem_cache_free(c, objs.obj[ALIEN_ARRAY_ENTRIES]);
		seen.after = ac->avail;
		seen.alien_top = ac->entry[0];
		SpinLockGuard guard(rn->list_lock);
		seen.shared = rn->shared->avail;
		seen.shared_entry[0] = rn->shared->entry[0];
		seen.shared_entry[1] = rn->shared->entry[1];
		seen.slab_objects = rn->free_objects - free_before;
	}
	KT_EXPECT_EQ(seen.full, ALIEN_ARRAY_ENTRIES);
	KT_EXPECT_EQ(seen.after, 1U);
	KT_EXPECT(seen.alien_top == objs.obj[ALIEN_ARRAY_ENTRIES]);
	KT_EXPECT_EQ(seen.shared, 2U);
	KT_EXPECT(seen.shared_entry[0] == objs.obj[ALIEN_ARRAY_ENTRIES - 2]);
	KT_EXPECT(seen.shared_entry[1] == objs.obj[ALIEN_ARRAY_ENTRIES - 1]);
	KT_EXPECT_EQ(seen.slab_objects, static_cast<unsigned long>(ALIEN_ARRAY_ENTRIES - 2));
	kmem_cache_destroy(c);
}

// Each reaper pass drains the alien arrays for its processor's reap node,
// then moves on to the next online node, round to the first.
KTEST(slab_numa, reaper_drains_the_alien_array_of_its_reap_node_and_moves_on)
{
	TwoNodes nodes;
	if (const char *why = nodes.unusable(true))
		KT_SKIP(why);
	KT_ASSERT(nodes.here.pinned());
	const int local = nodes.local, remote = nodes.remote;
	struct kmem_cache *c = kmem_cache_create("ktest_alien_reap", 256, 0, 0, nullptr);
	KT_ASSERT(c != nullptr);
	struct array_cache *ac = alien_array(c, local, remote);
	KT_ASSERT(ac != nullptr);
	RemoteObjects objs(c, remote, 3);
	KT_ASSERT_EQ(objs.nr, 3U);
	for (unsigned int i = 0; i < objs.nr; i++)
		kmem_cache_free(c, objs.obj[i]);
	// Nothing but the reaper drains a private cache's array that is not
	// full.
	KT_EXPECT(ktest_wait_bounded([ac] { return READ_ONCE(ac->avail) == 0; }));
	const int cpu = static_cast<int>(nodes.here.cpu());
	int *reap_node = &per_cpu(slab_reap_node, cpu);
	KT_EXPECT(ktest_wait_bounded([reap_node, local] { return READ_ONCE(*reap_node) == local; }));
	KT_EXPECT(ktest_wait_bounded([reap_node, remote] { return READ_ONCE(*reap_node) == remote; }));
	KT_EXPECT_EQ(kmem_cache_shrink(c), 0);
	kmem_cache_destroy(c);
}

// Shutting a cache down drains its alien arrays first: objects waiting
// there go back to their slabs, and the cache goes with nothing left.
KTEST(slab_numa, shutdown_frees_the_objects_waiting_in_alien_arrays)
{
	TwoNodes nodes;
	if (const char *why = nodes.unusable(false))
		KT_SKIP(why);
	KT_ASSERT(nodes.here.pinned());
	const int local = nodes.local, remote = nodes.remote;
	struct kmem_cache *c = kmem_cache_create("ktest_alien_shutdown", 512, 0, 0, nullptr);
	KT_ASSERT(c != nullptr);
	RemoteObjects objs(c, remote, 5);
	KT_ASSERT_EQ(objs.nr, 5U);
	unsigned int waiting = 0;
	{
		IrqSaveGuard irqs;
		for (unsigned int i = 0; i < objs.nr; i++)
			kmem_cache_free(c, objs.obj[i]);
		if (struct array_cache *ac = alien_array(c, local, remote))
			waiting = ac->avail;
	}
	if (use_alien_caches)
		KT_EXPECT_EQ(waiting, 5U);
	struct page *slab = compound_head(virt_to_page(objs.obj[0]));
	const unsigned long long seq = ktest_log_seq();
	kmem_cache_destroy(c);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "kmem_cache_destroy"), 0);
	// The slab went back to the page allocator (it may have become
	// another cache's since).
	KT_EXPECT(!PageSlab(slab) || slab->slab_cache != c);
}

// A second free of an object of another node's slab is reported and
// changes nothing, whether the object waits in an alien array or is back
// in its slab: for a cache whose objects carry the free mark (searched)
// and for one that keeps a free record (one bit, set while the object
// waits anywhere).
KTEST(slab_numa, double_free_of_a_remote_object_is_caught)
{
	TwoNodes nodes;
	if (const char *why = nodes.unusable(false))
		KT_SKIP(why);
	KT_ASSERT(nodes.here.pinned());
	const int local = nodes.local, remote = nodes.remote;
	constexpr struct {
		const char *what;
		size_t size;
		bool ctor;
		unsigned long kind;
	} cases[] = {
		{"free mark", 256, false, CFLGS_FREE_MARKS},
		{"free record", 200, true, CFLGS_FREE_RECORD},
	};
	for (const auto &k : cases) {
		void (*ctor)(void *) = +[](void *) {};
		struct kmem_cache *c = kmem_cache_create("ktest_alien_double", k.size, 0, 0, k.ctor ? ctor : nullptr);
		KT_ASSERT(c != nullptr);
		KT_ASSERT((c->flags & k.kind) != 0);
		void *o = kmem_cache_alloc_node(c, GFP_KERNEL, remote);
		KT_ASSERT(o != nullptr);
		struct array_cache *ac = alien_array(c, local, remote);
		struct page *slab = compound_head(virt_to_page(o));
		unsigned int once = 0, twice = 0, active_once, active_twice;
		const unsigned long long seq = ktest_log_seq();
		{
			IrqSaveGuard irqs;
			kmem_cache_free(c, o);
			once = ac ? ac->avail : 0;
			active_once = slab->active;
			kmem_cache_free(c, o); // twice
			twice = ac ? ac->avail : 0;
			active_twice = slab->active;
		}
		const int reports = ktest_log_records_since(seq, "slab: double free of");
		if (reports != 1)
			ktest_fail_values(__kt, __FILE__, __LINE__, k.what, reports, 1);
		KT_EXPECT_EQ(twice, once);
		KT_EXPECT_EQ(active_twice, active_once);
		// Nothing was counted twice: the cache goes empty.
		KT_EXPECT_EQ(kmem_cache_shrink(c), 0);
		kmem_cache_destroy(c);
	}
}

// The last processor of a node going down gives the node's alien arrays'
// objects back to their slabs and frees the set, keeping the record; a
// tuning meanwhile keeps the sets records have and gives one to the
// record without, sized by the new limit; the processor back up keeps
// that set and frees into it again. A cache not tuned meanwhile gets its
// set back when the processor comes up.
KTEST(slab_numa, nodes_last_processor_down_and_up_keeps_its_alien_set_right)
{
	if (nr_online_nodes < 2)
		KT_SKIP("one node online");
	if (!use_alien_caches)
		KT_SKIP("noaliencache: no alien sets");
	KtestStayOnProcessor here(cpumask_first(cpu_online_mask));
	KT_ASSERT(here.pinned());
	const int local = numa_node_id();
	// A processor alone on another node.
	int target = -1;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const int node = cpu_to_node(static_cast<int>(cpu));
		if (node != local && cpumask_weight(cpumask_of_node(node)) == 1)
			target = static_cast<int>(cpu);
	}
	if (target < 0)
		KT_SKIP("no node with a single processor besides this one's");
	const int far = cpu_to_node(target);
	if (!node_state(local, N_NORMAL_MEMORY))
		KT_SKIP("this node has no memory");
	struct kmem_cache *c = kmem_cache_create("ktest_alien_hotplug", 256, 0, 0, nullptr);
	KT_ASSERT(c != nullptr);
	ScopeExit destroy_cache([c] { kmem_cache_destroy(c); });
	struct kmem_cache *untuned = kmem_cache_create("ktest_alien_hotplug_untuned", 192, 0, 0, nullptr);
	KT_ASSERT(untuned != nullptr);
	ScopeExit destroy_untuned([untuned] { kmem_cache_destroy(untuned); });
	// Frees an object of this node's slabs on the target processor: it
	// waits in the far node's alien array for this node. The target's
	// reaper drains that array when its reap node is this one: the frees
	// and the reads of the array hold slab_mutex, which the reaper only
	// tries.
	struct FreeThere {
		struct kmem_cache *cache;
		void *obj;
	};
	auto free_there = [](void *info) {
		auto *f = static_cast<FreeThere *>(info);
		kmem_cache_free(f->cache, f->obj);
	};
	struct kmem_cache_node *fn = c->node[far];
	struct kmem_cache_node *untuned_fn = untuned->node[far];
	KT_ASSERT(fn != nullptr && untuned_fn != nullptr);
	{
		MutexGuard no_reaper(slab_mutex);
		FreeThere first = {c, kmem_cache_alloc_node(c, GFP_KERNEL, local)};
		KT_ASSERT(first.obj != nullptr);
		KT_ASSERT_EQ(smp_call_function_single(target, free_there, &first, 1), 0);
		KT_ASSERT(fn->alien != nullptr && fn->alien[local] != nullptr);
		KT_EXPECT_EQ(fn->alien[local]->avail, 1U);
	}
	struct array_cache **local_set = c->node[local]->alien;

	KT_ASSERT_EQ(cpu_down(static_cast<unsigned int>(target)), 0);
	// Whatever fails from here on, the processor comes back for the rest
	// of the boot.
	ScopeExit back_up([target] {
		if (!cpu_online(static_cast<unsigned int>(target)))
			cpu_up(static_cast<unsigned int>(target));
	});
	KT_EXPECT(c->node[far] == fn);
	KT_EXPECT(fn->alien == nullptr);
	KT_EXPECT(fn->shared == nullptr);
	KT_EXPECT(untuned->node[far] == untuned_fn);
	KT_EXPECT(untuned_fn->alien == nullptr);
	{
		OnlineCpusGuard cpus;
		MutexGuard guard(slab_mutex);
		KT_EXPECT_EQ(__do_tune_cpucache(c, 1, 1, 0, GFP_KERNEL), 0);
	}
	KT_EXPECT(c->node[local]->alien == local_set);
	KT_EXPECT_EQ(local_set[far]->limit, ALIEN_ARRAY_ENTRIES);
	KT_ASSERT(fn->alien != nullptr && fn->alien[local] != nullptr);
	KT_EXPECT_EQ(fn->alien[local]->limit, 1U);
	struct array_cache **tuned_set = fn->alien;
	// The object that waited there is back in its slab.
	KT_EXPECT_EQ(kmem_cache_shrink(c), 0);
	KT_EXPECT(untuned_fn->alien == nullptr);

	KT_ASSERT_EQ(cpu_up(static_cast<unsigned int>(target)), 0);
	// The processor coming up gave the untuned cache's record a set.
	KT_ASSERT(untuned_fn->alien != nullptr && untuned_fn->alien[local] != nullptr);
	KT_EXPECT_EQ(untuned_fn->alien[local]->limit, ALIEN_ARRAY_ENTRIES);
	MutexGuard no_reaper(slab_mutex);
	KT_EXPECT(fn->alien == tuned_set);
	KT_EXPECT_EQ(fn->alien[local]->avail, 0U);
	FreeThere second = {c, kmem_cache_alloc_node(c, GFP_KERNEL, local)};
	FreeThere third = {c, kmem_cache_alloc_node(c, GFP_KERNEL, local)};
	KT_ASSERT(second.obj != nullptr && third.obj != nullptr);
	KT_ASSERT_EQ(smp_call_function_single(target, free_there, &second, 1), 0);
	KT_ASSERT_EQ(smp_call_function_single(target, free_there, &third, 1), 0);
	// One entry: the second free drained the first back to its node.
	KT_EXPECT_EQ(fn->alien[local]->avail, 1U);
	KT_EXPECT(fn->alien[local]->entry[0] == third.obj);
}

// Tuning gives every processor an array on its own node, and returns the
// objects of its old array to that node's slabs.
KTEST(slab_numa, tuned_arrays_lie_on_their_processors_nodes)
{
	if (nr_online_nodes < 2)
		KT_SKIP("one node online");
	struct kmem_cache *c = kmem_cache_create("ktest_tune_nodes", 128, 0, 0, nullptr);
	KT_ASSERT(c != nullptr);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const int node = cpu_to_node(static_cast<int>(cpu));
		struct array_cache *ac = c->array[cpu];
		KT_ASSERT(ac != nullptr);
		if (page_to_nid(compound_head(virt_to_page(ac))) != node)
			ktest_fail_values(__kt, __FILE__, __LINE__, "array node", page_to_nid(compound_head(virt_to_page(ac))),
					  node);
	}
	// An object freed into another node's processor's array, then the
	// arrays replaced from here: the object's slab is back on its own
	// node's lists, not on this one's.
	struct Remote {
		struct kmem_cache *cache;
		struct page *slab;
	} remote = {c, nullptr};
	int other = -1;
	{
		IrqSaveGuard irqs;
		for_each_online_cpu(cpu) if (cpu_to_node(static_cast<int>(cpu)) != numa_node_id()) other =
			static_cast<int>(cpu);
	}
	if (other >= 0) {
		smp_call_function_single(
			other,
			[](void *info) {
				auto *r = static_cast<Remote *>(info);
				void *o = kmem_cache_alloc(r->cache, GFP_ATOMIC);
				if (!o)
					return;
				r->slab = compound_head(virt_to_page(o));
				kmem_cache_free(r->cache, o);
			},
			&remote, 1);
		KT_ASSERT(remote.slab != nullptr);
		KT_EXPECT_EQ(page_to_nid(remote.slab), cpu_to_node(other));
	}
	{
		// The order of every tuner: the processor hot-plug lock, then
		// slab_mutex.
		OnlineCpusGuard cpus;
		MutexGuard guard(slab_mutex);
		KT_ASSERT_EQ(__do_tune_cpucache(c, 60, 30, 8, GFP_KERNEL), 0);
	}
	int node;
	for_each_online_node(node) {
		struct kmem_cache_node *n = c->node[node];
		if (!n)
			continue;
		SpinLockIrqGuard guard(n->list_lock);
		const unsigned int cpus = cpumask_weight(cpumask_of_node(node));
		KT_EXPECT_EQ(n->free_limit, (1 + cpus) * 30 + c->num);
		struct page *page;
		list_for_each_entry(page, &n->slabs_free, lru)
			if (page_to_nid(page) != node)
				ktest_fail_values(__kt, __FILE__, __LINE__, "free slab of another node", page_to_nid(page), node);
		list_for_each_entry(page, &n->slabs_partial, lru)
			if (page_to_nid(page) != node)
				ktest_fail_values(__kt, __FILE__, __LINE__, "partial slab of another node", page_to_nid(page),
						  node);
	}
	kmem_cache_destroy(c);
}

// A node entry point given -1 allocates on the local node whatever the
// task's memory policy names; the plain entry points follow the policy.
KTEST(slab_numa, node_entry_with_no_node_ignores_the_task_policy)
{
	if (nr_online_nodes < 2)
		KT_SKIP("one node online");
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	const int local = numa_node_id();
	int remote = -1;
	int node;
	for_each_online_node(node)
		if (node != local && node_state(node, N_NORMAL_MEMORY))
			remote = node;
	if (remote < 0 || !node_state(local, N_NORMAL_MEMORY))
		KT_SKIP("two nodes with memory needed");
	struct kmem_cache *c = kmem_cache_create("ktest_policy", 192, 0, 0, nullptr);
	KT_ASSERT(c != nullptr);
	nodemask_t preferred = nodemask_of_node(remote);
	KT_ASSERT_EQ(do_set_mempolicy(MPOL_PREFERRED, 0, &preferred), 0);
	struct Case {
		const char *what;
		void *obj;
		int want;
	} cases[] = {
		{"kmem_cache_alloc", kmem_cache_alloc(c, GFP_KERNEL), remote},
		{"kmem_cache_alloc_node(-1)", kmem_cache_alloc_node(c, GFP_KERNEL, NUMA_NO_NODE), local},
		{"kmalloc", kmalloc(192, GFP_KERNEL), remote},
		{"kmalloc_node(-1)", kmalloc_node(192, GFP_KERNEL, NUMA_NO_NODE), local},
	};
	KT_EXPECT_EQ(do_set_mempolicy(MPOL_DEFAULT, 0, nullptr), 0);
	for (const Case &k : cases) {
		KT_EXPECT(k.obj != nullptr);
		if (!k.obj)
			continue;
		const int got = page_to_nid(compound_head(virt_to_page(k.obj)));
		if (got != k.want)
			ktest_fail_values(__kt, __FILE__, __LINE__, k.what, got, k.want);
	}
	kmem_cache_free(c, cases[0].obj);
	kmem_cache_free(c, cases[1].obj);
	kfree(cases[2].obj);
	kfree(cases[3].obj);
	kmem_cache_destroy(c);
}

// While a socket may use the emergency reserves, the objects of a slab
// built from reserve pages go to callers allowed the reserves; any other
// caller gets an ordinary object in their place, or, once the cache has
// grown, the reserve object itself with its slab made ordinary. A marked
// entry is still found by the double-free check, and one left in an array
// after the last such socket has gone is handed out as a plain pointer.
KTEST(slab, reserve_objects_go_to_callers_allowed_the_reserves)
{
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	KtestDefaultMemoryPolicy local;
	KT_ASSERT(local.placed());
	struct kmem_cache *c = kmem_cache_create("ktest_reserve", 256, 0, 0, nullptr);
	KT_ASSERT(c != nullptr);
	ScopeExit destroy_cache([c] { kmem_cache_destroy(c); });
	constexpr unsigned int MAX_HELD = 256;
	static void *held[MAX_HELD];
	unsigned int nheld = 0;
	const bool was_active = pfmemalloc_active;
	auto marked = [](void *objp) { return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(objp) | 1); };
	struct array_cache *ac = nullptr;
	void *a = nullptr, *u = nullptr;
	struct page *p = nullptr;
	// Every exit gives back, newest first: the key, the reserve mark and
	// flag, the objects still held, then the cache.
	ScopeExit free_held([&] {
		if (a)
			kmem_cache_free(c, a);
		if (u)
			kmem_cache_free(c, u);
		for (unsigned int i = 1; i < nheld; i++)
			if (held[i])
				kmem_cache_free(c, held[i]);
	});
	ScopeExit reserve_mark_off([&p, was_active] {
		if (p)
			ClearPageSlabPfmemalloc(p);
		WRITE_ONCE(pfmemalloc_active, was_active);
	});
	static_key_slow_inc(&memalloc_socks);
	ScopeExit key_off([] { static_key_slow_dec(&memalloc_socks); });
	void *ordinary = nullptr, *reserve = nullptr, *forced = nullptr;
	bool a_marked = false, second_free_refused = false;
	{
		// No reaper pass or other allocation of this cache meanwhile.
		IrqSaveGuard irqs;
		ac = c->array[smp_processor_id()];
		a = kmem_cache_alloc(c, GFP_ATOMIC);
		if (a) {
			p = compound_head(virt_to_page(a));
			held[nheld++] = a;
		}
		// An object of another slab, then an empty array.
		while (a && !u && nheld < MAX_HELD) {
			void *o = kmem_cache_alloc(c, GFP_ATOMIC);
			if (!o)
				break;
			if (compound_head(virt_to_page(o)) != p)
				u = o;
			else
				held[nheld++] = o;
		}
		while (u && ac->avail && nheld < MAX_HELD)
			held[nheld++] = kmem_cache_alloc(c, GFP_ATOMIC);
		if (u && !ac->avail) {
			SetPageSlabPfmemalloc(p);
			WRITE_ONCE(pfmemalloc_active, true);
			kmem_cache_free(c, u);
			kmem_cache_free(c, a);
			a_marked = ac->avail == 2 && ac->entry[1] == marked(a) && ac->entry[0] == u;
			ordinary = kmem_cache_alloc(c, GFP_ATOMIC);
			reserve = kmem_cache_alloc(c, gfp_t{GFP_ATOMIC} | GFP_MEMALLOC);
			kmem_cache_free(c, a);
			kmem_cache_free(c, a); // twice
			second_free_refused = ac->avail == 1;
			forced = kmem_cache_alloc(c, GFP_ATOMIC);
		}
	}
	KT_ASSERT(u != nullptr);
	KT_EXPECT(a_marked);
	KT_EXPECT(ordinary == u);
	KT_EXPECT(reserve == a);
	KT_EXPECT(second_free_refused);
	KT_EXPECT(forced == a);
	KT_EXPECT(!PageSlabPfmemalloc(p));
	KT_EXPECT(!pfmemalloc_active);

	// A reserve entry left behind by the last reserve socket.
	bool left_marked = false;
	{
		IrqSaveGuard irqs;
		while (ac->avail && nheld < MAX_HELD)
			held[nheld++] = kmem_cache_alloc(c, GFP_ATOMIC);
		SetPageSlabPfmemalloc(p);
		WRITE_ONCE(pfmemalloc_active, true);
		kmem_cache_free(c, a);
		left_marked = ac->avail == 1 && ac->entry[0] == marked(a);
	}
	// The last reserve socket goes.
	static_key_slow_dec(&memalloc_socks);
	key_off.release();
	void *after = nullptr;
	bool still_there = false;
	{
		IrqSaveGuard irqs;
		// A reaper pass may have run while the key was switched.
		still_there = ac->avail == 1 && ac->entry[0] == marked(a);
		if (still_there)
			after = kmem_cache_alloc(c, GFP_ATOMIC);
	}
	KT_EXPECT(left_marked);
	if (still_there)
		KT_EXPECT(after == a);
	else
		a = nullptr; // freed to its slab by the reaper
}

// The pages a cache gives back while a task reclaims count as reclaimed
// for that task, and the record comes off the task with its scope.
KTEST(slab, slab_pages_freed_in_reclaim_count_as_reclaimed)
{
	struct kmem_cache *c = kmem_cache_create("ktest_reclaimed", 1024, 0, 0, nullptr);
	KT_ASSERT(c != nullptr);
	constexpr unsigned int N = 32;
	void *objs[N];
	for (auto &o : objs)
		o = kmem_cache_alloc(c, GFP_KERNEL);
	for (void *o : objs)
		if (o)
			kmem_cache_free(c, o);
	KT_ASSERT(current->reclaim_state == nullptr);
	unsigned long reclaimed = 0, pages_freed = 0;
	{
		ReclaimStateScope in_reclaim;
		struct slabinfo before = {}, after = {};
		// kmem_cache_shrink's own steps, with slab_mutex held across the
		// two counts too: the reaper only tries the mutex, so no slab it
		// frees (on no task's record) can fall between them.
		MutexGuard no_reaper(slab_mutex);
		get_slabinfo(c, &before);
		__kmem_cache_shrink(c);
		get_slabinfo(c, &after);
		pages_freed = (before.num_slabs - after.num_slabs) << c->gfporder;
		reclaimed = current->reclaim_state->reclaimed_slab;
	}
	KT_EXPECT(current->reclaim_state == nullptr);
	KT_EXPECT(pages_freed > 0);
	KT_EXPECT_EQ(reclaimed, pages_freed);
	kmem_cache_destroy(c);
}
