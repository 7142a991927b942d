// Callbacks run when this processor next returns to user mode, for code
// that changed per-processor state and restores it lazily.
#pragma once

#include <varno/list.h>

struct user_return_notifier {
	void (*on_user_return)(struct user_return_notifier *urn);
	struct hlist_node link;
};

extern "C" {
// The caller keeps preemption off from registration to unregistration.
void user_return_notifier_register(struct user_return_notifier *urn);
void user_return_notifier_unregister(struct user_return_notifier *urn);
// Called by the return-to-user path while the current task's user-return
// flag is set.
void fire_user_return_notifiers(void);
}
