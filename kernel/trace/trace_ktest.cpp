// The tracing core on the running kernel: the top-level instance after
// start-up, changing the current tracer, the core and tracer options, the
// nested stop of recording, the choice of clock, the reserve and commit
// helpers of record writers, and the printers of the built-in records.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/trace_clock.h>
#include <varno/irqflags.h>
#include <varno/sched.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include "trace.h"
#include "trace_entries.h"
#include "trace_iterator.h"

namespace {

struct ktest_tracer_calls {
	int init;
	int reset;
	int set_flag;
};
ktest_tracer_calls calls;

int ktest_tracer_init(struct trace_array *)
{
	calls.init++;
	return 0;
}
void ktest_tracer_reset(struct trace_array *) { calls.reset++; }
int ktest_tracer_set_flag(struct trace_array *, u32, u32 bit, int)
{
	calls.set_flag++;
	// The second option refuses to change.
	return bit == 2 ? -EINVAL : 0;
}

constinit struct tracer_opt ktest_tracer_opts[] = {{"ktest-opt", 1}, {"ktest-stuck", 2}, {nullptr, 0}};
constinit struct tracer_flags ktest_tracer_flags = {0, ktest_tracer_opts};

constinit struct tracer ktest_tracer = {
	.name = "ktest_tracer",
	.init = ktest_tracer_init,
	.reset = ktest_tracer_reset,
	.set_flag = ktest_tracer_set_flag,
	.flags = &ktest_tracer_flags,
};

// Registered once per boot: tracers stay registered.
bool ktest_tracer_registered;

int set_option(const char *word)
{
	char buf[32];
	strlcpy(buf, word, sizeof(buf));
	return trace_set_options(&global_trace, buf);
}

} // namespace

KTEST(trace, top_level_instance_after_start_up)
{
	KT_EXPECT_EQ(tracing_is_disabled(), 0);
	KT_ASSERT(global_trace.trace_buffer.buffer);
	KT_ASSERT(global_trace.current_trace);
	KT_EXPECT_STREQ(global_trace.current_trace->name, "nop");
	KT_EXPECT(global_trace.flags & TRACE_ARRAY_FL_GLOBAL);
	KT_EXPECT(trace_flags & TRACE_ITER_OVERWRITE);
	KT_EXPECT(!(trace_flags & TRACE_ITER_SYM_OFFSET));
	KT_EXPECT_EQ(trace_array_get(&global_trace), 0);
	trace_array_put(&global_trace);
	// A name nobody registered, and a duplicate.
	KT_EXPECT_EQ(tracing_set_tracer(&global_trace, "no-such-tracer"), -EINVAL);
	KT_EXPECT_EQ(register_tracer(&nop_trace), -1);
	// Every possible CPU has a buffer.
	KT_EXPECT(cpumask_equal(&tracing_buffer_mask, cpu_possible_mask));
	// The panic dump was registered once, by the start-up that succeeded.
	int dumps = 0;
	for (struct notifier_block *nb = READ_ONCE(panic_notifier_list.head); nb; nb = READ_ONCE(nb->next))
		dumps += nb->priority == 150;
	KT_EXPECT_EQ(dumps, 1);
}

// Start-up's undo of the command-line cache: names read "<...>" while
// there is none, and a new cache records them again.
KTEST(trace, command_line_cache_freed_and_made_again)
{
	const unsigned int size = tracing_saved_cmdlines_size();
	KT_ASSERT(size > 0);
	trace_free_savedcmd();
	KT_EXPECT_EQ(tracing_saved_cmdlines_size(), 0u);
	KT_EXPECT(!trace_save_cmdline(current->pid, current->comm));
	char comm[TASK_COMM_LEN];
	trace_find_cmdline(current->pid, comm);
	KT_EXPECT_STREQ(comm, "<...>");
	KT_ASSERT_EQ(trace_create_savedcmd(), 0);
	KT_EXPECT_EQ(tracing_saved_cmdlines_size(), 128u);
	KT_EXPECT_EQ(tracing_resize_saved_cmdlines(size), 0);
	ktest_wait_until([&] { return trace_save_cmdline(current->pid, current->comm); });
	trace_find_cmdline(current->pid, comm);
	KT_EXPECT_STREQ(comm, current->comm);
}

KTEST(trace, changing_the_current_tracer)
{
	if (!ktest_tracer_registered) {
		KT_ASSERT_EQ(register_tracer(&ktest_tracer), 0);
		ktest_tracer_registered = true;
	}
	calls = {};
	KT_ASSERT_EQ(tracing_set_tracer(&global_trace, "ktest_tracer"), 0);
	KT_EXPECT_EQ(calls.init, 1);
	KT_EXPECT(global_trace.current_trace == &ktest_tracer);
	KT_EXPECT_EQ(ktest_tracer.enabled, 1);
	// Setting it again changes nothing.
	KT_EXPECT_EQ(tracing_set_tracer(&global_trace, "ktest_tracer"), 0);
	KT_EXPECT_EQ(calls.init, 1);
	KT_EXPECT_EQ(calls.reset, 0);

	// Its options, next to the core ones.
	KT_EXPECT_EQ(set_option("ktest-opt"), 0);
	KT_EXPECT_EQ(ktest_tracer_flags.val, 1U);
	KT_EXPECT_EQ(set_option("noktest-opt"), 0);
	KT_EXPECT_EQ(ktest_tracer_flags.val, 0U);
	KT_EXPECT_EQ(set_option("ktest-stuck"), -EINVAL);
	KT_EXPECT_EQ(ktest_tracer_flags.val, 0U);

	KT_ASSERT_EQ(tracing_set_tracer(&global_trace, "nop"), 0);
	KT_EXPECT_EQ(calls.reset, 1);
	KT_EXPECT_EQ(ktest_tracer.enabled, 0);
	// The buffers got their full size with the first tracer set.
	KT_EXPECT(ring_buffer_expanded);
}

KTEST(trace, core_options_by_name)
{
	struct Case {
		const char *word;
		int ret;
		bool sym_offset;
	};
	const Case cases[] = {
		{"sym-offset", 0, true},   {"sym-offset", 0, true},	{"  nosym-offset\n", 0, false},
		{"nosym-offset", 0, false}, {"sym-offsets", -EINVAL, false}, {"no", -EINVAL, false},
	};
	for (const Case &c : cases) {
		KT_EXPECT_EQ(set_option(c.word), c.ret);
		KT_EXPECT_EQ(!!(trace_flags & TRACE_ITER_SYM_OFFSET), c.sym_offset);
	}
}

KTEST(trace, nested_stop_and_start)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	KT_ASSERT(buffer);
	KT_ASSERT(ring_buffer_record_is_on(buffer));
	tracing_stop();
	tracing_stop();
	KT_EXPECT(!ring_buffer_record_is_on(buffer));
	tracing_start();
	KT_EXPECT(!ring_buffer_record_is_on(buffer));
	tracing_start();
	KT_EXPECT(ring_buffer_record_is_on(buffer));
	// One start too many warns and leaves the count at 0.
	tracing_start();
	KT_EXPECT_EQ(global_trace.stop_count, 0);
	KT_EXPECT(ring_buffer_record_is_on(buffer));
}

KTEST(trace, choosing_a_clock_empties_the_buffers)
{
	struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
	KT_ASSERT(buffer);
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	u64 word = 1;
	KT_ASSERT_EQ(ring_buffer_write(buffer, sizeof(word), &word), 0);
	KT_EXPECT(!ring_buffer_empty(buffer));
	KT_EXPECT_EQ(tracing_set_clock(&global_trace, "Global"), -EINVAL);
	KT_EXPECT(!ring_buffer_empty(buffer));
	KT_EXPECT_EQ(global_trace.clock_id, 0);
	KT_ASSERT_EQ(tracing_set_clock(&global_trace, "global"), 0);
	KT_EXPECT_EQ(global_trace.clock_id, 1);
	KT_EXPECT(ring_buffer_empty(buffer));
	KT_ASSERT_EQ(ring_buffer_write(buffer, sizeof(word), &word), 0);
	u64 ts = 0;
	KT_ASSERT(ring_buffer_peek(buffer, static_cast<int>(stay.cpu()), &ts, nullptr));
	KT_EXPECT(ts > 0);
	ring_buffer_reset(buffer);
	KT_ASSERT_EQ(tracing_set_clock(&global_trace, "local"), 0);
	KT_EXPECT_EQ(global_trace.clock_id, 0);
}

KTEST(trace, records_carry_their_context_and_optional_stacks)
{
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int cpu = static_cast<int>(stay.cpu());
	struct ring_buffer *b = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	KT_ASSERT(b);
	struct trace_entry header = {};
	for (int with_stack = 0; with_stack < 2; with_stack++) {
		KT_EXPECT_EQ(set_tracer_flag(&global_trace, TRACE_ITER_STACKTRACE, with_stack), 0);
		{
			// Interrupts off: the header says so.
			IrqSaveGuard irqs;
			const unsigned long flags = arch_local_save_flags();
			const int pc = preempt_count();
			struct ring_buffer_event *event = trace_buffer_lock_reserve(b, TRACE_PRINT, 24, flags, pc);
			if (event)
				trace_buffer_unlock_commit(b, event, flags, pc);
		}
		struct ring_buffer_event *e = ring_buffer_consume(b, cpu, nullptr, nullptr);
		KT_ASSERT(e);
		memcpy(&header, ring_buffer_event_data(e), sizeof(header));
		KT_EXPECT_EQ(header.type, TRACE_PRINT);
		KT_EXPECT_EQ(header.pid, current->pid);
		KT_EXPECT(header.flags & TRACE_FLAG_IRQS_OFF);
		KT_EXPECT(!(header.flags & TRACE_FLAG_HARDIRQ));
		e = ring_buffer_consume(b, cpu, nullptr, nullptr);
		if (with_stack) {
			KT_ASSERT(e);
			struct {
				struct trace_entry ent;
				int size;
			} stack;
			memcpy(&stack, ring_buffer_event_data(e), sizeof(stack));
			KT_EXPECT_EQ(stack.ent.type, TRACE_STACK);
			KT_EXPECT(stack.size > 0);
		} else {
			KT_EXPECT(e == nullptr);
		}
	}
	KT_EXPECT_EQ(set_tracer_flag(&global_trace, TRACE_ITER_STACKTRACE, 0), 0);
	ring_buffer_free(b);
}

namespace {

// A reader positioned on one record.
struct ktest_reader {
	struct trace_iterator iter;
};

struct ktest_reader *reader_on(struct trace_entry *ent, int size)
{
	static struct ktest_reader r;
	memset(&r, 0, sizeof(r));
	trace_seq_init(&r.iter.seq);
	r.iter.ent = ent;
	r.iter.ent_size = size;
	r.iter.cpu = 1;
	return &r;
}

bool text_is(const struct ktest_reader *r, const char *expected)
{
	const size_t len = strlen(expected);
	return r->iter.seq.len == len && !memcmp(r->iter.seq.buffer, expected, len);
}

} // namespace

KTEST(trace, built_in_records_print_as_their_lines)
{
	KT_EXPECT_EQ(ns2usecs(1499), 1ULL);
	KT_EXPECT_EQ(ns2usecs(1500), 2ULL);

	struct ctx_switch_entry ctx = {};
	ctx.ent.type = TRACE_CTX;
	ctx.prev_pid = 1;
	ctx.prev_prio = 120;
	ctx.prev_state = 0;
	ctx.next_cpu = 2;
	ctx.next_pid = 0;
	ctx.next_prio = 120;
	ctx.next_state = 1;
	struct trace_event *event = ftrace_find_event(TRACE_CTX);
	KT_ASSERT(event);
	struct ktest_reader *r = reader_on(&ctx.ent, sizeof(ctx));
	KT_EXPECT_EQ(event->funcs->trace(&r->iter, 0, event), TRACE_TYPE_HANDLED);
	KT_EXPECT(text_is(r, "     1:120:R ==> [002]     0:120:S <idle>\n"));
	ctx.ent.type = TRACE_WAKE;
	event = ftrace_find_event(TRACE_WAKE);
	KT_ASSERT(event);
	r = reader_on(&ctx.ent, sizeof(ctx));
	KT_EXPECT_EQ(event->funcs->raw(&r->iter, 0, event), TRACE_TYPE_HANDLED);
	KT_EXPECT(text_is(r, "1 120 + 2 0 120 S\n"));

	// The context prefix: name, PID, CPU, the latency columns, the time.
	ctx.ent.pid = 0;
	ctx.ent.flags = TRACE_FLAG_IRQS_OFF | TRACE_FLAG_HARDIRQ;
	ctx.ent.preempt_count = 2;
	r = reader_on(&ctx.ent, sizeof(ctx));
	r->iter.ts = 12345678000ULL;
	r->iter.iter_flags = TRACE_FILE_TIME_IN_NS;
	KT_EXPECT(trace_print_context(&r->iter));
	KT_EXPECT(text_is(r, "          <idle>-0     [001] d.h2    12.345678: "));

	alignas(8) unsigned char print_record[sizeof(struct print_entry) + 8] = {};
	auto *print = reinterpret_cast<struct print_entry *>(print_record);
	print->ent.type = TRACE_PRINT;
	print->ip = 0x1234;
	memcpy(print->buf, "hi\n", 4);
	event = ftrace_find_event(TRACE_PRINT);
	KT_ASSERT(event);
	r = reader_on(&print->ent, sizeof(print_record));
	KT_EXPECT_EQ(event->funcs->raw(&r->iter, 0, event), TRACE_TYPE_HANDLED);
	KT_EXPECT(text_is(r, "# 1234 hi\n"));
	r = reader_on(&print->ent, sizeof(print_record));
	KT_EXPECT_EQ(trace_print_printk_msg_only(&r->iter), TRACE_TYPE_HANDLED);
	KT_EXPECT(text_is(r, "hi\n"));
	// A printer a type leaves out shows the type.
	r = reader_on(&print->ent, sizeof(print_record));
	KT_EXPECT_EQ(event->funcs->hex(&r->iter, 0, event), TRACE_TYPE_HANDLED);
	KT_EXPECT(text_is(r, "type: 5\n"));

	struct ftrace_entry fn = {};
	fn.ent.type = TRACE_FN;
	fn.ip = reinterpret_cast<unsigned long>(&ns2usecs);
	fn.parent_ip = reinterpret_cast<unsigned long>(&trace_print_context);
	event = ftrace_find_event(TRACE_FN);
	KT_ASSERT(event);
	r = reader_on(&fn.ent, sizeof(fn));
	KT_EXPECT_EQ(event->funcs->trace(&r->iter, TRACE_ITER_PRINT_PARENT, event), TRACE_TYPE_HANDLED);
	KT_EXPECT(text_is(r, "ns2usecs <-trace_print_context\n"));
	fn.parent_ip = 0;
	r = reader_on(&fn.ent, sizeof(fn));
	KT_EXPECT_EQ(event->funcs->trace(&r->iter, TRACE_ITER_PRINT_PARENT, event), TRACE_TYPE_HANDLED);
	KT_EXPECT(text_is(r, "ns2usecs\n"));
}

KTEST(trace, latency_columns)
{
	struct Case {
		unsigned char flags, preempt_count;
		const char *text;
	};
	const Case cases[] = {
		{0, 0, "...."},
		{TRACE_FLAG_IRQS_OFF | TRACE_FLAG_HARDIRQ, 2, "d.h2"},
		{TRACE_FLAG_IRQS_NOSUPPORT, 0, "X..."},
		{TRACE_FLAG_NEED_RESCHED | TRACE_FLAG_PREEMPT_RESCHED, 0, ".N.."},
		{TRACE_FLAG_NEED_RESCHED, 0, ".n.."},
		{TRACE_FLAG_PREEMPT_RESCHED | TRACE_FLAG_SOFTIRQ, 0x1f, ".ps1f"},
		{TRACE_FLAG_HARDIRQ | TRACE_FLAG_SOFTIRQ, 0, "..H."},
	};
	for (const Case &c : cases) {
		struct trace_entry ent = {};
		ent.flags = c.flags;
		ent.preempt_count = c.preempt_count;
		struct ktest_reader *r = reader_on(&ent, sizeof(ent));
		KT_EXPECT(trace_print_lat_fmt(&r->iter.seq, &ent));
		KT_EXPECT(text_is(r, c.text));
	}
}

namespace {

int switch_test_thread(void *arg)
{
	WRITE_ONCE(*static_cast<int *>(arg), 1);
	return 0;
}

// Consumes the top-level buffers, handing each context-switch and
// wake-up record to fn.
template <typename Fn>
void consume_ctx_and_wake_records(Fn fn)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct ring_buffer_event *e;
		while ((e = ring_buffer_consume(global_trace.trace_buffer.buffer, static_cast<int>(cpu), nullptr,
						nullptr))) {
			auto *entry = static_cast<struct ctx_switch_entry *>(ring_buffer_event_data(e));
			if (entry->ent.type == TRACE_CTX || entry->ent.type == TRACE_WAKE)
				fn(entry);
		}
	}
}

// Consumes the top-level buffers; counts the records of `type` whose
// second task is `pid`.
int consume_ctx_records(int type, int pid, int *other_type_count)
{
	int count = 0;
	consume_ctx_and_wake_records([&](const struct ctx_switch_entry *entry) {
		if (static_cast<int>(entry->next_pid) != pid)
			return;
		if (entry->ent.type == type)
			count++;
		else
			(*other_type_count)++;
	});
	return count;
}

} // namespace

KTEST(trace, context_switches_record_names_and_records)
{
	tracing_sched_switch_assign_trace(&global_trace);
	KT_ASSERT_EQ(tracing_update_buffers(), 0);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	tracing_start_sched_switch_record();
	int done = 0;
	struct task_struct *t = kthread_run(switch_test_thread, &done, "ktrace_sw");
	KT_ASSERT(!IS_ERR(t));
	const int pid = t->pid;
	ktest_wait_until([&] { return READ_ONCE(done) != 0; });
	// Its name is cached when it is switched out at the latest.
	char comm[TASK_COMM_LEN];
	ktest_wait_until([&] {
		trace_find_cmdline(pid, comm);
		return strcmp(comm, "ktrace_sw") == 0;
	});
	tracing_stop_sched_switch_record();
	int wakeups = 0;
	const int switches = consume_ctx_records(TRACE_CTX, pid, &wakeups);
	KT_EXPECT(switches >= 1);
	// wake_up_new_task woke it.
	KT_EXPECT(wakeups >= 1);
}

namespace {

// The top-level instance's file of a core event (which has no enable
// file, so find_event_file passes it by).
struct ftrace_event_file *core_event_file(struct ftrace_event_call *call)
{
	struct ftrace_event_file *file;
	list_for_each_entry(file, &global_trace.events, list) {
		if (file->event_call == call)
			return file;
	}
	return nullptr;
}

int set_core_filter(struct ftrace_event_call *call, const char *text)
{
	char buf[64];
	strlcpy(buf, text, sizeof(buf));
	MutexGuard guard(event_mutex);
	struct ftrace_event_file *file = core_event_file(call);
	return file ? apply_event_filter(file, buf) : -ENODEV;
}

struct ctx_filter_counts {
	int kept[2];  // TRACE_CTX, TRACE_WAKE records of the filtered task
	int others;   // records of other tasks, which the filters refuse
};

void consume_filtered_ctx_records(int pid, ctx_filter_counts *c)
{
	consume_ctx_and_wake_records([&](const struct ctx_switch_entry *entry) {
		if (static_cast<int>(entry->next_pid) != pid)
			c->others++;
		else
			c->kept[entry->ent.type == TRACE_WAKE]++;
	});
}

} // namespace

// Filters on ftrace/context_switch and ftrace/wakeup keep only the
// records they match: here those switching to and waking this task.
KTEST(trace, context_switch_and_wakeup_filters_keep_matching_records)
{
	const int pid = current->pid;
	char text[64];
	snprintf(text, sizeof(text), "next_pid == %d", pid);
	KT_ASSERT_EQ(set_core_filter(&event_context_switch, text), 0);
	KT_ASSERT_EQ(set_core_filter(&event_wakeup, text), 0);
	tracing_sched_switch_assign_trace(&global_trace);
	KT_ASSERT_EQ(tracing_update_buffers(), 0);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	tracing_start_sched_switch_record();
	ctx_filter_counts c = {};
	// Each look sleeps a tick: the timer wakes this task and switches to it.
	ktest_wait_until([&] {
		consume_filtered_ctx_records(pid, &c);
		return c.kept[0] >= 2 && c.kept[1] >= 2;
	});
	tracing_stop_sched_switch_record();
	consume_filtered_ctx_records(pid, &c);
	KT_EXPECT_EQ(c.others, 0);
	KT_EXPECT_EQ(set_core_filter(&event_context_switch, "0"), 0);
	KT_EXPECT_EQ(set_core_filter(&event_wakeup, "0"), 0);
	// Without the filters every switch is recorded again.
	tracing_start_sched_switch_record();
	c = {};
	ktest_wait_until([&] {
		consume_filtered_ctx_records(pid, &c);
		return c.kept[0] >= 1 && c.others >= 1;
	});
	tracing_stop_sched_switch_record();
}

KTEST(trace, nop_tracer_accepts_one_test_option_and_refuses_the_other)
{
	KT_EXPECT_EQ(set_option("test_nop_accept"), 0);
	KT_EXPECT(nop_trace.flags->val & 1);
	KT_EXPECT_EQ(set_option("test_nop_refuse"), -EINVAL);
	KT_EXPECT(!(nop_trace.flags->val & 2));
	KT_EXPECT_EQ(set_option("notest_nop_accept"), 0);
	KT_EXPECT_EQ(nop_trace.flags->val, 0u);
}

namespace {

// Writes one TRACE_PRINT record carrying `seq` on the CPU the caller is
// pinned to.
bool write_numbered_record(struct ring_buffer *b, unsigned long seq)
{
	struct ring_buffer_event *event = trace_buffer_lock_reserve(b, TRACE_PRINT, sizeof(struct print_entry) + 8,
								    arch_local_save_flags(), preempt_count());
	if (!event)
		return false;
	auto *entry = static_cast<struct print_entry *>(ring_buffer_event_data(event));
	entry->ip = seq;
	strcpy(entry->buf, "record\n");
	ring_buffer_unlock_commit(b, event);
	return true;
}

} // namespace

// The merge of the per-CPU buffers hands out records oldest first, each
// once, whichever CPU wrote them.
KTEST(trace, readers_merge_the_processors_by_time)
{
	const int other = ktest_other_online_cpu();
	if (other < 0)
		KT_SKIP("one processor only");
	struct ring_buffer *b = ring_buffer_alloc(16 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	KT_ASSERT(b);
	ring_buffer_set_clock(b, trace_clock_global);
	constexpr unsigned long records = 40;
	const int cpus[2] = {raw_smp_processor_id(), other};
	for (unsigned long i = 0; i < records; i++) {
		KtestStayOnProcessor stay(static_cast<unsigned int>(cpus[(i / 5) % 2]));
		KT_ASSERT(stay.pinned());
		KT_ASSERT(write_numbered_record(b, i));
	}
	struct trace_buffer tb = {};
	tb.buffer = b;
	auto *iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(struct trace_iterator), GFP_KERNEL));
	KT_ASSERT(iter);
	iter->trace_buffer = &tb;
	iter->cpu_file = RING_BUFFER_ALL_CPUS;
	unsigned long next = 0;
	u64 last_ts = 0;
	while (trace_find_next_entry_inc(iter)) {
		KT_EXPECT(iter->ts >= last_ts);
		last_ts = iter->ts;
		KT_EXPECT_EQ(reinterpret_cast<struct print_entry *>(iter->ent)->ip, next);
		KT_EXPECT_EQ(iter->cpu, cpus[(next / 5) % 2]);
		next++;
		trace_consume(iter);
	}
	KT_EXPECT_EQ(next, records);
	KT_EXPECT(trace_empty(iter));
	kfree(iter);
	ring_buffer_free(b);
}

// The console dump consumes what it prints and leaves tracing switched
// off; a dump that prints nothing (DUMP_NONE) consumes nothing.
KTEST(trace, dump_consumes_the_buffer_and_stops_tracing)
{
	KT_ASSERT_EQ(tracing_update_buffers(), 0);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	{
		KtestStayOnProcessor stay;
		KT_ASSERT(stay.pinned());
		KT_ASSERT(write_numbered_record(global_trace.trace_buffer.buffer, 1));
	}
	ftrace_dump(DUMP_NONE);
	KT_EXPECT(!ring_buffer_empty(global_trace.trace_buffer.buffer));
	KT_EXPECT(!tracing_is_on());
	tracing_on();
	ftrace_dump(DUMP_ALL);
	KT_EXPECT(ring_buffer_empty(global_trace.trace_buffer.buffer));
	KT_EXPECT(!tracing_is_on());
	tracing_on();
	// An empty buffer dumps its note only.
	ftrace_dump(DUMP_ORIG);
	tracing_on();
}
