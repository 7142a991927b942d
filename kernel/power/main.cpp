// The power-management notifier chain. The suspend and hibernation
// sequences that send its events come with system sleep; subsystems that
// must hold still across it (processor hotplug) register now.
#include <varno/export.h>
#include <varno/notifier.h>
#include <varno/suspend.h>

static BLOCKING_NOTIFIER_HEAD(pm_chain_head);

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
