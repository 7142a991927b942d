// System suspend: the labels of the state file, the platform's callbacks
// and the sequence that runs them around the device phases. A platform
// state is entered on the boot processor alone, interrupts off, after the
// core hardware's callbacks; suspend to idle keeps every processor idle in
// its deepest state until a wake-up event is reported. A test level stops
// the sequence at its point, waits and resumes as if woken. Hibernation
// keeps its own callbacks (kernel/power/hibernate.cpp).
#include <trace/events/power.h>
#include <varno/bug.h>
#include <varno/console.h>
#include <varno/cpu.h>
#include <varno/cpuidle.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/ftrace.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/suspend.h>
#include <varno/suspend_rules.h>
#include <varno/syscalls.h>
#include <varno/syscore_ops.h>
#include <varno/timekeeping.h>
#include <varno/wait.h>

// The labels, indexed by state; the states they enter are rewritten by
// suspend_set_ops and relative_sleep_states= (under pm_mutex).
constinit struct pm_sleep_state pm_states[PM_SUSPEND_MAX] = {
	{nullptr, 0},
	{"freeze", PM_SUSPEND_FREEZE},
	{"standby", 0},
	{"mem", 0},
};

constinit int pm_test_level = TEST_NONE;
constinit const char *const pm_tests[__TEST_AFTER_LAST] = {
	"none", "core", "processors", "platform", "devices", "freezer",
};

namespace {

constinit const struct platform_suspend_ops *suspend_ops;	  // under pm_mutex
constinit const struct platform_freeze_ops *freeze_ops;		  // under pm_mutex
// The labels go to the valid states from "mem" down.
constinit bool relative_states;

// Suspend to idle sleeps until a wake-up event sets the flag.
constinit bool suspend_freeze_wake;
DECLARE_WAIT_QUEUE_HEAD(suspend_freeze_wait_head);

constexpr pm_message_t pmsg_suspend = {PMEV_SUSPEND};
constexpr pm_message_t pmsg_resume = {PMEV_RESUME};

bool platform_state(suspend_state_t state)
{
	return state == PM_SUSPEND_STANDBY || state == PM_SUSPEND_MEM;
}

const char *state_label(suspend_state_t state)
{
	return state > PM_SUSPEND_ON && state < PM_SUSPEND_MAX ? pm_states[state].label : "";
}

// The platform can enter state: it has callbacks and says so.
bool platform_valid(const struct platform_suspend_ops *ops, suspend_state_t state)
{
	return ops && ops->valid && ops->valid(state);
}

// Stops a suspend at the test level's point: waits 5 seconds and the
// sequence resumes as if woken.
bool suspend_test(int level)
{
	if (READ_ONCE(pm_test_level) != level)
		return false;
	pr_info("suspend debug: Waiting for 5 seconds.\n");
	for (int i = 0; i < 5000; i++)
		mdelay(1);
	return true;
}

// The function tracer stays quiet while processors go and come back.
class FunctionTraceStop {
public:
	FunctionTraceStop() { WRITE_ONCE(function_trace_stop, function_trace_stop + 1); }
	~FunctionTraceStop() { WRITE_ONCE(function_trace_stop, function_trace_stop - 1); }
	FunctionTraceStop(const FunctionTraceStop &) = delete;
	FunctionTraceStop &operator=(const FunctionTraceStop &) = delete;
};

// Every processor idles in its deepest state until a wake-up event.
void freeze_enter()
{
	cpuidle_use_deepest_state(true);
	cpuidle_resume();
	wait_event(suspend_freeze_wait_head, READ_ONCE(suspend_freeze_wake));
	cpuidle_pause();
	cpuidle_use_deepest_state(false);
}

// The core hardware's callbacks and the platform's entry, on the boot
// processor alone with interrupts off.
int platform_enter_alone(const struct platform_suspend_ops *ops, suspend_state_t state, bool *wakeup)
{
	int error = 0;
	arch_suspend_disable_irqs();
	BUG_ON(!irqs_disabled());
	// The clocks stop before the rest of the core hardware and start
	// after it: the sleep may reset the clock source and the timers.
	timekeeping_suspend();
	error = syscore_suspend();
	if (!error) {
		*wakeup = pm_wakeup_pending();
		if (!(suspend_test(TEST_CORE) || *wakeup)) {
			trace_suspend_resume("machine_suspend", state, true);
			error = ops->enter(state);
			trace_suspend_resume("machine_suspend", state, false);
			events_check_enabled = false;
		}
		syscore_resume();
	}
	timekeeping_resume();
	arch_suspend_enable_irqs();
	BUG_ON(irqs_disabled());
	return error;
}

// From the platform's preparation to its wake; reports whether a wake-up
// event was pending before the entry.
int suspend_enter(suspend_state_t state, bool *wakeup)
{
	const struct platform_suspend_ops *ops = platform_state(state) ? suspend_ops : nullptr;
	int error = ops && ops->prepare ? ops->prepare() : 0;
	if (error)
		goto platform_finish;
	error = dpm_suspend_end(pmsg_suspend);
	if (error) {
		pr_err("PM: Some devices failed to power down\n");
		goto platform_finish;
	}
	error = ops && ops->prepare_late ? ops->prepare_late() : 0;
	if (error || suspend_test(TEST_PLATFORM))
		goto platform_wake;

	if (state == PM_SUSPEND_FREEZE) {
		trace_suspend_resume("machine_suspend", state, true);
		freeze_enter();
		trace_suspend_resume("machine_suspend", state, false);
		goto platform_wake;
	}

	{
		FunctionTraceStop quiet;
		error = disable_nonboot_cpus();
		if (!error && !suspend_test(TEST_CPUS))
			error = platform_enter_alone(ops, state, wakeup);
		enable_nonboot_cpus();
	}

platform_wake:
	if (ops && ops->wake)
		ops->wake();
	dpm_resume_start(pmsg_resume);
platform_finish:
	if (ops && ops->finish)
		ops->finish();
	return error;
}

int suspend_devices_and_enter_locked(suspend_state_t state)
{
	const bool platform = platform_state(state);
	const struct platform_suspend_ops *ops = platform ? suspend_ops : nullptr;
	if (platform && !ops)
		return -ENOSYS;

	int error = 0;
	if (!platform && freeze_ops && freeze_ops->begin)
		error = freeze_ops->begin();
	else if (ops && ops->begin)
		error = ops->begin(state);
	if (error)
		goto platform_end;

	suspend_console();
	error = dpm_suspend_start(pmsg_suspend);
	if (error) {
		pr_err("PM: Some devices failed to suspend, or early wake event detected\n");
		goto platform_recover;
	}
	if (suspend_test(TEST_DEVICES))
		goto platform_recover;
	for (;;) {
		bool wakeup = false;
		error = suspend_enter(state, &wakeup);
		if (error || wakeup || !ops || !ops->suspend_again || !ops->suspend_again())
			break;
	}
	goto resume_devices;

platform_recover:
	if (ops && ops->recover)
		ops->recover();
resume_devices:
	dpm_resume_end(pmsg_resume);
	resume_console();
platform_end:
	if (!platform && freeze_ops && freeze_ops->end)
		freeze_ops->end();
	else if (ops && ops->end)
		ops->end();
	return error;
}

// Tasks frozen, the console switched and the chain told: the state is
// entered and everything is put back. Runs under pm_mutex.
int suspend_prepare_and_enter(suspend_state_t state)
{
	int error = 0;
	if (platform_state(state) && !suspend_ops->enter)
		return -EPERM;

	pm_prepare_console();
	error = pm_notifier_call_chain(PM_SUSPEND_PREPARE);
	if (error)
		goto prepare_failed;
	trace_suspend_resume("freeze_processes", 0, true);
	error = freeze_processes();
	if (!error) {
		error = freeze_kernel_threads();
		if (error)
			thaw_processes();
	}
	trace_suspend_resume("freeze_processes", 0, false);
	if (error) {
		suspend_stats.failed_freeze++;
		pm_sleep_rules::record_failed_step(suspend_stats, SUSPEND_FREEZE);
		goto prepare_failed;
	}

	if (!suspend_test(TEST_FREEZER)) {
		trace_suspend_resume("suspend_enter", state, false);
		pr_debug("PM: Entering %s sleep\n", state_label(state));
		pm_restrict_gfp_mask();
		error = suspend_devices_and_enter_locked(state);
		pm_restore_gfp_mask();
	}
	pr_debug("PM: Finishing wakeup.\n");
	thaw_processes();
	pm_notifier_call_chain(PM_POST_SUSPEND);
	pm_restore_console();
	return error;

prepare_failed:
	pm_notifier_call_chain(PM_POST_SUSPEND);
	pm_restore_console();
	return error;
}

int enter_state(suspend_state_t state)
{
	trace_suspend_resume("suspend_enter", state, true);
	if (state == PM_SUSPEND_FREEZE) {
		const int level = READ_ONCE(pm_test_level);
		if (level == TEST_CORE || level == TEST_CPUS) {
			pr_warn("PM: Unsupported test mode for freeze state,"
				"please choose none/freezer/devices/platform.\n");
			return -EAGAIN;
		}
	} else if (!valid_state(state)) {
		return -EINVAL;
	}

	MutexGuard guard(pm_mutex, try_to_lock);
	if (!guard.owns_lock())
		return -EBUSY;
	if (state == PM_SUSPEND_FREEZE)
		WRITE_ONCE(suspend_freeze_wake, false);

	trace_suspend_resume("sync_filesystems", 0, true);
	pr_info("PM: Syncing filesystems ... ");
	sys_sync();
	pr_cont("done.\n");
	trace_suspend_resume("sync_filesystems", 0, false);
	pr_debug("PM: Preparing system for %s sleep\n", state_label(state));
	return suspend_prepare_and_enter(state);
}

int __init relative_sleep_states_setup(char *str)
{
	relative_states = str && *str == '1';
	if (relative_states) {
		pm_states[PM_SUSPEND_MEM].state = PM_SUSPEND_FREEZE;
		pm_states[PM_SUSPEND_FREEZE].state = 0;
	}
	return 1;
}

} // namespace

__setup("relative_sleep_states=", relative_sleep_states_setup);

extern "C" void suspend_set_ops(const struct platform_suspend_ops *ops)
{
	SystemSleepGuard guard;
	suspend_ops = ops;
	int states[suspend_rules::STATE_COUNT] = {};
	suspend_rules::fill_states(states, platform_valid(ops, PM_SUSPEND_STANDBY), platform_valid(ops, PM_SUSPEND_MEM),
				   relative_states);
	for (int i = 0; i < suspend_rules::STATE_COUNT; i++)
		WRITE_ONCE(pm_states[i].state, states[i]);
}
EXPORT_SYMBOL_GPL(suspend_set_ops);

extern "C" void freeze_set_ops(const struct platform_freeze_ops *ops)
{
	SystemSleepGuard guard;
	freeze_ops = ops;
}

extern "C" int suspend_valid_only_mem(suspend_state_t state)
{
	return state == PM_SUSPEND_MEM;
}
EXPORT_SYMBOL_GPL(suspend_valid_only_mem);

extern "C" void freeze_wake(void)
{
	WRITE_ONCE(suspend_freeze_wake, true);
	wake_up(&suspend_freeze_wait_head);
}
EXPORT_SYMBOL_GPL(freeze_wake);

// Interrupts stay off from here to arch_suspend_enable_irqs: the platform
// is entered between the two.
extern "C" void arch_suspend_disable_irqs(void)
{
	local_irq_disable(); // released by arch_suspend_enable_irqs after the platform's entry
}

extern "C" void arch_suspend_enable_irqs(void)
{
	local_irq_enable(); // taken by arch_suspend_disable_irqs before the platform's entry
}

extern "C" const struct platform_suspend_ops *suspend_get_ops(void)
{
	return READ_ONCE(suspend_ops);
}

extern "C" bool valid_state(suspend_state_t state)
{
	if (state == PM_SUSPEND_FREEZE)
		return true;
	return platform_state(state) && platform_valid(READ_ONCE(suspend_ops), state);
}

// Needs pm_mutex held (hibernation's suspend mode, the snapshot device).
extern "C" int suspend_devices_and_enter(suspend_state_t state)
{
	lockdep_assert_held(&pm_mutex);
	return suspend_devices_and_enter_locked(state);
}

extern "C" int pm_suspend(suspend_state_t state)
{
	if (state <= PM_SUSPEND_ON || state >= PM_SUSPEND_MAX)
		return -EINVAL;
	const int error = enter_state(state);
	if (error) {
		suspend_stats.fail++;
		suspend_rules::record_failed_errno(suspend_stats, error);
	} else {
		suspend_stats.success++;
	}
	return error;
}
EXPORT_SYMBOL(pm_suspend);
