// System suspend: the platform's callbacks and the sequence that runs them
// around the device phases. A platform state is entered on the boot
// processor alone, interrupts off, after the core hardware's callbacks.
// Suspend to idle passes through the device phases and resumes at once:
// no idle loop waits there for a wake-up event yet. Hibernation keeps its
// own callbacks (kernel/power/hibernate.cpp).
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/irqflags.h>
#include <varno/mutex.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/suspend.h>
#include <varno/syscalls.h>
#include <varno/syscore_ops.h>

namespace {

// pm_mutex serialises transitions and the changes of the callbacks.
DEFINE_MUTEX(pm_mutex);
constinit const struct platform_suspend_ops *suspend_ops;	  // under pm_mutex
constinit const struct platform_freeze_ops *freeze_ops;		  // under pm_mutex
constinit bool pm_states_valid[PM_SUSPEND_MAX];			  // under pm_mutex

constexpr pm_message_t pmsg_suspend = {PMEV_SUSPEND};
constexpr pm_message_t pmsg_resume = {PMEV_RESUME};

bool valid_state_locked(suspend_state_t state)
{
	if (state == PM_SUSPEND_FREEZE)
		return true;
	return suspend_ops && suspend_ops->valid && suspend_ops->enter && suspend_ops->valid(state);
}

// From the late device phases to the platform's entry and back; the
// platform callbacks are optional but enter.
int suspend_late_and_enter_locked(const struct platform_suspend_ops *ops, suspend_state_t state)
{
	if (int error = dpm_suspend_end(pmsg_suspend))
		return error;
	int error = ops && ops->prepare_late ? ops->prepare_late() : 0;
	if (!error && ops) {
		// The platform enters the state on the boot processor alone, with
		// interrupts off and the core hardware saved.
		error = disable_nonboot_cpus();
		if (!error) {
			IrqSaveGuard irqs_off;
			error = syscore_suspend();
			if (!error) {
				error = ops->enter(state);
				syscore_resume();
			}
		}
		enable_nonboot_cpus();
	}
	if (ops && ops->wake)
		ops->wake();
	dpm_resume_start(pmsg_resume);
	return error;
}

int suspend_enter_locked(suspend_state_t state)
{
	const struct platform_suspend_ops *ops = state == PM_SUSPEND_FREEZE ? nullptr : suspend_ops;
	int error = ops && ops->prepare ? ops->prepare() : 0;
	if (!error)
		error = suspend_late_and_enter_locked(ops, state);
	if (ops && ops->finish)
		ops->finish();
	return error;
}

int suspend_devices_and_enter_locked(suspend_state_t state)
{
	const struct platform_suspend_ops *ops = state == PM_SUSPEND_FREEZE ? nullptr : suspend_ops;
	if (state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->begin) {
		if (int error = freeze_ops->begin())
			return error;
	}
	if (ops && ops->begin) {
		if (int error = ops->begin(state)) {
			if (ops->end)
				ops->end();
			return error;
		}
	}
	int error = dpm_suspend_start(pmsg_suspend);
	if (error) {
		pr_err("PM: Some devices failed to suspend, or early wake event detected\n");
		if (ops && ops->recover)
			ops->recover();
	} else {
		error = suspend_enter_locked(state);
	}
	dpm_resume_end(pmsg_resume);
	if (ops && ops->end)
		ops->end();
	if (state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->end)
		freeze_ops->end();
	return error;
}

} // namespace

extern "C" void suspend_set_ops(const struct platform_suspend_ops *ops)
{
	MutexGuard guard(pm_mutex);
	suspend_ops = ops;
	for (suspend_state_t s = PM_SUSPEND_STANDBY; s <= PM_SUSPEND_MEM; s++)
		pm_states_valid[s] = ops && ops->valid && ops->valid(s);
}
EXPORT_SYMBOL_GPL(suspend_set_ops);

extern "C" void freeze_set_ops(const struct platform_freeze_ops *ops)
{
	MutexGuard guard(pm_mutex);
	freeze_ops = ops;
}

extern "C" const struct platform_suspend_ops *suspend_get_ops(void)
{
	MutexGuard guard(pm_mutex);
	return suspend_ops;
}

extern "C" bool valid_state(suspend_state_t state)
{
	MutexGuard guard(pm_mutex);
	return state == PM_SUSPEND_FREEZE || (state > PM_SUSPEND_ON && state < PM_SUSPEND_MAX && pm_states_valid[state]);
}

extern "C" int pm_suspend(suspend_state_t state)
{
	if (state <= PM_SUSPEND_ON || state >= PM_SUSPEND_MAX)
		return -EINVAL;
	MutexGuard guard(pm_mutex);
	if (state != PM_SUSPEND_FREEZE && (!pm_states_valid[state] || !valid_state_locked(state)))
		return -EINVAL;
	sys_sync();
	if (int error = pm_notifier_call_chain(PM_SUSPEND_PREPARE)) {
		pm_notifier_call_chain(PM_POST_SUSPEND);
		return error;
	}
	int error = freeze_processes();
	if (!error) {
		error = suspend_devices_and_enter_locked(state);
		thaw_processes();
	}
	pm_notifier_call_chain(PM_POST_SUSPEND);
	if (error)
		suspend_stats.fail++;
	else
		suspend_stats.success++;
	return error;
}
EXPORT_SYMBOL(pm_suspend);
