// Output of trace lines: the registry of record types and their printers,
// and the trace_seq appends that reach into the file system (paths,
// sequence files).
#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kallsyms.h>
#include <varno/sched.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/path.h>
#include <varno/seq_file.h>
#include <varno/string.h>
#include <varno/trace_seq.h>
#include "trace_entries.h"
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

// ---- Output of the built-in record types -------------------------------------------

extern "C" unsigned long long ns2usecs(u64 nsec)
{
	nsec += 500;
	return nsec / 1000;
}

extern "C" int seq_print_ip_sym(struct trace_seq *s, unsigned long ip, unsigned long sym_flags)
{
	if (!ip)
		return trace_seq_putc(s, '0');
	char str[KSYM_SYMBOL_LEN];
	if (sym_flags & TRACE_ITER_SYM_OFFSET)
		sprint_symbol(str, ip);
	else
		sprint_symbol_no_offset(str, ip);
	// A return probe's trampoline says nothing of the real caller.
	if (!strcmp(str, "kretprobe_trampoline"))
		strcpy(str, "[unknown/kretprobe'd]");
	if (!trace_seq_printf(s, "%s", str))
		return 0;
	if (sym_flags & TRACE_ITER_SYM_ADDR)
		return trace_seq_printf(s, " <%016lx>", ip);
	return 1;
}

extern "C" int trace_print_lat_fmt(struct trace_seq *s, struct trace_entry *entry)
{
	const char irqs_off = (entry->flags & TRACE_FLAG_IRQS_OFF)	     ? 'd'
			      : (entry->flags & TRACE_FLAG_IRQS_NOSUPPORT) ? 'X'
									   : '.';
	const bool nr = entry->flags & TRACE_FLAG_NEED_RESCHED;
	const bool pr = entry->flags & TRACE_FLAG_PREEMPT_RESCHED;
	const char need_resched = nr && pr ? 'N' : nr ? 'n' : pr ? 'p' : '.';
	const bool hard = entry->flags & TRACE_FLAG_HARDIRQ;
	const bool soft = entry->flags & TRACE_FLAG_SOFTIRQ;
	const char hardsoft_irq = hard && soft ? 'H' : hard ? 'h' : soft ? 's' : '.';
	if (!trace_seq_printf(s, "%c%c%c", irqs_off, need_resched, hardsoft_irq))
		return 0;
	if (entry->preempt_count)
		return trace_seq_printf(s, "%x", entry->preempt_count);
	return trace_seq_putc(s, '.');
}

extern "C" int trace_print_context(struct trace_iterator *iter)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	char comm[TASK_COMM_LEN];
	trace_find_cmdline(entry->pid, comm);
	if (!trace_seq_printf(s, "%16s-%-5d [%03d] ", comm, entry->pid, iter->cpu))
		return 0;
	if ((trace_flags & TRACE_ITER_IRQ_INFO) && !trace_print_lat_fmt(s, entry))
		return 0;
	if (iter->iter_flags & TRACE_FILE_TIME_IN_NS) {
		const unsigned long long t = ns2usecs(iter->ts);
		return trace_seq_printf(s, " %5lu.%06lu: ", static_cast<unsigned long>(t / 1000000),
					static_cast<unsigned long>(t % 1000000));
	}
	return trace_seq_printf(s, " %12llu: ", static_cast<unsigned long long>(iter->ts));
}

namespace {

constexpr char state_to_char[] = "RSDTtXZxKWP";

char task_state_char(unsigned long state)
{
	if (!state)
		return 'R';
	const int bit = __builtin_ctzl(state);
	return bit + 1 < static_cast<int>(sizeof(state_to_char)) - 1 ? state_to_char[bit + 1] : '?';
}

enum print_line_t partial_or_handled(int ok) { return ok ? TRACE_TYPE_HANDLED : TRACE_TYPE_PARTIAL_LINE; }

template <typename Entry>
Entry *entry_as(struct trace_iterator *iter, int type)
{
	// A printer handed a record of another type says so and goes on.
	WARN_ON_ONCE(iter->ent->type != type);
	return reinterpret_cast<Entry *>(iter->ent);
}

// ---- TRACE_FN

enum print_line_t trace_fn_trace(struct trace_iterator *iter, int flags, struct trace_event *)
{
	auto *field = entry_as<struct ftrace_entry>(iter, TRACE_FN);
	struct trace_seq *s = &iter->seq;
	if (!seq_print_ip_sym(s, field->ip, flags))
		return TRACE_TYPE_PARTIAL_LINE;
	if ((flags & TRACE_ITER_PRINT_PARENT) && field->parent_ip) {
		if (!trace_seq_puts(s, " <-") || !seq_print_ip_sym(s, field->parent_ip, flags))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	return partial_or_handled(trace_seq_putc(s, '\n'));
}

enum print_line_t trace_fn_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct ftrace_entry>(iter, TRACE_FN);
	return partial_or_handled(trace_seq_printf(&iter->seq, "%lx %lx\n", field->ip, field->parent_ip));
}

enum print_line_t trace_fn_hex(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct ftrace_entry>(iter, TRACE_FN);
	return partial_or_handled(trace_seq_putmem_hex(&iter->seq, &field->ip, sizeof(field->ip)) &&
				  trace_seq_putmem_hex(&iter->seq, &field->parent_ip, sizeof(field->parent_ip)));
}

enum print_line_t trace_fn_bin(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct ftrace_entry>(iter, TRACE_FN);
	return partial_or_handled(trace_seq_putmem(&iter->seq, &field->ip, sizeof(field->ip)) &&
				  trace_seq_putmem(&iter->seq, &field->parent_ip, sizeof(field->parent_ip)));
}

// ---- TRACE_CTX and TRACE_WAKE

template <int Type>
enum print_line_t trace_ctxwake_print(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct ctx_switch_entry>(iter, Type);
	const char *delim = Type == TRACE_CTX ? "==>" : "  +";
	char comm[TASK_COMM_LEN];
	trace_find_cmdline(field->next_pid, comm);
	return partial_or_handled(trace_seq_printf(&iter->seq, " %5d:%3d:%c %s [%03d] %5d:%3d:%c %s\n",
						   field->prev_pid, field->prev_prio,
						   task_state_char(field->prev_state), delim, field->next_cpu,
						   field->next_pid, field->next_prio,
						   task_state_char(field->next_state), comm));
}

template <int Type>
enum print_line_t trace_ctxwake_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct ctx_switch_entry>(iter, Type);
	const char prev = Type == TRACE_CTX ? task_state_char(field->prev_state) : '+';
	return partial_or_handled(trace_seq_printf(&iter->seq, "%d %d %c %d %d %d %c\n", field->prev_pid,
						   field->prev_prio, prev, field->next_cpu, field->next_pid,
						   field->next_prio, task_state_char(field->next_state)));
}

template <int Type>
enum print_line_t trace_ctxwake_hex(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct ctx_switch_entry>(iter, Type);
	struct trace_seq *s = &iter->seq;
	const char prev = Type == TRACE_CTX ? task_state_char(field->prev_state) : '+';
	const int next = task_state_char(field->next_state);
	return partial_or_handled(trace_seq_putmem_hex(s, &field->prev_pid, 4) &&
				  trace_seq_putmem_hex(s, &field->prev_prio, 1) && trace_seq_putmem_hex(s, &prev, 1) &&
				  trace_seq_putmem_hex(s, &field->next_cpu, 4) &&
				  trace_seq_putmem_hex(s, &field->next_pid, 4) &&
				  trace_seq_putmem_hex(s, &field->next_prio, 1) && trace_seq_putmem_hex(s, &next, 4));
}

template <int Type>
enum print_line_t trace_ctxwake_bin(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct ctx_switch_entry>(iter, Type);
	struct trace_seq *s = &iter->seq;
	return partial_or_handled(trace_seq_putmem(s, &field->prev_pid, 4) && trace_seq_putmem(s, &field->prev_prio, 1) &&
				  trace_seq_putmem(s, &field->prev_state, 1) &&
				  trace_seq_putmem(s, &field->next_pid, 4) && trace_seq_putmem(s, &field->next_prio, 1) &&
				  trace_seq_putmem(s, &field->next_state, 1));
}

// ---- TRACE_STACK and TRACE_USER_STACK

enum print_line_t trace_stack_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
	auto *field = entry_as<struct stack_entry>(iter, TRACE_STACK);
	struct trace_seq *s = &iter->seq;
	if (!trace_seq_puts(s, "<stack trace>\n"))
		return TRACE_TYPE_PARTIAL_LINE;
	// Up to an all-ones word or the end of the record.
	const char *end = reinterpret_cast<const char *>(iter->ent) + iter->ent_size;
	for (const unsigned long *p = field->caller;
	     *p != ~0UL && reinterpret_cast<const char *>(p + 1) <= end; p++) {
		if (!trace_seq_puts(s, " => ") || !seq_print_ip_sym(s, *p, flags) || !trace_seq_putc(s, '\n'))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	return TRACE_TYPE_HANDLED;
}

enum print_line_t trace_user_stack_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
	auto *field = entry_as<struct userstack_entry>(iter, TRACE_USER_STACK);
	struct trace_seq *s = &iter->seq;
	if (!trace_seq_puts(s, "<user stack trace>\n"))
		return TRACE_TYPE_PARTIAL_LINE;
	for (int i = 0; i < FTRACE_STACK_ENTRIES; i++) {
		const unsigned long ip = field->caller[i];
		if (ip == ~0UL)
			break;
		if (!trace_seq_puts(s, " => "))
			return TRACE_TYPE_PARTIAL_LINE;
		if (!ip) {
			if (!trace_seq_puts(s, "??"))
				return TRACE_TYPE_PARTIAL_LINE;
		} else if (!trace_seq_printf(s, " <%016lx>", ip)) {
			return TRACE_TYPE_PARTIAL_LINE;
		}
		(void)flags;
		if (!trace_seq_putc(s, '\n'))
			return TRACE_TYPE_PARTIAL_LINE;
	}
	return TRACE_TYPE_HANDLED;
}

// ---- TRACE_BPUTS, TRACE_BPRINT and TRACE_PRINT

enum print_line_t trace_bputs_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
	auto *field = entry_as<struct bputs_entry>(iter, TRACE_BPUTS);
	struct trace_seq *s = &iter->seq;
	return partial_or_handled(seq_print_ip_sym(s, field->ip, flags) && trace_seq_puts(s, ": ") &&
				  trace_seq_puts(s, field->str));
}

enum print_line_t trace_bputs_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct bputs_entry>(iter, TRACE_BPUTS);
	struct trace_seq *s = &iter->seq;
	return partial_or_handled(trace_seq_printf(s, ": %lx : ", field->ip) && trace_seq_puts(s, field->str));
}

enum print_line_t trace_bprint_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
	auto *field = entry_as<struct bprint_entry>(iter, TRACE_BPRINT);
	struct trace_seq *s = &iter->seq;
	return partial_or_handled(seq_print_ip_sym(s, field->ip, flags) && trace_seq_puts(s, ": ") &&
				  trace_seq_bprintf(s, field->fmt, field->buf));
}

enum print_line_t trace_bprint_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct bprint_entry>(iter, TRACE_BPRINT);
	struct trace_seq *s = &iter->seq;
	return partial_or_handled(trace_seq_printf(s, ": %lx : ", field->ip) &&
				  trace_seq_bprintf(s, field->fmt, field->buf));
}

enum print_line_t trace_print_print(struct trace_iterator *iter, int flags, struct trace_event *)
{
	auto *field = entry_as<struct print_entry>(iter, TRACE_PRINT);
	struct trace_seq *s = &iter->seq;
	return partial_or_handled(seq_print_ip_sym(s, field->ip, flags) && trace_seq_printf(s, ": %s", field->buf));
}

enum print_line_t trace_print_raw(struct trace_iterator *iter, int, struct trace_event *)
{
	auto *field = entry_as<struct print_entry>(iter, TRACE_PRINT);
	return partial_or_handled(trace_seq_printf(&iter->seq, "# %lx %s", field->ip, field->buf));
}

} // namespace

extern "C" enum print_line_t trace_print_bputs_msg_only(struct trace_iterator *iter)
{
	auto *field = entry_as<struct bputs_entry>(iter, TRACE_BPUTS);
	return partial_or_handled(trace_seq_puts(&iter->seq, field->str));
}

extern "C" enum print_line_t trace_print_bprintk_msg_only(struct trace_iterator *iter)
{
	auto *field = entry_as<struct bprint_entry>(iter, TRACE_BPRINT);
	return partial_or_handled(trace_seq_bprintf(&iter->seq, field->fmt, field->buf));
}

extern "C" enum print_line_t trace_print_printk_msg_only(struct trace_iterator *iter)
{
	auto *field = entry_as<struct print_entry>(iter, TRACE_PRINT);
	return partial_or_handled(trace_seq_printf(&iter->seq, "%s", field->buf));
}

// The built-in types' printer tables and records; registered at start-up.
constinit struct trace_event_functions trace_fn_funcs = {trace_fn_trace, trace_fn_raw, trace_fn_hex, trace_fn_bin};
constinit struct trace_event_functions trace_ctx_funcs = {trace_ctxwake_print<TRACE_CTX>, trace_ctxwake_raw<TRACE_CTX>,
							 trace_ctxwake_hex<TRACE_CTX>, trace_ctxwake_bin<TRACE_CTX>};
constinit struct trace_event_functions trace_wake_funcs = {
	trace_ctxwake_print<TRACE_WAKE>, trace_ctxwake_raw<TRACE_WAKE>, trace_ctxwake_hex<TRACE_WAKE>,
	trace_ctxwake_bin<TRACE_WAKE>};
constinit struct trace_event_functions trace_stack_funcs = {trace_stack_print, nullptr, nullptr, nullptr};
constinit struct trace_event_functions trace_user_stack_funcs = {trace_user_stack_print, nullptr, nullptr, nullptr};
constinit struct trace_event_functions trace_bputs_funcs = {trace_bputs_print, trace_bputs_raw, nullptr, nullptr};
constinit struct trace_event_functions trace_bprint_funcs = {trace_bprint_print, trace_bprint_raw, nullptr, nullptr};
constinit struct trace_event_functions trace_print_funcs = {trace_print_print, trace_print_raw, nullptr, nullptr};

namespace {

constinit struct trace_event builtin_events[] = {
	{{}, {}, TRACE_FN, &trace_fn_funcs},		 {{}, {}, TRACE_CTX, &trace_ctx_funcs},
	{{}, {}, TRACE_WAKE, &trace_wake_funcs},	 {{}, {}, TRACE_STACK, &trace_stack_funcs},
	{{}, {}, TRACE_USER_STACK, &trace_user_stack_funcs}, {{}, {}, TRACE_BPUTS, &trace_bputs_funcs},
	{{}, {}, TRACE_BPRINT, &trace_bprint_funcs},	 {{}, {}, TRACE_PRINT, &trace_print_funcs},
};

} // namespace

static int __init init_events(void)
{
	for (struct trace_event &event : builtin_events) {
		if (!register_ftrace_event(&event)) {
			printk(KERN_WARNING "event %d failed to register\n", event.type);
			WARN_ON_ONCE(1);
		}
	}
	return 0;
}
early_initcall(init_events);

// ---- Printers of generated events ---------------------------------------------------

extern "C" int ftrace_raw_output_prep(struct trace_iterator *iter, struct trace_event *trace_event)
{
	struct trace_entry *entry = iter->ent;
	if (entry->type != trace_event->type) {
		WARN_ON_ONCE(1);
		return TRACE_TYPE_UNHANDLED;
	}
	auto *event = container_of(trace_event, struct ftrace_event_call, event);
	trace_seq_init(&iter->tmp_seq);
	if (!trace_seq_printf(&iter->seq, "%s: ", ftrace_event_name(event)))
		return TRACE_TYPE_PARTIAL_LINE;
	return 0;
}
EXPORT_SYMBOL(ftrace_raw_output_prep);

extern "C" enum print_line_t ftrace_output_record(struct trace_iterator *iter, struct trace_event *event,
						  void (*print)(struct trace_seq *s, struct trace_seq *tmp,
								const void *rec))
{
	const int ret = ftrace_raw_output_prep(iter, event);
	if (ret)
		return static_cast<enum print_line_t>(ret);
	print(&iter->seq, &iter->tmp_seq, iter->ent);
	trace_seq_putc(&iter->seq, '\n');
	return iter->seq.full ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

namespace {

// A field's value widened to 64 bits as its signedness says.
u64 field_value(const u8 *rec, const struct ftrace_field_desc &f)
{
	const u8 *at = rec + f.offset;
	switch (f.size) {
	case 1:
		return f.is_signed ? static_cast<u64>(static_cast<s64>(static_cast<s8>(*at))) : *at;
	case 2: {
		u16 v;
		memcpy(&v, at, sizeof(v));
		return f.is_signed ? static_cast<u64>(static_cast<s64>(static_cast<s16>(v))) : v;
	}
	case 4: {
		u32 v;
		memcpy(&v, at, sizeof(v));
		return f.is_signed ? static_cast<u64>(static_cast<s64>(static_cast<s32>(v))) : v;
	}
	default: {
		u64 v;
		memcpy(&v, at, sizeof(v));
		return v;
	}
	}
}

} // namespace

// Prints the format a piece at a time: each piece is one conversion and
// the plain text up to the next, printed with the field its argument
// names, converted to the type the conversion reads. The format was
// checked against the fields when the event was built.
extern "C" void ftrace_print_fields(struct trace_seq *s, const void *rec, const char *print_fmt,
				    const struct ftrace_field_desc *fields, size_t nr)
{
	const auto *r = static_cast<const u8 *>(rec);
	const char *p = ftrace_fmt::format_start(print_fmt);
	const char *end = ftrace_fmt::format_end(p);
	const char *args = end + 1;
	ftrace_fmt::conversion conv = ftrace_fmt::next_conversion(p, end);
	trace_seq_putmem(s, p, (conv.start ? conv.start : end) - p);
	while (conv.start) {
		const ftrace_fmt::conversion next = ftrace_fmt::next_conversion(conv.end, end);
		char piece[ftrace_fmt::max_piece];
		const size_t len = (next.start ? next.start : end) - conv.start;
		memcpy(piece, conv.start, len);
		piece[len] = 0;
		const ftrace_fmt::argument arg = ftrace_fmt::next_argument(args);
		const struct ftrace_field_desc &f = fields[ftrace_fmt::field_index(fields, nr, arg)];
		const u64 v = conv.letter == 's' ? 0 : field_value(r, f);
		const bool is_signed = conv.letter == 'd' || conv.letter == 'i';
		if (conv.letter == 's') {
			const char *str;
			switch (ftrace_fmt::string_kind(f)) {
			case ftrace_fmt::string_field::data_loc:
				str = ftrace_get_str(rec, static_cast<u32>(field_value(r, f)));
				break;
			case ftrace_fmt::string_field::pointer:
				str = reinterpret_cast<const char *>(field_value(r, f));
				break;
			default:
				str = reinterpret_cast<const char *>(r + f.offset);
				break;
			}
			trace_seq_printf(s, piece, str);
		} else if (conv.letter == 'p') {
			trace_seq_printf(s, piece, reinterpret_cast<void *>(v));
		} else if (conv.qualifier == 'L') {
			if (is_signed)
				trace_seq_printf(s, piece, static_cast<long long>(v));
			else
				trace_seq_printf(s, piece, static_cast<unsigned long long>(v));
		} else if (conv.qualifier) {
			if (is_signed)
				trace_seq_printf(s, piece, static_cast<long>(v));
			else
				trace_seq_printf(s, piece, static_cast<unsigned long>(v));
		} else if (is_signed || conv.letter == 'c') {
			trace_seq_printf(s, piece, static_cast<int>(v));
		} else {
			trace_seq_printf(s, piece, static_cast<unsigned int>(v));
		}
		args = arg.end;
		conv = next;
	}
}

extern "C" const char *ftrace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
					      const struct trace_print_flags *flag_array)
{
	const char *ret = reinterpret_cast<const char *>(p->buffer + p->len);
	bool first = true;
	for (int i = 0; flag_array[i].name && flags; i++) {
		const unsigned long mask = flag_array[i].mask;
		if ((flags & mask) != mask)
			continue;
		if (!first && delim)
			trace_seq_puts(p, delim);
		first = false;
		trace_seq_puts(p, flag_array[i].name);
		flags &= ~mask;
	}
	if (flags) {
		if (!first && delim)
			trace_seq_puts(p, delim);
		trace_seq_printf(p, "0x%lx", flags);
	}
	trace_seq_putc(p, 0);
	return ret;
}
EXPORT_SYMBOL(ftrace_print_flags_seq);

extern "C" const char *ftrace_print_symbols_seq(struct trace_seq *p, unsigned long val,
						const struct trace_print_flags *symbol_array)
{
	const char *ret = reinterpret_cast<const char *>(p->buffer + p->len);
	int i;
	for (i = 0; symbol_array[i].name; i++) {
		if (val == symbol_array[i].mask)
			break;
	}
	if (symbol_array[i].name && symbol_array[i].name[0])
		trace_seq_puts(p, symbol_array[i].name);
	else
		trace_seq_printf(p, "0x%lx", val);
	trace_seq_putc(p, 0);
	return ret;
}
EXPORT_SYMBOL(ftrace_print_symbols_seq);
