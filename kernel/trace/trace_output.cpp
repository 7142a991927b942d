// Output of trace lines: the registry of record types and their printers,
// and the trace_seq appends that reach into the file system (paths,
// sequence files).
#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/path.h>
#include <varno/seq_file.h>
#include <varno/string.h>
#include <varno/trace_seq.h>
#include "trace_iterator.h"

extern "C" int trace_seq_path(struct trace_seq *s, const struct path *path)
{
	if (s->full)
		return 0;
	if (s->len >= TRACE_SEQ_CAPACITY) {
		s->full = 1;
		return 0;
	}
	// The path is rendered into the tail of the page, then moved to the
	// end of the content with its newlines escaped.
	char *start = reinterpret_cast<char *>(s->buffer) + s->len;
	char *end = reinterpret_cast<char *>(s->buffer) + TRACE_SEQ_BUF_SIZE;
	char *p = d_path(path, start, static_cast<int>(end - start));
	if (IS_ERR(p))
		return trace_seq_putc(s, '?');
	const size_t len = strlen(p);
	size_t newlines = 0;
	for (size_t i = 0; i < len; i++)
		newlines += p[i] == '\n';
	const size_t escaped = len + 3 * newlines;
	if (escaped > TRACE_SEQ_CAPACITY - s->len) {
		s->full = 1;
		return 0;
	}
	memmove(start, p, len);
	// Expand from the back: the write position never falls behind the
	// read position.
	for (size_t i = len, w = escaped; i-- > 0;) {
		if (start[i] == '\n') {
			start[--w] = '2';
			start[--w] = '1';
			start[--w] = '0';
			start[--w] = '\\';
		} else {
			start[--w] = start[i];
		}
	}
	s->len += escaped;
	return 1;
}
EXPORT_SYMBOL_GPL(trace_seq_path);

extern "C" int trace_print_seq(struct seq_file *m, struct trace_seq *s)
{
	const unsigned len = s->len < TRACE_SEQ_CAPACITY ? s->len : TRACE_SEQ_CAPACITY;
	const int ret = seq_write(m, s->buffer, len);
	// Only what reached the file is gone: a refusal keeps the text for
	// the next call.
	if (!ret)
		trace_seq_init(s);
	return ret;
}

// ---- The registry of record types -------------------------------------------------

// Guards the registry: writers change it, readers hold it while they look
// a type up and print with it. Taken after event_mutex.
DECLARE_RWSEM(trace_event_sem);

namespace {

constexpr int EVENT_HASHSIZE = 128;

// Chained by the low 7 bits of the type, newest first.
struct hlist_head event_hash[EVENT_HASHSIZE];
// The dynamically numbered types in ascending order.
constinit LIST_HEAD(ftrace_event_list);
int next_event_type = __TRACE_LAST_TYPE + 1;

// Once every number has been handed out: the lowest one freed since, and
// in *list the entry to link the new type before.
int trace_search_list(struct list_head **list)
{
	int last = __TRACE_LAST_TYPE;
	struct trace_event *e;
	list_for_each_entry(e, &ftrace_event_list, list) {
		if (e->type != last + 1)
			break;
		last++;
	}
	if (last + 1 > FTRACE_MAX_EVENT)
		return 0;
	// Either the entry after the gap, or the list head itself.
	*list = &e->list;
	return last + 1;
}

} // namespace

extern "C" enum print_line_t trace_nop_print(struct trace_iterator *iter, int, struct trace_event *)
{
	if (!trace_seq_printf(&iter->seq, "type: %d\n", iter->ent->type))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

extern "C" struct trace_event *ftrace_find_event(int type)
{
	const unsigned key = type & (EVENT_HASHSIZE - 1);
	struct trace_event *event;
	hlist_for_each_entry(event, &event_hash[key], node) {
		if (event->type == type)
			return event;
	}
	return nullptr;
}

extern "C" void trace_event_read_lock(void) { down_read(&trace_event_sem); }

extern "C" void trace_event_read_unlock(void) { up_read(&trace_event_sem); }

extern "C" int register_ftrace_event(struct trace_event *event)
{
	WriteSemGuard guard(trace_event_sem);
	if (WARN_ON(!event) || WARN_ON(!event->funcs))
		return 0;
	INIT_LIST_HEAD(&event->list);
	if (!event->type) {
		struct list_head *list;
		int type;
		if (next_event_type > FTRACE_MAX_EVENT) {
			type = trace_search_list(&list);
			if (!type)
				return 0;
		} else {
			type = next_event_type++;
			list = &ftrace_event_list;
		}
		if (WARN_ON(ftrace_find_event(type)))
			return 0;
		event->type = type;
		// Before the entry after the gap, or at the tail.
		list_add_tail(&event->list, list);
	} else if (event->type > __TRACE_LAST_TYPE) {
		printk(KERN_WARNING "Need to add type to trace.h\n");
		WARN_ON(1);
		return 0;
	} else if (ftrace_find_event(event->type)) {
		// A built-in type registered twice.
		return 0;
	}
	struct trace_event_functions *funcs = event->funcs;
	if (!funcs->trace)
		funcs->trace = trace_nop_print;
	if (!funcs->raw)
		funcs->raw = trace_nop_print;
	if (!funcs->hex)
		funcs->hex = trace_nop_print;
	if (!funcs->binary)
		funcs->binary = trace_nop_print;
	hlist_add_head(&event->node, &event_hash[event->type & (EVENT_HASHSIZE - 1)]);
	return event->type;
}
EXPORT_SYMBOL_GPL(register_ftrace_event);

extern "C" int __unregister_ftrace_event(struct trace_event *event)
{
	hlist_del(&event->node);
	list_del(&event->list);
	return 0;
}

extern "C" int unregister_ftrace_event(struct trace_event *event)
{
	WriteSemGuard guard(trace_event_sem);
	return __unregister_ftrace_event(event);
}
EXPORT_SYMBOL_GPL(unregister_ftrace_event);
