// System-core operations: registered callbacks run with interrupts off
// around suspend and at shutdown, after all devices.
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/syscore_ops.h>

static LIST_HEAD(syscore_ops_list);
static DEFINE_MUTEX(syscore_ops_lock);

extern "C" void register_syscore_ops(struct syscore_ops *ops)
{
	MutexGuard guard(syscore_ops_lock);
	list_add_tail(&ops->node, &syscore_ops_list);
}
EXPORT_SYMBOL_GPL(register_syscore_ops);

extern "C" void unregister_syscore_ops(struct syscore_ops *ops)
{
	MutexGuard guard(syscore_ops_lock);
	list_del(&ops->node);
}
EXPORT_SYMBOL_GPL(unregister_syscore_ops);

static void trace_call(void *fn)
{
	if (initcall_debug)
		printk(KERN_INFO "PM: Calling %pF\n", fn);
}

extern "C" int syscore_suspend(void)
{
	pr_debug("Checking wakeup interrupts\n");
	// A wake-up line that fired since the devices' lines were suspended
	// is a reason not to go down at all.
	if (const int ret = check_wakeup_irqs())
		return ret;
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");

	struct syscore_ops *ops;
	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (!ops->suspend)
			continue;
		trace_call(reinterpret_cast<void *>(ops->suspend));
		int ret = ops->suspend();
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", reinterpret_cast<void *>(ops->suspend));
		if (ret) {
			printk(KERN_ERR "PM: System core suspend callback %pF failed.\n",
			       reinterpret_cast<void *>(ops->suspend));
			// Resume those already suspended: the ones registered later.
			list_for_each_entry_continue(ops, &syscore_ops_list, node)
				if (ops->resume)
					ops->resume();
			return ret;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(syscore_suspend);

extern "C" void syscore_resume(void)
{
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
	struct syscore_ops *ops;
	list_for_each_entry(ops, &syscore_ops_list, node) {
		if (!ops->resume)
			continue;
		trace_call(reinterpret_cast<void *>(ops->resume));
		ops->resume();
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", reinterpret_cast<void *>(ops->resume));
	}
}
EXPORT_SYMBOL_GPL(syscore_resume);

extern "C" void syscore_shutdown(void)
{
	MutexGuard guard(syscore_ops_lock);
	struct syscore_ops *ops;
	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (!ops->shutdown)
			continue;
		trace_call(reinterpret_cast<void *>(ops->shutdown));
		ops->shutdown();
	}
}
