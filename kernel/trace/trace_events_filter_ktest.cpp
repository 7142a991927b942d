// Event filters installed on run-time events: the records a filter keeps
// and discards on the recording path, a refused filter kept with its error
// report and letting everything through, removal with "0", and a system
// filter set on the events of the system that have its fields.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_bench.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ring_buffer.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/trace_seq.h>
#include "trace.h"
#include "trace_events_filter.h"

namespace {

struct filter_ktest_record {
	struct trace_entry ent;
	int pid;
	char comm[16];
	u64 mask;
};

constexpr struct ftrace_field_desc filter_ktest_fields[] = {
	{"int", "pid", __builtin_offsetof(filter_ktest_record, pid), 4, 1, FILTER_OTHER},
	{"char[16]", "comm", __builtin_offsetof(filter_ktest_record, comm), 16, 1, FILTER_OTHER},
	{"u64", "mask", __builtin_offsetof(filter_ktest_record, mask), 8, 0, FILTER_OTHER},
};

// The second event of the system has none of the first one's fields.
constexpr struct ftrace_field_desc filter_ktest_other_fields[] = {
	{"long", "other", 8, 8, 1, FILTER_OTHER},
};

int filter_ktest_reg(struct ftrace_event_call *, enum trace_reg, void *) { return 0; }

struct trace_event_functions filter_ktest_funcs = {};

struct ftrace_event_class filter_ktest_class = {
	.system = "filter_ktest",
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = filter_ktest_reg,
	.define_fields = ftrace_define_fields<filter_ktest_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(filter_ktest_class.fields),
	.raw_init = trace_event_raw_init,
};

struct ftrace_event_class filter_ktest_other_class = {
	.system = "filter_ktest",
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = filter_ktest_reg,
	.define_fields = ftrace_define_fields<filter_ktest_other_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(filter_ktest_other_class.fields),
	.raw_init = trace_event_raw_init,
};

struct ftrace_event_call filter_ktest_event = {
	.class_ = &filter_ktest_class,
	.name = "filter_ktest_event",
	.event = {.funcs = &filter_ktest_funcs},
	.print_fmt = "\"ktest\"",
};

struct ftrace_event_call filter_ktest_other_event = {
	.class_ = &filter_ktest_other_class,
	.name = "filter_ktest_other",
	.event = {.funcs = &filter_ktest_funcs},
	.print_fmt = "\"ktest\"",
};

// The two events, added for one test and removed at its end.
class filter_events {
public:
	filter_events()
	{
		// A removed event gives its number back: take a new one.
		filter_ktest_event.event.type = 0;
		filter_ktest_other_event.event.type = 0;
		if (trace_add_event_call(&filter_ktest_event))
			return;
		if (trace_add_event_call(&filter_ktest_other_event)) {
			trace_remove_event_call(&filter_ktest_event);
			return;
		}
		MutexGuard guard(event_mutex);
		file = find_event_file(top_trace_array(), "filter_ktest", "filter_ktest_event");
		other = find_event_file(top_trace_array(), "filter_ktest", "filter_ktest_other");
	}
	~filter_events()
	{
		if (other)
			trace_remove_event_call(&filter_ktest_other_event);
		if (file)
			trace_remove_event_call(&filter_ktest_event);
	}
	struct ftrace_event_file *file = nullptr;
	struct ftrace_event_file *other = nullptr;
};

int apply(struct ftrace_event_file *file, const char *text)
{
	char buf[256];
	strlcpy(buf, text, sizeof(buf));
	MutexGuard guard(event_mutex);
	return apply_event_filter(file, buf);
}

int apply_system(struct ftrace_event_file *file, const char *text)
{
	char buf[256];
	strlcpy(buf, text, sizeof(buf));
	MutexGuard guard(event_mutex);
	return apply_subsystem_event_filter(file->system, buf);
}

// The text a filter file shows, compared with `want`.
bool filter_text_is(struct ftrace_event_file *file, const char *want)
{
	auto *s = static_cast<struct trace_seq *>(kmalloc(sizeof(struct trace_seq), GFP_KERNEL));
	if (!s)
		return false;
	trace_seq_init(s);
	{
		MutexGuard guard(event_mutex);
		print_event_filter(file, s);
	}
	const bool same = s->len == strlen(want) && !memcmp(s->buffer, want, s->len);
	kfree(s);
	return same;
}

bool system_text_contains(struct ftrace_event_file *file, const char *want)
{
	auto *s = static_cast<struct trace_seq *>(kmalloc(sizeof(struct trace_seq), GFP_KERNEL));
	if (!s)
		return false;
	trace_seq_init(s);
	print_subsystem_event_filter(file->system->subsystem, s);
	s->buffer[s->len < TRACE_SEQ_CAPACITY ? s->len : TRACE_SEQ_CAPACITY] = '\0';
	const bool found = strstr(reinterpret_cast<char *>(s->buffer), want) != nullptr;
	kfree(s);
	return found;
}

struct sample {
	int pid;
	const char *comm;
	u64 mask;
};

constexpr sample samples[] = {
	{1, "init", 0}, {3, "sh", 0}, {3, "bash", 1}, {3, "shell", 0x100000000ull}, {7, "sh", 0},
};

// Writes every sample through the file's filter into a private buffer, on
// one processor, and answers the pids kept in order (0-terminated).
bool record_samples(struct ftrace_event_file *file, int (&kept)[8])
{
	memset(kept, 0, sizeof(kept));
	struct ring_buffer *buffer = ring_buffer_alloc(4 * 4096, RB_FL_OVERWRITE);
	if (!buffer)
		return false;
	int cpu;
	{
		PreemptDisableGuard guard;
		cpu = smp_processor_id();
		for (const sample &s : samples) {
			struct ring_buffer_event *event = ring_buffer_lock_reserve(buffer, sizeof(filter_ktest_record));
			if (!event)
				continue;
			auto *rec = static_cast<filter_ktest_record *>(ring_buffer_event_data(event));
			memset(rec, 0, sizeof(*rec));
			rec->pid = s.pid;
			strlcpy(rec->comm, s.comm, sizeof(rec->comm));
			rec->mask = s.mask;
			if (!filter_check_discard(file, rec, buffer, event))
				ring_buffer_unlock_commit(buffer, event);
		}
	}
	int n = 0;
	struct ring_buffer_event *event;
	while (n < 7 && (event = ring_buffer_consume(buffer, cpu, nullptr, nullptr))) {
		kept[n] = static_cast<filter_ktest_record *>(ring_buffer_event_data(event))->pid * 10 + n;
		n++;
	}
	ring_buffer_free(buffer);
	return true;
}

} // namespace

KTEST(trace_events_filter, records_kept_and_discarded)
{
	filter_events ev;
	KT_ASSERT(ev.file != nullptr && ev.other != nullptr);
	struct ftrace_event_file *file = ev.file;
	KT_EXPECT(filter_text_is(file, "none\n"));

	// Each filter, and the samples it keeps (pid * 10 + position kept).
	struct filter_case {
		const char *text;
		int kept[8];
	};
	static constexpr filter_case cases[] = {
		{"pid == 3", {30, 31, 32}},
		{"pid == 3 && comm ~ \"sh*\"", {30, 31}},
		{"comm ~ *sh || pid == 1", {10, 31, 32, 73}},
		{"mask & 0x100000000", {30}},
		{"(pid == 7 || pid == 1) && comm != init", {70}},
		{"comm == \"bash\"", {30}},
	};
	for (const filter_case &c : cases) {
		KT_ASSERT_EQ(apply(file, c.text), 0);
		KT_EXPECT(test_bit(FTRACE_EVENT_FL_FILTERED_BIT, &file->flags));
		int kept[8];
		KT_ASSERT(record_samples(file, kept));
		for (int i = 0; i < 8; i++)
			KT_EXPECT_EQ(kept[i], c.kept[i]);
	}

	// A refused filter stays with its report and lets every record pass.
	KT_EXPECT_EQ(apply(file, "pid ~ 3"), -EINVAL);
	KT_EXPECT(!test_bit(FTRACE_EVENT_FL_FILTERED_BIT, &file->flags));
	KT_EXPECT(filter_text_is(file, "pid ~ 3\n^\nparse_error: Illegal operation for field type\n\n"));
	int kept[8];
	KT_ASSERT(record_samples(file, kept));
	KT_EXPECT_EQ(kept[4], 74);

	KT_EXPECT_EQ(apply(file, "pid == 3"), 0);
	KT_EXPECT(filter_text_is(file, "pid == 3\n"));
	// "0" with blanks around it removes the filter.
	KT_EXPECT_EQ(apply(file, " 0\n"), 0);
	KT_EXPECT(file->filter == nullptr);
	KT_EXPECT(!test_bit(FTRACE_EVENT_FL_FILTERED_BIT, &file->flags));
	KT_EXPECT(filter_text_is(file, "none\n"));
	KT_ASSERT(record_samples(file, kept));
	KT_EXPECT_EQ(kept[4], 74);
}

KTEST(trace_events_filter, system_filter_goes_to_events_with_the_fields)
{
	filter_events ev;
	KT_ASSERT(ev.file != nullptr && ev.other != nullptr);
	KT_EXPECT(system_text_contains(ev.file, "### global filter ###\n"));

	// Only the first event has pid: it takes the filter, the other keeps none.
	KT_ASSERT_EQ(apply_system(ev.file, "pid == 7"), 0);
	KT_EXPECT(test_bit(FTRACE_EVENT_FL_FILTERED_BIT, &ev.file->flags));
	KT_EXPECT(filter_text_is(ev.file, "pid == 7\n"));
	KT_EXPECT(test_bit(FTRACE_EVENT_FL_NO_SET_FILTER_BIT, &ev.other->flags));
	KT_EXPECT(filter_text_is(ev.other, "none\n"));
	KT_EXPECT(system_text_contains(ev.file, "### global filter ###\n"));
	int kept[8];
	KT_ASSERT(record_samples(ev.file, kept));
	KT_EXPECT_EQ(kept[0], 70);
	KT_EXPECT_EQ(kept[1], 0);

	// A field no event has: refused, reported in the system's file, and
	// the filters in place stay.
	KT_EXPECT_EQ(apply_system(ev.file, "nosuch == 1"), -EINVAL);
	KT_EXPECT(system_text_contains(ev.file,
				       "nosuch == 1\n^\nparse_error: Couldn't find or set field in one of a "
				       "subsystem's events\n"));
	KT_EXPECT(filter_text_is(ev.file, "pid == 7\n"));

	// A filter both events can take.
	KT_ASSERT_EQ(apply_system(ev.file, "common_pid >= 0"), 0);
	KT_EXPECT(filter_text_is(ev.other, "common_pid >= 0\n"));
	KT_EXPECT(!test_bit(FTRACE_EVENT_FL_NO_SET_FILTER_BIT, &ev.other->flags));

	// "0" clears the system and all its events.
	KT_ASSERT_EQ(apply_system(ev.file, "0"), 0);
	KT_EXPECT(filter_text_is(ev.file, "none\n"));
	KT_EXPECT(filter_text_is(ev.other, "none\n"));
	KT_EXPECT(!test_bit(FTRACE_EVENT_FL_FILTERED_BIT, &ev.file->flags));
	KT_EXPECT(system_text_contains(ev.file, "### global filter ###\n"));
}

// The cost of a three-term filter, asked for by name
// (ktest=trace_events_filter_bench.three_predicate_filter) and printed,
// never judged: the evaluation alone on a record that passes every term,
// and one record written through the filter into a buffer against one
// written without a filter.
KTEST_MANUAL(trace_events_filter_bench, three_predicate_filter)
{
	filter_events ev;
	KT_ASSERT(ev.file != nullptr && ev.other != nullptr);
	struct event_filter *filter = nullptr;
	{
		MutexGuard guard(event_mutex);
		KT_ASSERT_EQ(create_event_filter(&filter_ktest_event, "pid == 3 && comm ~ \"sh*\" && mask & 1", false,
						 &filter),
			     0);
	}
	filter_ktest_record rec = {};
	rec.pid = 3;
	strlcpy(rec.comm, "shell", sizeof(rec.comm));
	rec.mask = 1;
	unsigned long passed = 0;
	const unsigned long long eval = ktest_bench_cost([&] { passed += filter_match_preds(filter, &rec); });
	KT_EXPECT(passed > 0);
	free_event_filter(filter);

	struct ring_buffer *buffer = ring_buffer_alloc(64 * 4096, RB_FL_OVERWRITE);
	KT_ASSERT(buffer);
	auto write_one = [&] {
		PreemptDisableGuard guard;
		struct ring_buffer_event *event = ring_buffer_lock_reserve(buffer, sizeof(filter_ktest_record));
		if (!event)
			return;
		auto *r = static_cast<filter_ktest_record *>(ring_buffer_event_data(event));
		*r = rec;
		if (!filter_check_discard(ev.file, r, buffer, event))
			ring_buffer_unlock_commit(buffer, event);
	};
	const unsigned long long unfiltered = ktest_bench_cost(write_one);
	KT_ASSERT_EQ(apply(ev.file, "pid == 3 && comm ~ \"sh*\" && mask & 1"), 0);
	const unsigned long long filtered = ktest_bench_cost(write_one);
	KT_EXPECT_EQ(apply(ev.file, "0"), 0);
	ring_buffer_free(buffer);
	printk("bench: a 3-term event filter on a passing record: evaluation %llu, record written with it %llu, "
	       "without a filter %llu instructions\n",
	       eval, filtered, unfiltered);
}
