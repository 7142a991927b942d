// Installing event filters: on one event of an instance, on every event
// of a system, and their texts as the filter files show them.
//
// Every function here runs under event_mutex. Probes read an event's
// filter without locks, with preemption disabled, so a replaced filter is
// freed only after a scheduler grace period.
#include <varno/bitops.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/ftrace.h>
#include <varno/mutex.h>
#include <varno/parser.h>
#include <varno/perf_event.h>
#include <varno/rcupdate.h>
#include <varno/ring_buffer.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/trace_seq.h>
#include "trace.h"
#include "trace_events_filter.h"

namespace {

bool uses_call_filter(struct ftrace_event_file *file)
{
	return file->event_call->flags & TRACE_EVENT_FL_USE_CALL_FILTER;
}

// The filter the event's probe evaluates: the call's or the file's.
struct event_filter *effective_filter(struct ftrace_event_file *file)
{
	return uses_call_filter(file) ? file->event_call->filter : file->filter;
}

void event_set_filter(struct ftrace_event_file *file, struct event_filter *filter)
{
	if (uses_call_filter(file))
		WRITE_ONCE(file->event_call->filter, filter);
	else
		WRITE_ONCE(file->filter, filter);
}

void event_set_filtered_flag(struct ftrace_event_file *file)
{
	if (uses_call_filter(file))
		file->event_call->flags |= TRACE_EVENT_FL_FILTERED;
	else
		set_bit(FTRACE_EVENT_FL_FILTERED_BIT, &file->flags);
}

void filter_disable(struct ftrace_event_file *file)
{
	if (uses_call_filter(file))
		file->event_call->flags &= ~TRACE_EVENT_FL_FILTERED;
	else
		clear_bit(FTRACE_EVENT_FL_FILTERED_BIT, &file->flags);
}

void event_set_no_set_filter_flag(struct ftrace_event_file *file, bool set)
{
	if (uses_call_filter(file)) {
		if (set)
			file->event_call->flags |= TRACE_EVENT_FL_NO_SET_FILTER;
		else
			file->event_call->flags &= ~TRACE_EVENT_FL_NO_SET_FILTER;
	} else if (set) {
		set_bit(FTRACE_EVENT_FL_NO_SET_FILTER_BIT, &file->flags);
	} else {
		clear_bit(FTRACE_EVENT_FL_NO_SET_FILTER_BIT, &file->flags);
	}
}

bool event_no_set_filter_flag(struct ftrace_event_file *file)
{
	if (test_bit(FTRACE_EVENT_FL_NO_SET_FILTER_BIT, &file->flags))
		return true;
	return uses_call_filter(file) && (file->event_call->flags & TRACE_EVENT_FL_NO_SET_FILTER);
}

bool in_system(struct ftrace_event_file *file, struct event_subsystem *system)
{
	struct ftrace_event_call *call = file->event_call;
	return call->class_ && call->class_->system && !strcmp(call->class_->system, system->name);
}

void remove_filter_string(struct event_filter *filter)
{
	if (!filter)
		return;
	kfree(filter->filter_string);
	filter->filter_string = nullptr;
}

// One filter waiting to be freed once no probe can see it.
struct filter_list {
	struct list_head list;
	struct event_filter *filter;
};

// Frees the waiting filters and their entries.
void free_filter_list(struct list_head *filter_list)
{
	struct filter_list *item, *next;
	list_for_each_entry_safe(item, next, filter_list, list) {
		__free_filter(item->filter);
		list_del(&item->list);
		kfree(item);
	}
}

// Compiles the parsed text for every event of the system that took it in
// a dry run, installing each new filter; the old ones are freed after a
// grace period.
int replace_system_preds(struct event_subsystem *system, struct trace_array *tr, struct filter_parse_state *ps,
			 const char *filter_string)
{
	struct ftrace_event_file *file;
	list_for_each_entry(file, &tr->events, list) {
		if (!in_system(file, system))
			continue;
		const int err = replace_preds(file->event_call, nullptr, ps, filter_string, true);
		event_set_no_set_filter_flag(file, err != 0);
	}

	LIST_HEAD(filter_list);
	bool any = false;
	int err = 0;
	list_for_each_entry(file, &tr->events, list) {
		if (!in_system(file, system) || event_no_set_filter_flag(file))
			continue;
		auto *item = static_cast<struct filter_list *>(kzalloc(sizeof(struct filter_list), GFP_KERNEL));
		if (!item) {
			err = -ENOMEM;
			break;
		}
		list_add_tail(&item->list, &filter_list);
		item->filter = static_cast<struct event_filter *>(kzalloc(sizeof(struct event_filter), GFP_KERNEL));
		if (item->filter)
			item->filter->filter_string = kstrdup(filter_string, GFP_KERNEL);
		if (!item->filter || !item->filter->filter_string) {
			err = -ENOMEM;
			break;
		}
		if (replace_preds(file->event_call, item->filter, ps, filter_string, false)) {
			filter_disable(file);
			ps->lasterr = FILT_ERR_BAD_SUBSYS_FILTER;
			ps->lasterr_pos = 0;
			append_filter_err(ps, item->filter);
		} else {
			event_set_filtered_flag(file);
		}
		// Install the new filter; the entry now holds the old one.
		struct event_filter *old = effective_filter(file);
		event_set_filter(file, item->filter);
		item->filter = old;
		any = true;
	}
	if (err) {
		// The entries hold old filters already replaced and a new one
		// never installed.
		if (any)
			synchronize_sched();
		free_filter_list(&filter_list);
		return err;
	}
	if (!any) {
		free_filter_list(&filter_list);
		ps->lasterr = FILT_ERR_BAD_SUBSYS_FILTER;
		ps->lasterr_pos = 0;
		return -EINVAL;
	}
	synchronize_sched();
	free_filter_list(&filter_list);
	return 0;
}

int create_system_filter(struct event_subsystem *system, struct trace_array *tr, const char *filter_str,
			 struct event_filter **filterp)
{
	struct event_filter *filter = nullptr;
	struct filter_parse_state *ps = nullptr;
	int err = create_filter_start(filter_str, true, &ps, &filter);
	if (!err) {
		err = replace_system_preds(system, tr, ps, filter_str);
		if (!err)
			remove_filter_string(filter); // reading the file then shows the help text
		else
			append_filter_err(ps, filter);
	}
	create_filter_finish(ps);
	*filterp = filter;
	return err;
}

} // namespace

extern "C" void print_event_filter(struct ftrace_event_file *file, struct trace_seq *s)
{
	struct event_filter *filter = effective_filter(file);
	if (filter && filter->filter_string)
		trace_seq_printf(s, "%s\n", filter->filter_string);
	else
		trace_seq_puts(s, "none\n");
}

extern "C" void print_subsystem_event_filter(struct event_subsystem *system, struct trace_seq *s)
{
	MutexGuard guard(event_mutex);
	struct event_filter *filter = system->filter;
	if (filter && filter->filter_string)
		trace_seq_printf(s, "%s\n", filter->filter_string);
	else
		trace_seq_puts(s, "### global filter ###\n"
				  "# Use this to set filters for multiple events.\n"
				  "# Only events with the given fields will be affected.\n"
				  "# If no events are modified, an error message will be displayed here\n");
}

extern "C" void destroy_call_preds(struct ftrace_event_call *call)
{
	__free_filter(call->filter);
	call->filter = nullptr;
}

extern "C" void destroy_preds(struct ftrace_event_file *file)
{
	__free_filter(effective_filter(file));
	event_set_filter(file, nullptr);
}

extern "C" int apply_event_filter(struct ftrace_event_file *file, char *filter_string)
{
	lockdep_assert_held(&event_mutex);
	struct ftrace_event_call *call = file->event_call;
	filter_string = strim(filter_string);
	if (!strcmp(filter_string, "0")) {
		filter_disable(file);
		struct event_filter *filter = effective_filter(file);
		if (!filter)
			return 0;
		event_set_filter(file, nullptr);
		synchronize_sched();
		__free_filter(filter);
		return 0;
	}
	struct event_filter *filter = nullptr;
	const int err = create_filter(call, filter_string, true, &filter);
	// A filter that failed is installed too, disabled, so that its text
	// and error report are what the file shows.
	if (filter) {
		struct event_filter *old = effective_filter(file);
		if (!err)
			event_set_filtered_flag(file);
		else
			filter_disable(file);
		event_set_filter(file, filter);
		if (old) {
			synchronize_sched();
			__free_filter(old);
		}
	}
	return err;
}

extern "C" int apply_subsystem_event_filter(struct ftrace_subsystem_dir *dir, char *filter_string)
{
	lockdep_assert_held(&event_mutex);
	struct event_subsystem *system = dir->subsystem;
	struct trace_array *tr = dir->tr;
	if (!dir->nr_events)
		return -ENODEV;
	filter_string = strim(filter_string);
	if (!strcmp(filter_string, "0")) {
		struct ftrace_event_file *file;
		list_for_each_entry(file, &tr->events, list) {
			if (!in_system(file, system))
				continue;
			filter_disable(file);
			remove_filter_string(effective_filter(file));
		}
		remove_filter_string(system->filter);
		struct event_filter *filter = system->filter;
		system->filter = nullptr;
		synchronize_sched();
		list_for_each_entry(file, &tr->events, list) {
			if (!in_system(file, system))
				continue;
			__free_filter(effective_filter(file));
			event_set_filter(file, nullptr);
		}
		__free_filter(filter);
		return 0;
	}
	struct event_filter *filter = nullptr;
	const int err = create_system_filter(system, tr, filter_string, &filter);
	if (filter) {
		// No record ever evaluates the system filter: it only keeps text.
		__free_filter(system->filter);
		system->filter = filter;
	}
	return err;
}

extern "C" int call_filter_check_discard(struct ftrace_event_call *call, void *rec, struct ring_buffer *buffer,
					 struct ring_buffer_event *event)
{
	if (unlikely(call->flags & TRACE_EVENT_FL_FILTERED) && !filter_match_preds(READ_ONCE(call->filter), rec)) {
		ring_buffer_discard_commit(buffer, event);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(call_filter_check_discard);

extern "C" int filter_check_discard(struct ftrace_event_file *file, void *rec, struct ring_buffer *buffer,
				    struct ring_buffer_event *event)
{
	if (unlikely(test_bit(FTRACE_EVENT_FL_FILTERED_BIT, &file->flags)) &&
	    !filter_match_preds(READ_ONCE(file->filter), rec)) {
		ring_buffer_discard_commit(buffer, event);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(filter_check_discard);

// ---- Filters of perf events ------------------------------------------------------

namespace {

struct function_filter_data {
	struct ftrace_ops *ops;
	int first_filter;
	int first_notrace;
};

// Adds every word of one "ip" leaf's list (words split by blanks or
// commas) to the set's function filter (==) or notrace list (!=).
int ftrace_function_set_regexp(struct function_filter_data *data, bool filter, const char *pattern)
{
	char *buf = kstrdup(pattern, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	for (char *p = buf; *p; p++)
		if (*p == ',')
			*p = ' ';
	int count = 0;
	char **words = argv_split(GFP_KERNEL, buf, &count);
	kfree(buf);
	if (!words)
		return -EINVAL;
	int ret = 0;
	for (int i = 0; i < count && !ret; i++) {
		auto *word = reinterpret_cast<unsigned char *>(words[i]);
		const int len = static_cast<int>(strlen(words[i]));
		if (filter) {
			ret = ftrace_set_filter(data->ops, word, len, data->first_filter);
			data->first_filter = 0;
		} else {
			ret = ftrace_set_notrace(data->ops, word, len, data->first_notrace);
			data->first_notrace = 0;
		}
	}
	argv_free(words);
	return ret;
}

int ftrace_function_set_filter_cb(enum move_type move, struct filter_pred *pred, int *err, void *data)
{
	if (move != MOVE_DOWN)
		return WALK_PRED_DEFAULT;
	if (pred->left != FILTER_PRED_INVALID) {
		// Only a list of alternatives makes sense for function lists.
		if (pred->op != OP_OR) {
			*err = -EINVAL;
			return WALK_PRED_ABORT;
		}
		return WALK_PRED_DEFAULT;
	}
	if ((pred->op != OP_EQ && pred->op != OP_NE) || !pred->field || strcmp(pred->field->name, "ip") != 0) {
		*err = -EINVAL;
		return WALK_PRED_ABORT;
	}
	*err = ftrace_function_set_regexp(static_cast<struct function_filter_data *>(data), pred->op == OP_EQ,
					  pred->regex.pattern);
	return *err ? WALK_PRED_ABORT : WALK_PRED_PARENT;
}

int ftrace_function_set_filter(struct perf_event *event, struct event_filter *filter)
{
	struct function_filter_data data = {
		.ops = static_cast<struct ftrace_ops *>(event->ftrace_ops),
		.first_filter = 1,
		.first_notrace = 1,
	};
	if (!data.ops)
		return -EINVAL;
	return walk_pred_tree(filter->preds, filter->root, ftrace_function_set_filter_cb, &data);
}

} // namespace

extern "C" int ftrace_profile_set_filter(struct perf_event *event, int, char *filter_str)
{
	MutexGuard guard(event_mutex);
	struct ftrace_event_call *call = event->tp_event;
	if (!call)
		return -EINVAL;
	if (event->filter)
		return -EEXIST;
	struct event_filter *filter = nullptr;
	const int err = create_filter(call, filter_str, false, &filter);
	if (err) {
		__free_filter(filter);
		return err;
	}
	if (ftrace_event_is_function(call)) {
		// Not kept: it becomes the function lists of the event's
		// callback set.
		const int ret = ftrace_function_set_filter(event, filter);
		__free_filter(filter);
		return ret;
	}
	rcu_assign_pointer(event->filter, static_cast<void *>(filter));
	return 0;
}

extern "C" void ftrace_profile_free_filter(struct perf_event *event)
{
	auto *filter = static_cast<struct event_filter *>(event->filter);
	event->filter = nullptr;
	__free_filter(filter);
}
