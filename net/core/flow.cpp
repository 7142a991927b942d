// The flow cache: per namespace and processor, the policy layer's result
// for a flow key, valid while its generation is the namespace's and its
// object's own check passes. A processor's table is touched only by that
// processor with bottom halves off, so lookups take no lock; removed
// entries are freed by a work item.

#include <varno/bottom_half.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/init.h>
#include <varno/jhash.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/net_namespace.h>
#include <varno/percpu.h>
#include <varno/random.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/workqueue.h>

struct flow_cache_entry {
	union {
		struct hlist_node hlist;  // in its processor's bucket
		struct list_head gc_list; // on the namespace's garbage list
	} u;
	struct net *net;
	u16 family;
	u8 dir;
	u32 genid;
	struct flowi key;
	struct flow_cache_object *object; // holds the cache's reference
};

struct flow_cache_percpu {
	struct hlist_head *hash_table; // 1 << hash_shift buckets
	int hash_count;
	u32 hash_rnd;
	int hash_rnd_recalc; // pick a new seed and empty the table first
};

namespace {

constexpr u32 FLOW_HASH_SHIFT = 10;
constexpr unsigned long FLOW_HASH_RND_PERIOD = 10 * 60 * HZ;

struct kmem_cache *flow_cachep;
DEFINE_MUTEX(flow_cache_init_mutex);
int flow_cache_net_id;

using GcGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::bh>;

// Words of key compared and hashed, by family; 0: not cached.
size_t flow_key_size(u16 family)
{
	switch (family) {
	case 2: return 4;  // IPv4
	case 10: return 8; // IPv6
	case 12: return 4;
	default: return 0;
	}
}
static_assert(sizeof(struct flowi4) <= 4 * sizeof(u64) + sizeof(u64));

u32 flow_hash_code(const struct flow_cache *fc, const struct flow_cache_percpu *fcp, const struct flowi *key,
		   size_t keysize)
{
	const u32 *k = reinterpret_cast<const u32 *>(key);
	const u32 length = static_cast<u32>(keysize * sizeof(u64) / sizeof(u32));
	return jhash2(k, length, fcp->hash_rnd) & ((1U << fc->hash_shift) - 1);
}

bool flow_key_equal(const struct flowi *a, const struct flowi *b, size_t keysize)
{
	return !memcmp(a, b, keysize * sizeof(u64));
}

bool flow_entry_valid(struct netns_flow_cache *nfc, const struct flow_cache_entry *fle)
{
	if (fle->genid != static_cast<u32>(atomic_read(&nfc->flow_cache_genid)))
		return false;
	if (fle->object && !fle->object->ops->check(fle->object))
		return false;
	return true;
}

void flow_cache_gc_task(struct work_struct *work)
{
	struct netns_flow_cache *nfc = container_of(work, struct netns_flow_cache, flow_cache_gc_work);
	LIST_HEAD(gc_list);
	{
		GcGuard g(nfc->flow_cache_gc_lock);
		list_splice_tail_init(&nfc->flow_cache_gc_list, &gc_list);
	}
	struct flow_cache_entry *fce;
	struct flow_cache_entry *n;
	list_for_each_entry_safe(fce, n, &gc_list, u.gc_list) {
		if (fce->object)
			fce->object->ops->delete_obj(fce->object);
		kmem_cache_free(flow_cachep, fce);
	}
}

void flow_cache_queue_garbage(struct netns_flow_cache *nfc, struct list_head *gc_list)
{
	if (list_empty(gc_list))
		return;
	{
		GcGuard g(nfc->flow_cache_gc_lock);
		list_splice_tail(gc_list, &nfc->flow_cache_gc_list);
	}
	schedule_work(&nfc->flow_cache_gc_work);
}

// Keeps the first shrink_to valid entries of each bucket; the rest become
// garbage. Runs on the table's own processor with bottom halves off.
void __flow_cache_shrink(struct netns_flow_cache *nfc, struct flow_cache_percpu *fcp, int shrink_to)
{
	struct flow_cache *fc = &nfc->flow_cache_global;
	LIST_HEAD(gc_list);
	int deleted = 0;
	for (u32 i = 0; i < (1U << fc->hash_shift); i++) {
		int saved = 0;
		struct hlist_node *tmp;
		struct flow_cache_entry *fle;
		hlist_for_each_entry_safe(fle, tmp, &fcp->hash_table[i], u.hlist) {
			if (saved < shrink_to && flow_entry_valid(nfc, fle)) {
				saved++;
			} else {
				deleted++;
				hlist_del(&fle->u.hlist);
				list_add_tail(&fle->u.gc_list, &gc_list);
			}
		}
	}
	fcp->hash_count -= deleted;
	flow_cache_queue_garbage(nfc, &gc_list);
}

void flow_new_hash_rnd(struct netns_flow_cache *nfc, struct flow_cache_percpu *fcp)
{
	get_random_bytes(&fcp->hash_rnd, sizeof(u32));
	fcp->hash_rnd_recalc = 0;
	__flow_cache_shrink(nfc, fcp, 0);
}

void flow_cache_new_hashrnd(unsigned long arg)
{
	auto *fc = reinterpret_cast<struct flow_cache *>(arg);
	int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(fc->percpu, cpu)->hash_rnd_recalc = 1;
	mod_timer(&fc->rnd_timer, jiffies + FLOW_HASH_RND_PERIOD);
}

// The flush of one processor: every invalid entry goes.
struct flush_request {
	struct netns_flow_cache *nfc;
};

long flow_cache_flush_cpu(void *arg)
{
	auto *req = static_cast<struct flush_request *>(arg);
	struct flow_cache *fc = &req->nfc->flow_cache_global;
	local_bh_disable();
	__flow_cache_shrink(req->nfc, this_cpu_ptr(fc->percpu), 0x7fffffff);
	local_bh_enable();
	return 0;
}

void flow_cache_flush_task(struct work_struct *work)
{
	struct netns_flow_cache *nfc = container_of(work, struct netns_flow_cache, flow_cache_flush_work);
	flow_cache_flush(nfc->net);
}

int flow_cache_net_init(struct net *net)
{
	auto *nfc = static_cast<struct netns_flow_cache *>(net_generic(net, flow_cache_net_id));
	nfc->net = net;
	return flow_cache_init(net);
}

void flow_cache_net_exit(struct net *net) { flow_cache_fini(net); }

struct pernet_operations flow_cache_net_ops = {
	.list = LIST_HEAD_INIT(flow_cache_net_ops.list),
	.init = flow_cache_net_init,
	.exit = flow_cache_net_exit,
	.exit_batch = nullptr,
	.id = &flow_cache_net_id,
	.size = sizeof(struct netns_flow_cache),
};

int __init flow_cache_start(void) { return register_pernet_subsys(&flow_cache_net_ops); }
subsys_initcall(flow_cache_start);

} // namespace

extern "C" {

struct netns_flow_cache *net_flow_cache(struct net *net)
{
	return static_cast<struct netns_flow_cache *>(net_generic(net, flow_cache_net_id));
}

int flow_cache_init(struct net *net)
{
	struct netns_flow_cache *nfc = net_flow_cache(net);
	struct flow_cache *fc = &nfc->flow_cache_global;
	{
		MutexGuard g(flow_cache_init_mutex);
		if (!flow_cachep)
			flow_cachep = kmem_cache_create("flow_cache", sizeof(struct flow_cache_entry), 0, SLAB_PANIC,
							nullptr);
	}
	spin_lock_init(&nfc->flow_cache_gc_lock);
	INIT_LIST_HEAD(&nfc->flow_cache_gc_list);
	INIT_WORK(&nfc->flow_cache_gc_work, flow_cache_gc_task);
	INIT_WORK(&nfc->flow_cache_flush_work, flow_cache_flush_task);
	mutex_init(&nfc->flow_flush_sem);
	atomic_set(&nfc->flow_cache_genid, 0);

	fc->hash_shift = FLOW_HASH_SHIFT;
	fc->low_watermark = 2 * (1 << fc->hash_shift);
	fc->high_watermark = 4 * (1 << fc->hash_shift);
	// Set up before anything can fail, so that the undo in
	// flow_cache_fini always finds a timer it may stop.
	setup_timer(&fc->rnd_timer, flow_cache_new_hashrnd, reinterpret_cast<unsigned long>(fc));
	fc->percpu = alloc_percpu(struct flow_cache_percpu);
	if (!fc->percpu)
		return -ENOMEM;
	// Every possible processor gets its table now, so no processor
	// brought up later lacks one.
	int cpu;
	for_each_possible_cpu(cpu) {
		struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, cpu);
		fcp->hash_table = static_cast<struct hlist_head *>(
			kzalloc(sizeof(struct hlist_head) << fc->hash_shift, GFP_KERNEL));
		if (!fcp->hash_table) {
			flow_cache_fini(net);
			return -ENOMEM;
		}
		fcp->hash_rnd_recalc = 1;
		fcp->hash_count = 0;
	}
	mod_timer(&fc->rnd_timer, jiffies + FLOW_HASH_RND_PERIOD);
	return 0;
}

void flow_cache_fini(struct net *net)
{
	struct netns_flow_cache *nfc = net_flow_cache(net);
	struct flow_cache *fc = &nfc->flow_cache_global;
	del_timer_sync(&fc->rnd_timer);
	// Both work items live in the namespace's memory, which goes after
	// this: a queued flush must not run, and garbage already queued is
	// freed now. The flush is cancelled first, since it queues garbage.
	cancel_work_sync(&nfc->flow_cache_flush_work);
	flush_work(&nfc->flow_cache_gc_work);
	if (!fc->percpu)
		return;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, cpu);
		kfree(fcp->hash_table);
		fcp->hash_table = nullptr;
	}
	free_percpu(fc->percpu);
	fc->percpu = nullptr;
}

struct flow_cache_object *flow_cache_lookup(struct net *net, const struct flowi *key, u16 family, u8 dir,
					    flow_resolve_t resolver, void *ctx)
{
	struct netns_flow_cache *nfc = net_flow_cache(net);
	struct flow_cache *fc = &nfc->flow_cache_global;
	struct flow_cache_entry *fle = nullptr;
	struct flow_cache_object *flo;

	local_bh_disable();
	struct flow_cache_percpu *fcp = this_cpu_ptr(fc->percpu);
	const size_t keysize = flow_key_size(family);
	if (keysize && fcp->hash_table) {
		if (fcp->hash_rnd_recalc)
			flow_new_hash_rnd(nfc, fcp);
		const u32 hash = flow_hash_code(fc, fcp, key, keysize);
		struct flow_cache_entry *tfle;
		hlist_for_each_entry(tfle, &fcp->hash_table[hash], u.hlist) {
			if (tfle->net == net && tfle->family == family && tfle->dir == dir &&
			    flow_key_equal(key, &tfle->key, keysize)) {
				fle = tfle;
				break;
			}
		}
		if (!fle) {
			if (fcp->hash_count > fc->high_watermark)
				__flow_cache_shrink(nfc, fcp, fc->low_watermark >> fc->hash_shift);
			fle = static_cast<struct flow_cache_entry *>(kmem_cache_zalloc(flow_cachep, GFP_ATOMIC));
			if (fle) {
				fle->net = net;
				fle->family = family;
				fle->dir = dir;
				memcpy(&fle->key, key, keysize * sizeof(u64));
				fle->object = nullptr;
				hlist_add_head(&fle->u.hlist, &fcp->hash_table[hash]);
				fcp->hash_count++;
			}
		} else if (fle->genid == static_cast<u32>(atomic_read(&nfc->flow_cache_genid))) {
			flo = fle->object;
			if (!flo) {
				local_bh_enable();
				return nullptr;
			}
			flo = flo->ops->get(flo);
			if (flo) {
				local_bh_enable();
				return flo;
			}
		} else if (fle->object) {
			flo = fle->object;
			flo->ops->delete_obj(flo);
			fle->object = nullptr;
		}
	}

	flo = nullptr;
	if (fle) {
		flo = fle->object;
		fle->object = nullptr;
	}
	flo = resolver(net, key, family, dir, flo, ctx);
	if (fle) {
		fle->genid = static_cast<u32>(atomic_read(&nfc->flow_cache_genid));
		if (!IS_ERR(flo))
			fle->object = flo;
		else
			fle->genid--; // retried at the next lookup
	} else if (!IS_ERR_OR_NULL(flo)) {
		// Nothing to keep it in: the cache holds no reference.
		flo->ops->delete_obj(flo);
	}
	local_bh_enable();
	return flo;
}

void flow_cache_flush(struct net *net)
{
	struct netns_flow_cache *nfc = net_flow_cache(net);
	struct flow_cache *fc = &nfc->flow_cache_global;
	struct flush_request req = {nfc};
	get_online_cpus();
	{
		MutexGuard g(nfc->flow_flush_sem);
		int cpu;
		for_each_online_cpu(cpu) {
			// Processors whose tables are empty are left alone.
			if (per_cpu_ptr(fc->percpu, cpu)->hash_count)
				work_on_cpu(cpu, flow_cache_flush_cpu, &req);
		}
	}
	put_online_cpus();
}

void flow_cache_flush_deferred(struct net *net) { schedule_work(&net_flow_cache(net)->flow_cache_flush_work); }

} // extern "C"
