// Event triggers on run-time events: the command registry, attaching and
// removing with the soft mode and the conditional flag they set, one
// trigger of a kind per event, counts, trigger filters over the record,
// switching another event, and the refusals of the trigger language.
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/string.h>
#include "trace.h"
#include "trace_events_trigger.h"

namespace {

struct trigger_ktest_record {
	struct trace_entry ent;
	int pid;
};

constexpr struct ftrace_field_desc trigger_ktest_fields[] = {
	{"int", "pid", __builtin_offsetof(trigger_ktest_record, pid), 4, 1, FILTER_OTHER},
};

int trigger_ktest_reg(struct ftrace_event_call *, enum trace_reg, void *) { return 0; }

struct trace_event_functions trigger_ktest_funcs = {};

struct ftrace_event_class trigger_ktest_class = {
	.system = "trigger_ktest",
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = trigger_ktest_reg,
	.define_fields = ftrace_define_fields<trigger_ktest_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(trigger_ktest_class.fields),
	.raw_init = trace_event_raw_init,
};

struct ftrace_event_call trigger_ktest_event = {
	.class_ = &trigger_ktest_class,
	.name = "trigger_ktest_event",
	.event = {.funcs = &trigger_ktest_funcs},
	.print_fmt = "\"ktest\"",
};

struct ftrace_event_call trigger_ktest_target = {
	.class_ = &trigger_ktest_class,
	.name = "trigger_ktest_target",
	.event = {.funcs = &trigger_ktest_funcs},
	.print_fmt = "\"ktest\"",
};

// The two events, added for one test and removed at its end with any
// trigger left on them; the top level's tracing switch is put back.
class trigger_events {
public:
	trigger_events() : tracing_was_on_(tracing_is_on())
	{
		trigger_ktest_event.event.type = 0;
		trigger_ktest_target.event.type = 0;
		if (trace_add_event_call(&trigger_ktest_event))
			return;
		if (trace_add_event_call(&trigger_ktest_target)) {
			trace_remove_event_call(&trigger_ktest_event);
			return;
		}
		MutexGuard guard(event_mutex);
		file = find_event_file(top_trace_array(), "trigger_ktest", "trigger_ktest_event");
		target = find_event_file(top_trace_array(), "trigger_ktest", "trigger_ktest_target");
	}
	~trigger_events()
	{
		struct ftrace_event_file *const files[] = {file, target};
		for (struct ftrace_event_file *f : files) {
			if (!f)
				continue;
			MutexGuard guard(event_mutex);
			clear_event_file_triggers(f);
		}
		if (target)
			trace_remove_event_call(&trigger_ktest_target);
		if (file)
			trace_remove_event_call(&trigger_ktest_event);
		if (tracing_was_on_)
			tracing_on();
		else
			tracing_off();
	}
	struct ftrace_event_file *file = nullptr;
	struct ftrace_event_file *target = nullptr;

private:
	bool tracing_was_on_;
};

int command(struct ftrace_event_file *file, const char *text)
{
	char buf[128];
	strlcpy(buf, text, sizeof(buf));
	MutexGuard guard(event_mutex);
	return event_trigger_command(file, buf);
}

struct event_trigger_data *only_trigger(struct ftrace_event_file *file)
{
	if (list_empty(&file->triggers) || file->triggers.next->next != &file->triggers)
		return nullptr;
	return list_first_entry(&file->triggers, struct event_trigger_data, list);
}

constexpr unsigned long MODE_BITS = FTRACE_EVENT_FL_ENABLED | FTRACE_EVENT_FL_SOFT_MODE |
				    FTRACE_EVENT_FL_SOFT_DISABLED | FTRACE_EVENT_FL_TRIGGER_MODE |
				    FTRACE_EVENT_FL_TRIGGER_COND;

} // namespace

KTEST(trace_events_trigger, command_registry_refuses_twins)
{
	struct event_command twin = {};
	twin.name = "traceon";
	KT_EXPECT_EQ(register_event_command(&twin), -EBUSY);
	struct event_command stranger = {};
	stranger.name = "ktest_no_such_command";
	KT_EXPECT_EQ(unregister_event_command(&stranger), -ENODEV);
}

KTEST(trace_events_trigger, counted_traceoff_arms_the_event_in_soft_mode)
{
	trigger_events ev;
	KT_ASSERT(ev.file != nullptr && ev.target != nullptr);
	struct ftrace_event_file *file = ev.file;
	constexpr unsigned long E = FTRACE_EVENT_FL_ENABLED, M = FTRACE_EVENT_FL_SOFT_MODE,
				D = FTRACE_EVENT_FL_SOFT_DISABLED, T = FTRACE_EVENT_FL_TRIGGER_MODE;

	KT_ASSERT_EQ(command(file, "traceoff:1"), 0);
	KT_EXPECT_EQ(file->flags & MODE_BITS, E | M | D | T);
	KT_EXPECT_EQ(atomic_read(&file->tm_ref), 1);
	struct event_trigger_data *data = only_trigger(file);
	KT_ASSERT(data != nullptr);
	KT_EXPECT_EQ(data->count, 1UL);
	// One kind of trigger per event: traceon and traceoff share it.
	KT_EXPECT_EQ(command(file, "traceon"), -EEXIST);
	KT_EXPECT_EQ(command(file, "traceoff"), -EEXIST);

	tracing_on();
	KT_EXPECT_EQ(event_triggers_call(file, nullptr), ETT_NONE);
	KT_EXPECT(!tracing_is_on());
	KT_EXPECT_EQ(data->count, 0UL);
	// Used up: it no longer acts.
	tracing_on();
	event_triggers_call(file, nullptr);
	KT_EXPECT(tracing_is_on());

	// A counted traceon keeps its count while tracing is on.
	KT_ASSERT_EQ(command(file, "!traceon"), 0); // removes the traceoff: same kind
	KT_EXPECT_EQ(file->flags & MODE_BITS, 0UL);
	KT_EXPECT_EQ(atomic_read(&file->tm_ref), 0);
	KT_ASSERT_EQ(command(file, "traceon:0x2"), 0);
	data = only_trigger(file);
	KT_ASSERT(data != nullptr);
	event_triggers_call(file, nullptr);
	KT_EXPECT_EQ(data->count, 2UL);
	tracing_off();
	event_triggers_call(file, nullptr);
	KT_EXPECT(tracing_is_on());
	KT_EXPECT_EQ(data->count, 1UL);
	KT_ASSERT_EQ(command(file, "!traceon"), 0);
	// Removing what is not there is no error.
	KT_EXPECT_EQ(command(file, "!traceon"), 0);
	KT_EXPECT(list_empty(&file->triggers));
}

KTEST(trace_events_trigger, filtered_and_post_commit_triggers_are_conditional)
{
	trigger_events ev;
	KT_ASSERT(ev.file != nullptr && ev.target != nullptr);
	struct ftrace_event_file *file = ev.file;
	trigger_ktest_record match = {}, other = {};
	match.pid = 3;
	other.pid = 4;

	KT_ASSERT_EQ(command(file, "stacktrace"), 0);
	KT_EXPECT(test_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags));
	KT_ASSERT_EQ(command(file, "!stacktrace"), 0);
	KT_EXPECT(!test_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags));

	// A stack trace after the record, only for records that pass.
	KT_ASSERT_EQ(command(file, "stacktrace:5 if pid == 3"), 0);
	KT_EXPECT(test_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags));
	struct event_trigger_data *data = only_trigger(file);
	KT_ASSERT(data != nullptr);
	KT_EXPECT_STREQ(data->filter_str, "pid == 3");
	KT_EXPECT_EQ(event_triggers_call(file, &match), ETT_STACKTRACE);
	KT_EXPECT_EQ(event_triggers_call(file, &other), ETT_NONE);
	KT_EXPECT_EQ(data->count, 5UL); // counted when it runs, after the commit
	KT_ASSERT_EQ(command(file, "!stacktrace"), 0);
	KT_EXPECT(!test_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags));

	// A filtered traceon runs before the commit, on records that pass.
	tracing_off();
	KT_ASSERT_EQ(command(file, "traceon if pid != 3"), 0);
	KT_EXPECT(test_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags));
	KT_EXPECT_EQ(event_triggers_call(file, &match), ETT_NONE);
	KT_EXPECT(!tracing_is_on());
	KT_EXPECT_EQ(event_triggers_call(file, &other), ETT_NONE);
	KT_EXPECT(tracing_is_on());
}

KTEST(trace_events_trigger, enable_event_switches_its_target)
{
	trigger_events ev;
	KT_ASSERT(ev.file != nullptr && ev.target != nullptr);
	struct ftrace_event_file *file = ev.file, *target = ev.target;
	constexpr unsigned long E = FTRACE_EVENT_FL_ENABLED, M = FTRACE_EVENT_FL_SOFT_MODE,
				D = FTRACE_EVENT_FL_SOFT_DISABLED;
	trigger_ktest_record match = {}, other = {};
	match.pid = 3;
	other.pid = 4;

	KT_ASSERT_EQ(command(file, "enable_event:trigger_ktest:trigger_ktest_target:1 if pid == 3"), 0);
	// The target is registered but records nothing until switched.
	KT_EXPECT_EQ(target->flags & (E | M | D), E | M | D);
	KT_EXPECT_EQ(command(file, "disable_event:trigger_ktest:trigger_ktest_target"), -EEXIST);
	// Another kind of trigger may sit beside it.
	KT_EXPECT_EQ(command(file, "traceon"), 0);
	KT_EXPECT_EQ(command(file, "!traceon"), 0);

	event_triggers_call(file, &other);
	KT_EXPECT(test_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &target->flags));
	event_triggers_call(file, &match);
	KT_EXPECT_EQ(target->flags & (E | M | D), E | M);
	struct event_trigger_data *data = only_trigger(file);
	KT_ASSERT(data != nullptr);
	KT_EXPECT_EQ(data->count, 0UL);

	// Removal by target, whichever of the two commands names it. A target
	// switched on stays on when it leaves soft mode.
	KT_ASSERT_EQ(command(file, "!disable_event:trigger_ktest:trigger_ktest_target"), 0);
	KT_EXPECT(list_empty(&file->triggers));
	KT_EXPECT_EQ(target->flags & (E | M | D), E);
	KT_EXPECT_EQ(atomic_read(&target->sm_ref), 0);

	// disable_event on a target that records switches it off, and its
	// removal takes the target down.
	KT_ASSERT_EQ(command(file, "disable_event:trigger_ktest:trigger_ktest_target"), 0);
	KT_EXPECT_EQ(target->flags & (E | M | D), E | M);
	event_triggers_call(file, nullptr);
	KT_EXPECT_EQ(target->flags & (E | M | D), E | M | D);
	KT_ASSERT_EQ(command(file, "!disable_event:trigger_ktest:trigger_ktest_target"), 0);
	KT_EXPECT_EQ(target->flags & (E | M | D), 0UL);
}

KTEST(trace_events_trigger, clearing_a_file_releases_what_its_triggers_hold)
{
	trigger_events ev;
	KT_ASSERT(ev.file != nullptr && ev.target != nullptr);
	KT_ASSERT_EQ(command(ev.file, "enable_event:trigger_ktest:trigger_ktest_target:3"), 0);
	KT_ASSERT_EQ(command(ev.file, "stacktrace if pid == 1"), 0);
	KT_EXPECT_EQ(atomic_read(&ev.file->tm_ref), 2);
	KT_EXPECT_EQ(atomic_read(&ev.target->sm_ref), 1);
	{
		MutexGuard guard(event_mutex);
		clear_event_file_triggers(ev.file);
	}
	KT_EXPECT(list_empty(&ev.file->triggers));
	KT_EXPECT_EQ(atomic_read(&ev.file->tm_ref), 0);
	KT_EXPECT_EQ(ev.file->flags & MODE_BITS, 0UL);
	KT_EXPECT_EQ(atomic_read(&ev.target->sm_ref), 0);
	KT_EXPECT_EQ(ev.target->flags & MODE_BITS, 0UL);
}

KTEST(trace_events_trigger, refusals_leave_nothing_attached)
{
	trigger_events ev;
	KT_ASSERT(ev.file != nullptr && ev.target != nullptr);
	struct ftrace_event_file *file = ev.file;
	static constexpr struct {
		const char *text;
		int err;
	} cases[] = {
		{"no_such_command", -EINVAL},
		{"traceon:", -EINVAL},
		{"traceon:x", -EINVAL},
		{"traceon:12x", -EINVAL},
		{"traceon if", -EINVAL},
		{"traceon when pid == 1", -EINVAL},
		{"traceon if pid ~ 1", -EINVAL},
		{"traceon if no_such_field == 1", -EINVAL},
		{"enable_event", -EINVAL},
		{"enable_event:trigger_ktest", -EINVAL},
		{"enable_event:trigger_ktest:no_such_event", -EINVAL},
		{"enable_event:no_such_system:trigger_ktest_target", -EINVAL},
		{"enable_event:trigger_ktest:trigger_ktest_target:", -EINVAL},
		{"enable_event:trigger_ktest:trigger_ktest_target::", -EINVAL},
		{"enable_event:trigger_ktest:trigger_ktest_target:1 if", -EINVAL},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(command(file, c.text), c.err);
		KT_EXPECT(list_empty(&file->triggers));
		KT_EXPECT_EQ(file->flags & MODE_BITS, 0UL);
		KT_EXPECT_EQ(ev.target->flags & MODE_BITS, 0UL);
	}
}
