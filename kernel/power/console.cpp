// Around suspend and hibernation the display moves to the suspend console,
// and kernel messages with it, unless every display driver that spoke up
// restores its own picture; afterwards both are put back. Also the
// system-request key that powers the machine off.
#include <varno/console.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pm.h>
#include <varno/reboot.h>
#include <varno/slab.h>
#include <varno/suspend.h>
#include <varno/sysrq.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>

namespace {

struct pm_vt_switch {
	struct list_head head;
	struct device *dev;
	bool required;
};

// Guards pm_vt_switch_list.
constinit DEFINE_MUTEX(vt_switch_mutex);
constinit LIST_HEAD(pm_vt_switch_list);

struct pm_vt_switch *find_entry_locked(struct device *dev)
{
	lockdep_assert_held(&vt_switch_mutex);
	struct pm_vt_switch *entry;
	list_for_each_entry(entry, &pm_vt_switch_list, head) {
		if (entry->dev == dev)
			return entry;
	}
	return nullptr;
}

// The last of the 63 consoles.
constexpr unsigned int SUSPEND_CONSOLE = 62;

// Written and read only by the task running a transition (under pm_mutex).
constinit int orig_fgconsole = -1;
constinit int orig_kmsg;

// A switch is needed unless display drivers spoke up, none of them asked
// for it and consoles are suspended.
bool pm_vt_switch()
{
	MutexGuard guard(vt_switch_mutex);
	if (list_empty(&pm_vt_switch_list) || !console_suspend_enabled)
		return true;
	struct pm_vt_switch *entry;
	list_for_each_entry(entry, &pm_vt_switch_list, head) {
		if (entry->required)
			return true;
	}
	return false;
}

void do_poweroff(struct work_struct *)
{
	kernel_power_off();
}

constinit DECLARE_WORK(poweroff_work, do_poweroff);

void handle_poweroff(int)
{
	// Interrupt context: the power-off runs in a worker on the first
	// online processor.
	schedule_work_on(static_cast<int>(cpumask_first(cpu_online_mask)), &poweroff_work);
}

constinit const struct sysrq_key_op sysrq_poweroff_op = {
	.handler = handle_poweroff,
	.help_msg = "poweroff(o)",
	.action_msg = "Power Off",
	.enable_mask = 0x80,
};

int __init pm_sysrq_init(void)
{
	register_sysrq_key('o', &sysrq_poweroff_op);
	return 0;
}

} // namespace

subsys_initcall(pm_sysrq_init);

extern "C" int pm_prepare_console(void)
{
	if (!pm_vt_switch())
		return 0;
	orig_fgconsole = vt_move_to_console(SUSPEND_CONSOLE, 1);
	if (orig_fgconsole < 0)
		return 1;
	// The redirection target counts consoles from 1.
	orig_kmsg = vt_kmsg_redirect(static_cast<int>(SUSPEND_CONSOLE) + 1);
	return 0;
}

extern "C" void pm_restore_console(void)
{
	if (!pm_vt_switch())
		return;
	if (orig_fgconsole >= 0) {
		vt_move_to_console(static_cast<unsigned int>(orig_fgconsole), 0);
		vt_kmsg_redirect(orig_kmsg);
	}
}

// An allocation failure is ignored: the device is then treated as
// needing no switch.
extern "C" void pm_vt_switch_required(struct device *dev, bool required)
{
	MutexGuard guard(vt_switch_mutex);
	struct pm_vt_switch *entry = find_entry_locked(dev);
	if (entry) {
		entry->required = required;
		return;
	}
	entry = static_cast<struct pm_vt_switch *>(kmalloc(sizeof(*entry), GFP_KERNEL));
	if (!entry)
		return;
	entry->dev = dev;
	entry->required = required;
	list_add(&entry->head, &pm_vt_switch_list);
}
EXPORT_SYMBOL(pm_vt_switch_required);

extern "C" void pm_vt_switch_unregister(struct device *dev)
{
	MutexGuard guard(vt_switch_mutex);
	struct pm_vt_switch *entry = find_entry_locked(dev);
	if (!entry)
		return;
	list_del(&entry->head);
	kfree(entry);
}
EXPORT_SYMBOL(pm_vt_switch_unregister);
