// Warnings, taint and the panic path, on the running kernel.
#include <varno/bug.h>
#include <varno/debug_locks.h>
#include <varno/dump_stack.h>
#include <varno/ktest.h>
#include <varno/panic.h>
#include <asm/irqflags.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ftrace.h>

#include "printk/internal.h"

namespace {

bool warn_once_site(bool cond)
{
	return WARN_ONCE(cond, "ktest: WARN_ONCE fired\n");
}

} // namespace

KTEST(panic, warn_on_taints_and_returns)
{
	bool r = WARN_ON(1);
	KT_EXPECT(r);
	KT_EXPECT(test_taint(TAINT_WARN));
	KT_EXPECT(!WARN_ON(0));
}

// Each report ends with the next oops id, so the id counts reports.
KTEST(panic, warn_once_reports_once)
{
	WARN_ON(1); // makes sure the id is set, so the next reports increment it
	u64 before = oops_id;

	KT_EXPECT(!warn_once_site(false));
	KT_EXPECT_EQ(oops_id, before);
	for (int i = 0; i < 3; i++)
		KT_EXPECT(warn_once_site(true));
	KT_EXPECT_EQ(oops_id, before + 1);
}

// The report names the loaded modules, so that a warning from module code
// can be traced back to it.
KTEST(panic, warning_lists_loaded_modules)
{
	unsigned long long before = ktest_log_seq();
	WARN_ON(1);
	KT_EXPECT_EQ(ktest_log_records_since(before, "WARNING: CPU: "), 1);
	KT_EXPECT_EQ(ktest_log_records_since(before, "Modules linked in:"), 1);
}

// Tracing stops when an oops report starts, so the events that led to the
// fault stay in the buffer. The test puts back what the bracket switched
// off so that later tests run as before.
KTEST(panic, oops_report_switches_tracing_off)
{
	KT_ASSERT_EQ(pause_on_oops, 0);
	int saved_locks = debug_locks;
	int saved_level = console_loglevel;
	bool saved_tracing = tracing_is_on();
	tracing_on();
	KT_ASSERT(tracing_is_on());
	oops_enter();
	bool tracing_after = tracing_is_on();
	if (saved_tracing)
		tracing_on();
	debug_locks = saved_locks;
	console_loglevel = saved_level;
	KT_EXPECT(!tracing_after);
}

KTEST(panic, tainted_string_shows_warning)
{
	WARN_ON(1);
	const char *s = print_tainted();
	// "Tainted: " then one column per reason; W is the ninth.
	KT_EXPECT_EQ(s[0], 'T');
	KT_EXPECT_EQ(s[8 + TAINT_WARN], 'W');
}

// A dump prints its lines and gives back the dump lock, the interrupt flag
// and the preemption count it took: a second dump prints too.
KTEST(panic, dump_stack_returns)
{
	bool irqs_were_off = irqs_disabled();
	int count = preempt_count();
	for (int round = 0; round < 2; round++) {
		u64 before = log_next_seq;
		dump_stack();
		KT_EXPECT(log_next_seq >= before + 2);
		KT_EXPECT_EQ(irqs_disabled(), irqs_were_off);
		KT_EXPECT_EQ(preempt_count(), count);
	}
}

KTEST(panic, stack_trace_without_entries_warns)
{
	struct stack_trace trace = {0, 0, nullptr, 0};
	u64 before = oops_id;
	print_stack_trace(&trace, 2);
	KT_EXPECT(oops_id != before);
}

// Stops the machine: the boot test checks the panic lines and that nothing
// runs afterwards.
KTEST_MANUAL(panic, message)
{
	(void)KT_CURRENT;
	panic("ktest panic");
}

namespace {

int blink_calls;

long counting_blink(int state)
{
	printk(KERN_EMERG "ktest: blink %d state %d\n", ++blink_calls, state);
	return 0;
}

} // namespace

// Stops the machine; booted with panic=1, the boot test counts the blink
// calls of the one-second wait: one every 200 ms, the state toggling.
KTEST_MANUAL(panic, blink_during_reboot_wait)
{
	(void)KT_CURRENT;
	panic_blink = counting_blink;
	panic("ktest blink");
}

// The panic and oops boot options, as the boot test sets them: "oops"
// without a value is refused, "oops=panic" sets panic_on_oops, and a
// malformed or out-of-range number after a good one leaves the good one.
KTEST_MANUAL(panic, boot_options_set_the_settings)
{
	KT_EXPECT_EQ(panic_on_oops, 1);
	KT_EXPECT(crash_kexec_post_notifiers);
	KT_EXPECT_EQ(pause_on_oops, 3);
	KT_EXPECT_EQ(panic_timeout, -2);
}

// pause_on_oops=1 from the command line: on one processor the reporting
// processor itself counts the pause when its report ends. While the report
// is printed no other report may print; afterwards reports may print again.
KTEST_MANUAL(panic, pause_on_oops_holds_reports_back_until_the_count_ends)
{
	KT_ASSERT_EQ(pause_on_oops, 1);
	KT_EXPECT(oops_may_print());
	oops_enter();
	KT_EXPECT(!oops_may_print());
	pr_info("ktest-expect: ---[ end trace\n");
	oops_exit();
	KT_EXPECT(oops_may_print());
}
