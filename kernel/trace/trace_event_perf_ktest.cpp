// Trace events bound to perf events on the running kernel: binding and
// unbinding a trace event's perf writer, the record buffers' size limit,
// the ids that name no usable event, and the registers a sample carries.
#include <asm/desc.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/ftrace_event.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/perf_event.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/tracepoint.h>
#include "trace.h"

namespace {

struct ftrace_event_call *find_call(const char *name)
{
	MutexGuard guard(event_mutex);
	struct ftrace_event_call *call;
	list_for_each_entry(call, &ftrace_events, list)
		if (!strcmp(ftrace_event_name(call), name))
			return call;
	return nullptr;
}

struct perf_event *open_tracepoint(u64 id, u64 period = 0, perf_overflow_handler_t handler = nullptr)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_TRACEPOINT;
	attr.size = sizeof(attr);
	attr.config = id;
	attr.sample_period = period;
	return perf_event_create_kernel_counter(&attr, -1, current, handler, nullptr);
}

// The registers of the first sample, and the task it was taken in.
struct sample_regs {
	int taken;
	struct pt_regs regs;
	struct task_struct *task;
};
sample_regs first_sample;

void keep_first_sample(struct perf_event *, struct perf_sample_data *, struct pt_regs *regs)
{
	if (__atomic_load_n(&first_sample.taken, __ATOMIC_ACQUIRE))
		return;
	first_sample.regs = *regs;
	first_sample.task = current;
	__atomic_store_n(&first_sample.taken, 1, __ATOMIC_RELEASE);
}

// How many times `probe` is attached to the tracepoint.
int probe_count(struct tracepoint *tp, void *probe)
{
	int n = 0;
	rcu_read_lock_sched();
	const struct tracepoint_func *it = rcu_dereference_sched(tp->funcs);
	for (; it && it->func; ++it)
		n += it->func == probe;
	rcu_read_unlock_sched();
	return n;
}

} // namespace

KTEST(perf_trace, two_perf_events_share_one_perf_writer)
{
	struct ftrace_event_call *call = find_call("sched_switch");
	KT_ASSERT(call);
	KT_ASSERT_EQ(call->perf_refcount, 0);
	struct perf_event *first = open_tracepoint(static_cast<u64>(call->event.type));
	KT_ASSERT(!IS_ERR(first));
	struct perf_event *second = open_tracepoint(static_cast<u64>(call->event.type));
	KT_ASSERT(!IS_ERR(second));
	KT_EXPECT_EQ(call->perf_refcount, 2);
	KT_EXPECT(call->perf_events != nullptr);
	KT_EXPECT_EQ(probe_count(call->tp, call->class_->perf_probe), 1);
	perf_event_release_kernel(first);
	KT_EXPECT_EQ(call->perf_refcount, 1);
	KT_EXPECT_EQ(probe_count(call->tp, call->class_->perf_probe), 1);
	perf_event_release_kernel(second);
	KT_EXPECT_EQ(call->perf_refcount, 0);
	KT_EXPECT(call->perf_events == nullptr);
	KT_EXPECT_EQ(probe_count(call->tp, call->class_->perf_probe), 0);
}

KTEST(perf_trace, record_buffer_takes_at_most_2048_bytes)
{
	// The buffers exist while some trace event has perf users.
	struct ftrace_event_call *call = find_call("sched_switch");
	KT_ASSERT(call);
	struct perf_event *event = open_tracepoint(static_cast<u64>(call->event.type));
	KT_ASSERT(!IS_ERR(event));
	int rctx = -1;
	preempt_disable();
	void *too_big = perf_trace_buf_prepare(PERF_MAX_TRACE_SIZE + 1, 1, nullptr, &rctx);
	void *rec = perf_trace_buf_prepare(PERF_MAX_TRACE_SIZE, 1, nullptr, &rctx);
	if (rec) {
		// The header is filled with the type; the padding is zero.
		KT_EXPECT_EQ(static_cast<struct trace_entry *>(rec)->type, 1);
		KT_EXPECT_EQ(*reinterpret_cast<u64 *>(static_cast<char *>(rec) + PERF_MAX_TRACE_SIZE - 8), 0u);
		perf_swevent_put_recursion_context(rctx);
	}
	preempt_enable();
	KT_EXPECT(too_big == nullptr);
	KT_EXPECT(rec != nullptr);
	perf_event_release_kernel(event);
}

KTEST(perf_trace, ids_without_a_usable_event_are_refused)
{
	struct ftrace_event_call *print = find_call("print");
	KT_ASSERT(print);
	static const u64 ids[] = {0xfffff, static_cast<u64>(print->event.type)};
	for (u64 id : ids) {
		struct perf_event *event = open_tracepoint(id);
		KT_EXPECT(IS_ERR(event) && PTR_ERR(event) == -EINVAL);
		if (!IS_ERR(event))
			perf_event_release_kernel(event);
	}
}

KTEST(perf_trace, task_event_counts_its_own_switches)
{
	struct ftrace_event_call *call = find_call("sched_switch");
	KT_ASSERT(call);
	struct perf_event *event = open_tracepoint(static_cast<u64>(call->event.type));
	KT_ASSERT(!IS_ERR(event));
	u64 enabled, running;
	for (int i = 0; i < 3; i++)
		schedule_timeout_uninterruptible(1);
	KT_EXPECT(perf_event_read_value(event, &enabled, &running) >= 3);
	perf_event_release_kernel(event);
}

KTEST(perf_trace, a_sample_is_taken_in_kernel_text_on_the_probe_stack)
{
	struct ftrace_event_call *call = find_call("sched_switch");
	KT_ASSERT(call);
	first_sample = {};
	struct perf_event *event = open_tracepoint(static_cast<u64>(call->event.type), 1, keep_first_sample);
	KT_ASSERT(!IS_ERR(event));
	while (!__atomic_load_n(&first_sample.taken, __ATOMIC_ACQUIRE))
		schedule_timeout_uninterruptible(1);
	perf_event_release_kernel(event);
	const struct pt_regs &r = first_sample.regs;
	KT_ASSERT(first_sample.task == current);
	// Where the probe returns to: the tracepoint's call site.
	KT_EXPECT(core_kernel_text(r.ip));
	KT_EXPECT_EQ(r.cs, static_cast<unsigned long>(__KERNEL_CS));
	KT_EXPECT_EQ(perf_misc_flags(const_cast<struct pt_regs *>(&r)), static_cast<unsigned long>(PERF_MISC_KERNEL));
	// The probe's stack and frame, on this task's kernel stack, the frame
	// above the stack pointer.
	const auto stack = reinterpret_cast<unsigned long>(current->stack);
	KT_EXPECT(r.sp > stack && r.sp < stack + THREAD_SIZE);
	KT_EXPECT(r.bp >= r.sp && r.bp < stack + THREAD_SIZE);
	// Nothing else is made up.
	KT_EXPECT_EQ(r.ax, 0u);
	KT_EXPECT_EQ(r.flags, 0u);
	KT_EXPECT_EQ(r.ss, 0u);
}
