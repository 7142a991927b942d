// Read-copy update: readers walk shared data without locks; updaters
// publish new versions with rcu_assign_pointer and free old ones only after
// a grace period, once no reader can still hold a reference.
//
// The plain RCU of this kernel is the sched flavour: a read-side section is
// any stretch of code that does not pass through a quiescent state (a
// context switch, the idle loop, user mode). rcu_read_lock and
// rcu_read_unlock only mark such a section: the kernel is not preemptive,
// so a reader cannot be switched out in the middle.
//
// Present form: one processor. A callback waits for the next quiescent
// state recorded after it was queued (a context switch, a tick that
// interrupted user mode, or a synchronize_* or rcu_barrier call, whose
// caller is itself outside every read-side section) and then runs from
// rcu_barrier, synchronize_*, or rcu_process_callbacks (the RCU softirq
// handler, once softirqs are served). Nothing runs callbacks from the tick
// interrupt itself.
#pragma once

#include <varno/bottom_half.h>
#include <varno/compiler.h>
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

// Read-side sections. Without preemption the sched-flavour markers only
// keep the compiler from moving accesses out of the section.
static __always_inline void rcu_read_lock(void) { barrier(); }
static __always_inline void rcu_read_unlock(void) { barrier(); }
static __always_inline void rcu_read_lock_sched(void) { barrier(); }
static __always_inline void rcu_read_unlock_sched(void) { barrier(); }
static __always_inline void rcu_read_lock_sched_notrace(void) { barrier(); }
static __always_inline void rcu_read_unlock_sched_notrace(void) { barrier(); }
static __always_inline void rcu_read_lock_bh(void) { local_bh_disable(); }
static __always_inline void rcu_read_unlock_bh(void) { local_bh_enable(); }

// Scoped read-side section.
class RcuReadGuard {
public:
	[[nodiscard]] RcuReadGuard() { rcu_read_lock(); }
	~RcuReadGuard() { rcu_read_unlock(); }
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
