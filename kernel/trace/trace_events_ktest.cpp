// The event registry: a run-time event added to and removed from every
// instance, the enable state machine with soft mode step by step, a
// refused registration, command-name recording following the record-cmd
// option, and selection by name.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/string.h>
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
