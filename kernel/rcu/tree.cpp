// RCU callback queue and grace periods for one processor.
//
// The queue is one list cut in two by `done_tail`: records before it have
// seen their grace period end and may run; records after it wait for the
// next quiescent state. A quiescent state moves the cut to the end of the
// list: on the only processor, a point where no read-side section is in
// progress ends the grace period of everything queued before it.
//
// Callbacks run from process context (synchronize_*, rcu_barrier) or from
// the RCU softirq, never from the tick interrupt, so a callback never runs
// on top of an interrupted reader.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>

#include <asm/irqflags.h>

namespace {

// Guarded by disabling interrupts: the one processor is the only user.
struct rcu_callback_list {
	struct callback_head *head;
	struct callback_head **done_tail; // end of the records ready to run
	struct callback_head **tail;      // end of the list
	long qlen;                        // records on the list
	long qlen_lazy;                   // of which only free memory
	unsigned long n_cbs_invoked;
};

constinit rcu_callback_list rcu_cbs = {nullptr, &rcu_cbs.head, &rcu_cbs.head, 0, 0, 0};

constexpr unsigned long kfree_offset_limit = 4096;

bool is_kfree_offset(rcu_callback_t func)
{
	return reinterpret_cast<unsigned long>(func) < kfree_offset_limit;
}

void enqueue(struct callback_head *head, rcu_callback_t func, bool lazy)
{
	WARN_ON_ONCE(reinterpret_cast<unsigned long>(head) & 3);
	head->next = nullptr;
	head->func = func;
	IrqSaveGuard irqs_off;
	rcu_cbs.qlen++;
	if (lazy)
		rcu_cbs.qlen_lazy++;
	*rcu_cbs.tail = head;
	rcu_cbs.tail = &head->next;
}

// The grace period of every record queued so far has ended.
void note_quiescent_state()
{
	IrqSaveGuard irqs_off;
	rcu_cbs.done_tail = rcu_cbs.tail;
}

// Runs the records whose grace period has ended. Records queued by the
// callbacks themselves wait for a later quiescent state.
void invoke_ready_callbacks()
{
	struct callback_head *list;

	{
		IrqSaveGuard irqs_off;
		if (rcu_cbs.done_tail == &rcu_cbs.head)
			return;
		list = rcu_cbs.head;
		rcu_cbs.head = *rcu_cbs.done_tail;
		*rcu_cbs.done_tail = nullptr;
		if (rcu_cbs.tail == rcu_cbs.done_tail)
			rcu_cbs.tail = &rcu_cbs.head;
		rcu_cbs.done_tail = &rcu_cbs.head;
	}

	long count = 0, lazy = 0;
	while (list) {
		struct callback_head *next = list->next;
		if (is_kfree_offset(list->func)) {
			kfree(reinterpret_cast<char *>(list) - reinterpret_cast<unsigned long>(list->func));
			lazy++;
		} else {
			list->func(list);
		}
		count++;
		list = next;
	}

	IrqSaveGuard irqs_off;
	rcu_cbs.qlen -= count;
	rcu_cbs.qlen_lazy -= lazy;
	rcu_cbs.n_cbs_invoked += static_cast<unsigned long>(count);
	WARN_ON_ONCE((rcu_cbs.head == nullptr) != (rcu_cbs.qlen == 0));
}

// The caller of a wait is in process context and outside every read-side
// section, and no other reader can be suspended inside one: the moment of
// the call is a quiescent state of the only processor.
void quiescent_point_in_process_context()
{
	note_quiescent_state();
	invoke_ready_callbacks();
}

} // namespace

extern "C" {

void call_rcu_sched(struct callback_head *head, rcu_callback_t func)
{
	enqueue(head, func, false);
}
EXPORT_SYMBOL(call_rcu_sched);

// A grace period of the sched flavour also covers every bh-disabled
// section, so bh callbacks share its queue.
void call_rcu_bh(struct callback_head *head, rcu_callback_t func)
{
	enqueue(head, func, false);
}
EXPORT_SYMBOL(call_rcu_bh);

void kfree_call_rcu(struct callback_head *head, rcu_callback_t func)
{
	enqueue(head, func, true);
}
EXPORT_SYMBOL(kfree_call_rcu);

void synchronize_sched(void)
{
	cond_resched();
	quiescent_point_in_process_context();
}
EXPORT_SYMBOL(synchronize_sched);

void synchronize_rcu_bh(void)
{
	synchronize_sched();
}
EXPORT_SYMBOL(synchronize_rcu_bh);

void synchronize_sched_expedited(void)
{
	synchronize_sched();
}
EXPORT_SYMBOL(synchronize_sched_expedited);

void synchronize_rcu_expedited(void)
{
	synchronize_sched_expedited();
}
EXPORT_SYMBOL(synchronize_rcu_expedited);

void rcu_barrier_sched(void)
{
	quiescent_point_in_process_context();
}
EXPORT_SYMBOL(rcu_barrier_sched);

void rcu_barrier(void)
{
	rcu_barrier_sched();
}
EXPORT_SYMBOL(rcu_barrier);

void rcu_barrier_bh(void)
{
	rcu_barrier_sched();
}
EXPORT_SYMBOL(rcu_barrier_bh);

void rcu_sched_qs(int cpu)
{
	(void)cpu;
	note_quiescent_state();
}

// A bh quiescent state (the end of a round of softirq handlers) may fall
// inside a sched read-side section; the shared queue waits for a sched one.
void rcu_bh_qs(int cpu)
{
	(void)cpu;
}

void rcu_note_context_switch(int cpu)
{
	rcu_sched_qs(cpu);
}
EXPORT_SYMBOL(rcu_note_context_switch);

// A tick that interrupted kernel code may have interrupted a reader: only
// user mode counts. The ready callbacks are left for the softirq.
void rcu_check_callbacks(int cpu, int user)
{
	if (user)
		rcu_sched_qs(cpu);
}

void rcu_process_callbacks(struct softirq_action *unused)
{
	(void)unused;
	invoke_ready_callbacks();
}

bool rcu_cpu_has_callbacks(int cpu, bool *all_lazy)
{
	(void)cpu;
	long qlen = READ_ONCE(rcu_cbs.qlen);
	if (all_lazy)
		*all_lazy = qlen == READ_ONCE(rcu_cbs.qlen_lazy);
	return qlen != 0;
}

} // extern "C"
