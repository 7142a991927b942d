// The power-management notifier chain. The suspend and hibernation
// sequences that send its events come with system sleep; subsystems that
// must hold still across it (processor hotplug) register now. Also the
// power-management work queue, and the settings and statistics the device
// phases read and count.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/notifier.h>
#include <varno/pm.h>
#include <varno/suspend.h>
#include <varno/workqueue.h>

static BLOCKING_NOTIFIER_HEAD(pm_chain_head);

constinit struct suspend_stats suspend_stats = {};
constinit int pm_async_enabled = 1;
constinit bool pm_print_times_enabled = false;

extern "C" int register_pm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&pm_chain_head, nb);
}
EXPORT_SYMBOL_GPL(register_pm_notifier);

extern "C" int unregister_pm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&pm_chain_head, nb);
}
EXPORT_SYMBOL_GPL(unregister_pm_notifier);

extern "C" int pm_notifier_call_chain(unsigned long val)
{
	return notifier_to_errno(blocking_notifier_call_chain(&pm_chain_head, val, nullptr));
}

// The work queue runtime power management runs its requests on; frozen
// with the tasks when the system sleeps.
struct workqueue_struct *pm_wq;
EXPORT_SYMBOL_GPL(pm_wq);

static int __init pm_init(void)
{
	pm_wq = alloc_workqueue("pm", WQ_FREEZABLE, 0);
	if (!pm_wq)
		return -ENOMEM;
	pm_print_times_enabled = initcall_debug;
	return 0;
}
core_initcall(pm_init);
