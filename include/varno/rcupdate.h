// Read-copy update: readers walk shared data without locks; updaters
// publish new versions with rcu_assign_pointer and free old ones only after
// a grace period, once no reader can still hold a reference.
//
// The plain RCU of this kernel is the sched flavour: a read-side section is
// a stretch of code that does not pass through a quiescent state (a context
// switch, the idle loop, user mode). rcu_read_lock disables preemption, so
// that a reader is never switched out at a preemption point and a reader
// that sleeps by mistake is reported as scheduling while atomic. The bh
// flavour's sections are those with bottom halves disabled; its grace
// periods also end at every point outside softirq processing.
//
// Grace periods run in the tree RCU (kernel/rcu/tree.cpp): callbacks are
// invoked from the RCU softirq once a grace period that began after they
// were queued has ended on every processor.
#pragma once

#include <varno/bottom_half.h>
#include <varno/compiler.h>
#include <varno/preempt.h>
#include <varno/types.h>

// An element of every deferred-callback list. A `func` value below 4096 is
// the offset of the record inside an object that is simply to be kfree'd.
struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
} __aligned(sizeof(void *));
#define rcu_head callback_head

typedef void (*rcu_callback_t)(struct callback_head *head);

struct softirq_action;

extern "C" {
// Queue `head` so that func(head) runs after a grace period. Any context,
// interrupts disabled included.
void call_rcu_sched(struct callback_head *head, rcu_callback_t func);
void call_rcu_bh(struct callback_head *head, rcu_callback_t func);
// `func` holds the offset of `head` in an object to be freed with kfree.
void kfree_call_rcu(struct callback_head *head, rcu_callback_t func);

// Wait for a grace period: every reader that started before the call has
// finished. Process context; may sleep.
void synchronize_sched(void);
void synchronize_rcu_bh(void);
void synchronize_sched_expedited(void);
void synchronize_rcu_expedited(void);

// Wait until every callback queued before the call has run.
void rcu_barrier(void);
void rcu_barrier_sched(void);
void rcu_barrier_bh(void);

// Queues an on-stack callback through crf (a flavour's call function) and
// sleeps until it ran.
typedef void (*call_rcu_func_t)(struct callback_head *head, rcu_callback_t func);
void wait_rcu_gp(call_rcu_func_t crf);
// A cookie for cond_synchronize_rcu: waits only when no full grace period
// has passed since get_state_synchronize_rcu returned it.
unsigned long get_state_synchronize_rcu(void);
void cond_synchronize_rcu(unsigned long oldstate);

// Idle, interrupt and NMI tracking: between rcu_idle_enter and
// rcu_idle_exit (outside interrupts) the processor is in an extended
// quiescent state that grace periods do not wait for.
void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
bool rcu_is_watching(void);
bool __rcu_is_watching(void);
// For the tickless-idle code: nonzero when RCU needs the processor now;
// else *delta is the number of jiffies after which it wants a wake-up.
int rcu_needs_cpu(int cpu, unsigned long *delta);

// Grace-period numbers of the flavours, and a forcing pass on request.
long rcu_batches_completed(void);
long rcu_batches_completed_sched(void);
long rcu_batches_completed_bh(void);
void rcu_force_quiescent_state(void);
void rcu_sched_force_quiescent_state(void);
void rcu_bh_force_quiescent_state(void);
void show_rcu_gp_kthreads(void);

// Flavour numbers of rcutorture_get_gp_data.
#define RCU_FLAVOR 0
#define RCU_BH_FLAVOR 1
#define RCU_SCHED_FLAVOR 2
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum, unsigned long *completed);
void rcutorture_record_test_transition(void);
void rcutorture_record_progress(unsigned long vernum);
void do_trace_rcu_torture_read(const char *rcutorturename, struct callback_head *rhp,
			       unsigned long secs, unsigned long c_old, unsigned long c);

// Stall warnings: the timeout in jiffies (from the rcupdate.
// rcu_cpu_stall_timeout parameter, in seconds, clamped to 3..300), the
// suppression switch (0 normal, 1 after a panic, 2 during a SysRq action)
// and the calls that postpone or suppress warnings.
int rcu_jiffies_till_stall_check(void);
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_timeout;
void rcu_cpu_stall_reset(void);
void rcu_sysrq_start(void);
void rcu_sysrq_end(void);

// Nonzero: normal waits take the expedited path.
extern int rcu_expedited;
// Set once the scheduler switches tasks.
extern int rcu_scheduler_active;

void invoke_rcu_core(void);
void exit_rcu(void);

// Quiescent-state reports. The scheduler calls rcu_note_context_switch at
// every task switch; the timer tick calls rcu_check_callbacks with `user`
// true when it interrupted user mode.
void rcu_sched_qs(int cpu);
void rcu_bh_qs(int cpu);
void rcu_note_context_switch(int cpu);
void rcu_check_callbacks(int cpu, int user);
// The RCU softirq handler: runs the callbacks whose grace period ended.
void rcu_process_callbacks(struct softirq_action *unused);
// True when `cpu` has queued callbacks; *all_lazy (if given) tells whether
// all of them only free memory.
bool rcu_cpu_has_callbacks(int cpu, bool *all_lazy);
}

static __always_inline void call_rcu(struct callback_head *head, rcu_callback_t func)
{
	call_rcu_sched(head, func);
}
static __always_inline void synchronize_rcu(void) { synchronize_sched(); }

// Read-side sections of the sched flavour: preemption stays disabled, so
// the section cannot contain a context switch (cond_resched does not
// switch inside it, and sleeping in it is reported).
static __always_inline void rcu_read_lock(void) { preempt_disable(); }
static __always_inline void rcu_read_unlock(void) { preempt_enable(); }
static __always_inline void rcu_read_lock_sched(void) { preempt_disable(); }
static __always_inline void rcu_read_unlock_sched(void) { preempt_enable(); }
static __always_inline void rcu_read_lock_sched_notrace(void) { preempt_disable(); }
static __always_inline void rcu_read_unlock_sched_notrace(void) { preempt_enable(); }
static __always_inline void rcu_read_lock_bh(void) { local_bh_disable(); }
static __always_inline void rcu_read_unlock_bh(void) { local_bh_enable(); }

// Scoped read-side section.
class RcuReadGuard {
public:
	[[nodiscard]] RcuReadGuard() { rcu_read_lock(); }
	~RcuReadGuard() { rcu_read_unlock(); }
	// Runs fn outside the section (fn may sleep) and enters it again
	// before returning fn's result; what was read under it must be held
	// by a reference of its own meanwhile.
	template <typename Fn>
	decltype(auto) call_unlocked(Fn &&fn)
	{
		struct Reenter {
			~Reenter() { rcu_read_lock(); }
		} reenter;
		rcu_read_unlock();
		return fn();
	}
	RcuReadGuard(const RcuReadGuard &) = delete;
	RcuReadGuard &operator=(const RcuReadGuard &) = delete;
};

// Loads a pointer published with rcu_assign_pointer. The load is single and
// untorn; x86 keeps the dependent loads that follow in order.
template <typename T>
static __always_inline T rcu_dereference(const T &p)
{
	return READ_ONCE(p);
}
template <typename T>
static __always_inline T rcu_dereference_raw(const T &p)
{
	return READ_ONCE(p);
}
template <typename T>
static __always_inline T rcu_dereference_sched(const T &p)
{
	return READ_ONCE(p);
}
template <typename T>
static __always_inline T rcu_dereference_bh(const T &p)
{
	return READ_ONCE(p);
}
// For updaters holding the lock that excludes other updaters.
template <typename T>
static __always_inline T rcu_dereference_protected(const T &p, bool held)
{
	(void)held;
	return p;
}
template <typename T>
static __always_inline T rcu_dereference_check(const T &p, bool held)
{
	(void)held;
	return READ_ONCE(p);
}
// The pointer's value only, not to be dereferenced.
template <typename T>
static __always_inline T rcu_access_pointer(const T &p)
{
	return READ_ONCE(p);
}

// Publishes `v` in `p`: every store that initialised *v is visible before
// the pointer is.
template <typename T, typename V>
static __always_inline void rcu_assign_pointer(T &p, V v)
{
	__atomic_store_n(&p, static_cast<T>(v), __ATOMIC_RELEASE);
}

// For values readers cannot yet see, or NULL: no ordering needed.
template <typename T, typename V>
static __always_inline void RCU_INIT_POINTER(T &p, V v)
{
	WRITE_ONCE(p, static_cast<T>(v));
}

// Frees `ptr` with kfree after a grace period; `field` names its
// callback_head, which must lie in the first 4096 bytes.
#define kfree_rcu(ptr, field)                                                      \
	do {                                                                       \
		static_assert(__builtin_offsetof(__typeof__(*(ptr)), field) < 4096,  \
			      "kfree_rcu: callback_head too far into the object");  \
		kfree_call_rcu(&(ptr)->field,                                      \
			       reinterpret_cast<rcu_callback_t>(static_cast<unsigned long>( \
				       __builtin_offsetof(__typeof__(*(ptr)), field))));    \
	} while (0)
