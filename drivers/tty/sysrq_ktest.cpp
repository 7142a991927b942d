// SysRq: registering actions in the key table, the enable mask on the
// console-line path, the help line and the console level the dispatcher
// leaves behind; and the keyboard filter: Alt+SysRq and a key, the replay
// of a lone Alt+SysRq, what the filter hides, the reset key sequence and
// what a keyboard's going leaves.
#include <varno/bitops.h>
#include <varno/console_struct.h>
#include <varno/errno.h>
#include <varno/input.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/sysrq.h>
#include <varno/sysrq_rules.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

#include <asm/page.h>

#include <initializer_list>

#include "sysrq_internal.h"
#include "../input/input_ktest.h"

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

KTEST(sysrq, sak_key_queues_the_foreground_console_secure_attention_work)
{
	unsigned long long seq = ktest_log_seq();
	__handle_sysrq('k', false);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SysRq : SAK"), 1);
	// The work ran (the console's terminal is not open here, so it kills
	// nothing) and nothing is left queued.
	flush_work(&vc_cons[fg_console].SAK_work);
	KT_EXPECT(!work_pending(&vc_cons[fg_console].SAK_work));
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

// ---------------------------------------------------------------------
// The keyboard filter, over a test-only keyboard and a handler that
// records what reaches it after the filter.

namespace {

constexpr unsigned int KEY_ALT = input_code::key_leftalt, KEY_RALT = input_code::key_rightalt,
		       KEY_SYSRQ = input_code::key_sysrq, KEY_5 = 6, KEY_A = 30, KEY_T = 20, KEY_Q = 16,
		       KEY_CTRL = 29, KEY_DEL = 111, KEY_S = 31, MSC_SCAN = 4;

constinit input_ktest::Recorder recorder;

bool recorder_match(struct input_handler *, struct input_dev *dev)
{
	return dev->name && !strcmp(dev->name, "ktest sysrq keyboard");
}

// The recorded key events (the reports and other types left out), as
// code and value pairs.
struct KeyEvent {
	unsigned int code;
	int value;
};

unsigned int recorded_keys(KeyEvent *out, unsigned int max)
{
	SpinLockIrqSaveGuard guard(recorder.handle.dev->event_lock);
	unsigned int n = 0;
	for (unsigned int i = 0; i < recorder.count && n < max; i++) {
		if (recorder.vals[i].type == input_ev::key)
			out[n++] = {recorder.vals[i].code, recorder.vals[i].value};
	}
	return n;
}

bool recorded(unsigned int type, unsigned int code, int value)
{
	return input_ktest::recorder_has(&recorder, type, code, value);
}

void clear_recorder()
{
	SpinLockIrqSaveGuard guard(recorder.handle.dev->event_lock);
	recorder.count = 0;
}

// How many handles named "sysrq" the device has: the filter's.
unsigned int sysrq_handles(struct input_dev *dev) { return input_ktest::handles_named(dev, "sysrq"); }

// A keyboard with both Alt keys, SysRq, a few action keys and a
// miscellaneous event, and the recorder attached to it; SysRq is on with
// the default mask. Everything goes at the end of the test.
struct Keyboard {
	// Ctrl+Alt+Del of a reset sequence would restart through the console
	// keyboard.
	input_ktest::WithoutConsoleKeyboard no_console_keyboard;
	SysrqStateRestore restore;
	int handler_error;
	struct input_dev *dev = nullptr;
	int error = -ENOMEM;

	explicit Keyboard(struct ktest *t) : no_console_keyboard(t)
	{
		sysrq_always_enabled = false;
		sysrq_toggle_support(sysrq_enable::initial);
		handler_error = input_ktest::recorder_register(&recorder, "ktest-sysrq-recorder", recorder_match);
		if (handler_error)
			return;
		dev = input_allocate_device();
		if (!dev)
			return;
		dev->name = "ktest sysrq keyboard";
		for (unsigned int code : {KEY_ALT, KEY_RALT, KEY_SYSRQ, KEY_5, KEY_A, KEY_T, KEY_Q, KEY_CTRL, KEY_DEL, KEY_S})
			input_set_capability(dev, input_ev::key, code);
		input_set_capability(dev, input_ev::msc, MSC_SCAN);
		error = input_register_device(dev);
		if (error) {
			input_free_device(dev);
			dev = nullptr;
		}
	}
	~Keyboard()
	{
		unregister_device();
		if (!handler_error)
			input_unregister_handler(&recorder.handler);
	}
	bool ready() const { return !handler_error && !error && recorder.connected; }
	void unregister_device()
	{
		if (dev)
			input_unregister_device(dev);
		dev = nullptr;
	}
	void key(unsigned int code, int value) { input_ktest::key_packet(dev, code, value); }
	void tap(unsigned int code) { input_ktest::tap(dev, code); }
};

// Sets a parameter of the SysRq code through its own set operation, as a
// write of its file does. An array's set cuts its text at the commas in
// place: it gets a copy, never the caller's (perhaps shared) literal.
int set_sysrq_param(const char *name, const char *value)
{
	char text[64];
	if (strlen(value) >= sizeof(text))
		return -E2BIG;
	strcpy(text, value);
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		if (strcmp(kp->name, name))
			continue;
		ParamLockGuard guard;
		return kp->ops->set(text, kp);
	}
	return -ENOENT;
}

// Reads a parameter of the SysRq code through its own get operation into
// text (a page), as a read of its file does; the length, or an error.
int get_sysrq_param(const char *name, char *text)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		if (strcmp(kp->name, name))
			continue;
		ParamLockGuard guard;
		return kp->ops->get(text, kp);
	}
	return -ENOENT;
}

// Puts the reset sequence and its hold time back to empty and 0, and
// the restart where it was.
struct ResetSequence {
	int error;
	ResetSequence(const char *seq, const char *downtime_ms)
		: error(set_sysrq_param("sysrq.reset_seq", seq))
	{
		if (!error)
			error = set_sysrq_param("sysrq.sysrq_downtime_ms", downtime_ms);
		WRITE_ONCE(sysrq_reset_stand_in, count_reset);
	}
	~ResetSequence()
	{
		set_sysrq_param("sysrq.reset_seq", "0");
		set_sysrq_param("sysrq.sysrq_downtime_ms", "0");
		flush_scheduled_work();
		WRITE_ONCE(sysrq_reset_stand_in, nullptr);
	}
	static inline int resets;
	static void count_reset() { __atomic_add_fetch(&resets, 1, __ATOMIC_SEQ_CST); }
	static int count() { return __atomic_load_n(&resets, __ATOMIC_SEQ_CST); }
};

// Records, for the length of a test, what each keyboard's going left
// pending in the filter state just before it was freed.
struct DisconnectWatch {
	DisconnectWatch()
	{
		seen = 0;
		timer_left = replay_left = false;
		WRITE_ONCE(sysrq_disconnect_observer, observe);
	}
	~DisconnectWatch() { WRITE_ONCE(sysrq_disconnect_observer, nullptr); }
	static inline int seen;
	static inline bool timer_left, replay_left; // at any disconnect so far
	static void observe(const struct timer_list *reset_timer, struct work_struct *replay_work)
	{
		seen++;
		timer_left |= timer_pending(reset_timer) != 0;
		replay_left |= work_pending(replay_work);
	}
};

} // namespace

KTEST(sysrq_kbd, alt_sysrq_and_a_digit_sets_the_log_level_and_hides_the_combination)
{
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	KT_ASSERT(sysrq_filter_registered());
	KT_EXPECT_EQ(sysrq_handles(kbd.dev), 1u);

	unsigned long long seq = ktest_log_seq();
	kbd.key(KEY_ALT, 1);
	kbd.key(KEY_SYSRQ, 1);
	kbd.tap(KEY_5);
	KT_EXPECT_EQ(console_loglevel, 5);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SysRq : Changing Loglevel"), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "Loglevel set to 5"), 1);
	// In the mode the SysRq key counts as never pressed.
	KT_EXPECT(!test_bit(KEY_SYSRQ, kbd.dev->key));
	kbd.key(KEY_SYSRQ, 0);
	kbd.key(KEY_ALT, 0);
	// An action key was pressed: the replay has nothing to send.
	flush_scheduled_work();

	KeyEvent keys[16];
	const unsigned int n = recorded_keys(keys, 16);
	KT_ASSERT_EQ(n, 2u);
	KT_EXPECT_EQ(keys[0].code, KEY_ALT);
	KT_EXPECT_EQ(keys[0].value, 1);
	KT_EXPECT_EQ(keys[1].code, KEY_ALT);
	KT_EXPECT_EQ(keys[1].value, 0);
}

KTEST(sysrq_kbd, action_the_mask_forbids_says_so_and_the_help_line_needs_no_slot)
{
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	console_loglevel = 4;
	unsigned long long seq = ktest_log_seq();
	kbd.key(KEY_RALT, 1);
	kbd.key(KEY_SYSRQ, 1);
	// Task states are a debugging dump, outside the default mask.
	kbd.tap(KEY_T);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SysRq : This sysrq operation is disabled."), 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SysRq : Show State"), 0);
	// "a" has no action: the help line.
	kbd.tap(KEY_A);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SysRq : HELP : loglevel(0-9) "), 1);
	KT_EXPECT_EQ(console_loglevel, 4);
	kbd.key(KEY_RALT, 0);
}

KTEST(sysrq_kbd, enable_mask_decides_what_a_keyboard_runs)
{
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	struct Case {
		const char *what;
		int mask;
		unsigned int code;
		const char *record;
		bool syncs;
	};
	const Case cases[] = {
		{"the default mask allows sync", sysrq_enable::initial, KEY_S, "SysRq : Emergency Sync", true},
		{"a class-0 action needs 1", sysrq_enable::initial, KEY_Q,
		 "SysRq : This sysrq operation is disabled.", false},
		{"1 allows a class-0 action", 1, KEY_Q, "SysRq : Show clockevent devices & pending hrtimers", false},
		{"a mask without the sync bit forbids it", sysrq_enable::loglevel, KEY_S,
		 "SysRq : This sysrq operation is disabled.", false},
	};
	const unsigned long long first = ktest_log_seq();
	for (const auto &c : cases) {
		sysrq_toggle_support(c.mask);
		unsigned long long seq = ktest_log_seq();
		kbd.key(KEY_ALT, 1);
		kbd.key(KEY_SYSRQ, 1);
		kbd.tap(c.code);
		kbd.key(KEY_ALT, 0);
		KT_EXPECT_EQ(ktest_log_records_since(seq, c.record), 1);
		// The sync runs from the work queue, on any processor: its own
		// line, printed between a later case's "SysRq : " and the rest
		// of that line, would end that line early. It is let finish.
		if (c.syncs)
			KT_EXPECT(ktest_wait_bounded(
				[&] { return ktest_log_records_since(seq, "Emergency Sync complete") > 0; }));
	}
	// The sync ran once: only the first case allowed it. An earlier
	// test's sync does not count.
	flush_scheduled_work();
	KT_EXPECT_EQ(ktest_log_records_since(first, "Emergency Sync complete"), 1);
}

KTEST(sysrq_kbd, lone_alt_sysrq_is_replayed_to_the_other_handlers)
{
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	unsigned long long seq = ktest_log_seq();
	kbd.key(KEY_ALT, 1);
	kbd.key(KEY_SYSRQ, 1);
	kbd.key(KEY_SYSRQ, 0);
	kbd.key(KEY_ALT, 0);
	KeyEvent keys[16];
	KT_ASSERT(ktest_wait_bounded([&] { return recorded_keys(keys, 16) >= 6; }));
	const KeyEvent expected[] = {
		{KEY_ALT, 1}, {KEY_ALT, 0},                                  // as typed, SysRq hidden
		{KEY_ALT, 1}, {KEY_SYSRQ, 1}, {KEY_SYSRQ, 0}, {KEY_ALT, 0}, // the replay
	};
	KT_ASSERT_EQ(recorded_keys(keys, 16), 6u);
	for (unsigned int i = 0; i < 6; i++) {
		KT_EXPECT_EQ(keys[i].code, expected[i].code);
		KT_EXPECT_EQ(keys[i].value, expected[i].value);
	}
	// The replay's reports carry the value 1; nothing was dispatched.
	KT_EXPECT(recorded(input_ev::syn, input_code::syn_report, 1));
	KT_EXPECT_EQ(ktest_log_records_since(seq, "SysRq : "), 0);
	KT_EXPECT(!test_bit(KEY_SYSRQ, kbd.dev->key));
	KT_EXPECT(!test_bit(KEY_ALT, kbd.dev->key));
}

KTEST(sysrq_kbd, other_events_are_hidden_only_in_sysrq_mode)
{
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	input_event(kbd.dev, input_ev::msc, MSC_SCAN, 11);
	input_event(kbd.dev, input_ev::syn, input_code::syn_report, 0);
	kbd.key(KEY_ALT, 1);
	kbd.key(KEY_SYSRQ, 1);
	input_event(kbd.dev, input_ev::msc, MSC_SCAN, 22);
	input_event(kbd.dev, input_ev::syn, input_code::syn_report, 0);
	kbd.tap(KEY_5);
	kbd.key(KEY_ALT, 0);
	input_event(kbd.dev, input_ev::msc, MSC_SCAN, 33);
	input_event(kbd.dev, input_ev::syn, input_code::syn_report, 0);
	KT_EXPECT(recorded(input_ev::msc, MSC_SCAN, 11));
	KT_EXPECT(!recorded(input_ev::msc, MSC_SCAN, 22));
	KT_EXPECT(recorded(input_ev::msc, MSC_SCAN, 33));
	KT_EXPECT(!recorded(input_ev::key, KEY_5, 1));
	KT_EXPECT(!recorded(input_ev::key, KEY_SYSRQ, 1));
}

KTEST(sysrq_kbd, key_held_before_the_mode_delivers_its_release)
{
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	kbd.key(KEY_Q, 1);
	kbd.key(KEY_ALT, 1);
	kbd.key(KEY_SYSRQ, 1);
	kbd.key(KEY_Q, 0);
	KT_EXPECT(recorded(input_ev::key, KEY_Q, 0));
	// Pressed again inside the mode it is an action key, hidden both ways.
	clear_recorder();
	kbd.tap(KEY_Q);
	kbd.key(KEY_ALT, 0);
	KT_EXPECT(!recorded(input_ev::key, KEY_Q, 1));
	KT_EXPECT(!recorded(input_ev::key, KEY_Q, 0));
	flush_scheduled_work();
}

KTEST(sysrq_kbd, held_reset_sequence_resets_and_another_key_cancels_it)
{
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	ResetSequence reset("29,56,111", "0");
	KT_ASSERT_EQ(reset.error, 0);
	const int before = ResetSequence::count();

	// A key outside the sequence while part of it is held cancels it
	// until all of its keys are up again.
	kbd.key(KEY_CTRL, 1);
	kbd.tap(KEY_A);
	kbd.key(KEY_ALT, 1);
	kbd.key(KEY_DEL, 1);
	for (unsigned int code : {KEY_DEL, KEY_ALT, KEY_CTRL})
		kbd.key(code, 0);
	flush_scheduled_work();
	KT_EXPECT_EQ(ResetSequence::count(), before);

	for (unsigned int code : {KEY_CTRL, KEY_ALT, KEY_DEL})
		kbd.key(code, 1);
	KT_EXPECT(ktest_wait_bounded([&] { return ResetSequence::count() == before + 1; }));
	// The sequence's keys still reach the other handlers.
	KT_EXPECT(recorded(input_ev::key, KEY_DEL, 1));
	for (unsigned int code : {KEY_DEL, KEY_ALT, KEY_CTRL})
		kbd.key(code, 0);
}

KTEST(sysrq_kbd, reset_with_a_hold_time_waits_for_its_timer)
{
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	ResetSequence reset("29,111", "60000");
	KT_ASSERT_EQ(reset.error, 0);
	const int before = ResetSequence::count();
	struct timer_list *timer = sysrq_keyboard_reset_timer(kbd.dev);
	KT_ASSERT(timer);
	kbd.key(KEY_CTRL, 1);
	kbd.key(KEY_DEL, 1);
	// Nothing is reset while the timer waits, not even from the queue.
	flush_scheduled_work();
	KT_EXPECT_EQ(ResetSequence::count(), before);
	KT_ASSERT(timer_pending(timer));
	// Brought forward, the timer fires and the reset follows.
	mod_timer_pending(timer, jiffies);
	KT_EXPECT(ktest_wait_bounded([&] { return ResetSequence::count() == before + 1; }));
	KT_EXPECT(!timer_pending(timer));
	kbd.key(KEY_DEL, 0);
	kbd.key(KEY_CTRL, 0);
}

// Any nonzero hold time arms the timer: a negative one is the longest
// delay, never a restart at the completing key.
KTEST(sysrq_kbd, negative_hold_time_delays_the_reset)
{
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	ResetSequence reset("29,111", "-1");
	KT_ASSERT_EQ(reset.error, 0);
	const int before = ResetSequence::count();
	struct timer_list *timer = sysrq_keyboard_reset_timer(kbd.dev);
	KT_ASSERT(timer);
	kbd.key(KEY_CTRL, 1);
	kbd.key(KEY_DEL, 1);
	flush_scheduled_work();
	KT_EXPECT_EQ(ResetSequence::count(), before);
	KT_EXPECT(timer_pending(timer));
	// Letting go of a key calls the delayed reset off.
	kbd.key(KEY_DEL, 0);
	KT_EXPECT(!timer_pending(timer));
	kbd.key(KEY_CTRL, 0);
	flush_scheduled_work();
	KT_EXPECT_EQ(ResetSequence::count(), before);
}

KTEST(sysrq_kbd, reset_sequence_key_past_the_last_is_refused)
{
	KT_EXPECT_EQ(set_sysrq_param("sysrq.reset_seq", "768"), -EINVAL);
}

// A write is taken whole or not at all: a refused one leaves the sequence
// that was in force, with none of the refused list's keys armed.
KTEST(sysrq_kbd, refused_reset_sequence_write_leaves_the_old_sequence_in_force)
{
	ResetSequence reset("29,111", "0");
	KT_ASSERT_EQ(reset.error, 0);
	char *text = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(text);
	ScopeExit free_text([&] { kfree(text); });
	const int before = ResetSequence::count();

	struct Case {
		const char *what;
		const char *list;
		unsigned int key; // a key of the refused list, alone a sequence if kept
	};
	const Case cases[] = {
		{"a key past the last after a good one", "29,768", KEY_CTRL},
		{"one key more than the sequence holds", "31,31,31,31,31,31,31,31,31,31,31,31,31,31,31,31,31,31,31,31,31",
		 KEY_S},
		{"a word after a good key", "31,many", KEY_S},
		{"an empty element", "31,,30", KEY_S},
	};
	// A keyboard's second completed sequence restarts at once: each
	// keyboard here completes one.
	{
		Keyboard kbd{KT_CURRENT};
		KT_ASSERT(kbd.ready());
		for (const auto &c : cases) {
			KT_EXPECT_EQ(set_sysrq_param("sysrq.reset_seq", c.list), -EINVAL);
			KT_ASSERT(get_sysrq_param("sysrq.reset_seq", text) > 0);
			KT_EXPECT_EQ(strcmp(text, "29,111"), 0);
			kbd.tap(c.key);
			flush_scheduled_work();
			KT_EXPECT_EQ(ResetSequence::count(), before);
		}
		// The old sequence still resets.
		kbd.key(KEY_CTRL, 1);
		kbd.key(KEY_DEL, 1);
		KT_EXPECT(ktest_wait_bounded([&] { return ResetSequence::count() == before + 1; }));
		kbd.key(KEY_DEL, 0);
		kbd.key(KEY_CTRL, 0);
	}

	// A good write takes effect whole: every key of the new list is
	// needed, and the old sequence is gone.
	KT_ASSERT_EQ(set_sysrq_param("sysrq.reset_seq", "0x1f,30,111"), 0);
	KT_ASSERT(get_sysrq_param("sysrq.reset_seq", text) > 0);
	KT_EXPECT_EQ(strcmp(text, "31,30,111"), 0);
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	kbd.key(KEY_CTRL, 1);
	kbd.key(KEY_DEL, 1);
	kbd.key(KEY_DEL, 0);
	kbd.key(KEY_CTRL, 0);
	kbd.key(KEY_S, 1);
	kbd.key(KEY_A, 1);
	flush_scheduled_work();
	KT_EXPECT_EQ(ResetSequence::count(), before + 1);
	kbd.key(KEY_DEL, 1);
	KT_EXPECT(ktest_wait_bounded([&] { return ResetSequence::count() == before + 2; }));
	for (unsigned int code : {KEY_DEL, KEY_A, KEY_S})
		kbd.key(code, 0);
}

KTEST(sysrq_kbd, turning_sysrq_off_removes_the_filter_and_on_brings_it_back)
{
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	KT_ASSERT_EQ(sysrq_handles(kbd.dev), 1u);
	sysrq_toggle_support(0);
	KT_EXPECT(!sysrq_filter_registered());
	KT_EXPECT_EQ(sysrq_handles(kbd.dev), 0u);
	console_loglevel = 4;
	kbd.key(KEY_ALT, 1);
	kbd.key(KEY_SYSRQ, 1);
	kbd.tap(KEY_5);
	KT_EXPECT_EQ(console_loglevel, 4);
	KT_EXPECT(recorded(input_ev::key, KEY_SYSRQ, 1));
	KT_EXPECT(recorded(input_ev::key, KEY_5, 1));
	kbd.key(KEY_SYSRQ, 0);
	kbd.key(KEY_ALT, 0);

	// A change between two nonzero values leaves it as it is.
	sysrq_toggle_support(sysrq_enable::initial);
	KT_EXPECT(sysrq_filter_registered());
	KT_EXPECT_EQ(sysrq_handles(kbd.dev), 1u);
	sysrq_toggle_support(1);
	KT_EXPECT_EQ(sysrq_handles(kbd.dev), 1u);
}

KTEST(sysrq_kbd, unplugging_with_a_delayed_reset_or_a_replay_pending_leaves_nothing_behind)
{
	ResetSequence reset("29,30", "600000");
	KT_ASSERT_EQ(reset.error, 0);
	const int before = ResetSequence::count();
	DisconnectWatch watch;
	{
		// A delayed reset armed far in the future, then SysRq mode. The
		// unplugging releases the held keys in keycode order: the
		// sequence's go up inside the mode, unseen by the detector, and
		// the Alt that ends it is no key of the sequence, so the timer
		// is still running when the keyboard goes.
		Keyboard kbd{KT_CURRENT};
		KT_ASSERT(kbd.ready());
		for (unsigned int code : {KEY_RALT, KEY_CTRL, KEY_A, KEY_SYSRQ})
			kbd.key(code, 1);
		struct timer_list *timer = sysrq_keyboard_reset_timer(kbd.dev);
		KT_ASSERT(timer);
		KT_ASSERT(timer_pending(timer));
		kbd.unregister_device();
	}
	// The state went with its timer stopped and no replay queued.
	KT_EXPECT_EQ(DisconnectWatch::seen, 1);
	KT_EXPECT(!DisconnectWatch::timer_left);
	KT_EXPECT(!DisconnectWatch::replay_left);
	{
		// A lone Alt+SysRq whose replay is queued.
		Keyboard kbd{KT_CURRENT};
		KT_ASSERT(kbd.ready());
		kbd.key(KEY_ALT, 1);
		kbd.key(KEY_SYSRQ, 1);
		kbd.key(KEY_ALT, 0);
		kbd.unregister_device();
	}
	KT_EXPECT_EQ(DisconnectWatch::seen, 2);
	KT_EXPECT(!DisconnectWatch::timer_left);
	KT_EXPECT(!DisconnectWatch::replay_left);
	// A fresh keyboard gets a fresh filter state.
	KT_EXPECT_EQ(ResetSequence::count(), before);
	Keyboard again{KT_CURRENT};
	KT_ASSERT(again.ready());
	KT_EXPECT_EQ(sysrq_handles(again.dev), 1u);
	again.key(KEY_ALT, 1);
	again.key(KEY_SYSRQ, 1);
	KT_EXPECT(!test_bit(KEY_SYSRQ, again.dev->key));
	again.key(KEY_ALT, 0);
	flush_scheduled_work();
}

// Run by a boot whose command line sets sysrq.reset_seq to 0x1d,111: the
// boot option goes through the same whole-list parse as a write of the
// file, and its sequence is in force on a keyboard.
KTEST_MANUAL(sysrq_kbd, boot_option_sets_the_whole_reset_sequence)
{
	char *text = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(text);
	ScopeExit free_text([&] { kfree(text); });
	KT_ASSERT(get_sysrq_param("sysrq.reset_seq", text) > 0);
	KT_EXPECT_EQ(strcmp(text, "29,111"), 0);
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	WRITE_ONCE(sysrq_reset_stand_in, ResetSequence::count_reset);
	const int before = ResetSequence::count();
	kbd.key(KEY_CTRL, 1);
	kbd.key(KEY_DEL, 1);
	KT_EXPECT(ktest_wait_bounded([&] { return ResetSequence::count() == before + 1; }));
	kbd.key(KEY_DEL, 0);
	kbd.key(KEY_CTRL, 0);
	flush_scheduled_work();
	WRITE_ONCE(sysrq_reset_stand_in, nullptr);
}

// Run by a boot of its own that expects the restart: the reset sequence
// with no stand-in syncs and restarts the machine.
KTEST_MANUAL(sysrq_kbd, held_reset_sequence_restarts_the_machine)
{
	Keyboard kbd{KT_CURRENT};
	KT_ASSERT(kbd.ready());
	KT_ASSERT_EQ(set_sysrq_param("sysrq.reset_seq", "29,111"), 0);
	KT_ASSERT_EQ(set_sysrq_param("sysrq.sysrq_downtime_ms", "0"), 0);
	kbd.key(KEY_CTRL, 1);
	kbd.key(KEY_DEL, 1);
	ktest_wait_bounded([] { return false; });
	KT_EXPECT(!"the reset sequence returned");
}
