// SysRq: registering actions in the key table, the enable mask on the
// console-line path, the help line and the console level the dispatcher
// leaves behind.
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/sysrq.h>
#include <varno/sysrq_rules.h>

namespace {

int probe_calls;
int probe_key;

void probe_handler(int key)
{
	probe_calls++;
	probe_key = key;
}

// Probes for keys the table leaves empty.
const struct sysrq_key_op probe_dump_op = {probe_handler, "probe-dump(x)", "Probe dump", sysrq_enable::debug_dump};
const struct sysrq_key_op probe_other_op = {probe_handler, "probe-other(x)", "Probe other", sysrq_enable::sync};
const struct sysrq_key_op probe_class0_op = {probe_handler, "probe-class0(y)", "Probe class 0", 0};

// Puts kernel.sysrq, the boot override and the console level back as
// they were, whatever a test changed.
struct SysrqStateRestore {
	int enabled = sysrq_enabled;
	bool always = sysrq_always_enabled;
	int level = console_loglevel;
	~SysrqStateRestore()
	{
		sysrq_toggle_support(enabled);
		sysrq_always_enabled = always;
		console_loglevel = level;
	}
};

// Holds a probe in its slot for the length of a test.
struct RegisteredProbe {
	int key;
	const struct sysrq_key_op *op;
	int result;
	RegisteredProbe(int k, const struct sysrq_key_op *o) : key(k), op(o), result(register_sysrq_key(k, o)) {}
	~RegisteredProbe()
	{
		if (result == 0)
			unregister_sysrq_key(key, op);
	}
};

} // namespace

KTEST(sysrq, register_fills_only_an_empty_slot_and_unregister_only_its_own)
{
	{
		RegisteredProbe probe('x', &probe_dump_op);
		KT_ASSERT_EQ(probe.result, 0);
		KT_EXPECT_EQ(register_sysrq_key('x', &probe_other_op), -1);
		KT_EXPECT_EQ(unregister_sysrq_key('x', &probe_other_op), -1);
	}
	// Emptied by the probe's release: a second release finds nothing.
	KT_EXPECT_EQ(unregister_sysrq_key('x', &probe_dump_op), -1);
	// A taken slot of the built-in table refuses a newcomer.
	KT_EXPECT_EQ(register_sysrq_key('s', &probe_dump_op), -1);
	// A character without a slot: registering does nothing and succeeds,
	// unregistering fails.
	KT_EXPECT_EQ(register_sysrq_key('X', &probe_dump_op), 0);
	KT_EXPECT_EQ(unregister_sysrq_key('X', &probe_dump_op), -1);
	probe_calls = 0;
	__handle_sysrq('X', false);
	KT_EXPECT_EQ(probe_calls, 0);
}

KTEST(sysrq, enable_mask_decides_what_handle_sysrq_runs)
{
	SysrqStateRestore restore;
	RegisteredProbe dump('x', &probe_dump_op);
	RegisteredProbe class0('y', &probe_class0_op);
	KT_ASSERT_EQ(dump.result, 0);
	KT_ASSERT_EQ(class0.result, 0);

	struct Case {
		const char *what;
		int enabled;
		bool always;
		int key;
		bool runs;
	};
	const Case cases[] = {
		{"default mask forbids a dump", sysrq_enable::initial, false, 'x', false},
		{"a mask with the dump bit allows it", sysrq_enable::debug_dump, false, 'x', true},
		{"1 allows everything", 1, false, 'x', true},
		{"0 turns handle_sysrq off", 0, false, 'x', false},
		{"a class-0 action needs 1", 0x1fe, false, 'y', false},
		{"1 allows a class-0 action", 1, false, 'y', true},
		{"always enabled overrides 0", 0, true, 'x', true},
		{"always enabled allows a class-0 action", sysrq_enable::initial, true, 'y', true},
	};
	for (const auto &c : cases) {
		sysrq_toggle_support(c.enabled);
		sysrq_always_enabled = c.always;
		probe_calls = 0;
		probe_key = 0;
		handle_sysrq(c.key);
		KT_EXPECT_EQ(probe_calls, c.runs ? 1 : 0);
		if (c.runs)
			KT_EXPECT_EQ(probe_key, c.key);
		// The trigger file's path ignores the mask.
		probe_calls = 0;
		__handle_sysrq(c.key, false);
		KT_EXPECT_EQ(probe_calls, 1);
	}
}

KTEST(sysrq, forbidden_action_says_so_and_runs_nothing)
{
	SysrqStateRestore restore;
	RegisteredProbe dump('x', &probe_dump_op);
	KT_ASSERT_EQ(dump.result, 0);
	sysrq_toggle_support(sysrq_enable::initial);
	sysrq_always_enabled = false;

	unsigned long long seq = ktest_log_seq();
	probe_calls = 0;
	handle_sysrq('x');
	KT_EXPECT_EQ(probe_calls, 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SysRq : This sysrq operation is disabled."), 1);

	seq = ktest_log_seq();
	__handle_sysrq('x', false);
	KT_EXPECT_EQ(probe_calls, 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SysRq : Probe dump"), 1);
}

KTEST(sysrq, help_line_lists_the_log_level_action_once)
{
	unsigned long long seq = ktest_log_seq();
	__handle_sysrq('Q', false);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SysRq : HELP : loglevel(0-9) reboot(b) crash(c) "), 1);
	KT_EXPECT_EQ(ktest_log_count("loglevel(0-9) loglevel(0-9)"), 0);
	// An empty slot prints the same line.
	seq = ktest_log_seq();
	__handle_sysrq('a', false);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SysRq : HELP : loglevel(0-9) "), 1);
}

KTEST(sysrq, every_dispatch_path_leaves_the_console_level_as_it_was)
{
	SysrqStateRestore restore;
	RegisteredProbe dump('x', &probe_dump_op);
	KT_ASSERT_EQ(dump.result, 0);
	sysrq_toggle_support(sysrq_enable::initial);
	sysrq_always_enabled = false;

	struct Case {
		const char *what;
		int key;
		bool check_mask;
	};
	const Case cases[] = {
		{"forbidden action", 'x', true},
		{"allowed action", 'x', false},
		{"help line", 'Q', false},
	};
	for (const auto &c : cases) {
		console_loglevel = 3;
		__handle_sysrq(c.key, c.check_mask);
		KT_EXPECT_EQ(console_loglevel, 3);
	}
	// The log-level key is the one action that changes it.
	console_loglevel = 3;
	handle_sysrq('5');
	KT_EXPECT_EQ(console_loglevel, 5);
	__handle_sysrq('8', false);
	KT_EXPECT_EQ(console_loglevel, 8);
}

// Run by a boot with the option sysrq_always_enabled: the option, not
// kernel.sysrq, lets a console line run every action, even with the mask 0.
KTEST_MANUAL(sysrq, always_enabled_option_allows_every_action)
{
	SysrqStateRestore restore;
	KT_ASSERT(sysrq_always_enabled);
	RegisteredProbe dump('x', &probe_dump_op);
	RegisteredProbe class0('y', &probe_class0_op);
	KT_ASSERT_EQ(dump.result, 0);
	KT_ASSERT_EQ(class0.result, 0);
	const int masks[] = {0, sysrq_enable::initial, sysrq_enable::sync};
	for (int mask : masks) {
		sysrq_toggle_support(mask);
		probe_calls = 0;
		handle_sysrq('x');
		handle_sysrq('y');
		KT_EXPECT_EQ(probe_calls, 2);
	}
}

// The two actions that end the machine, each run by a boot of its own
// that expects the end: the reset at once, and the oops that panics.
KTEST_MANUAL(sysrq, reboot_key_restarts_at_once)
{
	__handle_sysrq('b', false);
	KT_EXPECT(!"the restart returned");
}

KTEST_MANUAL(sysrq, crash_key_panics)
{
	__handle_sysrq('c', false);
	KT_EXPECT(!"the crash returned");
}
