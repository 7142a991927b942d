// Stopping the system (panic), bracketing oops reports, warnings, and
// stack-trace printing. The taint mask lives in taint.cpp.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <varno/boot_flag.h>
#include <varno/bug.h>
#include <varno/debug_locks.h>
#include <varno/delay.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kexec.h>
#include <varno/kmsg_dump.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/nmi.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/reboot.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>

namespace {

constexpr int panic_timer_step_ms = 100;
constexpr int panic_blink_period_ms = 200;

// Never released: the first processor to panic keeps it.
DEFINE_SPINLOCK(panic_lock);
char panic_buf[1024];

long no_blink(int) { return 0; }

// One 100 ms step of the panic wait, blinking when the next blink is due.
// `i` counts the milliseconds waited, blink time included.
void panic_step(long &i, long &i_next, int &state)
{
	if (i >= i_next) {
		state ^= 1;
		i += panic_blink(state);
		i_next = i + panic_blink_period_ms;
	}
	mdelay(panic_timer_step_ms);
	i += panic_timer_step_ms;
}

// Pausing between oops reports of different processors.
DEFINE_SPINLOCK(pause_on_oops_lock);
int pause_on_oops_flag;   // a report is being printed
int pause_on_oops_counter; // seconds left for the processor that counts

// Busy-waits for the given milliseconds, touching the hard lock-up
// detector every millisecond.
void spin_msec(int msecs)
{
	for (int i = 0; i < msecs; i++) {
		touch_nmi_watchdog();
		mdelay(1);
	}
}

// The first processor to report goes ahead. Another one that reports
// meanwhile counts down pause_on_oops seconds (releasing the lock every
// second so that others can see the counter) and then lets reports go
// again; further processors wait until the count is over.
void do_oops_enter_exit()
{
	if (!pause_on_oops)
		return;

	// Interrupts stay off throughout, also while the lock is let go.
	IrqSaveGuard irqs_off;
	bool counting;
	{
		SpinLockIrqSaveGuard guard(pause_on_oops_lock);
		if (pause_on_oops_flag == 0) {
			pause_on_oops_flag = 1;
			return;
		}
		counting = !pause_on_oops_counter;
		// A negative setting pauses for no time rather than for ever.
		if (counting)
			pause_on_oops_counter = pause_on_oops > 0 ? pause_on_oops : 0;
	}

	for (;;) {
		{
			SpinLockIrqSaveGuard guard(pause_on_oops_lock);
			if (!pause_on_oops_counter) {
				if (counting)
					pause_on_oops_flag = 0;
				return;
			}
		}
		spin_msec(counting ? 1000 : 1);
		if (counting) {
			SpinLockIrqSaveGuard guard(pause_on_oops_lock);
			pause_on_oops_counter--;
		}
	}
}

int init_oops_id()
{
	if (!oops_id)
		get_random_bytes(&oops_id, sizeof(oops_id));
	else
		oops_id++;
	return 0;
}

struct warn_args {
	const char *fmt;
	va_list args;
};

void warn_slowpath_common(const char *file, int line, void *caller, unsigned taint,
			  struct warn_args *args)
{
	disable_trace_on_warning();
	printk(KERN_WARNING "------------[ cut here ]------------\n");
	printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS()\n", raw_smp_processor_id(),
	       task_pid_nr(current), file, line, caller);
	if (args)
		vprintk(args->fmt, args->args);
	print_modules();
	dump_stack();
	print_oops_end_marker();
	add_taint(taint, LOCKDEP_STILL_OK);
}

} // namespace

extern "C" {

// Identifies the reports ("---[ end trace ... ]---"): random on first use,
// then incremented per report.
u64 oops_id;

int panic_timeout;
EXPORT_SYMBOL_GPL(panic_timeout);
int panic_on_oops;
int pause_on_oops;
bool crash_kexec_post_notifiers;

ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
EXPORT_SYMBOL(panic_notifier_list);

panic_blink_fn panic_blink;
EXPORT_SYMBOL(panic_blink);

void panic(const char *fmt, ...)
{
	va_list args;
	long i = 0, i_next = 0;
	int state = 0;

	local_irq_disable();

	// Only one processor goes on; the others park here until the first
	// one stops them.
	if (!spin_trylock(&panic_lock))
		for (;;)
			cpu_relax();

	console_verbose();
	bust_spinlocks(1);
	va_start(args, fmt);
	vsnprintf(panic_buf, sizeof(panic_buf), fmt, args);
	va_end(args);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", panic_buf);

	// A panic inside an oops report does not dump the stack again.
	if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
		dump_stack();

	if (!crash_kexec_post_notifiers)
		crash_kexec(nullptr);

	smp_send_stop();

	atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);
	kmsg_dump(KMSG_DUMP_PANIC);

	crash_kexec(nullptr);

	bust_spinlocks(0);

	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
		long limit = static_cast<long>(panic_timeout) * 1000;
		while (i < limit) {
			touch_nmi_watchdog();
			panic_step(i, i_next, state);
		}
	}
	if (panic_timeout != 0)
		emergency_restart();

	printk(KERN_EMERG "---[ end Kernel panic - not syncing: %s\n", panic_buf);
	local_irq_enable();
	for (;;) {
		touch_softlockup_watchdog();
		panic_step(i, i_next, state);
	}
}
EXPORT_SYMBOL(panic);

__attribute__((no_stack_protector)) noinline void __stack_chk_fail(void);
void __stack_chk_fail(void)
{
	panic("stack-protector: Kernel stack is corrupted in: %p\n", __builtin_return_address(0));
}
EXPORT_SYMBOL(__stack_chk_fail);

int oops_may_print(void)
{
	return pause_on_oops_flag == 0;
}

void oops_enter(void)
{
	// Keep the trace of what led to the fault from being overwritten by
	// what the report itself does.
	tracing_off();
	debug_locks_off();
	do_oops_enter_exit();
}

void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
	kmsg_dump(KMSG_DUMP_OOPS);
}

void print_oops_end_marker(void)
{
	init_oops_id();
	printk(KERN_WARNING "---[ end trace %016llx ]---\n", static_cast<unsigned long long>(oops_id));
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
	struct warn_args args;

	args.fmt = fmt;
	va_start(args.args, fmt);
	warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, &args);
	va_end(args.args);
}
EXPORT_SYMBOL(warn_slowpath_fmt);

void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...)
{
	struct warn_args args;

	args.fmt = fmt;
	va_start(args.args, fmt);
	warn_slowpath_common(file, line, __builtin_return_address(0), taint, &args);
	va_end(args.args);
}
EXPORT_SYMBOL(warn_slowpath_fmt_taint);

void warn_slowpath_null(const char *file, int line)
{
	warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, nullptr);
}
EXPORT_SYMBOL(warn_slowpath_null);

void print_stack_trace(struct stack_trace *trace, int spaces)
{
	if (WARN_ON(!trace->entries))
		return;
	for (unsigned int i = 0; i < trace->nr_entries; i++) {
		void *ip = reinterpret_cast<void *>(trace->entries[i]);
		printk("%*c", 1 + spaces, ' ');
		printk("[<%p>] %pS\n", ip, ip);
	}
}
EXPORT_SYMBOL_GPL(print_stack_trace);

} // extern "C"

late_initcall(init_oops_id);

// "oops=panic" makes every oops end in a panic; other values are accepted
// and ignored; the option without a value is refused.
static int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

early_boot_flag("crash_kexec_post_notifiers", crash_kexec_post_notifiers, true);

// "panic=" and "pause_on_oops=" (seconds) are parameters of the kernel:
// on the command line and, once sysfs stands, under
// /sys/module/kernel/parameters. A value that is not an integer in range
// is refused and the setting keeps what it had.
core_param(panic, panic_timeout, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
