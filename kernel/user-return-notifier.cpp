// User-return notifiers: per-processor lists of callbacks that the return
// to user mode runs while the current task carries the user-return flag.
// The flag moves with the processor's work, not with the task: the context
// switch hands it to the next task.
#include <varno/export.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/user-return-notifier.h>

// Touched only on its own processor, with preemption off.
static DEFINE_PER_CPU(struct hlist_head, return_notifier_list);

extern "C" void user_return_notifier_register(struct user_return_notifier *urn)
{
	set_ti_thread_flag(current_thread_info(), TIF_USER_RETURN_NOTIFY);
	hlist_add_head(&urn->link, this_cpu_ptr(&return_notifier_list));
}
EXPORT_SYMBOL_GPL(user_return_notifier_register);

extern "C" void user_return_notifier_unregister(struct user_return_notifier *urn)
{
	hlist_del(&urn->link);
	if (hlist_empty(this_cpu_ptr(&return_notifier_list)))
		clear_ti_thread_flag(current_thread_info(), TIF_USER_RETURN_NOTIFY);
}
EXPORT_SYMBOL_GPL(user_return_notifier_unregister);

extern "C" void fire_user_return_notifiers(void)
{
	preempt_disable();
	struct hlist_head *head = this_cpu_ptr(&return_notifier_list);
	// Newest first; a callback may unregister itself.
	struct hlist_node *node = head->first;
	while (node) {
		struct hlist_node *next = node->next;
		struct user_return_notifier *urn = hlist_entry(node, struct user_return_notifier, link);
		urn->on_user_return(urn);
		node = next;
	}
	preempt_enable();
}
