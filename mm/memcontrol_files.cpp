// Memory control groups as user space drives them: the control files of a
// group's directory, usage thresholds, OOM notifications and the events
// registered through cgroup.event_control.
#include <varno/cgroup.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/eventfd.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/kernfs.h>
#include <varno/memcontrol.h>
#include <varno/memcontrol_files_rules.h>
#include <varno/mmzone.h>
#include <varno/namei.h>
#include <varno/nodemask.h>
#include <varno/poll.h>
#include <varno/rcupdate.h>
#include <varno/res_counter.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/scope_exit.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/backing-dev.h>
#include <varno/vmpressure.h>

#include "internal.h"
#include "memcontrol_files.h"
#include "memcontrol_internal.h"

namespace {

DEFINE_MUTEX(set_limit_mutex);

// The kinds of charge a moving task takes along: anonymous, file.
constexpr u64 NR_MOVE_TYPE = 2;

// LRU list masks.
constexpr unsigned int LRU_ALL_FILE = BIT(LRU_INACTIVE_FILE) | BIT(LRU_ACTIVE_FILE);
constexpr unsigned int LRU_ALL_ANON = BIT(LRU_INACTIVE_ANON) | BIT(LRU_ACTIVE_ANON);
constexpr unsigned int LRU_ALL = (1U << NR_LRU_LISTS) - 1;

struct mem_cgroup *css_memcg(struct cgroup_subsys_state *css)
{
	return mem_cgroup_from_css(css);
}

struct res_counter *counter_of(struct mem_cgroup *memcg, int type)
{
	switch (type) {
	case _MEM:
		return &memcg->res;
	case _MEMSWAP:
		return &memcg->memsw;
	case _KMEM:
		return &memcg->kmem;
	default:
		return nullptr;
	}
}

// Removes blanks at both ends, in place.
char *strip_blanks(char *buf)
{
	return strim(buf);
}

// The group of a control file's directory, for seq_file shows.
struct cgroup_subsys_state *seq_css(struct seq_file *sf)
{
	return of_css(static_cast<struct kernfs_open_file *>(sf->private_));
}

// A group's pages on the lists of the mask in one node.
unsigned long mem_cgroup_node_nr_lru_pages(struct mem_cgroup *memcg, int nid, unsigned int lru_mask)
{
	unsigned long nr = 0;
	for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
		struct mem_cgroup_per_zone *mz = mem_cgroup_zone_zoneinfo(memcg, nid, zid);
		for (int lru = 0; lru < NR_LRU_LISTS; lru++)
			if (lru_mask & BIT(lru))
				nr += mz->lru_size[lru];
	}
	return nr;
}

} // namespace

extern "C" {

constinit const char *const mem_cgroup_stat_names[MEM_CGROUP_STAT_NSTATS] = {
	"cache", "rss", "rss_huge", "mapped_file", "writeback", "swap",
};
constinit const char *const mem_cgroup_lru_names[NR_LRU_LISTS] = {
	"inactive_anon", "active_anon", "inactive_file", "active_file", "unevictable",
};

// Usage in bytes; the root's from its statistics summed over all groups,
// since its counters are never charged.
u64 mem_cgroup_usage(struct mem_cgroup *memcg, bool swap)
{
	if (memcg != root_mem_cgroup)
		return res_counter_read_u64(swap ? &memcg->memsw : &memcg->res, RES_USAGE);
	long val = mem_cgroup_recursive_stat(memcg, MEM_CGROUP_STAT_CACHE) +
		   mem_cgroup_recursive_stat(memcg, MEM_CGROUP_STAT_RSS);
	if (swap)
		val += mem_cgroup_recursive_stat(memcg, MEM_CGROUP_STAT_SWAP);
	return val > 0 ? static_cast<u64>(val) * PAGE_SIZE : 0;
}

} // extern "C"

// ------------------------------------------------------------------ counters

namespace {

u64 mem_cgroup_read_u64(struct cgroup_subsys_state *css, struct cftype *cft)
{
	struct mem_cgroup *memcg = css_memcg(css);
	const int type = MEMFILE_TYPE(cft->private_);
	const int name = MEMFILE_ATTR(cft->private_);
	if (name == RES_USAGE && (type == _MEM || type == _MEMSWAP))
		return mem_cgroup_usage(memcg, type == _MEMSWAP);
	struct res_counter *counter = counter_of(memcg, type);
	if (!counter)
		return 0;
	return res_counter_read_u64(counter, name);
}

// Sets a limit, reclaiming between tries until usage fits under it.
int resize_limit(struct mem_cgroup *memcg, unsigned long long val, bool memsw)
{
	struct res_counter *own = memsw ? &memcg->memsw : &memcg->res;
	struct res_counter *other = memsw ? &memcg->res : &memcg->memsw;
	int retry_count = 5 * mem_cgroup_count_children(memcg);
	u64 oldusage = res_counter_read_u64(own, RES_USAGE);
	bool enlarge = false;
	int ret = -EBUSY;
	while (retry_count) {
		if (signal_pending(current))
			return -EINTR;
		{
			MutexGuard guard(set_limit_mutex);
			const u64 other_limit = res_counter_read_u64(other, RES_LIMIT);
			if (int err = mem_cgroup_limit_order_check(memsw, val, other_limit))
				return err;
			if (res_counter_read_u64(own, RES_LIMIT) < val)
				enlarge = true;
			ret = res_counter_set_limit(own, val);
			if (!ret)
				memcg->memsw_is_minimum = other_limit == val;
		}
		if (!ret)
			break;
		unsigned long flags = MEM_CGROUP_RECLAIM_SHRINK;
		if (memsw)
			flags |= MEM_CGROUP_RECLAIM_NOSWAP;
		mem_cgroup_reclaim(memcg, GFP_KERNEL, flags);
		const u64 curusage = res_counter_read_u64(own, RES_USAGE);
		if (curusage >= oldusage)
			retry_count--;
		else
			oldusage = curusage;
	}
	if (!ret && enlarge)
		memcg_oom_recover(memcg);
	return ret;
}

ssize_t mem_cgroup_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	struct mem_cgroup *memcg = css_memcg(of_css(of));
	const int type = MEMFILE_TYPE(of_cft(of)->private_);
	const int name = MEMFILE_ATTR(of_cft(of)->private_);
	buf = strip_blanks(buf);
	unsigned long long val;
	int ret;
	switch (name) {
	case RES_LIMIT:
		if (memcg == root_mem_cgroup) {
			ret = -EINVAL;
			break;
		}
		ret = res_counter_memparse_write_strategy(buf, &val);
		if (ret)
			break;
		if (type == _MEM)
			ret = resize_limit(memcg, val, false);
		else if (type == _MEMSWAP)
			ret = resize_limit(memcg, val, true);
		else
			ret = -EINVAL;
		break;
	case RES_SOFT_LIMIT:
		ret = res_counter_memparse_write_strategy(buf, &val);
		if (ret)
			break;
		// Memory plus swap has no soft limit.
		if (type == _MEM)
			ret = res_counter_set_soft_limit(&memcg->res, val);
		else
			ret = -EINVAL;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	return ret ?: static_cast<ssize_t>(nbytes);
}

ssize_t mem_cgroup_reset(struct kernfs_open_file *of, char *, size_t nbytes, loff_t)
{
	struct mem_cgroup *memcg = css_memcg(of_css(of));
	const int type = MEMFILE_TYPE(of_cft(of)->private_);
	const int name = MEMFILE_ATTR(of_cft(of)->private_);
	struct res_counter *counter = counter_of(memcg, type);
	if (!counter)
		return -EINVAL;
	switch (name) {
	case RES_MAX_USAGE:
		res_counter_reset_max(counter);
		break;
	case RES_FAILCNT:
		res_counter_reset_failcnt(counter);
		break;
	default:
		break;
	}
	return static_cast<ssize_t>(nbytes);
}

// Reclaims everything the group holds, giving up after a few passes that
// free nothing.
int mem_cgroup_force_empty(struct mem_cgroup *memcg)
{
	int nr_retries = 5;
	lru_add_drain_all();
	while (nr_retries && res_counter_read_u64(&memcg->res, RES_USAGE) > 0) {
		if (signal_pending(current))
			return -EINTR;
		const unsigned long progress = try_to_free_mem_cgroup_pages(memcg, GFP_KERNEL, false);
		if (!progress) {
			nr_retries--;
			congestion_wait(0, HZ / 10); // asynchronous writes, a tenth of a second
		}
	}
	return 0;
}

ssize_t mem_cgroup_force_empty_write(struct kernfs_open_file *of, char *, size_t nbytes, loff_t)
{
	struct mem_cgroup *memcg = css_memcg(of_css(of));
	if (memcg == root_mem_cgroup)
		return -EINVAL;
	if (int ret = mem_cgroup_force_empty(memcg))
		return ret;
	return static_cast<ssize_t>(nbytes);
}

u64 mem_cgroup_hierarchy_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return css_memcg(css)->use_hierarchy;
}

int mem_cgroup_hierarchy_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	struct mem_cgroup *memcg = css_memcg(css);
	struct mem_cgroup *parent_memcg = css->parent ? css_memcg(css->parent) : nullptr;
	MutexGuard guard(memcg_create_mutex);
	if (memcg->use_hierarchy == val)
		return 0;
	// Only while no child group exists, and not below a hierarchy.
	if ((parent_memcg && parent_memcg->use_hierarchy) || val > 1)
		return -EINVAL;
	{
		RcuReadGuard rcu;
		if (css_next_child(nullptr, css))
			return -EBUSY;
	}
	memcg->use_hierarchy = val;
	return 0;
}

u64 mem_cgroup_swappiness_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return static_cast<u64>(mem_cgroup_swappiness(css_memcg(css)));
}

int mem_cgroup_swappiness_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	struct mem_cgroup *memcg = css_memcg(css);
	if (val > 100)
		return -EINVAL;
	if (css->parent)
		memcg->swappiness = static_cast<int>(val);
	else
		vm_swappiness = static_cast<int>(val);
	return 0;
}

u64 mem_cgroup_move_charge_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return css_memcg(css)->move_charge_at_immigrate;
}

int mem_cgroup_move_charge_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	if (val >= (1UL << NR_MOVE_TYPE))
		return -EINVAL;
	// A move already under way keeps the value it started with.
	WRITE_ONCE(css_memcg(css)->move_charge_at_immigrate, static_cast<unsigned long>(val));
	return 0;
}

int mem_cgroup_oom_control_read(struct seq_file *sf, void *)
{
	struct mem_cgroup *memcg = css_memcg(seq_css(sf));
	seq_printf(sf, "oom_kill_disable %d\n", memcg->oom_kill_disable);
	seq_printf(sf, "under_oom %d\n", atomic_read(&memcg->under_oom) ? 1 : 0);
	return 0;
}

int mem_cgroup_oom_control_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	struct mem_cgroup *memcg = css_memcg(css);
	if (!css->parent || !(val == 0 || val == 1))
		return -EINVAL;
	memcg->oom_kill_disable = static_cast<int>(val);
	if (!val)
		memcg_oom_recover(memcg);
	return 0;
}

// ---------------------------------------------------------------- statistics

constexpr const char *mem_cgroup_events_names[MEM_CGROUP_EVENTS_NSTATS] = {
	"pgpgin", "pgpgout", "pgfault", "pgmajfault",
};

bool stat_shown(int i)
{
	return i != MEM_CGROUP_STAT_SWAP || do_swap_account;
}

// The smallest limit of the group and of the ancestors its hierarchy
// reaches.
u64 hierarchical_limit(struct mem_cgroup *memcg, int type)
{
	u64 limit = res_counter_read_u64(counter_of(memcg, type), RES_LIMIT);
	if (!memcg->use_hierarchy)
		return limit;
	for (struct cgroup_subsys_state *css = memcg->css.parent; css; css = css->parent) {
		struct mem_cgroup *mi = css_memcg(css);
		if (!mi->use_hierarchy)
			break;
		limit = min(limit, res_counter_read_u64(counter_of(mi, type), RES_LIMIT));
	}
	return limit;
}

int memcg_stat_show(struct seq_file *m, void *)
{
	struct mem_cgroup *memcg = css_memcg(seq_css(m));
	for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
		if (!stat_shown(i))
			continue;
		seq_printf(m, "%s %ld\n", mem_cgroup_stat_names[i],
			   mem_cgroup_read_stat(memcg, static_cast<enum mem_cgroup_stat_index>(i)) * PAGE_SIZE);
	}
	for (int i = 0; i < MEM_CGROUP_EVENTS_NSTATS; i++)
		seq_printf(m, "%s %lu\n", mem_cgroup_events_names[i],
			   mem_cgroup_read_events(memcg, static_cast<enum mem_cgroup_events_index>(i)));
	for (int i = 0; i < NR_LRU_LISTS; i++)
		seq_printf(m, "%s %lu\n", mem_cgroup_lru_names[i], mem_cgroup_nr_lru_pages(memcg, BIT(i)) * PAGE_SIZE);

	seq_printf(m, "hierarchical_memory_limit %llu\n",
		   static_cast<unsigned long long>(hierarchical_limit(memcg, _MEM)));
	if (do_swap_account)
		seq_printf(m, "hierarchical_memsw_limit %llu\n",
			   static_cast<unsigned long long>(hierarchical_limit(memcg, _MEMSWAP)));

	struct mem_cgroup *mi;
	for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
		if (!stat_shown(i))
			continue;
		long long val = 0;
		for_each_mem_cgroup_tree(mi, memcg)
			val += mem_cgroup_read_stat(mi, static_cast<enum mem_cgroup_stat_index>(i)) * PAGE_SIZE;
		seq_printf(m, "total_%s %lld\n", mem_cgroup_stat_names[i], val);
	}
	for (int i = 0; i < MEM_CGROUP_EVENTS_NSTATS; i++) {
		unsigned long long val = 0;
		for_each_mem_cgroup_tree(mi, memcg)
			val += mem_cgroup_read_events(mi, static_cast<enum mem_cgroup_events_index>(i));
		seq_printf(m, "total_%s %llu\n", mem_cgroup_events_names[i], val);
	}
	for (int i = 0; i < NR_LRU_LISTS; i++) {
		unsigned long long val = 0;
		for_each_mem_cgroup_tree(mi, memcg)
			val += mem_cgroup_nr_lru_pages(mi, BIT(i)) * PAGE_SIZE;
		seq_printf(m, "total_%s %llu\n", mem_cgroup_lru_names[i], val);
	}
	return 0;
}

int memcg_numa_stat_show(struct seq_file *m, void *)
{
	struct numa_stat {
		const char *name;
		unsigned int lru_mask;
	};
	static constexpr numa_stat stats[] = {
		{"total", LRU_ALL},
		{"file", LRU_ALL_FILE},
		{"anon", LRU_ALL_ANON},
		{"unevictable", BIT(LRU_UNEVICTABLE)},
	};
	struct mem_cgroup *memcg = css_memcg(seq_css(m));
	int nid;
	for (const auto &stat : stats) {
		seq_printf(m, "%s=%lu", stat.name, mem_cgroup_nr_lru_pages(memcg, stat.lru_mask));
		for_each_node_state(nid, N_MEMORY)
			seq_printf(m, " N%d=%lu", nid, mem_cgroup_node_nr_lru_pages(memcg, nid, stat.lru_mask));
		seq_putc(m, '\n');
	}
	for (const auto &stat : stats) {
		struct mem_cgroup *iter;
		unsigned long nr = 0;
		for_each_mem_cgroup_tree(iter, memcg)
			nr += mem_cgroup_nr_lru_pages(iter, stat.lru_mask);
		seq_printf(m, "hierarchical_%s=%lu", stat.name, nr);
		for_each_node_state(nid, N_MEMORY) {
			nr = 0;
			for_each_mem_cgroup_tree(iter, memcg)
				nr += mem_cgroup_node_nr_lru_pages(iter, nid, stat.lru_mask);
			seq_printf(m, " N%d=%lu", nid, nr);
		}
		seq_putc(m, '\n');
	}
	return 0;
}

// ---------------------------------------------------------------- thresholds

void signal_threshold(struct eventfd_ctx *eventfd, void *)
{
	eventfd_signal(eventfd, 1);
}

struct mem_cgroup_thresholds *thresholds_of(struct mem_cgroup *memcg, bool swap)
{
	return swap ? &memcg->memsw_thresholds : &memcg->thresholds;
}

struct mem_cgroup_threshold_ary *alloc_threshold_ary(unsigned int size)
{
	const size_t bytes = sizeof(struct mem_cgroup_threshold_ary) + size * sizeof(struct mem_cgroup_threshold);
	return static_cast<struct mem_cgroup_threshold_ary *>(kzalloc(bytes, GFP_KERNEL));
}

} // namespace

extern "C" void __mem_cgroup_threshold(struct mem_cgroup *memcg, bool swap)
{
	RcuReadGuard rcu;
	struct mem_cgroup_threshold_ary *t = rcu_dereference(thresholds_of(memcg, swap)->primary);
	if (!t)
		return;
	const u64 usage = mem_cgroup_usage(memcg, swap);
	// Only this check writes the index once the array is published.
	const int crossed = mem_cgroup_threshold_cross(t->entries, t->size, READ_ONCE(t->current_threshold), usage,
						       signal_threshold, nullptr);
	WRITE_ONCE(t->current_threshold, crossed);
}

namespace {

int __mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args,
				      bool swap)
{
	unsigned long long threshold;
	if (int ret = res_counter_memparse_write_strategy(args, &threshold))
		return ret;
	MutexGuard guard(memcg->thresholds_lock);
	struct mem_cgroup_thresholds *thresholds = thresholds_of(memcg, swap);
	const u64 usage = mem_cgroup_usage(memcg, swap);
	// Crossings before this one are signalled first.
	if (thresholds->primary)
		__mem_cgroup_threshold(memcg, swap);
	const unsigned int size = thresholds->primary ? thresholds->primary->size + 1 : 1;
	struct mem_cgroup_threshold_ary *new_ary = alloc_threshold_ary(size);
	if (!new_ary)
		return -ENOMEM;
	new_ary->size = size;
	if (thresholds->primary)
		memcpy(new_ary->entries, thresholds->primary->entries,
		       (size - 1) * sizeof(struct mem_cgroup_threshold));
	new_ary->entries[size - 1].eventfd = eventfd;
	new_ary->entries[size - 1].threshold = threshold;
	mem_cgroup_threshold_sort(new_ary->entries, size);
	new_ary->current_threshold = mem_cgroup_threshold_index(new_ary->entries, size, usage);
	kfree(thresholds->spare);
	thresholds->spare = thresholds->primary;
	rcu_assign_pointer(thresholds->primary, new_ary);
	synchronize_sched();
	return 0;
}

void __mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, bool swap)
{
	MutexGuard guard(memcg->thresholds_lock);
	struct mem_cgroup_thresholds *thresholds = thresholds_of(memcg, swap);
	if (!thresholds->primary)
		return;
	const u64 usage = mem_cgroup_usage(memcg, swap);
	__mem_cgroup_threshold(memcg, swap);
	unsigned int size = 0;
	for (unsigned int i = 0; i < thresholds->primary->size; i++)
		if (thresholds->primary->entries[i].eventfd != eventfd)
			size++;
	struct mem_cgroup_threshold_ary *new_ary = thresholds->spare;
	if (!size) {
		kfree(new_ary);
		new_ary = nullptr;
	} else {
		// The spare, one entry shorter than the primary, has room. When
		// this eventfd was registered more than once it has more.
		new_ary->size = size;
		unsigned int j = 0;
		for (unsigned int i = 0; i < thresholds->primary->size; i++)
			if (thresholds->primary->entries[i].eventfd != eventfd)
				new_ary->entries[j++] = thresholds->primary->entries[i];
		new_ary->current_threshold = mem_cgroup_threshold_index(new_ary->entries, size, usage);
	}
	thresholds->spare = thresholds->primary;
	rcu_assign_pointer(thresholds->primary, new_ary);
	synchronize_sched();
	if (!new_ary) {
		kfree(thresholds->spare);
		thresholds->spare = nullptr;
	}
}

int mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	return __mem_cgroup_usage_register_event(memcg, eventfd, args, false);
}

int memsw_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	return __mem_cgroup_usage_register_event(memcg, eventfd, args, true);
}

void mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	__mem_cgroup_usage_unregister_event(memcg, eventfd, false);
}

void memsw_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	__mem_cgroup_usage_unregister_event(memcg, eventfd, true);
}

// ------------------------------------------------------- OOM notifications

int mem_cgroup_oom_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *)
{
	auto *event = static_cast<struct mem_cgroup_eventfd_list *>(kmalloc(sizeof(struct mem_cgroup_eventfd_list), GFP_KERNEL));
	if (!event)
		return -ENOMEM;
	SpinLockGuard guard(memcg_oom_lock);
	event->eventfd = eventfd;
	list_add(&event->list, &memcg->oom_notify);
	// Already under OOM: tell at once.
	if (atomic_read(&memcg->under_oom))
		eventfd_signal(eventfd, 1);
	return 0;
}

void mem_cgroup_oom_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	struct list_head gone;
	INIT_LIST_HEAD(&gone);
	{
		SpinLockGuard guard(memcg_oom_lock);
		struct mem_cgroup_eventfd_list *ev, *tmp;
		list_for_each_entry_safe(ev, tmp, &memcg->oom_notify, list) {
			if (ev->eventfd == eventfd)
				list_move(&ev->list, &gone);
		}
	}
	struct mem_cgroup_eventfd_list *ev, *tmp;
	list_for_each_entry_safe(ev, tmp, &gone, list) {
		list_del(&ev->list);
		kfree(ev);
	}
}

// ---------------------------------------------------------------- events

void memcg_event_remove(struct work_struct *work)
{
	struct mem_cgroup_event *event = container_of(work, struct mem_cgroup_event, remove);
	struct mem_cgroup *memcg = event->memcg;
	{
		// Taken off the eventfd's queue without consuming its count.
		SpinLockIrqSaveGuard guard(event->wqh->lock);
		__remove_wait_queue(event->wqh, &event->wait);
	}
	event->unregister_event(memcg, event->eventfd);
	// Tells the listener the event is gone.
	eventfd_signal(event->eventfd, 1);
	eventfd_ctx_put(event->eventfd);
	kfree(event);
	css_put(&memcg->css);
}

// Unlinks an event and queues its removal; with event_list_lock held.
void memcg_event_detach(struct mem_cgroup_event *event)
{
	if (list_empty(&event->list))
		return;
	list_del_init(&event->list);
	schedule_work(&event->remove);
}

// Called by the eventfd's queue with its lock held: a hang-up means the
// eventfd was closed.
int memcg_event_wake(wait_queue_t *wait, unsigned, int, void *key)
{
	struct mem_cgroup_event *event = container_of(wait, struct mem_cgroup_event, wait);
	const unsigned long flags = reinterpret_cast<unsigned long>(key);
	if (flags & POLLHUP) {
		struct mem_cgroup *memcg = event->memcg;
		SpinLockGuard guard(memcg->event_list_lock);
		memcg_event_detach(event);
	}
	return 0;
}

void memcg_event_ptable_queue_proc(struct file *, wait_queue_head_t *wqh, poll_table *pt)
{
	struct mem_cgroup_event *event = container_of(pt, struct mem_cgroup_event, pt);
	event->wqh = wqh;
	add_wait_queue(wqh, &event->wait);
}

// The file's name within its directory.
const char *control_file_name(struct file *file)
{
	return reinterpret_cast<const char *>(file->f_path.dentry->d_name.name);
}

ssize_t memcg_write_event_control(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	struct cgroup_subsys_state *css = of_css(of);
	struct mem_cgroup *memcg = css_memcg(css);
	buf = strip_blanks(buf);
	unsigned int efd, cfd;
	const char *args;
	if (memcg_parse_event_control(buf, &efd, &cfd, &args))
		return -EINVAL;

	auto *event = static_cast<struct mem_cgroup_event *>(kzalloc(sizeof(struct mem_cgroup_event), GFP_KERNEL));
	if (!event)
		return -ENOMEM;
	ScopeExit free_event([&] { kfree(event); });
	event->memcg = memcg;
	INIT_LIST_HEAD(&event->list);
	init_poll_funcptr(&event->pt, memcg_event_ptable_queue_proc);
	init_waitqueue_func_entry(&event->wait, memcg_event_wake);
	INIT_WORK(&event->remove, memcg_event_remove);

	FdGuard efile(efd);
	if (!efile)
		return -EBADF;
	event->eventfd = eventfd_ctx_fileget(efile.file());
	if (IS_ERR(event->eventfd))
		return PTR_ERR(event->eventfd);
	ScopeExit put_eventfd([&] { eventfd_ctx_put(event->eventfd); });

	FdGuard cfile(cfd);
	if (!cfile)
		return -EBADF;
	// Reading the control file's counter needs read permission on it.
	if (int ret = inode_permission(file_inode(cfile.file()), MAY_READ))
		return ret;

	const char *name = control_file_name(cfile.file());
	if (!strcmp(name, "memory.usage_in_bytes")) {
		event->register_event = mem_cgroup_usage_register_event;
		event->unregister_event = mem_cgroup_usage_unregister_event;
	} else if (!strcmp(name, "memory.oom_control")) {
		event->register_event = mem_cgroup_oom_register_event;
		event->unregister_event = mem_cgroup_oom_unregister_event;
	} else if (!strcmp(name, "memory.pressure_level")) {
		event->register_event = vmpressure_register_event;
		event->unregister_event = vmpressure_unregister_event;
	} else if (!strcmp(name, "memory.memsw.usage_in_bytes")) {
		event->register_event = memsw_cgroup_usage_register_event;
		event->unregister_event = memsw_cgroup_usage_unregister_event;
	} else {
		return -EINVAL;
	}

	// The control file must be this group's own, and the group online;
	// the reference stays with the event.
	struct cgroup_subsys_state *cfile_css =
		css_tryget_online_from_dir(cfile.file()->f_path.dentry->d_parent, &memory_cgrp_subsys);
	if (IS_ERR(cfile_css))
		return -EINVAL;
	if (cfile_css != css) {
		css_put(cfile_css);
		return -EINVAL;
	}
	if (int ret = event->register_event(memcg, event->eventfd, args)) {
		css_put(css);
		return ret;
	}
	efile.file()->f_op->poll(efile.file(), &event->pt);
	{
		SpinLockIrqSaveGuard guard(memcg->event_list_lock);
		list_add(&event->list, &memcg->event_list);
	}
	put_eventfd.release();
	free_event.release();
	return static_cast<ssize_t>(nbytes);
}

} // namespace

extern "C" {

// Detaches every registered event of a group going offline; each is
// removed by its own work item.
void mem_cgroup_detach_events(struct mem_cgroup *memcg)
{
	// Also taken inside the eventfd's queue lock, with interrupts off.
	SpinLockIrqSaveGuard guard(memcg->event_list_lock);
	struct mem_cgroup_event *event, *tmp;
	list_for_each_entry_safe(event, tmp, &memcg->event_list, list)
		memcg_event_detach(event);
}

// ------------------------------------------------------------------ tables

constinit struct cftype mem_cgroup_files[] = {
	{.name = "usage_in_bytes", .private_ = MEMFILE_PRIVATE(_MEM, RES_USAGE), .read_u64 = mem_cgroup_read_u64},
	{.name = "max_usage_in_bytes", .private_ = MEMFILE_PRIVATE(_MEM, RES_MAX_USAGE), .read_u64 = mem_cgroup_read_u64,
	 .write = mem_cgroup_reset},
	{.name = "limit_in_bytes", .private_ = MEMFILE_PRIVATE(_MEM, RES_LIMIT), .read_u64 = mem_cgroup_read_u64,
	 .write = mem_cgroup_write},
	{.name = "soft_limit_in_bytes", .private_ = MEMFILE_PRIVATE(_MEM, RES_SOFT_LIMIT),
	 .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_write},
	{.name = "failcnt", .private_ = MEMFILE_PRIVATE(_MEM, RES_FAILCNT), .read_u64 = mem_cgroup_read_u64,
	 .write = mem_cgroup_reset},
	{.name = "stat", .seq_show = memcg_stat_show},
	{.name = "force_empty", .write = mem_cgroup_force_empty_write},
	{.name = "use_hierarchy", .flags = CFTYPE_INSANE, .read_u64 = mem_cgroup_hierarchy_read,
	 .write_u64 = mem_cgroup_hierarchy_write},
	{.name = "cgroup.event_control", .mode = 0222, .flags = CFTYPE_NO_PREFIX, .write = memcg_write_event_control},
	{.name = "swappiness", .read_u64 = mem_cgroup_swappiness_read, .write_u64 = mem_cgroup_swappiness_write},
	{.name = "move_charge_at_immigrate", .read_u64 = mem_cgroup_move_charge_read,
	 .write_u64 = mem_cgroup_move_charge_write},
	{.name = "oom_control", .private_ = MEMFILE_PRIVATE(_OOM_TYPE, 0), .seq_show = mem_cgroup_oom_control_read,
	 .write_u64 = mem_cgroup_oom_control_write},
	{.name = "pressure_level"},
	{.name = "numa_stat", .seq_show = memcg_numa_stat_show},
	{},
};

constinit struct cftype memsw_cgroup_files[] = {
	{.name = "memsw.usage_in_bytes", .private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_USAGE),
	 .read_u64 = mem_cgroup_read_u64},
	{.name = "memsw.max_usage_in_bytes", .private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_MAX_USAGE),
	 .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_reset},
	{.name = "memsw.limit_in_bytes", .private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_LIMIT),
	 .read_u64 = mem_cgroup_read_u64, .write = mem_cgroup_write},
	{.name = "memsw.failcnt", .private_ = MEMFILE_PRIVATE(_MEMSWAP, RES_FAILCNT), .read_u64 = mem_cgroup_read_u64,
	 .write = mem_cgroup_reset},
	{},
};

} // extern "C"
