// The trace event behind a kernel or user probe definition: its print
// format, output type and place in the event registry, and its removal.
#include <varno/ftrace_event.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "trace.h"
#include "trace_probe.h"

int register_probe_event_call(struct trace_probe *tp, bool is_return,
			      int (*reg)(struct ftrace_event_call *, enum trace_reg, void *), void *data,
			      const char *kind)
{
	struct ftrace_event_call *call = &tp->call;
	if (set_print_fmt(tp, is_return) < 0)
		return -ENOMEM;
	if (!register_ftrace_event(&call->event)) {
		kfree(call->print_fmt);
		call->print_fmt = nullptr;
		return -ENODEV;
	}
	call->flags = 0;
	call->class_->reg = reg;
	call->data = data;
	const int ret = trace_add_event_call(call);
	if (ret) {
		pr_info("Failed to register %s event: %s\n", kind, ftrace_event_name(call));
		kfree(call->print_fmt);
		call->print_fmt = nullptr;
		unregister_ftrace_event(&call->event);
	}
	return ret;
}

int unregister_probe_event_call(struct trace_probe *tp)
{
	const int ret = trace_remove_event_call(&tp->call);
	if (ret)
		return ret;
	kfree(tp->call.print_fmt);
	tp->call.print_fmt = nullptr;
	// Records of the departed type must not be printed by the printer of
	// a later event that reuses its number: their string locations would
	// point past them.
	if (tp->call.flags & TRACE_EVENT_FL_WAS_ENABLED) {
		MutexGuard types(trace_types_lock);
		tracing_reset_all_online_cpus();
	}
	return 0;
}

struct event_file_link *find_event_file_link(struct trace_probe *tp, struct ftrace_event_file *file)
{
	struct event_file_link *link;
	list_for_each_entry(link, &tp->files, list) {
		if (link->file == file)
			return link;
	}
	return nullptr;
}
