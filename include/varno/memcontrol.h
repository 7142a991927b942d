// Memory control groups: each group limits and accounts the user pages
// charged to it (anonymous, page-cache, tmpfs and swap-cache pages and,
// with swap accounting, the swap slots its pages occupy).
//
// The controller is off as built (memory_cgrp_subsys.disabled); it is
// switched on by "cgroup_enable=memory". While it is off every entry point
// returns at once with success, reclaim walks no group and every page uses
// its zone's own LRU vector.
//
// A page is charged in two steps: a try-charge takes the group's counters
// (and those of its ancestors), then a commit binds the page's page_cgroup
// record to the group, or a cancel gives the counters back. Committed
// pages leave through the uncharge entry points.
#pragma once

#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cgroup.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/memcontrol_files_rules.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/poll.h>
#include <varno/rbtree.h>
#include <varno/rcupdate.h>
#include <varno/res_counter.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/swapops.h>
#include <varno/types.h>
#include <varno/vmpressure.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

struct mem_cgroup;
struct mm_struct;
struct page;
struct zone;
struct lruvec;
struct task_struct;
struct eventfd_ctx;

// Per-CPU page statistics, in pages.
enum mem_cgroup_stat_index {
	MEM_CGROUP_STAT_CACHE = 0,
	MEM_CGROUP_STAT_RSS = 1,
	MEM_CGROUP_STAT_RSS_HUGE = 2,
	MEM_CGROUP_STAT_FILE_MAPPED = 3,
	MEM_CGROUP_STAT_WRITEBACK = 4,
	MEM_CGROUP_STAT_SWAP = 5,
	MEM_CGROUP_STAT_NSTATS = 6,
};

enum mem_cgroup_events_index {
	MEM_CGROUP_EVENTS_PGPGIN = 0,
	MEM_CGROUP_EVENTS_PGPGOUT = 1,
	MEM_CGROUP_EVENTS_PGFAULT = 2,
	MEM_CGROUP_EVENTS_PGMAJFAULT = 3,
	MEM_CGROUP_EVENTS_NSTATS = 4,
};

// The ratelimited event checks; their steps are in pages of nr_page_events.
enum mem_cgroup_events_target {
	MEM_CGROUP_TARGET_THRESH = 0,
	MEM_CGROUP_TARGET_SOFTLIMIT = 1,
	MEM_CGROUP_TARGET_NUMAINFO = 2,
	MEM_CGROUP_NTARGETS = 3,
};
inline constexpr unsigned long THRESHOLDS_EVENTS_TARGET = 128;
inline constexpr unsigned long SOFTLIMIT_EVENTS_TARGET = 1024;
inline constexpr unsigned long NUMAINFO_EVENTS_TARGET = 1024;

enum charge_type {
	MEM_CGROUP_CHARGE_TYPE_CACHE = 0,
	MEM_CGROUP_CHARGE_TYPE_ANON = 1,
	MEM_CGROUP_CHARGE_TYPE_SWAPOUT = 2,
	MEM_CGROUP_CHARGE_TYPE_DROP = 3,
};

// Which counter a control file addresses (the upper 16 bits of its private
// value; the member is the lower 16 bits).
enum res_type {
	_MEM = 0,
	_MEMSWAP = 1,
	_OOM_TYPE = 2,
	_KMEM = 3,
};
static constexpr int MEMFILE_PRIVATE(int type, int member) { return (type << 16) | member; }
static constexpr int MEMFILE_TYPE(int val) { return (val >> 16) & 0xffff; }
static constexpr int MEMFILE_ATTR(int val) { return val & 0xffff; }

// Flags of mem_cgroup_reclaim.
inline constexpr unsigned long MEM_CGROUP_RECLAIM_NOSWAP = 1UL << 0;
inline constexpr unsigned long MEM_CGROUP_RECLAIM_SHRINK = 1UL << 1;

// The size of a charge batch taken from the counters at once, and the most
// a charge may take from the per-CPU stock.
inline constexpr unsigned int CHARGE_BATCH = 32;
// Reclaim priorities with a shared walk position (0 to 12).
inline constexpr int MEMCG_RECLAIM_PRIORITIES = 13;
// Ids above this do not fit the 16-bit swap records.
inline constexpr int MEM_CGROUP_ID_MAX = 65535;

struct mem_cgroup_stat_cpu {
	long count[MEM_CGROUP_STAT_NSTATS];
	unsigned long events[MEM_CGROUP_EVENTS_NSTATS];
	unsigned long nr_page_events;
	unsigned long targets[MEM_CGROUP_NTARGETS];
};

// Shares one walk over the groups among the reclaimers of one zone and
// priority.
struct mem_cgroup_reclaim_cookie {
	struct zone *zone;
	int priority;
	unsigned int generation;
};

// A shared walk's position; written without locks: last_visited is stored
// before last_dead_count and read after it.
struct mem_cgroup_reclaim_iter {
	struct mem_cgroup *last_visited;
	int last_dead_count;
	unsigned int generation;
};

struct mem_cgroup_per_zone {
	struct lruvec lruvec;
	unsigned long lru_size[NR_LRU_LISTS]; // under the zone's lru_lock
	struct mem_cgroup_reclaim_iter reclaim_iter[MEMCG_RECLAIM_PRIORITIES];
	struct rb_node tree_node; // in the zone's soft-limit tree
	u64 usage_in_excess; // the tree key, bytes over the soft limit
	bool on_tree;
	struct mem_cgroup *memcg; // the owning group
};

struct mem_cgroup_per_node {
	struct mem_cgroup_per_zone zoneinfo[MAX_NR_ZONES];
};

// Usage thresholds (struct mem_cgroup_threshold, the eventfd and its
// level) are in <varno/memcontrol_files_rules.h>.

struct mem_cgroup_threshold_ary {
	int current_threshold; // largest threshold <= usage, -1 for none
	unsigned int size;
	struct mem_cgroup_threshold entries[]; // ascending threshold
};

struct mem_cgroup_thresholds {
	struct mem_cgroup_threshold_ary *primary; // in use, read under RCU
	struct mem_cgroup_threshold_ary *spare; // kept so that removal needs no allocation
};

// An OOM-notification eventfd on a group's oom_notify list.
struct mem_cgroup_eventfd_list {
	struct list_head list;
	struct eventfd_ctx *eventfd;
};

// One event registered through cgroup.event_control.
struct mem_cgroup_event {
	struct mem_cgroup *memcg; // referenced while the event exists
	struct eventfd_ctx *eventfd; // referenced
	struct list_head list; // on memcg->event_list; empty while detached
	int (*register_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
	void (*unregister_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
	poll_table pt;
	wait_queue_head_t *wqh;
	wait_queue_t wait;
	struct work_struct remove;
};

struct mem_cgroup {
	struct cgroup_subsys_state css;
	struct res_counter res; // user memory
	struct vmpressure vmpressure;
	// 1 (release) as the last step of going online; the hierarchy
	// iterator skips groups that still read 0 (acquire).
	int initialized;
	struct res_counter memsw; // memory plus swap
	struct res_counter kmem; // linked into the hierarchy, never charged
	bool use_hierarchy;
	bool oom_lock; // under memcg_oom_lock
	atomic_t under_oom;
	atomic_t oom_wakeups;
	int swappiness;
	int oom_kill_disable;
	bool memsw_is_minimum; // memory limit == memsw limit: limit reclaim does not swap
	struct mutex thresholds_lock;
	struct mem_cgroup_thresholds thresholds; // under thresholds_lock
	struct mem_cgroup_thresholds memsw_thresholds; // under thresholds_lock
	struct list_head oom_notify; // mem_cgroup_eventfd_list.list; under memcg_oom_lock
	unsigned long move_charge_at_immigrate;
	atomic_t moving_account; // > 0 while charges move out of or into the group
	spinlock_t move_lock; // taken (interrupts saved) by statistic updates while moving
	struct mem_cgroup_stat_cpu *stat; // per CPU
	struct mem_cgroup_stat_cpu nocpu_base; // under pcp_counter_lock: counts of dead CPUs
	spinlock_t pcp_counter_lock;
	atomic_t dead_count; // bumped when a group below goes offline
	int last_scanned_node; // MAX_NUMNODES for none
	nodemask_t scan_nodes;
	atomic_t numainfo_events;
	atomic_t numainfo_updating;
	struct list_head event_list; // mem_cgroup_event.list; under event_list_lock
	spinlock_t event_list_lock;
	struct mem_cgroup_per_node *nodeinfo[]; // one per possible node
};

// The per-CPU charge stock: pages charged to one group and not yet given to
// any page. Used only by its own CPU with preemption off.
struct memcg_stock_pcp {
	struct mem_cgroup *cached;
	unsigned int nr_pages;
	struct work_struct work; // runs drain_local_stock on its CPU
	unsigned long flags; // bit FLUSHING_CACHED_CHARGE: a drain is queued
};
inline constexpr int FLUSHING_CACHED_CHARGE = 0;

extern "C" {
extern struct cgroup_subsys memory_cgrp_subsys;
extern struct mem_cgroup *root_mem_cgroup;
extern int do_swap_account;
extern atomic_t memcg_moving;

// Charging.
int mem_cgroup_charge_anon(struct page *page, struct mm_struct *mm, gfp_t gfp_mask);
int mem_cgroup_charge_file(struct page *page, struct mm_struct *mm, gfp_t gfp_mask);
int mem_cgroup_try_charge_swapin(struct mm_struct *mm, struct page *page, gfp_t gfp_mask,
				 struct mem_cgroup **memcgp);
void mem_cgroup_commit_charge_swapin(struct page *page, struct mem_cgroup *memcg);
void mem_cgroup_cancel_charge_swapin(struct mem_cgroup *memcg);
struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm);

// Uncharging.
void mem_cgroup_uncharge_start(void);
void mem_cgroup_uncharge_end(void);
void mem_cgroup_uncharge_page(struct page *page);
void mem_cgroup_uncharge_cache_page(struct page *page);
void mem_cgroup_uncharge_swapcache(struct page *page, swp_entry_t ent, bool swapout);
void mem_cgroup_uncharge_swap(swp_entry_t ent);

// Migration and replacement.
void mem_cgroup_prepare_migration(struct page *page, struct page *newpage, struct mem_cgroup **memcgp);
void mem_cgroup_end_migration(struct mem_cgroup *memcg, struct page *oldpage, struct page *newpage,
			      bool migration_ok);
void mem_cgroup_replace_page_cache(struct page *oldpage, struct page *newpage);
void mem_cgroup_split_huge_fixup(struct page *head);

// Statistics.
void mem_cgroup_update_page_stat(struct page *page, enum mem_cgroup_stat_index idx, int val);
void __mem_cgroup_begin_update_page_stat(struct page *page, bool *locked, unsigned long *flags);
void __mem_cgroup_end_update_page_stat(struct page *page, unsigned long *flags);
void __mem_cgroup_count_vm_event(struct mm_struct *mm, int idx);
long mem_cgroup_read_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx);
unsigned long mem_cgroup_read_events(struct mem_cgroup *memcg, enum mem_cgroup_events_index idx);
long mem_cgroup_recursive_stat(struct mem_cgroup *memcg, enum mem_cgroup_stat_index idx);

// LRU vectors (under the zone's lru_lock).
struct lruvec *mem_cgroup_zone_lruvec(struct zone *zone, struct mem_cgroup *memcg);
struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct zone *zone);
void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int nr_pages);
unsigned long mem_cgroup_get_lru_size(struct lruvec *lruvec, enum lru_list lru);
unsigned long mem_cgroup_nr_lru_pages(struct mem_cgroup *memcg, unsigned int lru_mask);
bool mem_cgroup_inactive_anon_is_low(struct lruvec *lruvec);
int mem_cgroup_swappiness(struct mem_cgroup *memcg);
bool test_mem_cgroup_node_reclaimable(struct mem_cgroup *memcg, int nid, bool noswap);

// Hierarchy.
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
				   struct mem_cgroup_reclaim_cookie *reclaim);
void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev);
int mem_cgroup_count_children(struct mem_cgroup *memcg);
struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p);
struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css);
struct cgroup_subsys_state *mem_cgroup_css(struct mem_cgroup *memcg);
struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg);
struct mem_cgroup *try_get_mem_cgroup_from_page(struct page *page);
struct mem_cgroup *mem_cgroup_lookup(unsigned short id);
bool __mem_cgroup_same_or_subtree(const struct mem_cgroup *root_memcg, struct mem_cgroup *memcg);
bool mm_match_cgroup(struct mm_struct *mm, struct mem_cgroup *memcg);
struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg);
struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr);

// Reclaim's side.
unsigned long mem_cgroup_soft_limit_reclaim(struct zone *zone, int order, gfp_t gfp_mask,
					    unsigned long *total_scanned);
int mem_cgroup_select_victim_node(struct mem_cgroup *memcg);

// Group OOM: the end of a fault handles an OOM a charge recorded.
bool mem_cgroup_oom_synchronize(bool handle);
// Whether a task's memory belongs to the group or, with hierarchy, below.
bool task_in_mem_cgroup(struct task_struct *task, const struct mem_cgroup *memcg);
// The group part of an OOM report.
void mem_cgroup_print_oom_info(struct mem_cgroup *memcg, struct task_struct *p);
}

// Whether the controller is off (the default as built).
static inline bool mem_cgroup_disabled(void) { return memory_cgrp_subsys.disabled != 0; }

static inline struct mem_cgroup *mem_cgroup_from_css_inline(struct cgroup_subsys_state *css)
{
	return css ? reinterpret_cast<struct mem_cgroup *>(css) : nullptr;
}
static_assert(offsetof(struct mem_cgroup, css) == 0);

static inline bool mem_cgroup_is_root(const struct mem_cgroup *memcg) { return memcg == root_mem_cgroup; }

// Around a user page fault: a charge that fails inside may record a group
// OOM, handled at the end of the fault (mem_cgroup_oom_synchronize).
static inline void mem_cgroup_oom_enable(void)
{
	WARN_ON(current->memcg_oom.may_oom);
	current->memcg_oom.may_oom = 1;
}
static inline void mem_cgroup_oom_disable(void)
{
	WARN_ON(!current->memcg_oom.may_oom);
	current->memcg_oom.may_oom = 0;
}
// Whether the task has a group OOM to handle at the end of the fault.
static inline bool task_in_memcg_oom(struct task_struct *p) { return p->memcg_oom.memcg != nullptr; }

// Counts a fault of the mm for its owner's group.
static inline void mem_cgroup_count_vm_event(struct mm_struct *mm, int idx)
{
	if (mem_cgroup_disabled() || !mm)
		return;
	__mem_cgroup_count_vm_event(mm, idx);
}

// Brackets a run of uncharges of the current task (truncation, unmapping)
// so that a group's counters are touched once at its end.
class [[nodiscard]] MemcgUnchargeBatch {
public:
	MemcgUnchargeBatch() { mem_cgroup_uncharge_start(); }
	~MemcgUnchargeBatch() { mem_cgroup_uncharge_end(); }
	MemcgUnchargeBatch(const MemcgUnchargeBatch &) = delete;
	MemcgUnchargeBatch &operator=(const MemcgUnchargeBatch &) = delete;
};

// Brackets a change of a page's state that a group statistic follows
// (file-mapped, writeback): while charges move, the page's owner cannot
// change inside it.
class [[nodiscard]] MemcgPageStatUpdate {
public:
	explicit MemcgPageStatUpdate(struct page *page) : page_(page)
	{
		rcu_read_lock();
		if (!mem_cgroup_disabled() && atomic_read(&memcg_moving))
			__mem_cgroup_begin_update_page_stat(page_, &locked_, &flags_);
	}
	~MemcgPageStatUpdate()
	{
		if (locked_)
			__mem_cgroup_end_update_page_stat(page_, &flags_);
		rcu_read_unlock();
	}
	MemcgPageStatUpdate(const MemcgPageStatUpdate &) = delete;
	MemcgPageStatUpdate &operator=(const MemcgPageStatUpdate &) = delete;

private:
	struct page *page_;
	bool locked_ = false;
	unsigned long flags_ = 0;
};
