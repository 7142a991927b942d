// The event registry: a run-time event added to and removed from every
// instance, the enable state machine with soft mode step by step, a
// refused registration, command-name recording following the record-cmd
// option, and selection by name.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/module.h>
#include <varno/slab.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/ring_buffer.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/tracepoint.h>
#include <varno/trace_seq.h>
#include "trace.h"

namespace {

// The event's attach operation: counts attachments, or refuses with
// `refuse` when it is set.
int ktest_attached;
int ktest_refuse;

int ktest_event_reg(struct ftrace_event_call *, enum trace_reg type, void *)
{
	if (type == TRACE_REG_REGISTER) {
		if (ktest_refuse)
			return ktest_refuse;
		ktest_attached++;
	} else if (type == TRACE_REG_UNREGISTER) {
		ktest_attached--;
	}
	return 0;
}

struct trace_event_functions ktest_event_funcs = {};

struct ftrace_event_class ktest_event_class = {
	.system = "ktest_events",
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = ktest_event_reg,
	.define_fields = nullptr,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(ktest_event_class.fields),
	.raw_init = trace_event_raw_init,
};

struct ftrace_event_call ktest_event = {
	.class_ = &ktest_event_class,
	.name = "ktest_dyn_event",
	.event = {.funcs = &ktest_event_funcs},
	.print_fmt = "\"ktest\"",
};

constexpr unsigned long STATE_BITS = FTRACE_EVENT_FL_ENABLED | FTRACE_EVENT_FL_SOFT_MODE |
				     FTRACE_EVENT_FL_SOFT_DISABLED;

} // namespace

KTEST(trace_events, run_time_event_with_soft_mode_state_machine)
{
	ktest_attached = 0;
	ktest_refuse = 0;
	KT_ASSERT_EQ(trace_add_event_call(&ktest_event), 0);
	KT_EXPECT(ktest_event.event.type > __TRACE_LAST_TYPE);
	struct trace_array *tr = top_trace_array();
	KT_ASSERT(tr != nullptr);
	struct ftrace_event_file *file;
	{
		MutexGuard guard(event_mutex);
		file = find_event_file(tr, "ktest_events", "ktest_dyn_event");
	}
	KT_ASSERT(file != nullptr);
	KT_EXPECT(file->dir != nullptr);

	// Each step: enable, soft, expected result, attachments, state bits, sm_ref.
	struct step {
		int enable, soft, ret, attached;
		unsigned long state;
		int sm_ref;
	};
	constexpr unsigned long E = FTRACE_EVENT_FL_ENABLED, M = FTRACE_EVENT_FL_SOFT_MODE,
				D = FTRACE_EVENT_FL_SOFT_DISABLED;
	static constexpr step steps[] = {
		{1, 0, 0, 1, E, 0},	    // enabled normally
		{1, 1, 0, 1, E | M, 1},	    // soft-enabling an enabled event keeps it recording
		{1, 1, 0, 1, E | M, 2},	    // a second soft user only counts
		{0, 0, 0, 1, E | M | D, 2}, // a normal disable in soft mode stays attached, soft-disabled
		{0, 1, 0, 1, E | M | D, 1}, // not the last soft user
		{0, 1, 0, 0, 0, 0},	    // the last one detaches a soft-disabled file
		{1, 1, 0, 1, E | M | D, 1}, // soft enable of a disabled file: attached, recording nothing
		{1, 0, 0, 1, E | M, 1},	    // a normal enable lets records through
		{0, 1, 0, 1, E, 0},	    // the last soft user leaves it enabled normally
		{2, 0, 0, 1, E, 0},	    // not 0 or 1: nothing
		{0, 0, 0, 0, 0, 0},
	};
	for (const step &s : steps) {
		int ret;
		{
			MutexGuard guard(event_mutex);
			ret = trace_event_enable_disable(file, s.enable, s.soft);
		}
		KT_EXPECT_EQ(ret, s.ret);
		KT_EXPECT_EQ(ktest_attached, s.attached);
		KT_EXPECT_EQ(file->flags & STATE_BITS, s.state);
		KT_EXPECT_EQ(atomic_read(&file->sm_ref), s.sm_ref);
	}
	KT_EXPECT(ktest_event.flags & TRACE_EVENT_FL_WAS_ENABLED);

	// A refused attachment leaves the file disabled and no name recording.
	ktest_refuse = -EBUSY;
	{
		MutexGuard guard(event_mutex);
		KT_EXPECT_EQ(trace_event_enable_disable(file, 1, 0), -EBUSY);
	}
	KT_EXPECT_EQ(file->flags & (STATE_BITS | FTRACE_EVENT_FL_RECORDED_CMD), 0UL);
	ktest_refuse = 0;

	// Command names are recorded per the record-cmd option.
	{
		MutexGuard guard(event_mutex);
		trace_event_enable_disable(file, 1, 0);
	}
	KT_EXPECT(file->flags & FTRACE_EVENT_FL_RECORDED_CMD);
	{
		MutexGuard guard(trace_types_lock);
		set_tracer_flag(tr, TRACE_ITER_RECORD_CMD, 0);
	}
	KT_EXPECT(!(file->flags & FTRACE_EVENT_FL_RECORDED_CMD));
	{
		MutexGuard guard(event_mutex);
		trace_event_enable_disable(file, 0, 0);
		trace_event_enable_disable(file, 1, 0);
	}
	KT_EXPECT(!(file->flags & FTRACE_EVENT_FL_RECORDED_CMD));
	{
		MutexGuard guard(trace_types_lock);
		set_tracer_flag(tr, TRACE_ITER_RECORD_CMD, 1);
	}
	KT_EXPECT(file->flags & FTRACE_EVENT_FL_RECORDED_CMD);

	// An enabled event cannot be removed.
	KT_EXPECT_EQ(trace_remove_event_call(&ktest_event), -EBUSY);

	// Selection by name: the text is a system or event name, or system:event.
	struct pick {
		const char *text;
		int set, ret, attached;
	};
	static constexpr pick picks[] = {
		{"ktest_events", 0, 0, 0},
		{"ktest_dyn_event", 1, 0, 1},
		{"ktest_events:ktest_dyn_event", 0, 0, 0},
		{":ktest_dyn_event", 1, 0, 1},
		{"ktest_events:*", 0, 0, 0},
		{"ktest_events:", 1, 0, 1},
		{"*:*", 0, 0, 0},
		{"ktest_dyn", 1, -EINVAL, 0},
		{"other:ktest_dyn_event", 1, -EINVAL, 0},
		{"ktest_events:other", 1, -EINVAL, 0},
	};
	for (const pick &p : picks) {
		char buf[64];
		strlcpy(buf, p.text, sizeof(buf));
		KT_EXPECT_EQ(ftrace_set_clr_event(tr, buf, p.set), p.ret);
		KT_EXPECT_EQ(ktest_attached, p.attached);
	}

	KT_EXPECT_EQ(trace_remove_event_call(&ktest_event), 0);
	{
		MutexGuard guard(event_mutex);
		KT_EXPECT(find_event_file(tr, "ktest_events", "ktest_dyn_event") == nullptr);
	}
	// The system went with its last event.
	struct ftrace_subsystem_dir *dir;
	list_for_each_entry(dir, &tr->systems, list)
		KT_EXPECT(strcmp(dir->subsystem->name, "ktest_events") != 0);
	KT_EXPECT_EQ(ktest_attached, 0);
}

// Booted with "trace_event=sched:sched_switch,,sched:no_such_event": the
// named event records from start-up, the others do not, and the name
// that matches nothing is reported.
KTEST_MANUAL(trace_events, boot_option_enables_the_named_events)
{
	struct trace_array *tr = top_trace_array();
	KT_ASSERT(tr != nullptr);
	MutexGuard guard(event_mutex);
	struct ftrace_event_file *sw = find_event_file(tr, "sched", "sched_switch");
	struct ftrace_event_file *wk = find_event_file(tr, "sched", "sched_wakeup");
	KT_ASSERT(sw != nullptr && wk != nullptr);
	KT_EXPECT(sw->flags & FTRACE_EVENT_FL_ENABLED);
	KT_EXPECT(!(wk->flags & FTRACE_EVENT_FL_ENABLED));
	KT_EXPECT_EQ(ktest_log_count("Failed to enable trace event: sched"), 1);
	trace_event_enable_disable(sw, 0, 0);
	KT_EXPECT(!(sw->flags & FTRACE_EVENT_FL_ENABLED));
}

// A generated event with two strings around a number, over a tracepoint
// of its own.
extern "C" {
constinit struct tracepoint __tracepoint_ktest_event_strings = tracepoint_init("ktest_event_strings");
}
inline constexpr tracepoint_event<__tracepoint_ktest_event_strings, const char *, int, const char *>
	trace_ktest_event_strings;

namespace {

struct ktest_strings_record {
	struct trace_entry ent;
	u32 name;
	int value;
	u32 other;

	static size_t dynamic_size(const char *n, int, const char *o) { return ftrace_str_size(n) + ftrace_str_size(o); }
	void assign(const char *n, int v, const char *o)
	{
		ftrace_str_packer strings(this, sizeof(*this));
		strings.assign(&name, n);
		value = v;
		strings.assign(&other, o);
	}
};
static_assert(sizeof(ktest_strings_record) == 20);

constexpr struct ftrace_field_desc ktest_strings_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"int", "value", 12, 4, 1},
	{"__data_loc char[]", "other", 16, 4, 1},
};

void print_ktest_strings(struct trace_seq *s, struct trace_seq *, const ktest_strings_record *r)
{
	trace_seq_printf(s, "name=%s value=%d other=%s", ftrace_get_str(r, r->name), r->value,
			 ftrace_get_str(r, r->other));
}

struct trace_event_functions ktest_strings_funcs = {ftrace_raw_output<ktest_strings_record, print_ktest_strings>,
						     nullptr, nullptr, nullptr};

struct ftrace_event_class ktest_strings_class = {
	.system = "ktest_events",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<ktest_strings_record, const char *, int, const char *>),
	.perf_probe = nullptr,
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<ktest_strings_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(ktest_strings_class.fields),
	.raw_init = trace_event_raw_init,
};

struct ftrace_event_call ktest_strings_event = {
	.class_ = &ktest_strings_class,
	.tp = &__tracepoint_ktest_event_strings,
	.event = {.funcs = &ktest_strings_funcs},
	.print_fmt = "\"name=%s value=%d other=%s\", __get_str(name), REC->value, __get_str(other)",
	.flags = TRACE_EVENT_FL_TRACEPOINT,
};

} // namespace

KTEST(trace_events, generated_event_packs_strings_behind_its_record)
{
	KT_ASSERT_EQ(trace_add_event_call(&ktest_strings_event), 0);
	struct trace_array *tr = top_trace_array();
	struct ftrace_event_file *file;
	{
		MutexGuard guard(event_mutex);
		file = find_event_file(tr, "ktest_events", "ktest_event_strings");
		KT_ASSERT(file != nullptr);
		KT_EXPECT_EQ(trace_event_enable_disable(file, 1, 0), 0);
	}
	// The fields were defined with the directory; strings filter as strings.
	struct ftrace_event_field *name = trace_find_event_field(&ktest_strings_event, "name");
	KT_ASSERT(name != nullptr);
	KT_EXPECT_EQ(name->filter_type, FILTER_DYN_STRING);
	KT_EXPECT_EQ(name->size, 4);
	KT_EXPECT(trace_find_event_field(&ktest_strings_event, "common_pid") != nullptr);

	const int type = ktest_strings_event.event.type;
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	bool found = false;
	{
		PreemptDisableGuard on_this_cpu;
		const int cpu = smp_processor_id();
		trace_ktest_event_strings("abc", 42, nullptr);
		while (struct ring_buffer_event *event = ring_buffer_consume(buffer, cpu, nullptr, nullptr)) {
			auto *rec = static_cast<ktest_strings_record *>(ring_buffer_event_data(event));
			if (rec->ent.type != type)
				continue;
			found = true;
			KT_EXPECT_EQ(rec->name, trace_data_loc(20, 4));
			KT_EXPECT_EQ(rec->other, trace_data_loc(24, 7));
			KT_EXPECT_EQ(rec->value, 42);
			KT_EXPECT_STREQ(ftrace_get_str(rec, rec->name), "abc");
			KT_EXPECT_STREQ(ftrace_get_str(rec, rec->other), "(null)");
			KT_EXPECT(ring_buffer_event_length(event) >= 31);
		}
	}
	KT_EXPECT(found);
	{
		MutexGuard guard(event_mutex);
		trace_event_enable_disable(file, 0, 0);
	}
	KT_EXPECT_EQ(trace_remove_event_call(&ktest_strings_event), 0);
}

namespace {

struct ftrace_event_call ktest_mod_event = {
	.class_ = &ktest_event_class,
	.name = "ktest_mod_event",
	.event = {.funcs = &ktest_event_funcs},
	.print_fmt = "\"ktest\"",
};
struct ftrace_event_call *ktest_mod_events[] = {&ktest_mod_event};

bool registered(struct ftrace_event_call *call)
{
	MutexGuard guard(event_mutex);
	struct ftrace_event_call *it;
	list_for_each_entry(it, &ftrace_events, list) {
		if (it == call)
			return true;
	}
	return false;
}

} // namespace

KTEST(trace_events, module_events_come_and_go)
{
	ktest_attached = 0;
	ktest_refuse = 0;
	auto *mod = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
	KT_ASSERT(mod != nullptr);
	strlcpy(mod->name, "ktest_trace_mod", sizeof(mod->name));
	mod->trace_events = ktest_mod_events;
	mod->num_trace_events = 1;
	struct trace_array *tr = top_trace_array();

	// A module with bad taint gets no events.
	mod->taints = 1U << 0;
	trace_module_notify(nullptr, MODULE_STATE_COMING, mod);
	KT_EXPECT(!registered(&ktest_mod_event));
	KT_EXPECT_EQ(ktest_log_count("ktest_trace_mod: module has bad taint, not creating trace events"), 1);

	// Out-of-tree and unsigned modules are fine.
	mod->taints = (1U << 12) | (1U << 13);
	trace_module_notify(nullptr, MODULE_STATE_COMING, mod);
	KT_ASSERT(registered(&ktest_mod_event));
	KT_EXPECT(ktest_mod_event.mod == mod);
	{
		MutexGuard guard(event_mutex);
		struct ftrace_event_file *file = find_event_file(tr, "ktest_events", "ktest_mod_event");
		KT_ASSERT(file != nullptr);
		KT_EXPECT(file->dir != nullptr);
		KT_EXPECT_EQ(trace_event_enable_disable(file, 1, 0), 0);
	}
	KT_EXPECT_EQ(ktest_attached, 1);
	// Going: the event leaves even while enabled, detached first.
	trace_module_notify(nullptr, MODULE_STATE_GOING, mod);
	KT_EXPECT(!registered(&ktest_mod_event));
	KT_EXPECT_EQ(ktest_attached, 0);
	{
		MutexGuard guard(event_mutex);
		KT_EXPECT(find_event_file(tr, "ktest_events", "ktest_mod_event") == nullptr);
	}
	kfree(mod);
}

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_ktest_event_strings,
};

namespace {

// A record with a field of each kind the format-text printer reads.
struct ktest_printed_record {
	struct trace_entry ent;
	int neg;
	u16 port;
	short adj;
	bool flag;
	u32 state;
	unsigned long count;
	u64 stamp;
	char comm[16];
	u32 name; // location word
	const char *label;
	void *where;
	char tail[8];
};

constexpr struct ftrace_field_desc ktest_printed_fields[] = {
	{"int", "neg", 8, 4, 1},
	{"u16", "port", 12, 2, 0},
	{"short", "adj", 14, 2, 1},
	{"bool", "flag", 16, 1, 0},
	{"u32", "state", 20, 4, 0},
	{"unsigned long", "count", 24, 8, 0},
	{"u64", "stamp", 32, 8, 0},
	{"char[16]", "comm", 40, 16, 1},
	{"__data_loc char[]", "name", 56, 4, 1},
	{"const char *", "label", 64, 8, 0},
	{"void *", "where", 72, 8, 0},
};
static_assert(__builtin_offsetof(ktest_printed_record, neg) == 8);
static_assert(__builtin_offsetof(ktest_printed_record, adj) == 14);
static_assert(__builtin_offsetof(ktest_printed_record, state) == 20);
static_assert(__builtin_offsetof(ktest_printed_record, comm) == 40);
static_assert(__builtin_offsetof(ktest_printed_record, label) == 64);
static_assert(__builtin_offsetof(ktest_printed_record, tail) == 80);

constexpr size_t ktest_printed_nr = sizeof(ktest_printed_fields) / sizeof(ktest_printed_fields[0]);
constexpr char ktest_printed_fmt[] =
	"\"neg=%d %-4d| port=%u adj=%hd flag=%d state=%lu count=%lu stamp=%Lu hex=%04x comm=%s name=%s label=%s "
	"where=%p\", REC->neg, REC->neg, REC->port, REC->adj, REC->flag, (unsigned long)REC->state, REC->count, "
	"(unsigned long long)REC->stamp, REC->port, REC->comm, __get_str(name), REC->label, (void *)REC->where";

// What the build refuses: a field the table lacks, a string conversion
// of a number, a number conversion of a string, a cast other than the
// conversion's, text after the last field, a literal percent sign, an
// escape in the format.
constexpr bool ktest_prints(const char *text)
{
	return ftrace_fmt::prints_fields(text, ktest_printed_fields, ktest_printed_nr);
}
static_assert(ktest_prints(ktest_printed_fmt));
static_assert(ktest_prints("\"no fields\""));
static_assert(!ktest_prints("\"x=%d\", REC->missing"));
static_assert(!ktest_prints("\"x=%s\", REC->neg"));
static_assert(!ktest_prints("\"x=%d\", REC->comm"));
static_assert(!ktest_prints("\"x=%d\", (u8)REC->neg"));
static_assert(!ktest_prints("\"x=%d\", (unsigned long)REC->neg"));
static_assert(!ktest_prints("\"x=%d\", REC->neg ? 1 : 0"));
static_assert(!ktest_prints("\"x=%d\", REC->neg, REC->neg"));
static_assert(!ktest_prints("\"x=%d 100%%\", REC->neg"));
static_assert(!ktest_prints("\"x=\\\"%d\\\"\", REC->neg"));
static_assert(!ktest_prints("\"x=%d y=%d\", REC->neg"));

} // namespace

KTEST(trace_events, format_text_printer_prints_each_field_through_its_conversion)
{
	struct ktest_printed_record rec = {};
	rec.neg = -5;
	rec.port = 65535;
	rec.adj = -1000;
	rec.flag = true;
	rec.state = 4294967295U;
	rec.count = 123456789012UL;
	rec.stamp = 18446744073709551615ULL;
	strlcpy(rec.comm, "ktest", sizeof(rec.comm));
	strlcpy(rec.tail, "abc", sizeof(rec.tail));
	rec.name = trace_data_loc(80, 4);
	rec.label = "static";
	rec.where = nullptr;
	static struct trace_seq s;
	trace_seq_init(&s);
	ftrace_print_fields(&s, &rec, ktest_printed_fmt, ktest_printed_fields, ktest_printed_nr);
	trace_seq_putc(&s, 0);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(s.buffer),
			"neg=-5 -5  | port=65535 adj=-1000 flag=1 state=4294967295 count=123456789012 "
			"stamp=18446744073709551615 hex=ffff comm=ktest name=abc label=static where=          (null)");
}

KTEST(trace_events, field_types_that_are_strings)
{
	struct {
		const char *type;
		int filter_type;
	} const cases[] = {
		{"__data_loc char[]", FILTER_DYN_STRING},
		{"__data_loc const char[]", FILTER_DYN_STRING},
		{"char[16]", FILTER_STATIC_STRING},
		{"unsigned char[6]", FILTER_STATIC_STRING},
		{"char [TASK_COMM_LEN]", FILTER_STATIC_STRING},
		{"const char *", FILTER_OTHER},
		{"char", FILTER_OTHER},
		{"int[4]", FILTER_OTHER},
		{"__data_loc int[]", FILTER_OTHER},
		{"__data_lo char[]", FILTER_STATIC_STRING},
		{"cha[2]", FILTER_OTHER},
		// A match that starts inside a partial one.
		{"___data_loc char[]", FILTER_DYN_STRING},
		{"__data_l__data_loc char", FILTER_DYN_STRING},
		{"cchar[2]", FILTER_STATIC_STRING},
		{"chchar[4]", FILTER_STATIC_STRING},
		{"chacha[4]", FILTER_OTHER},
		{"c", FILTER_OTHER},
		{"_", FILTER_OTHER},
		{"", FILTER_OTHER},
	};
	for (const auto &c : cases)
		KT_EXPECT(filter_assign_type(c.type) == c.filter_type);
}
