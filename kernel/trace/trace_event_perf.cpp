// Trace events as perf events: binding a tracepoint perf event to its
// trace event, the per-CPU lists of bound perf events that the events'
// perf writers walk, and the per-CPU scratch buffers the writers build
// their records in.

#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/ftrace_event.h>
#include <varno/kernel.h>
#include <varno/kprobes.h>
#include <varno/list.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/preempt.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/export.h>
#include <varno/slab.h>

#include "trace.h"
#include "trace_entries.h"

namespace {

// One buffer per recursion context: task, soft interrupt, hard
// interrupt, NMI.
constexpr int PERF_NR_CONTEXTS = 4;

struct perf_trace_buf_t {
	char data[PERF_MAX_TRACE_SIZE] __attribute__((aligned(8)));
};

perf_trace_buf_t *perf_trace_buf[PERF_NR_CONTEXTS];
// Trace events that have perf users; the buffers exist while above 0.
int total_ref_count;

int perf_trace_event_perm(struct ftrace_event_call *tp_event, struct perf_event *p_event)
{
	if (tp_event->perf_perm) {
		int ret = tp_event->perf_perm(tp_event, p_event);
		if (ret)
			return ret;
	}
	if (ftrace_event_is_function(tp_event)) {
		if (sysctl_perf_event_paranoid >= 0 && !capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (!p_event->attr.exclude_callchain_user)
			return -EINVAL;
		if (p_event->attr.sample_type & PERF_SAMPLE_STACK_USER)
			return -EINVAL;
	}
	if (!(p_event->attr.sample_type & PERF_SAMPLE_RAW))
		return 0;
	// A task-bound event may see the raw records of events anyone may read.
	if ((p_event->attach_state & PERF_ATTACHED_TASK) && (tp_event->flags & TRACE_EVENT_FL_CAP_ANY))
		return 0;
	if (sysctl_perf_event_paranoid >= 0 && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

void free_trace_bufs()
{
	for (auto &buf : perf_trace_buf) {
		free_percpu(buf);
		buf = nullptr;
	}
}

int perf_trace_event_reg(struct ftrace_event_call *tp_event, struct perf_event *p_event)
{
	p_event->tp_event = tp_event;
	if (tp_event->perf_refcount++ > 0)
		return 0;

	int ret = -ENOMEM;
	auto *list = alloc_percpu(struct hlist_head);
	if (!list)
		goto fail;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		INIT_HLIST_HEAD(per_cpu_ptr(list, cpu));
	tp_event->perf_events = list;

	if (!total_ref_count) {
		for (auto &buf : perf_trace_buf) {
			buf = alloc_percpu(perf_trace_buf_t);
			if (!buf)
				goto fail;
		}
	}
	ret = tp_event->class_->reg(tp_event, TRACE_REG_PERF_REGISTER, nullptr);
	if (ret)
		goto fail;
	total_ref_count++;
	return 0;

fail:
	if (!total_ref_count)
		free_trace_bufs();
	if (!--tp_event->perf_refcount) {
		free_percpu(tp_event->perf_events);
		tp_event->perf_events = nullptr;
	}
	p_event->tp_event = nullptr;
	return ret;
}

void perf_trace_event_unreg(struct perf_event *p_event)
{
	struct ftrace_event_call *tp_event = p_event->tp_event;
	if (--tp_event->perf_refcount > 0)
		goto out;
	tp_event->class_->reg(tp_event, TRACE_REG_PERF_UNREGISTER, nullptr);
	// No probe may still be walking the lists or writing a buffer.
	synchronize_sched();
	free_percpu(tp_event->perf_events);
	tp_event->perf_events = nullptr;
	if (!--total_ref_count)
		free_trace_bufs();
out:
	module_put(tp_event->mod);
	p_event->tp_event = nullptr;
}

int perf_trace_event_open(struct perf_event *p_event)
{
	struct ftrace_event_call *tp_event = p_event->tp_event;
	return tp_event->class_->reg(tp_event, TRACE_REG_PERF_OPEN, p_event);
}

void perf_trace_event_close(struct perf_event *p_event)
{
	struct ftrace_event_call *tp_event = p_event->tp_event;
	tp_event->class_->reg(tp_event, TRACE_REG_PERF_CLOSE, p_event);
}

int perf_trace_event_init(struct ftrace_event_call *tp_event, struct perf_event *p_event)
{
	int ret = perf_trace_event_perm(tp_event, p_event);
	if (ret)
		return ret;
	ret = perf_trace_event_reg(tp_event, p_event);
	if (ret)
		return ret;
	ret = perf_trace_event_open(p_event);
	if (ret) {
		// The unregister step drops the module reference.
		perf_trace_event_unreg(p_event);
		return ret;
	}
	return 0;
}

} // namespace

extern "C" int perf_trace_init(struct perf_event *p_event)
{
	const u64 event_id = p_event->attr.config;
	int ret = -EINVAL;
	MutexGuard guard(event_mutex);
	struct ftrace_event_call *tp_event;
	list_for_each_entry(tp_event, &ftrace_events, list) {
		if (static_cast<u64>(tp_event->event.type) == event_id && tp_event->class_ && tp_event->class_->reg &&
		    try_module_get(tp_event->mod)) {
			ret = perf_trace_event_init(tp_event, p_event);
			if (ret)
				module_put(tp_event->mod);
			break;
		}
	}
	return ret;
}

extern "C" void perf_trace_destroy(struct perf_event *p_event)
{
	MutexGuard guard(event_mutex);
	perf_trace_event_close(p_event);
	perf_trace_event_unreg(p_event);
}

extern "C" int perf_trace_add(struct perf_event *p_event, int flags)
{
	struct ftrace_event_call *tp_event = p_event->tp_event;
	struct hlist_head *pcpu_list = tp_event->perf_events;
	if (WARN_ON_ONCE(!pcpu_list))
		return -EINVAL;
	if (!(flags & PERF_PMU_FLAG_START))
		p_event->hw.state = PERF_HW_STOPPED;
	hlist_add_head_rcu(&p_event->hlist_entry, this_cpu_ptr(pcpu_list));
	return tp_event->class_->reg(tp_event, TRACE_REG_PERF_ADD, p_event);
}

extern "C" void perf_trace_del(struct perf_event *p_event, int)
{
	struct ftrace_event_call *tp_event = p_event->tp_event;
	hlist_del_rcu(&p_event->hlist_entry);
	tp_event->class_->reg(tp_event, TRACE_REG_PERF_DEL, p_event);
}

extern "C" void *perf_trace_buf_prepare(int size, unsigned short type, struct pt_regs *, int *rctxp)
{
	if (size > PERF_MAX_TRACE_SIZE) {
		WARN_ONCE(1, "perf buffer not large enough");
		return nullptr;
	}
	const int pc = preempt_count() & ~PREEMPT_NEED_RESCHED;
	*rctxp = perf_swevent_get_recursion_context();
	if (*rctxp < 0)
		return nullptr;
	char *raw_data = this_cpu_ptr(perf_trace_buf[*rctxp])->data;
	// The alignment padding at the end must not carry stale bytes out.
	if (size >= static_cast<int>(sizeof(u64)))
		__builtin_memset(raw_data + size - sizeof(u64), 0, sizeof(u64));
	auto *entry = reinterpret_cast<struct trace_entry *>(raw_data);
	unsigned long flags;
	local_save_flags(flags);
	tracing_generic_entry_update(entry, flags, pc);
	entry->type = type;
	return raw_data;
}
NOKPROBE_SYMBOL(perf_trace_buf_prepare);
EXPORT_SYMBOL_GPL(perf_trace_buf_prepare);

// ---- The function event ----------------------------------------------------------
//
// Each perf function event has a private callback set of the "control"
// kind: registered while the event exists, switched on on a CPU only while
// the event is scheduled there. Its filter comes from the event's perf
// filter (ip == / ip != function lists).

extern "C" void perf_ftrace_function_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *,
					  struct pt_regs *)
{
	struct hlist_head *pcpu_list = event_function.perf_events;
	if (!pcpu_list)
		return;
	struct hlist_head *head = this_cpu_ptr(pcpu_list);
	if (hlist_empty(head))
		return;
	constexpr int ENTRY_SIZE = ftrace_perf_record_size(sizeof(struct ftrace_entry));
	static_assert(ENTRY_SIZE == 28);
	struct pt_regs regs;
	perf_fetch_caller_regs(&regs);
	int rctx;
	auto *entry = static_cast<struct ftrace_entry *>(perf_trace_buf_prepare(ENTRY_SIZE, TRACE_FN, nullptr, &rctx));
	if (!entry)
		return;
	entry->ip = ip;
	entry->parent_ip = parent_ip;
	perf_tp_event(0, 1, entry, ENTRY_SIZE, &regs, head, rctx, nullptr);
}

namespace {

int perf_ftrace_function_register(struct perf_event *event)
{
	auto *ops = static_cast<struct ftrace_ops *>(kzalloc(sizeof(struct ftrace_ops), GFP_KERNEL));
	if (!ops)
		return -ENOMEM;
	ops->flags = FTRACE_OPS_FL_CONTROL;
	ops->func = perf_ftrace_function_call;
	ftrace_ops_init(ops);
	int ret = register_ftrace_function(ops);
	if (ret) {
		kfree(ops);
		return ret;
	}
	event->ftrace_ops = ops;
	return 0;
}

int perf_ftrace_function_unregister(struct perf_event *event)
{
	auto *ops = static_cast<struct ftrace_ops *>(event->ftrace_ops);
	if (!ops)
		return 0;
	int ret = unregister_ftrace_function(ops);
	ftrace_free_filter(ops);
	event->ftrace_ops = nullptr;
	kfree(ops);
	return ret;
}

void perf_ftrace_function_switch(struct perf_event *event, int delta)
{
	auto *ops = static_cast<struct ftrace_ops *>(event->ftrace_ops);
	if (!ops || WARN_ON_ONCE(!(ops->flags & FTRACE_OPS_FL_CONTROL)) || !ops->disabled)
		return;
	*this_cpu_ptr(ops->disabled) += delta;
}

} // namespace

extern "C" int perf_ftrace_event_register(struct ftrace_event_call *, enum trace_reg type, void *data)
{
	auto *event = static_cast<struct perf_event *>(data);
	switch (type) {
	case TRACE_REG_REGISTER:
	case TRACE_REG_UNREGISTER:
		// Trace instances cannot use the function event.
		return -EINVAL;
	case TRACE_REG_PERF_REGISTER:
	case TRACE_REG_PERF_UNREGISTER:
		return 0;
	case TRACE_REG_PERF_OPEN:
		return perf_ftrace_function_register(event);
	case TRACE_REG_PERF_CLOSE:
		return perf_ftrace_function_unregister(event);
	case TRACE_REG_PERF_ADD:
		perf_ftrace_function_switch(event, -1);
		return 0;
	case TRACE_REG_PERF_DEL:
		perf_ftrace_function_switch(event, 1);
		return 0;
	}
	return -EINVAL;
}
