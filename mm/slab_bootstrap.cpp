// The slab allocator's start-up (the cache of caches and the first kmalloc
// classes from static records, then the arrays at their final sizes), the
// periodic reaping of every cache's arrays and free slabs, the processor
// and memory hotplug hooks that give a processor or node its arrays and
// records, whether the allocator is up, and a cache's /proc/slabinfo
// figures.
#include <varno/boot_flag.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/topology.h>
#include <varno/workqueue.h>

#include "internal.h"
#include "slab.h"
#include "slab_internal.h"

namespace {

// The cache of caches during bootstrap, with room for every CPU and node.
struct kmem_cache_boot_record {
	struct kmem_cache cache;
	struct array_cache *slots[NR_CPUS + MAX_NUMNODES];
};
kmem_cache_boot_record kmem_cache_boot;

bool slab_max_order_set;

// Moves a static node record into allocated memory.
void init_list(struct kmem_cache *cachep, struct kmem_cache_node *list, int nodeid)
{
	auto *ptr = static_cast<struct kmem_cache_node *>(__kmalloc_node(sizeof(struct kmem_cache_node), GFP_NOWAIT, nodeid));
	BUG_ON(!ptr);
	memcpy(ptr, list, sizeof(*ptr));
	spin_lock_init(&ptr->list_lock);
	INIT_LIST_HEAD(&ptr->slabs_full);
	INIT_LIST_HEAD(&ptr->slabs_partial);
	INIT_LIST_HEAD(&ptr->slabs_free);
	list_splice_init(&list->slabs_full, &ptr->slabs_full);
	list_splice_init(&list->slabs_partial, &ptr->slabs_partial);
	list_splice_init(&list->slabs_free, &ptr->slabs_free);
	cachep->node[nodeid] = ptr;
}

} // namespace

int use_alien_caches = 1;

// ---- Periodic reaping ------------------------------------------------------------
// Every 2 s on each processor, from a deferrable work item of the system
// work queue, so that an idle processor is not woken for it.

static DEFINE_PER_CPU(struct delayed_work, slab_reap_work);
DEFINE_PER_CPU(int, slab_reap_node);

static void cache_reap_locked(void);

// The online node after node, wrapping to the first.
static int next_reap_node(int node)
{
	const int next = next_node(node, node_states[N_ONLINE]);
	return next < MAX_NUMNODES ? next : first_node(node_states[N_ONLINE]);
}

static void cache_reap(struct work_struct *w)
{
	if (MutexGuard guard(slab_mutex, try_to_lock); guard.owns_lock()) {
		cache_reap_locked();
		guard.unlock();
		// Each pass drains the alien arrays for one node, the nodes in
		// turn.
		__this_cpu_write(slab_reap_node, next_reap_node(__this_cpu_read(slab_reap_node)));
	}
	queue_delayed_work_on(smp_processor_id(), system_wq, to_delayed_work(w),
			      round_jiffies_relative(2 * HZ));
}

// Starts a processor's reaper once the work queues exist.
static void start_cpu_timer(int cpu)
{
	struct delayed_work *reap_work = &per_cpu(slab_reap_work, cpu);
	if (keventd_up() && !reap_work->work.func) {
		per_cpu(slab_reap_node, cpu) = next_reap_node(cpu_to_node(cpu));
		INIT_DEFERRABLE_WORK(reap_work, cache_reap);
		queue_delayed_work_on(cpu, system_wq, reap_work, __round_jiffies_relative(HZ, cpu));
	}
}

// The alien array for this pass's node gives its objects back, unless a
// free on another processor of this node holds it: the reaper never waits
// for that lock.
static void reap_alien(struct kmem_cache *cachep, struct kmem_cache_node *n)
{
	const int node = __this_cpu_read(slab_reap_node);
	if (!n->alien)
		return;
	struct array_cache *ac = n->alien[node];
	if (!ac || !READ_ONCE(ac->avail))
		return;
	if (SpinLockIrqSaveGuard guard(ac->lock, try_to_lock); guard.owns_lock())
		__drain_alien_cache(cachep, ac, node);
}

static void cache_reap_locked(void)
{
	lockdep_assert_held(&slab_mutex);
	const int node = numa_node_id();
	struct kmem_cache *searchp;
	list_for_each_entry(searchp, &slab_caches, list) {
		struct kmem_cache_node *n = get_node(searchp, node);
		if (!n)
			continue;
		reap_alien(searchp, n);
		drain_array(searchp, n, cpu_cache_get(searchp), false, node);
		if (time_after(n->next_reap, jiffies))
			continue;
		n->next_reap = jiffies + REAPTIMEOUT_NODE;
		drain_array(searchp, n, n->shared, false, node);
		if (n->free_touched) {
			n->free_touched = 0;
		} else {
			const unsigned long freed = (n->free_limit + 5 * searchp->num - 1) / (5 * searchp->num);
			drain_freelist(searchp, n, freed);
		}
		cond_resched();
	}
}

// ---- Bootstrap --------------------------------------------------------------

static int __init slab_max_order_setup(char *str)
{
	int order = 0;
	if (str)
		get_option(&str, &order);
	slab_max_order = clamp(order, 0, MAX_ORDER - 1);
	slab_max_order_set = true;
	return 1;
}
__setup("slab_max_order=", slab_max_order_setup);

boot_flag("noaliencache", use_alien_caches, 0);

extern "C" void __init kmem_cache_init(void)
{
	kmem_cache = &kmem_cache_boot.cache;
	kmem_cache->batchcount = 1;
	kmem_cache->limit = BOOT_CPUCACHE_ENTRIES;
	kmem_cache->shared = 1;
	kmem_cache->name = "kmem_cache";
	kmem_cache->node = reinterpret_cast<struct kmem_cache_node **>(&kmem_cache_boot.slots[nr_cpu_ids]);

	// One node: no remote frees to batch.
	if (num_node_state(N_POSSIBLE) == 1)
		use_alien_caches = 0;
	for (auto &n : init_kmem_cache_node)
		kmem_cache_node_init(&n);
	set_up_node(kmem_cache, CACHE_CACHE * MAX_NUMNODES);

	if (!slab_max_order_set && totalram_pages > (32 << 20) >> PAGE_SHIFT)
		slab_max_order = 1;

	create_boot_cache(kmem_cache, "kmem_cache", cache_record_size(), SLAB_HWCACHE_ALIGN);
	list_add(&kmem_cache->list, &slab_caches);

	// The classes that hold the arrays and the node records come first,
	// at their class sizes.
	static_assert(sizeof(struct kmem_cache_node) <= 128 && sizeof(struct kmem_cache_node) > 64);
	static_assert(sizeof(arraycache_init) <= 32);
	kmalloc_caches[KMALLOC_MIN_SHIFT] = create_kmalloc_cache("kmalloc-ac", 32, SLAB_HWCACHE_ALIGN);
	kmalloc_caches[7] = create_kmalloc_cache("kmalloc-node", 128, SLAB_HWCACHE_ALIGN);
	slab_early_init = 0;

	// The static boot arrays give way to allocated copies.
	{
		const int cpu = smp_processor_id();
		auto *ptr = static_cast<arraycache_init *>(kmalloc(sizeof(arraycache_init), GFP_NOWAIT));
		BUG_ON(!ptr);
		memcpy(ptr, cpu_cache_get(kmem_cache), sizeof(arraycache_init));
		spin_lock_init(&ptr->cache.lock);
		kmem_cache->array[cpu] = &ptr->cache;

		ptr = static_cast<arraycache_init *>(kmalloc(sizeof(arraycache_init), GFP_NOWAIT));
		BUG_ON(!ptr);
		BUG_ON(cpu_cache_get(kmalloc_caches[KMALLOC_MIN_SHIFT]) != &initarray_ac.cache);
		memcpy(ptr, cpu_cache_get(kmalloc_caches[KMALLOC_MIN_SHIFT]), sizeof(arraycache_init));
		spin_lock_init(&ptr->cache.lock);
		kmalloc_caches[KMALLOC_MIN_SHIFT]->array[cpu] = &ptr->cache;
	}
	// ...and so do the static node records.
	{
		int nid;
		for_each_online_node(nid) {
			init_list(kmem_cache, &init_kmem_cache_node[CACHE_CACHE * MAX_NUMNODES + nid], nid);
			init_list(kmalloc_caches[KMALLOC_MIN_SHIFT],
				  &init_kmem_cache_node[SIZE_AC * MAX_NUMNODES + nid], nid);
			init_list(kmalloc_caches[7], &init_kmem_cache_node[SIZE_NODE * MAX_NUMNODES + nid], nid);
		}
	}
	create_kmalloc_caches(SLAB_HWCACHE_ALIGN);
}

namespace {

// A node going online gets a record in every cache (its own memory may
// not be usable yet: the allocation falls back to another node).
int init_cache_node_node(int node)
{
	lockdep_assert_held(&slab_mutex);
	struct kmem_cache *cachep;
	list_for_each_entry(cachep, &slab_caches, list) {
		if (!get_node(cachep, node)) {
			auto *n = static_cast<struct kmem_cache_node *>(
				__kmalloc_node(sizeof(struct kmem_cache_node), GFP_KERNEL, node));
			if (!n)
				return -ENOMEM;
			kmem_cache_node_init(n);
			n->next_reap = first_reap(cachep);
			// Visible to the allocation path only once initialised.
			cachep->node[node] = n;
		}
		struct kmem_cache_node *n = get_node(cachep, node);
		SpinLockIrqGuard guard(n->list_lock);
		n->free_limit = node_free_limit(cachep, node);
	}
	return 0;
}

// A node going offline keeps no slab: free ones are dropped, and one still
// in use refuses the offline.
int drain_cache_node_node(int node)
{
	lockdep_assert_held(&slab_mutex);
	struct kmem_cache *cachep;
	list_for_each_entry(cachep, &slab_caches, list) {
		struct kmem_cache_node *n = get_node(cachep, node);
		if (!n)
			continue;
		drain_freelist(cachep, n, slabs_tofree(cachep, n));
		if (!list_empty(&n->slabs_full) || !list_empty(&n->slabs_partial))
			return -EBUSY;
	}
	return 0;
}

int slab_memory_callback(struct notifier_block *, unsigned long action, void *arg)
{
	const auto *mnb = static_cast<const struct memory_notify *>(arg);
	const int nid = mnb->status_change_nid;
	if (nid < 0)
		return NOTIFY_OK;
	int ret = 0;
	switch (action) {
	case MEM_GOING_ONLINE: {
		MutexGuard guard(slab_mutex);
		ret = init_cache_node_node(nid);
		break;
	}
	case MEM_GOING_OFFLINE: {
		MutexGuard guard(slab_mutex);
		ret = drain_cache_node_node(nid);
		break;
	}
	default:
		break;
	}
	return notifier_from_errno(ret);
}

constinit struct notifier_block slab_memory_callback_nb = {slab_memory_callback, nullptr, 1};

// Whether a processor other than cpu is online on node.
bool node_keeps_a_cpu(int node, int cpu)
{
	unsigned int other;
	for_each_online_cpu(other)
		if (static_cast<int>(other) != cpu && cpu_to_node(static_cast<int>(other)) == node)
			return true;
	return false;
}

// A processor gone (or never come): its arrays' objects go back to their
// slabs, and with the node's last processor the node's shared array and
// alien set too, which no processor of the node is left to use. Node
// records stay.
void cpuup_canceled(int cpu)
{
	lockdep_assert_held(&slab_mutex);
	const int node = cpu_array_node(static_cast<unsigned int>(cpu));
	struct kmem_cache *cachep;
	list_for_each_entry(cachep, &slab_caches, list) {
		struct array_cache *nc = cachep->array[cpu];
		cachep->array[cpu] = nullptr;
		struct kmem_cache_node *n = get_node(cachep, node);
		struct array_cache *shared = nullptr;
		struct array_cache **alien = nullptr;
		if (n) {
			SpinLockIrqGuard guard(n->list_lock);
			n->free_limit -= cachep->batchcount;
			if (nc)
				free_block(cachep, nc->entry, nc->avail, node);
			if (!node_keeps_a_cpu(node, cpu)) {
				shared = n->shared;
				if (shared)
					free_block(cachep, shared->entry, shared->avail, node);
				n->shared = nullptr;
				alien = n->alien;
				WRITE_ONCE(n->alien, nullptr);
			}
		}
		kfree(shared);
		// Drained outside the record's lock: each array's lock comes
		// before the list_lock of the node it drains to.
		if (alien) {
			drain_alien_cache(cachep, alien);
			free_alien_cache(alien);
		}
		free_cpu_array(nc);
	}
	list_for_each_entry(cachep, &slab_caches, list) {
		struct kmem_cache_node *n = get_node(cachep, node);
		if (n)
			drain_freelist(cachep, n, slabs_tofree(cachep, n));
	}
}

// The arrays a processor coming up gets in one cache: its own, and the
// node's shared array and alien set for the record to take where it has
// none.
struct cpu_arrays {
	struct array_cache *nc = nullptr;
	struct array_cache *shared = nullptr;
	struct array_cache **alien = nullptr;

	cpu_arrays(const struct kmem_cache *cachep, int node)
	{
		nc = alloc_arraycache(node, cachep->limit, cachep->batchcount, GFP_KERNEL);
		if (nc && cachep->shared)
			shared = alloc_arraycache(node, cachep->shared * cachep->batchcount, BATCHCOUNT_UNUSED,
						  GFP_KERNEL);
		if (nc && (shared || !cachep->shared) && use_alien_caches)
			alien = alloc_alien_cache(node, cachep->limit, GFP_KERNEL);
		complete = nc && (shared || !cachep->shared) && (alien || !use_alien_caches);
	}
	// What the record did not take goes.
	~cpu_arrays()
	{
		kfree(nc);
		kfree(shared);
		free_alien_cache(alien);
	}
	cpu_arrays(const cpu_arrays &) = delete;
	cpu_arrays &operator=(const cpu_arrays &) = delete;

	bool complete;
};

// A processor coming up gets its node's records and its own arrays in
// every cache.
int cpuup_prepare(int cpu)
{
	lockdep_assert_held(&slab_mutex);
	const int node = cpu_array_node(static_cast<unsigned int>(cpu));
	if (init_cache_node_node(node))
		return -ENOMEM;
	struct kmem_cache *cachep;
	list_for_each_entry(cachep, &slab_caches, list) {
		cpu_arrays arrays(cachep, node);
		if (!arrays.complete) {
			cpuup_canceled(cpu);
			return -ENOMEM;
		}
		struct kmem_cache_node *n = get_node(cachep, node);
		BUG_ON(!n);
		// Tuning gave every possible processor an array; one that
		// never ran holds nothing, but its objects would go back all
		// the same.
		struct array_cache *old = cachep->array[cpu];
		{
			SpinLockIrqGuard guard(n->list_lock);
			if (old)
				free_block(cachep, old->entry, old->avail, node);
			if (!n->shared) {
				n->shared = arrays.shared;
				arrays.shared = nullptr;
			}
			// No processor of the node runs while its record has
			// no set (see cache_free_alien): this one starts after
			// the store.
			if (!n->alien) {
				WRITE_ONCE(n->alien, arrays.alien);
				arrays.alien = nullptr;
			}
		}
		cachep->array[cpu] = arrays.nc;
		arrays.nc = nullptr;
		free_cpu_array(old);
	}
	return 0;
}

int cpuup_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	int err = 0;
	switch (action & ~CPU_EV_FROZEN) {
	case CPU_EV_UP_PREPARE: {
		MutexGuard guard(slab_mutex);
		err = cpuup_prepare(cpu);
		break;
	}
	case CPU_EV_ONLINE:
	case CPU_EV_DOWN_FAILED:
		start_cpu_timer(cpu);
		break;
	case CPU_EV_DOWN_PREPARE:
		cancel_delayed_work_sync(&per_cpu(slab_reap_work, cpu));
		// Cleared so that start_cpu_timer starts it again.
		per_cpu(slab_reap_work, cpu).work.func = nullptr;
		break;
	case CPU_EV_DEAD:
	case CPU_EV_UP_CANCELED: {
		MutexGuard guard(slab_mutex);
		cpuup_canceled(cpu);
		break;
	}
	default:
		break;
	}
	return notifier_from_errno(err);
}

constinit struct notifier_block cpucache_notifier = {cpuup_callback, nullptr, 0};

} // namespace

extern "C" void __init kmem_cache_init_late(void)
{
	slab_state = UP;
	{
		OnlineCpusGuard hotplug_held;
		MutexGuard guard(slab_mutex);
		struct kmem_cache *cachep;
		list_for_each_entry(cachep, &slab_caches, list)
			if (enable_cpucache(cachep, GFP_NOWAIT))
				BUG();
	}
	slab_state = FULL;
	register_cpu_notifier(&cpucache_notifier);
	register_memory_notifier(&slab_memory_callback_nb);
}

static int __init cpucache_init(void)
{
	int cpu;
	for_each_online_cpu(cpu)
		start_cpu_timer(cpu);
	slab_state = FULL;
	return 0;
}
device_initcall(cpucache_init);

extern "C" bool slab_is_available(void)
{
	return slab_state >= UP;
}

// Counts the slabs and objects of every node record, checking each list's
// accounting on the way; the first inconsistency found is reported.
extern "C" void get_slabinfo(struct kmem_cache *cachep, struct slabinfo *sinfo)
{
	unsigned long active_objs = 0, active_slabs = 0, free_slabs = 0;
	unsigned long free_objects = 0, shared_avail = 0;
	const char *error = nullptr;
	int node;
	for_each_online_node(node) {
		struct kmem_cache_node *n = get_node(cachep, node);
		if (!n)
			continue;
		SpinLockIrqGuard guard(n->list_lock);
		struct page *page;
		list_for_each_entry(page, &n->slabs_full, lru) {
			if (page->active != cachep->num && !error)
				error = "slabs_full accounting error";
			active_objs += cachep->num;
			active_slabs++;
		}
		list_for_each_entry(page, &n->slabs_partial, lru) {
			if ((page->active == cachep->num || !page->active) && !error)
				error = "slabs_partial accounting error";
			active_objs += page->active;
			active_slabs++;
		}
		list_for_each_entry(page, &n->slabs_free, lru) {
			if (page->active && !error)
				error = "slabs_free accounting error";
			free_slabs++;
		}
		free_objects += n->free_objects;
		if (n->shared)
			shared_avail += n->shared->avail;
	}
	const unsigned long num_slabs = free_slabs + active_slabs;
	const unsigned long num_objs = num_slabs * cachep->num;
	if (num_objs - active_objs != free_objects && !error)
		error = "free_objects accounting error";
	if (error)
		printk(KERN_ERR "slab: cache %s error: %s\n", cachep->name, error);

	sinfo->active_objs = active_objs;
	sinfo->num_objs = num_objs;
	sinfo->active_slabs = active_slabs;
	sinfo->num_slabs = num_slabs;
	sinfo->shared_avail = shared_avail;
	sinfo->limit = cachep->limit;
	sinfo->batchcount = cachep->batchcount;
	sinfo->shared = cachep->shared;
	sinfo->objects_per_slab = cachep->num;
	sinfo->cache_order = cachep->gfporder;
}
