// Trace events: the header every tracing record starts with, the record
// types and their printers, and the registry of named events (one
// ftrace_event_call per event, one ftrace_event_file per event and trace
// instance) that the events directory of each instance shows.
#pragma once

#include <asm/perf_event.h>
#include <asm/ptrace.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/trace_regex.h>
#include <varno/types.h>

struct dentry;
struct event_filter;
struct hlist_head;
struct module;
struct perf_event;
struct ring_buffer;
struct ring_buffer_event;
struct trace_array;
struct trace_iterator;
struct trace_seq;
struct tracepoint;
struct task_struct;

struct trace_entry {
	unsigned short type;
	unsigned char flags;
	unsigned char preempt_count;
	int pid;
};
static_assert(sizeof(struct trace_entry) == 8);
static_assert(__builtin_offsetof(struct trace_entry, flags) == 2);
static_assert(__builtin_offsetof(struct trace_entry, preempt_count) == 3);
static_assert(__builtin_offsetof(struct trace_entry, pid) == 4);

// A variable-length field's location in its record: the offset in the low
// 16 bits, the length (with the terminating NUL) in the high 16 bits.
constexpr u32 trace_data_loc(u32 offset, u32 length)
{
	return (length << 16) | (offset & 0xffff);
}

// ---- Record types and their printers ---------------------------------------------

enum print_line_t : int {
	TRACE_TYPE_PARTIAL_LINE = 0, // the text buffer filled up
	TRACE_TYPE_HANDLED = 1,
	TRACE_TYPE_UNHANDLED = 2,
	TRACE_TYPE_NO_CONSUME = 3,
};

struct trace_event;
using trace_print_func = enum print_line_t (*)(struct trace_iterator *iter, int flags, struct trace_event *event);

// A record type's printers, one per output option.
struct trace_event_functions {
	trace_print_func trace;
	trace_print_func raw;
	trace_print_func hex;
	trace_print_func binary;
};

// One registered record type.
struct trace_event {
	struct hlist_node node; // in its type's hash chain
	struct list_head list;	// among the dynamically numbered types, in order
	int type;
	struct trace_event_functions *funcs;
};

// One name of a flag set or of a symbolic value; tables end with a null name.
struct trace_print_flags {
	unsigned long mask;
	const char *name;
};

// ---- The event registry ---------------------------------------------------------------

enum trace_reg {
	TRACE_REG_REGISTER = 0,
	TRACE_REG_UNREGISTER = 1,
	TRACE_REG_PERF_REGISTER = 2,
	TRACE_REG_PERF_UNREGISTER = 3,
	TRACE_REG_PERF_OPEN = 4,
	TRACE_REG_PERF_CLOSE = 5,
	TRACE_REG_PERF_ADD = 6,
	TRACE_REG_PERF_DEL = 7,
};


// How a filter compares a field.
enum {
	FILTER_OTHER = 0,
	FILTER_STATIC_STRING = 1,
	FILTER_DYN_STRING = 2,
	FILTER_PTR_STRING = 3,
	FILTER_TRACE_FN = 4,
};

// One field of an event's record.
struct ftrace_event_field {
	struct list_head link;
	const char *name;
	const char *type; // the C type as text
	int filter_type;
	int offset;
	int size;
	int is_signed;
};

struct ftrace_event_call;

// What the events of one record layout share.
struct ftrace_event_class {
	const char *system;
	void *probe;	  // the tracepoint probe that records into an instance
	void *perf_probe; // the one that records for perf
	int (*reg)(struct ftrace_event_call *event, enum trace_reg type, void *data);
	int (*define_fields)(struct ftrace_event_call *event);
	struct list_head *(*get_fields)(struct ftrace_event_call *event);
	struct list_head fields; // newest first
	int (*raw_init)(struct ftrace_event_call *event);
};

// Bits of ftrace_event_call.flags.
inline constexpr int TRACE_EVENT_FL_FILTERED_BIT = 0;
inline constexpr int TRACE_EVENT_FL_CAP_ANY_BIT = 1;
inline constexpr int TRACE_EVENT_FL_NO_SET_FILTER_BIT = 2;
inline constexpr int TRACE_EVENT_FL_IGNORE_ENABLE_BIT = 3;
inline constexpr int TRACE_EVENT_FL_WAS_ENABLED_BIT = 4;
inline constexpr int TRACE_EVENT_FL_USE_CALL_FILTER_BIT = 5;
inline constexpr int TRACE_EVENT_FL_TRACEPOINT_BIT = 6;
inline constexpr int TRACE_EVENT_FL_FILTERED = 1 << TRACE_EVENT_FL_FILTERED_BIT;
inline constexpr int TRACE_EVENT_FL_CAP_ANY = 1 << TRACE_EVENT_FL_CAP_ANY_BIT;
inline constexpr int TRACE_EVENT_FL_NO_SET_FILTER = 1 << TRACE_EVENT_FL_NO_SET_FILTER_BIT;
inline constexpr int TRACE_EVENT_FL_IGNORE_ENABLE = 1 << TRACE_EVENT_FL_IGNORE_ENABLE_BIT;
inline constexpr int TRACE_EVENT_FL_WAS_ENABLED = 1 << TRACE_EVENT_FL_WAS_ENABLED_BIT;
inline constexpr int TRACE_EVENT_FL_USE_CALL_FILTER = 1 << TRACE_EVENT_FL_USE_CALL_FILTER_BIT;
inline constexpr int TRACE_EVENT_FL_TRACEPOINT = 1 << TRACE_EVENT_FL_TRACEPOINT_BIT;

// One event.
struct ftrace_event_call {
	struct list_head list; // on ftrace_events
	struct ftrace_event_class *class_;
	union {
		const char *name;
		struct tracepoint *tp; // with TRACE_EVENT_FL_TRACEPOINT
	};
	struct trace_event event; // event.type is the event's id
	const char *print_fmt;
	struct event_filter *filter; // with TRACE_EVENT_FL_USE_CALL_FILTER
	void *files;
	struct module *mod;
	void *data;
	int flags;
	int perf_refcount;
	struct hlist_head *perf_events; // per CPU
	int (*perf_perm)(struct ftrace_event_call *event, struct perf_event *p_event);
};

// The event's name: its tracepoint's, or its own.
inline const char *ftrace_event_name(struct ftrace_event_call *call)
{
	if (call->flags & TRACE_EVENT_FL_TRACEPOINT)
		return *reinterpret_cast<const char *const *>(call->tp); // a tracepoint starts with its name
	return call->name;
}

// Bits of ftrace_event_file.flags.
inline constexpr int FTRACE_EVENT_FL_ENABLED_BIT = 0;
inline constexpr int FTRACE_EVENT_FL_RECORDED_CMD_BIT = 1;
inline constexpr int FTRACE_EVENT_FL_FILTERED_BIT = 2;
inline constexpr int FTRACE_EVENT_FL_NO_SET_FILTER_BIT = 3;
inline constexpr int FTRACE_EVENT_FL_SOFT_MODE_BIT = 4;
inline constexpr int FTRACE_EVENT_FL_SOFT_DISABLED_BIT = 5;
inline constexpr int FTRACE_EVENT_FL_TRIGGER_MODE_BIT = 6;
inline constexpr int FTRACE_EVENT_FL_TRIGGER_COND_BIT = 7;
inline constexpr unsigned long FTRACE_EVENT_FL_ENABLED = 1UL << FTRACE_EVENT_FL_ENABLED_BIT;
inline constexpr unsigned long FTRACE_EVENT_FL_RECORDED_CMD = 1UL << FTRACE_EVENT_FL_RECORDED_CMD_BIT;
inline constexpr unsigned long FTRACE_EVENT_FL_FILTERED = 1UL << FTRACE_EVENT_FL_FILTERED_BIT;
inline constexpr unsigned long FTRACE_EVENT_FL_NO_SET_FILTER = 1UL << FTRACE_EVENT_FL_NO_SET_FILTER_BIT;
inline constexpr unsigned long FTRACE_EVENT_FL_SOFT_MODE = 1UL << FTRACE_EVENT_FL_SOFT_MODE_BIT;
inline constexpr unsigned long FTRACE_EVENT_FL_SOFT_DISABLED = 1UL << FTRACE_EVENT_FL_SOFT_DISABLED_BIT;
inline constexpr unsigned long FTRACE_EVENT_FL_TRIGGER_MODE = 1UL << FTRACE_EVENT_FL_TRIGGER_MODE_BIT;
inline constexpr unsigned long FTRACE_EVENT_FL_TRIGGER_COND = 1UL << FTRACE_EVENT_FL_TRIGGER_COND_BIT;

struct ftrace_subsystem_dir;

// One event in one trace instance. Flags change only by atomic bit
// operations: probes read them without locks.
struct ftrace_event_file {
	struct list_head list; // on the instance's events
	struct ftrace_event_call *event_call;
	struct event_filter *filter;
	struct dentry *dir;
	struct trace_array *tr;
	struct ftrace_subsystem_dir *system;
	struct list_head triggers;
	unsigned long flags;
	atomic_t sm_ref; // soft-mode users
	atomic_t tm_ref; // trigger-mode users
};

// One system (group of events), shared by all instances.
struct event_subsystem {
	struct list_head list; // on event_subsystems
	const char *name;
	struct event_filter *filter;
	int ref_count; // bits 0-30; bit 31: `name` is a private copy
};

// One system within one instance.
struct ftrace_subsystem_dir {
	struct list_head list; // on the instance's systems
	struct event_subsystem *subsystem;
	struct trace_array *tr;
	struct dentry *entry;
	int ref_count;
	int nr_events;
};

// A record being written by an event's probe.
struct ftrace_event_buffer {
	struct ring_buffer *buffer;
	struct ring_buffer_event *event;
	struct ftrace_event_file *ftrace_file;
	void *entry;
	unsigned long flags;
	int pc;
};

// One enable_event/disable_event function probe.
struct event_probe_data {
	struct ftrace_event_file *file;
	unsigned long count; // all ones: unlimited
	int ref;
	bool enable;
};

// The kinds of event triggers; a set of them is a bit mask.
enum event_trigger_type {
	ETT_NONE = 0,
	ETT_TRACE_ONOFF = 1 << 0,
	ETT_SNAPSHOT = 1 << 1,
	ETT_STACKTRACE = 1 << 2,
	ETT_EVENT_ENABLE = 1 << 3,
};

extern "C" {
// Runs the triggers of an event file: without a record, every one; with
// one, those whose filter it passes, answering the kinds that run after
// the record is committed (for event_triggers_post_call).
enum event_trigger_type event_triggers_call(struct ftrace_event_file *file, void *rec);
void event_triggers_post_call(struct ftrace_event_file *file, enum event_trigger_type tt);
// Remove every trigger of an instance, or of one event file, releasing
// what they hold (event_mutex held).
void clear_event_triggers(struct trace_array *tr);
void clear_event_file_triggers(struct ftrace_event_file *file);
}

extern "C" {
// Guards the registry, the event files and their flags.
extern struct mutex event_mutex;
extern struct list_head ftrace_events;

int ftrace_event_reg(struct ftrace_event_call *event, enum trace_reg type, void *data);
int trace_event_raw_init(struct ftrace_event_call *call);
int trace_define_field(struct ftrace_event_call *call, const char *type, const char *name, int offset, int size,
		       int is_signed, int filter_type);
int __trace_define_field(struct list_head *head, const char *type, const char *name, int offset, int size,
			 int is_signed, int filter_type);
struct list_head *trace_get_fields(struct ftrace_event_call *event_call);
void trace_destroy_fields(struct ftrace_event_call *call);
struct ftrace_event_field *trace_find_event_field(struct ftrace_event_call *call, const char *name);
// Whether the event is the core "function" record.
bool ftrace_event_is_function(struct ftrace_event_call *call);
int filter_assign_type(const char *type);

// Event filters (kernel/trace/trace_events_filter*.cpp). A filter made by
// create_event_filter always comes back, carrying at least its text and
// any error; free it with free_event_filter.
int create_event_filter(struct ftrace_event_call *call, const char *filter_str, bool set_str,
			struct event_filter **filterp);
void free_event_filter(struct event_filter *filter);
// 1 when the record passes; with no filter or no tree, every record does.
int filter_match_preds(struct event_filter *filter, void *rec);
// Both under event_mutex.
int apply_event_filter(struct ftrace_event_file *file, char *filter_string);
int apply_subsystem_event_filter(struct ftrace_subsystem_dir *dir, char *filter_string);
void print_event_filter(struct ftrace_event_file *file, struct trace_seq *s);
void print_subsystem_event_filter(struct event_subsystem *system, struct trace_seq *s);
void destroy_preds(struct ftrace_event_file *file);
void destroy_call_preds(struct ftrace_event_call *call);

void *ftrace_event_buffer_reserve(struct ftrace_event_buffer *fbuffer, struct ftrace_event_file *ftrace_file,
				  unsigned long len);
void ftrace_event_buffer_commit(struct ftrace_event_buffer *fbuffer);
struct ring_buffer_event *trace_event_buffer_lock_reserve(struct ring_buffer **current_buffer,
							  struct ftrace_event_file *ftrace_file, int type,
							  unsigned long len, unsigned long flags, int pc);
// 1 when the record was discarded by the event's filter.
int filter_check_discard(struct ftrace_event_file *file, void *rec, struct ring_buffer *buffer,
			 struct ring_buffer_event *event);

int trace_event_enable_disable(struct ftrace_event_file *file, int enable, int soft_disable);
int trace_set_clr_event(const char *system, const char *event, int set);
int ftrace_set_clr_event(struct trace_array *tr, char *buf, int set);
void trace_event_enable_cmd_record(bool enable);
struct ftrace_event_file *find_event_file(struct trace_array *tr, const char *system, const char *event);

int trace_add_event_call(struct ftrace_event_call *call);
int trace_remove_event_call(struct ftrace_event_call *call);
int event_trace_add_tracer(struct dentry *parent, struct trace_array *tr);
int event_trace_del_tracer(struct trace_array *tr);
struct trace_array *top_trace_array(void);
// The module notifier: a coming module's events join the registry and
// every instance, a going module's leave.
struct notifier_block;
int trace_module_notify(struct notifier_block *nb, unsigned long val, void *data);

// Printers of generated events: the line's start ("NAME: "), 0 to go on;
// and the decoders of flag sets, into `p`, answering the decoded text.
int ftrace_raw_output_prep(struct trace_iterator *iter, struct trace_event *event);
const char *ftrace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
				   const struct trace_print_flags *flag_array);
const char *ftrace_print_symbols_seq(struct trace_seq *p, unsigned long val,
				     const struct trace_print_flags *symbol_array);
// The whole line of a generated event: the start, `print` with the line
// and scratch sequences and the record, then "\n".
enum print_line_t ftrace_output_record(struct trace_iterator *iter, struct trace_event *event,
				       void (*print)(struct trace_seq *s, struct trace_seq *tmp, const void *rec));
}

// ---- Generated events ----------------------------------------------------------------
//
// An event class is a record type (a struct starting with trace_entry,
// with an assign(args...) member that fills it from the tracepoint's
// arguments), a table of its fields, and a print function. The templates
// below make the class's probe, field definition and printer from them.

// One field of a class, in declaration order.
struct ftrace_field_desc {
	const char *type;
	const char *name;
	int offset;
	int size;
	int is_signed;
	int filter_type; // FILTER_OTHER for generated classes
};

// Variable-length strings of a record: each is a location word in the
// fixed part (offset and length, see trace_data_loc) and its bytes, with
// the NUL, after the fixed part in field order. A missing string is
// recorded as "(null)".
inline const char *ftrace_str_or_null(const char *str) { return str ? str : "(null)"; }
inline size_t ftrace_str_size(const char *str) { return __builtin_strlen(ftrace_str_or_null(str)) + 1; }

// Fills the strings of a record of `fixed` bytes at `rec` in order.
class ftrace_str_packer {
public:
	ftrace_str_packer(void *rec, size_t fixed) : rec_(static_cast<char *>(rec)), tail_(fixed) {}
	void assign(u32 *loc, const char *str)
	{
		const char *s = ftrace_str_or_null(str);
		const size_t len = __builtin_strlen(s) + 1;
		__builtin_memcpy(rec_ + tail_, s, len);
		*loc = trace_data_loc(static_cast<u32>(tail_), static_cast<u32>(len));
		tail_ += len;
	}

private:
	char *rec_;
	size_t tail_;
};

// The string a location word names in its record.
inline const char *ftrace_get_str(const void *rec, u32 loc)
{
	return static_cast<const char *>(rec) + (loc & 0xffff);
}

// Whether every probe of an event file is to make its record: the
// unconditional triggers run first, without one, and a soft-disabled file
// makes none. Conditional triggers need the record: then it is made, and
// its commit runs them and discards it when the file is soft-disabled.
// Always inlined, as it lies inside record writers that may not be probed.
__always_inline bool ftrace_event_record_wanted(struct ftrace_event_file *file)
{
	if (test_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags))
		return true;
	if (test_bit(FTRACE_EVENT_FL_TRIGGER_MODE_BIT, &file->flags))
		event_triggers_call(file, nullptr);
	return !test_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
}

// The probe of a class: records into the event file's instance. A record
// with strings also has a static dynamic_size(args...) (the sum of their
// ftrace_str_size) and fills them in assign.
template <typename Record, typename... Args>
void ftrace_raw_event(void *data, Args... args)
{
	auto *file = static_cast<struct ftrace_event_file *>(data);
	if (!ftrace_event_record_wanted(file))
		return;
	size_t len = sizeof(Record);
	if constexpr (requires { Record::dynamic_size(args...); })
		len += Record::dynamic_size(args...);
	struct ftrace_event_buffer fbuffer;
	auto *entry = static_cast<Record *>(ftrace_event_buffer_reserve(&fbuffer, file, len));
	if (!entry)
		return;
	entry->assign(args...);
	ftrace_event_buffer_commit(&fbuffer);
}

// The perf side of a class: the scratch record of one perf record (with
// the common header filled), and its delivery to the perf events on the
// list (which releases the recursion level `rctx`).
struct pt_regs;
extern "C" void *perf_trace_buf_prepare(int size, unsigned short type, struct pt_regs *regs, int *rctxp);
extern "C" void perf_tp_event(u64 addr, u64 count, void *record, int entry_size, struct pt_regs *regs,
			      struct hlist_head *head, int rctx, struct task_struct *task);

// A perf record's size: the raw sample's 4-byte size word and the record
// together end on an 8-byte boundary.
constexpr int ftrace_perf_record_size(size_t len)
{
	return static_cast<int>(((len + sizeof(u32) + sizeof(u64) - 1) & ~(sizeof(u64) - 1)) - sizeof(u32));
}

// The perf writer of a class: registered on the tracepoint with the event
// as its data while perf events use the event; builds the record for the
// perf events scheduled on this CPU.
template <typename Record, typename... Args>
void ftrace_perf_event(void *data, Args... args)
{
	auto *call = static_cast<struct ftrace_event_call *>(data);
	struct hlist_head *head = this_cpu_ptr(call->perf_events);
	if (hlist_empty(head))
		return;
	size_t len = sizeof(Record);
	if constexpr (requires { Record::dynamic_size(args...); })
		len += Record::dynamic_size(args...);
	const int size = ftrace_perf_record_size(len);
	struct pt_regs regs;
	perf_fetch_caller_regs(&regs);
	int rctx;
	auto *entry = static_cast<Record *>(
		perf_trace_buf_prepare(size, static_cast<unsigned short>(call->event.type), &regs, &rctx));
	if (!entry)
		return;
	entry->assign(args...);
	perf_tp_event(0, 1, entry, size, &regs, head, rctx, nullptr);
}

// The field definition of a class: every field in declaration order,
// stopping at the first error (a variable-length string's included).
template <const auto &Fields>
int ftrace_define_fields(struct ftrace_event_call *call)
{
	int ret = 0;
	for (const struct ftrace_field_desc &f : Fields) {
		ret = trace_define_field(call, f.type, f.name, f.offset, f.size, f.is_signed, f.filter_type);
		if (ret)
			return ret;
	}
	return ret;
}

// ---- Printing a record by its format text --------------------------------------------
//
// Most events print just what their format text says: a printf format in
// double quotes, then one field per conversion, written REC->name (or
// __get_str(name) for a variable-length string). Such an event needs no
// printer of its own: ftrace_print_fields reads the text and the class's
// field table and prints each field through its conversion. The text is
// checked against the table when the event is built.

// A format text's walk: the quoted format, its conversions and its field
// references, shared by the build-time check and the printer.
namespace ftrace_fmt {

// One conversion of the format: the characters from '%' to the
// conversion letter, its letter, and its size qualifier ('l' for long,
// 'L' for long long, 'z' for size_t, 0 for int and shorter).
struct conversion {
	const char *start;
	const char *end; // one past the letter
	char letter;
	char qualifier;
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ident(char c) { return c == '_' || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The format's first character (after the opening quote), or null when
// the text does not start with one.
constexpr const char *format_start(const char *text) { return text[0] == '"' ? text + 1 : nullptr; }

// The closing quote of the format starting at `p`; null at a backslash
// (the printer copies the format as it stands) or at the text's end.
constexpr const char *format_end(const char *p)
{
	for (; *p && *p != '"'; p++)
		if (*p == '\\')
			return nullptr;
	return *p ? p : nullptr;
}

// The next conversion at or after `p` before `end`; start is null when
// there is none, letter 0 when the one found is not one the printer
// passes ("%%" included).
constexpr conversion next_conversion(const char *p, const char *end)
{
	while (p < end && *p != '%')
		p++;
	if (p >= end)
		return {nullptr, end, 0, 0};
	const char *q = p + 1;
	while (q < end && (*q == '-' || *q == '+' || *q == ' ' || *q == '#' || *q == '0'))
		q++;
	while (q < end && is_digit(*q))
		q++;
	if (q < end && *q == '.') {
		q++;
		while (q < end && is_digit(*q))
			q++;
	}
	char qualifier = 0;
	if (q < end && *q == 'h') {
		q++;
		if (q < end && *q == 'h')
			q++;
	} else if (q < end && (*q == 'l' || *q == 'L' || *q == 'z')) {
		qualifier = *q;
		if (*q == 'l' && q + 1 < end && q[1] == 'l') {
			qualifier = 'L';
			q++;
		}
		q++;
	}
	if (q >= end)
		return {p, end, 0, 0};
	const char letter = *q;
	switch (letter) {
	case 'd':
	case 'i':
	case 'u':
	case 'x':
	case 'X':
	case 'o':
	case 'c':
	case 's':
	case 'p':
		return {p, q + 1, letter, qualifier};
	default:
		return {p, q + 1, 0, 0};
	}
}

// The field an argument names: `p` at ", REC->name" or ", __get_str(name)";
// the name's first character and length, where the argument ends, and
// the cast written before REC, if any: 'p' for "(void *)", 'L', 'l' or
// 'i' for a cast to the type of that qualifier (the cast the conversion
// makes anyway), 'x' for any other.
struct argument {
	const char *name;
	int length;
	const char *end; // null when the argument is not a field reference
	char cast;
};

constexpr bool starts_with(const char *p, const char *prefix)
{
	for (; *prefix; p++, prefix++)
		if (*p != *prefix)
			return false;
	return true;
}

constexpr char cast_kind(const char *p)
{
	if (starts_with(p, "(void *)"))
		return 'p';
	if (starts_with(p, "(unsigned long long)") || starts_with(p, "(long long)"))
		return 'L';
	if (starts_with(p, "(unsigned long)") || starts_with(p, "(long)"))
		return 'l';
	if (starts_with(p, "(unsigned int)") || starts_with(p, "(int)"))
		return 'i';
	return 'x';
}

constexpr argument next_argument(const char *p)
{
	if (!starts_with(p, ", "))
		return {nullptr, 0, nullptr, 0};
	p += 2;
	char cast = 0;
	if (*p == '(') {
		cast = cast_kind(p);
		while (*p && *p != ')')
			p++;
		if (*p++ != ')')
			return {nullptr, 0, nullptr, 0};
		if (*p == ' ')
			p++;
	}
	const bool str = starts_with(p, "__get_str(");
	if (!str && !starts_with(p, "REC->"))
		return {nullptr, 0, nullptr, 0};
	p += str ? 10 : 5;
	const char *name = p;
	while (is_ident(*p))
		p++;
	const int length = static_cast<int>(p - name);
	if (!length || (str && *p++ != ')'))
		return {nullptr, 0, nullptr, 0};
	return {name, length, p, cast};
}

// Whether a cast written in the text is the one the conversion makes.
constexpr bool cast_fits(char cast, const conversion &conv)
{
	switch (cast) {
	case 0:
		return true;
	case 'p':
		return conv.letter == 'p';
	case 'L':
		return conv.qualifier == 'L';
	case 'l':
		return conv.qualifier == 'l' || conv.qualifier == 'z';
	case 'i':
		return !conv.qualifier && conv.letter != 's' && conv.letter != 'p';
	default:
		return false;
	}
}

constexpr bool same_name(const char *a, const char *name, int length)
{
	for (int i = 0; i < length; i++)
		if (a[i] != name[i])
			return false;
	return a[length] == 0;
}

// A field's name without the bound some tables write after it ("comm[16]").
constexpr bool same_field_name(const char *field, const char *name, int length)
{
	for (int i = 0; i < length; i++)
		if (field[i] != name[i])
			return false;
	return field[length] == 0 || field[length] == '[';
}

constexpr bool has_bound(const char *name)
{
	for (; *name; name++)
		if (*name == '[')
			return true;
	return false;
}

// How a field holds the string a "%s" prints.
enum class string_field { none, array, data_loc, pointer };
constexpr string_field string_kind(const ftrace_field_desc &f)
{
	if (starts_with(f.type, "char[") || (same_name(f.type, "char", 4) && has_bound(f.name)))
		return string_field::array;
	if (starts_with(f.type, "__data_loc "))
		return string_field::data_loc;
	if (same_name(f.type, "const char *", 12) || same_name(f.type, "char *", 6))
		return string_field::pointer;
	return string_field::none;
}

// The index of the field an argument names, or -1.
constexpr int field_index(const ftrace_field_desc *fields, size_t nr, const argument &arg)
{
	for (size_t i = 0; i < nr; i++)
		if (same_field_name(fields[i].name, arg.name, arg.length))
			return static_cast<int>(i);
	return -1;
}

// The longest format the printer copies a piece of at a time.
inline constexpr size_t max_piece = 128;

// Whether the printer prints `text` over `fields` as it reads: one field
// of a fitting kind for each conversion, and nothing after the last.
constexpr bool prints_fields(const char *text, const ftrace_field_desc *fields, size_t nr)
{
	const char *p = format_start(text);
	const char *end = p ? format_end(p) : nullptr;
	if (!end)
		return false;
	const char *args = end + 1;
	for (const char *c = p; c < end; c++)
		if (*c == '%' && c + 1 < end && c[1] == '%')
			return false;
	conversion conv = next_conversion(p, end);
	for (;;) {
		if (!conv.start)
			return *args == 0;
		if (!conv.letter)
			return false;
		const conversion next = next_conversion(conv.end, end);
		if ((next.start ? next.start : end) - conv.start >= static_cast<long>(max_piece))
			return false;
		const argument arg = next_argument(args);
		if (!arg.end || !cast_fits(arg.cast, conv))
			return false;
		const int i = field_index(fields, nr, arg);
		if (i < 0)
			return false;
		const ftrace_field_desc &f = fields[i];
		if ((conv.letter == 's' || conv.letter == 'p') && conv.qualifier)
			return false;
		const string_field kind = string_kind(f);
		if (conv.letter == 's' ? kind == string_field::none
				       : kind == string_field::array || kind == string_field::data_loc || f.size > 8 ||
						 (conv.letter == 'p' && f.size != 8))
			return false;
		args = arg.end;
		conv = next;
	}
}

} // namespace ftrace_fmt

extern "C" void ftrace_print_fields(struct trace_seq *s, const void *rec, const char *print_fmt,
				    const struct ftrace_field_desc *fields, size_t nr);

// The printer of a class whose format text names its fields.
template <typename Record, const auto &Fields, const auto &PrintFmt>
void ftrace_print_by_format(struct trace_seq *s, struct trace_seq *, const Record *rec)
{
	constexpr size_t nr = sizeof(Fields) / sizeof(Fields[0]);
	static_assert(ftrace_fmt::prints_fields(PrintFmt, Fields, nr),
		      "the format text names a field the class does not have, or a conversion that does not fit it");
	ftrace_print_fields(s, rec, PrintFmt, Fields, nr);
}

// The printer of a class: `Print` writes the text of one record.
template <typename Record, void (*Print)(struct trace_seq *s, struct trace_seq *tmp, const Record *rec)>
enum print_line_t ftrace_raw_output(struct trace_iterator *iter, int, struct trace_event *event)
{
	return ftrace_output_record(iter, event, [](struct trace_seq *s, struct trace_seq *tmp, const void *rec) {
		Print(s, tmp, static_cast<const Record *>(rec));
	});
}

// A print description joined at compile time from pieces (a shared flag
// table written out in several descriptions):
//   constexpr ftrace_fmt_join fmt{"\"a=%s\", ", table, ""};  fmt.text
template <size_t... N>
struct ftrace_fmt_join {
	char text[(N + ...) - sizeof...(N) + 1] = {};
	constexpr ftrace_fmt_join(const char (&...parts)[N])
	{
		size_t at = 0;
		auto put = [&](const char *part, size_t n) {
			for (size_t i = 0; i + 1 < n; i++)
				text[at++] = part[i];
		};
		(put(parts, N), ...);
		text[at] = 0;
	}
};

// The name of an event system, as a template argument.
template <size_t N>
struct ftrace_system_name {
	char text[N] = {};
	constexpr ftrace_system_name(const char (&name)[N])
	{
		for (size_t i = 0; i < N; i++)
			text[i] = name[i];
	}
};

// The class of a generated record layout: its system, its field table,
// its record type and the arguments of its tracepoints. One object for
// each set of these:
//   ftrace_event_class_of<"irq", softirq_fields, softirq_record, unsigned int>
// The probes are stored as data pointers: their casts are address
// constants, so the object is still initialised statically (no constinit:
// the language does not count the cast as constant, and the build's
// global-constructor check holds to it instead).
template <ftrace_system_name System, const auto &Fields, typename Record, typename... Args>
inline struct ftrace_event_class ftrace_event_class_of = {
	.system = System.text,
	.probe = reinterpret_cast<void *>(ftrace_raw_event<Record, Args...>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<Record, Args...>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<Fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT((ftrace_event_class_of<System, Fields, Record, Args...>.fields)),
	.raw_init = trace_event_raw_init,
};

// The record type a print function prints.
template <typename Print>
struct ftrace_printed_record;
template <typename Record>
struct ftrace_printed_record<void (*)(struct trace_seq *, struct trace_seq *, const Record *)> {
	using type = Record;
};

// The printers of the events a print function prints: the text one only.
template <auto Print>
inline struct trace_event_functions ftrace_event_funcs = {
	ftrace_raw_output<typename ftrace_printed_record<decltype(Print)>::type, Print>, nullptr, nullptr, nullptr};

// The events of a class that print alike: the class, the print function
// and the print description they share. Each is the event of one
// tracepoint, made and listed by ftrace_builtin_events below:
//   constexpr ftrace_event_kind<print_softirq> softirq_events{event_class, print_fmt_softirq};
template <auto Print>
struct ftrace_event_kind {
	struct ftrace_event_class &cls;
	const char *print_fmt;

	constexpr struct ftrace_event_call event(struct tracepoint &tp) const
	{
		return {
			.class_ = &cls,
			.tp = &tp,
			.event = {.funcs = &ftrace_event_funcs<Print>},
			.print_fmt = print_fmt,
			.flags = TRACE_EVENT_FL_TRACEPOINT,
		};
	}
};

// The events of a class that print by their format text (see
// ftrace_print_by_format), one object for each class:
//   constexpr const auto &softirq_events =
//   	ftrace_event_kind_of<"irq", softirq_fields, print_fmt_softirq, softirq_record, unsigned int>;
template <ftrace_system_name System, const auto &Fields, const auto &PrintFmt, typename Record, typename... Args>
inline constexpr ftrace_event_kind<ftrace_print_by_format<Record, Fields, PrintFmt>> ftrace_event_kind_of{
	ftrace_event_class_of<System, Fields, Record, Args...>, PrintFmt};

// The built-in event of `Kind` over the tracepoint `Tp`, for code that
// sets its hooks after start-up.
template <const auto &Kind, struct tracepoint &Tp>
inline constinit struct ftrace_event_call ftrace_builtin_event = Kind.event(Tp);

// The built-in events of one kind, one over each tracepoint of `Tps`, as
// entries of the link-time table of built-in events.
template <const auto &Kind, struct tracepoint &...Tps>
struct ftrace_builtin_events {
	struct ftrace_event_call *const calls[sizeof...(Tps)] = {&ftrace_builtin_event<Kind, Tps>...};
};

// A file's entries in the link-time table of built-in events, the events
// of each of its kinds in turn. The table is read as one array, so the
// parts lie end to end with no gap, and the file places the object at
// pointer alignment in the table's section (an attribute the language
// does not carry through a template):
//   [[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
//   	ftrace_builtin_events<softirq_events, __tracepoint_softirq_entry, __tracepoint_softirq_exit>>
//   	events_defined_here{};
template <typename... Kinds>
struct ftrace_event_table : Kinds... {
	constexpr ftrace_event_table() { static_assert(sizeof(ftrace_event_table) == (sizeof(Kinds) + ...)); }
};

// An event's entry in the link-time table of built-in events, for an
// event not made from a kind.
#define FTRACE_EVENT_TABLE_ENTRY(call)                                                                     \
	__attribute__((used, section("_ftrace_events"))) static struct ftrace_event_call *const __event_##call = \
		&(call)
