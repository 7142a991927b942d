// Records of the tree RCU, shared by its files (and by the host tests of
// the node-tree geometry and the callback segments).
//
// Each flavour (rcu_sched, rcu_bh) is one rcu_state: a tree of rcu_node
// records stored breadth-first (a root, then at most 32 leaves), and one
// rcu_data per processor. Processors report quiescent states into their
// leaf; the last reporter of a node carries the report to the parent, and
// the report that empties the root's mask ends the grace period.
#pragma once

#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/types.h>
#include <varno/wait.h>

struct task_struct;

// Compiled geometry: 512 processors, 16 to a leaf, 64 children at most
// under an interior node; two levels at most.
inline constexpr int RCU_NR_CPUS = 512;
inline constexpr int RCU_FANOUT_LEAF = 16;
inline constexpr int RCU_FANOUT = 64;
inline constexpr int RCU_NUM_LVLS = 2;
inline constexpr int RCU_MAX_LVLS = 4;
inline constexpr int NUM_RCU_NODES = 1 + RCU_NR_CPUS / RCU_FANOUT_LEAF;
static_assert(NUM_RCU_NODES == 33);

// Segments of a processor's callback list.
inline constexpr int RCU_DONE_TAIL = 0;       // grace period over: ready to run
inline constexpr int RCU_WAIT_TAIL = 1;       // waiting for nxtcompleted[1]
inline constexpr int RCU_NEXT_READY_TAIL = 2; // waiting for nxtcompleted[2]
inline constexpr int RCU_NEXT_TAIL = 3;       // no grace period assigned yet
inline constexpr int RCU_NEXT_SIZE = 4;

// Requests to the grace-period thread (gp_flags).
inline constexpr short RCU_GP_FLAG_INIT = 0x1; // start a grace period
inline constexpr short RCU_GP_FLAG_FQS = 0x2;  // force quiescent states now
// What the grace-period thread waits for (gp_state).
inline constexpr short RCU_GP_WAIT_INIT = 1;
inline constexpr short RCU_GP_WAIT_FQS = 2;

// Kinds of forcing pass (fqs_state).
inline constexpr u8 RCU_GP_IDLE = 0;
inline constexpr u8 RCU_SAVE_DYNTICK = 1;
inline constexpr u8 RCU_FORCE_QS = 2;

// A func value below this is the offset of the record in an object to be
// freed with kfree.
inline constexpr unsigned long RCU_KFREE_OFFSET_LIMIT = 4096;

// The non-idle nesting: task level in bits 56-62, interrupts in the low
// bits. A running task outside interrupts has one task level plus a bias
// (2^54) that absorbs unbalanced interrupt exits.
inline constexpr long long DYNTICK_TASK_NEST_WIDTH = 7;
inline constexpr long long DYNTICK_TASK_NEST_VALUE = 1LL << 56;
inline constexpr long long DYNTICK_TASK_NEST_MASK = ((1LL << DYNTICK_TASK_NEST_WIDTH) - 1) << 56;
inline constexpr long long DYNTICK_TASK_FLAG = 1LL << 54;
inline constexpr long long DYNTICK_TASK_EXIT_IDLE = DYNTICK_TASK_NEST_VALUE + DYNTICK_TASK_FLAG;

// Wrap-safe comparisons of grace-period numbers and jiffies.
static inline bool ULONG_CMP_GE(unsigned long a, unsigned long b)
{
	return static_cast<long>(a - b) >= 0;
}
static inline bool ULONG_CMP_LT(unsigned long a, unsigned long b)
{
	return static_cast<long>(a - b) < 0;
}

struct rcu_node {
	raw_spinlock_t lock; // also guards the state's grace-period fields (root)
	unsigned long gpnum;      // this node's view of the state's numbers
	unsigned long completed;
	unsigned long qsmask;     // children still owing the current grace period
	unsigned long expmask;    // stays 0
	unsigned long qsmaskinit; // children online: qsmask at each start
	unsigned long grpmask;    // this node's bit in its parent's masks
	int grplo;                // processors covered
	int grphi;
	u8 grpnum;                // this node's bit number in its parent
	u8 level;                 // 0 for the root
	struct rcu_node *parent;
	// Readers blocked inside a read-side section: none in this kernel.
	struct list_head blkd_tasks;
	struct list_head *gp_tasks;
	struct list_head *exp_tasks;
	// Indexed by the low bit of a future completed number: nonzero while
	// some processor needs that grace period.
	int need_future_gp[2];
	raw_spinlock_t fqslock; // trylocked upwards by the forcing funnel
};

struct rcu_dynticks {
	long long dynticks_nesting; // see DYNTICK_TASK_*
	int dynticks_nmi_nesting;   // NMIs entered while idle
	atomic_t dynticks;          // even in an extended quiescent state
	bool all_lazy;
	unsigned long nonlazy_posted;
	unsigned long nonlazy_posted_snap;
	unsigned long last_accelerate;
	unsigned long last_advance_all;
	// The jiffy by which this processor, idle with callbacks waiting,
	// wakes to push their grace period on (see rcu_needs_cpu).
	unsigned long idle_wake_jiffies;
	int tick_nohz_enabled_snap;
};

struct rcu_state;

// Per processor and flavour. The callback list is changed only on its
// processor with interrupts off, or by hotplug once the processor is dead.
struct rcu_data {
	unsigned long completed; // last grace-period end noticed
	unsigned long gpnum;     // last grace-period start noticed
	bool passed_quiesce;
	bool qs_pending;
	bool beenonline;
	struct rcu_node *mynode;
	unsigned long grpmask;

	struct callback_head *nxtlist;
	struct callback_head **nxttail[RCU_NEXT_SIZE]; // nxttail[3] null: disabled
	unsigned long nxtcompleted[RCU_NEXT_SIZE];
	long qlen_lazy;
	long qlen;
	long qlen_last_fqs_check;
	unsigned long n_cbs_invoked;
	unsigned long n_nocbs_invoked;
	unsigned long n_cbs_orphaned;
	unsigned long n_cbs_adopted;
	unsigned long n_force_qs_snap;
	long blimit;

	struct rcu_dynticks *dynticks;
	int dynticks_snap;
	unsigned long dynticks_fqs;
	unsigned long offline_fqs;

	unsigned long cond_resched_completed;

	unsigned long n_rcu_pending;
	unsigned long n_rp_qs_pending;
	unsigned long n_rp_report_qs;
	unsigned long n_rp_cb_ready;
	unsigned long n_rp_cpu_needs_gp;
	unsigned long n_rp_gp_completed;
	unsigned long n_rp_gp_started;
	unsigned long n_rp_nocb_defer_wakeup;
	unsigned long n_rp_need_nothing;

	struct callback_head barrier_head;
	struct callback_head oom_head;
	int cpu;
	struct rcu_state *rsp;
};

struct rcu_state {
	struct rcu_node node[NUM_RCU_NODES]; // breadth-first, root first
	struct rcu_node *level[RCU_NUM_LVLS];
	u32 levelcnt[RCU_MAX_LVLS + 1];
	u8 levelspread[RCU_NUM_LVLS];
	u8 flavor_mask;
	struct rcu_data *rda; // per-CPU
	void (*call)(struct callback_head *head, rcu_callback_t func);

	// Grace-period fields, written under the root's lock.
	alignas(64) u8 fqs_state;
	u8 boost; // always 0
	unsigned long gpnum;
	unsigned long completed;
	struct task_struct *gp_kthread;
	wait_queue_head_t gp_wq;
	short gp_flags;
	short gp_state;

	raw_spinlock_t orphan_lock; // guards the orphanage below
	struct callback_head *orphan_nxtlist;
	struct callback_head **orphan_nxttail;
	struct callback_head *orphan_donelist;
	struct callback_head **orphan_donetail;
	long qlen_lazy;
	long qlen;

	struct mutex onoff_mutex; // hotplug against grace-period start

	struct mutex barrier_mutex;
	atomic_t barrier_cpu_count;
	struct completion barrier_completion;
	unsigned long n_barrier_done;

	atomic_long_t expedited_start;
	atomic_long_t expedited_done;
	atomic_long_t expedited_wrap;
	atomic_long_t expedited_tryfail;
	atomic_long_t expedited_workdone1;
	atomic_long_t expedited_workdone2;
	atomic_long_t expedited_normal;
	atomic_long_t expedited_stoppedcpus;
	atomic_long_t expedited_done_tries;
	atomic_long_t expedited_done_lost;
	atomic_long_t expedited_done_exit;

	unsigned long jiffies_force_qs;
	unsigned long n_force_qs;
	unsigned long n_force_qs_lh;
	unsigned long n_force_qs_ngp;
	unsigned long gp_start;
	unsigned long jiffies_stall;
	unsigned long jiffies_resched;
	unsigned long gp_max;
	const char *name;
	char abbr;
	struct list_head flavors;
};

// The node-tree shape for a number of processors.
struct rcu_geometry {
	int num_lvls;
	int num_nodes;
	int num_rcu_lvl[RCU_MAX_LVLS + 1];
};

static inline struct rcu_node *rcu_get_root(struct rcu_state *rsp)
{
	return &rsp->node[0];
}

static inline bool rcu_gp_in_progress(struct rcu_state *rsp)
{
	return READ_ONCE(rsp->completed) != READ_ONCE(rsp->gpnum);
}

extern "C" {
// The waits of the grace-period thread before the first and between later
// forcing passes (rcutree.* parameters, in jiffies).
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;

extern int rcu_num_lvls;
extern int rcu_num_nodes;
extern int num_rcu_lvl[RCU_MAX_LVLS + 1];

// Geometry (tree_geometry.cpp). rcu_geometry_for: the shape for nr_cpus
// with leaves of fanout_leaf processors; false (nothing stored) when it
// cannot be built and the compiled shape must stay.
bool rcu_geometry_for(int nr_cpus, int fanout_leaf, struct rcu_geometry *out);
// The forcing intervals (jiffies) used where none was given at boot.
unsigned long rcu_default_fqs_jiffies(int nr_cpus);
// Lays the node records of rsp out for nr_cpus processors in the shape of
// the geometry variables: levels, spreads, ranges, parents and masks, with
// the state's numbers. Locks are initialised; no per-CPU data is touched.
void rcu_init_levels(struct rcu_state *rsp, int nr_cpus);

// Callback segments (tree_cbs.cpp), each with rnp locked and interrupts off.
unsigned long rcu_cbs_completed(struct rcu_state *rsp, struct rcu_node *rnp);
bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp);
bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp);
// An empty, enabled list.
void rcu_init_cblist(struct rcu_data *rdp);
}

static inline bool rcu_cblist_enabled(const struct rcu_data *rdp)
{
	return rdp->nxttail[RCU_NEXT_TAIL] != nullptr;
}

static inline bool rcu_cbs_ready(const struct rcu_data *rdp)
{
	return rdp->nxttail[RCU_DONE_TAIL] != &rdp->nxtlist && rdp->nxttail[RCU_NEXT_TAIL] != nullptr;
}
