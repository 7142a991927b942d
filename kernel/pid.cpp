// Process numbers.
//
// A number is a bit in its namespace's bitmap, kept in 4 KiB blocks of
// 32768 numbers allocated on first use. Allocation goes on from the number
// handed out last and wraps to RESERVED_PIDS, so the low numbers, taken by
// the system's first processes, are not reused. Each number of a pid is
// hashed by (number, namespace) into one global table; lookups walk it under
// RCU, and a pid's memory goes back only after a grace period.
//
// Lock order: tasklist_lock, then pidmap_lock (interrupts off, because
// free_pid runs inside tasklist_lock taken with interrupts off).
#include <asm/bitops.h>
#include <varno/hash.h>
#include <varno/scope_exit.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/user_namespace.h>

namespace {

constexpr int PIDS_PER_CPU_DEFAULT = 1024;
constexpr int PIDS_PER_CPU_MIN = 8;

constexpr struct pid_namespace initial_pid_namespace()
{
	struct pid_namespace ns{};
	ns.kref.refcount.counter = 2;
	for (auto &map : ns.pidmap)
		map.nr_free.counter = BITS_PER_PAGE;
	ns.last_pid = 0;
	ns.nr_hashed = PIDNS_HASH_ADDING;
	ns.child_reaper = &init_task;
	ns.level = 0;
	ns.parent = nullptr;
	ns.user_ns = &init_user_ns;
	return ns;
}

} // namespace

extern "C" {
constinit struct pid_namespace init_pid_ns = initial_pid_namespace();
EXPORT_SYMBOL_GPL(init_pid_ns);

// The pid of the boot task and of every idle task: number 0, never hashed
// and never freed.
constinit struct pid init_struct_pid = {
	ATOMIC_INIT(1),
	0,
	{{&init_task.pids[PIDTYPE_PID].node},
	 {&init_task.pids[PIDTYPE_PGID].node},
	 {&init_task.pids[PIDTYPE_SID].node}},
	{nullptr, nullptr},
	{{0, &init_pid_ns, {nullptr, nullptr}}}};

constinit int pid_max = PID_MAX_DEFAULT;
constinit int pid_max_min = RESERVED_PIDS + 1;
constinit int pid_max_max = PID_MAX_LIMIT;
}

// The hash of numbers: 1 << pidhash_shift buckets, set up at boot.
static constinit struct hlist_head *pid_hash;
static constinit unsigned int pidhash_shift = 4;

// Guards the hash chains, nr_hashed and the installation of bit blocks.
static DEFINE_SPINLOCK(pidmap_lock);

static unsigned int pid_hashfn(int nr, const struct pid_namespace *ns)
{
	u64 key = static_cast<u64>(static_cast<long>(nr)) + reinterpret_cast<unsigned long>(ns);
	return static_cast<unsigned int>(hash_64(key, static_cast<unsigned int>(pidhash_shift)));
}

static unsigned long *map_bits(struct pidmap *map)
{
	return static_cast<unsigned long *>(map->page);
}

static int mk_pid(struct pid_namespace *ns, struct pidmap *map, int off)
{
	return static_cast<int>(map - ns->pidmap) * BITS_PER_PAGE + off;
}

static void free_pidmap(struct upid *upid)
{
	int nr = upid->nr;
	struct pidmap *map = upid->ns->pidmap + nr / BITS_PER_PAGE;
	clear_bit(nr & BITS_PER_PAGE_MASK, map_bits(map));
	atomic_inc(&map->nr_free);
}

// Whether a lies before b counting cyclically from base.
static bool pid_before(int base, int a, int b)
{
	return static_cast<unsigned int>(a - base) < static_cast<unsigned int>(b - base);
}

// Publishes pid as last_pid unless a concurrent allocator already moved it
// past pid (counting from base, the value this allocator started from), so
// that the highest number in cyclic order stays.
static void set_last_pid(struct pid_namespace *ns, int base, int pid)
{
	int prev;
	int last_write = base;
	do {
		prev = last_write;
		last_write = prev;
		__atomic_compare_exchange_n(&ns->last_pid, &last_write, pid, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_SEQ_CST);
	} while (prev != last_write && pid_before(base, last_write, pid));
}

// Installs a zeroed bit block in map unless there is one; false when none
// could be had.
static bool pidmap_ensure_page(struct pidmap *map)
{
	if (__atomic_load_n(&map->page, __ATOMIC_ACQUIRE))
		return true;
	void *page = reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL));
	{
		SpinLockIrqGuard guard(pidmap_lock);
		if (!map->page && page) {
			__atomic_store_n(&map->page, page, __ATOMIC_RELEASE);
			page = nullptr;
		}
	}
	if (page)
		free_page(reinterpret_cast<unsigned long>(page));
	return map->page != nullptr;
}

static int alloc_pidmap(struct pid_namespace *ns)
{
	int last = __atomic_load_n(&ns->last_pid, __ATOMIC_RELAXED);
	int limit = __atomic_load_n(&pid_max, __ATOMIC_RELAXED);

	int pid = last + 1;
	if (pid >= limit)
		pid = RESERVED_PIDS;
	int offset = pid & BITS_PER_PAGE_MASK;
	struct pidmap *map = &ns->pidmap[pid / BITS_PER_PAGE];
	// A block entered in its middle is visited twice: its start comes last.
	int max_scan = DIV_ROUND_UP(limit, BITS_PER_PAGE) - !offset;
	for (int i = 0; i <= max_scan; ++i) {
		if (!pidmap_ensure_page(map))
			break;
		if (atomic_read(&map->nr_free)) {
			for (;;) {
				if (!test_and_set_bit(offset, map_bits(map))) {
					atomic_dec(&map->nr_free);
					set_last_pid(ns, last, pid);
					return pid;
				}
				offset = static_cast<int>(
					find_next_zero_bit(map_bits(map), BITS_PER_PAGE, static_cast<unsigned long>(offset)));
				if (offset >= BITS_PER_PAGE)
					break;
				pid = mk_pid(ns, map, offset);
				if (pid >= limit)
					break;
			}
		}
		if (map < &ns->pidmap[(limit - 1) / BITS_PER_PAGE]) {
			++map;
			offset = 0;
		} else {
			map = &ns->pidmap[0];
			offset = RESERVED_PIDS;
			if (unlikely(last == offset))
				break;
		}
		pid = mk_pid(ns, map, offset);
	}
	return -1;
}

extern "C" int next_pidmap(struct pid_namespace *pid_ns, unsigned int last)
{
	if (last >= static_cast<unsigned int>(PID_MAX_LIMIT))
		return -1;
	int offset = static_cast<int>((last + 1) & BITS_PER_PAGE_MASK);
	struct pidmap *map = &pid_ns->pidmap[(last + 1) / BITS_PER_PAGE];
	struct pidmap *end = &pid_ns->pidmap[PIDMAP_ENTRIES];
	for (; map < end; map++, offset = 0) {
		if (!__atomic_load_n(&map->page, __ATOMIC_ACQUIRE))
			continue;
		auto found = find_next_bit(map_bits(map), BITS_PER_PAGE, static_cast<unsigned long>(offset));
		if (found < static_cast<unsigned long>(BITS_PER_PAGE))
			return mk_pid(pid_ns, map, static_cast<int>(found));
	}
	return -1;
}

extern "C" void put_pid(struct pid *pid)
{
	if (!pid)
		return;
	struct pid_namespace *ns = pid->numbers[pid->level].ns;
	if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count)) {
		kmem_cache_free(ns->pid_cachep, pid);
		put_pid_ns(ns);
	}
}
EXPORT_SYMBOL_GPL(put_pid);

static void delayed_put_pid(struct callback_head *rhp)
{
	put_pid(container_of(rhp, struct pid, rcu));
}

extern "C" void free_pid(struct pid *pid)
{
	{
		SpinLockIrqSaveGuard guard(pidmap_lock);
		for (unsigned int i = 0; i <= pid->level; i++) {
			struct upid *upid = pid->numbers + i;
			struct pid_namespace *ns = upid->ns;
			hlist_del_rcu(&upid->pid_chain);
			switch (--ns->nr_hashed) {
			case 2:
			case 1:
				// The namespace's init may wait in its shutdown
				// for only itself to remain.
				if (ns->child_reaper)
					wake_up_process(ns->child_reaper);
				break;
			case PIDNS_HASH_ADDING:
				// The first process of a namespace failed to fork.
				WARN_ON(ns->child_reaper);
				ns->nr_hashed = 0;
				schedule_work(&ns->proc_work);
				break;
			case 0:
				// Nobody is left to look at the namespace's proc.
				schedule_work(&ns->proc_work);
				break;
			default:
				break;
			}
		}
	}
	for (unsigned int i = 0; i <= pid->level; i++)
		free_pidmap(pid->numbers + i);
	call_rcu(&pid->rcu, delayed_put_pid);
}

extern "C" struct pid *alloc_pid(struct pid_namespace *ns)
{
	auto *pid = static_cast<struct pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
	if (!pid)
		return nullptr;

	int i = static_cast<int>(ns->level);
	// The numbers taken so far (those above i) and the record go when the
	// pid is not handed out.
	ScopeExit free_pid([&] {
		while (++i <= static_cast<int>(ns->level))
			free_pidmap(pid->numbers + i);
		kmem_cache_free(ns->pid_cachep, pid);
	});
	struct pid_namespace *tmp = ns;
	pid->level = ns->level;
	for (; i >= 0; i--) {
		int nr = alloc_pidmap(tmp);
		if (nr < 0)
			return nullptr;
		pid->numbers[i].nr = nr;
		pid->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}
	// The first process of a namespace mounts the namespace's proc.
	if (pid->numbers[ns->level].nr == 1 && pid_ns_prepare_proc(ns))
		return nullptr;

	get_pid_ns(ns);
	atomic_set(&pid->count, 1);
	for (auto &head : pid->tasks)
		INIT_HLIST_HEAD(&head);

	{
		SpinLockIrqGuard guard(pidmap_lock);
		if (ns->nr_hashed & PIDNS_HASH_ADDING) {
			for (struct upid *upid = pid->numbers + ns->level; upid >= pid->numbers; --upid) {
				hlist_add_head_rcu(&upid->pid_chain, &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
				upid->ns->nr_hashed++;
			}
			free_pid.release();
			return pid;
		}
	}
	// The proc mount made for a first process that never came would
	// keep the namespace for ever.
	if (pid->numbers[ns->level].nr == 1)
		pid_ns_release_proc(ns);
	put_pid_ns(ns);
	return nullptr;
}

extern "C" void disable_pid_allocation(struct pid_namespace *ns)
{
	SpinLockIrqGuard guard(pidmap_lock);
	ns->nr_hashed &= ~PIDNS_HASH_ADDING;
}

extern "C" struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	struct upid *pnr;
	hlist_for_each_entry_rcu(pnr, &pid_hash[pid_hashfn(nr, ns)], pid_chain) {
		// The entry of ns's level sits at numbers[ns->level].
		if (pnr->nr == nr && pnr->ns == ns)
			return reinterpret_cast<struct pid *>(reinterpret_cast<char *>(pnr - ns->level) -
							      __builtin_offsetof(struct pid, numbers));
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(find_pid_ns);

extern "C" struct pid *find_vpid(int nr)
{
	return find_pid_ns(nr, task_active_pid_ns(current));
}
EXPORT_SYMBOL_GPL(find_vpid);

extern "C" void attach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid_link *link = &task->pids[type];
	hlist_add_head_rcu(&link->node, &link->pid->tasks[type]);
}

static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *new_pid)
{
	struct pid_link *link = &task->pids[type];
	struct pid *pid = link->pid;

	hlist_del_rcu(&link->node);
	link->pid = new_pid;

	for (auto &head : pid->tasks)
		if (!hlist_empty(&head))
			return;
	free_pid(pid);
}

extern "C" void detach_pid(struct task_struct *task, enum pid_type type)
{
	__change_pid(task, type, nullptr);
}

extern "C" void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type);
}

extern "C" void transfer_pid(struct task_struct *old_task, struct task_struct *new_task,
			     enum pid_type type)
{
	new_task->pids[type].pid = old_task->pids[type].pid;
	hlist_replace_rcu(&old_task->pids[type].node, &new_task->pids[type].node);
}

extern "C" struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	struct hlist_node *first = __atomic_load_n(&pid->tasks[type].first, __ATOMIC_ACQUIRE);
	if (!first)
		return nullptr;
	// The link is pids[type].node inside the task.
	auto *link = container_of(first, struct pid_link, node);
	auto *base = reinterpret_cast<char *>(link - type);
	return reinterpret_cast<struct task_struct *>(base - __builtin_offsetof(struct task_struct, pids));
}
EXPORT_SYMBOL(pid_task);

extern "C" struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

extern "C" struct task_struct *find_task_by_vpid(int vnr)
{
	return find_task_by_pid_ns(vnr, task_active_pid_ns(current));
}

extern "C" struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	rcu_read_lock();
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	struct pid *pid = get_pid(__atomic_load_n(&task->pids[type].pid, __ATOMIC_ACQUIRE));
	rcu_read_unlock();
	return pid;
}
EXPORT_SYMBOL_GPL(get_task_pid);

extern "C" struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	rcu_read_lock();
	struct task_struct *result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL_GPL(get_pid_task);

extern "C" struct pid *find_get_pid(int nr)
{
	rcu_read_lock();
	struct pid *pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}
EXPORT_SYMBOL_GPL(find_get_pid);

extern "C" pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	if (pid && ns->level <= pid->level) {
		struct upid *upid = &pid->numbers[ns->level];
		if (upid->ns == ns)
			return upid->nr;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(pid_nr_ns);

extern "C" pid_t pid_vnr(struct pid *pid)
{
	return pid_nr_ns(pid, task_active_pid_ns(current));
}
EXPORT_SYMBOL_GPL(pid_vnr);

extern "C" pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type,
				  struct pid_namespace *ns)
{
	pid_t nr = 0;
	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(current);
	if (likely(pid_alive(task))) {
		if (type != PIDTYPE_PID)
			task = task->group_leader;
		nr = pid_nr_ns(__atomic_load_n(&task->pids[type].pid, __ATOMIC_ACQUIRE), ns);
	}
	rcu_read_unlock();
	return nr;
}
EXPORT_SYMBOL(__task_pid_nr_ns);

extern "C" pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return pid_nr_ns(task_tgid(tsk), ns);
}
EXPORT_SYMBOL(task_tgid_nr_ns);

extern "C" struct pid_namespace *task_active_pid_ns(struct task_struct *tsk)
{
	return ns_of_pid(task_pid(tsk));
}
EXPORT_SYMBOL_GPL(task_active_pid_ns);

// Skips numbers that are allocated but not yet hashed.
extern "C" struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	struct pid *pid;
	do {
		pid = find_pid_ns(nr, ns);
		if (pid)
			break;
		nr = next_pidmap(ns, static_cast<unsigned int>(nr));
	} while (nr > 0);
	return pid;
}

extern "C" void __init pidhash_init(void)
{
	pid_hash = alloc_empty_hash_table<struct hlist_head>("PID", 0, 18, HASH_EARLY | HASH_SMALL, &pidhash_shift,
							     nullptr, 0, 4096);
}

extern "C" void __init pidmap_init(void)
{
	int cpus = static_cast<int>(num_possible_cpus());
	pid_max = min(pid_max_max, max(pid_max, PIDS_PER_CPU_DEFAULT * cpus));
	pid_max_min = max(pid_max_min, PIDS_PER_CPU_MIN * cpus);
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

	// Number 0 is never handed out.
	init_pid_ns.pidmap[0].page = reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL));
	BUG_ON(!init_pid_ns.pidmap[0].page);
	set_bit(0, map_bits(&init_pid_ns.pidmap[0]));
	atomic_dec(&init_pid_ns.pidmap[0].nr_free);

	init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), alignof(struct pid),
						   SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}
