// User-return notifiers on the running processor.
#include <varno/ktest.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/user-return-notifier.h>

namespace {

struct counted_notifier {
	struct user_return_notifier urn;
	int calls;
	bool leave; // unregisters itself from its callback
};

void count_return(struct user_return_notifier *urn)
{
	counted_notifier *n = container_of(urn, counted_notifier, urn);
	n->calls++;
	if (n->leave)
		user_return_notifier_unregister(urn);
}

bool return_flag()
{
	return test_ti_thread_flag(current_thread_info(), TIF_USER_RETURN_NOTIFY);
}

} // namespace

// Registering sets the flag; every notifier runs at each return; one that
// leaves from its callback is gone, and the last one out clears the flag.
KTEST(user_return, notifiers_run_until_the_last_one_leaves)
{
	counted_notifier stays = {{count_return, {}}, 0, false};
	counted_notifier leaves = {{count_return, {}}, 0, true};
	preempt_disable();
	KT_EXPECT(!return_flag());
	user_return_notifier_register(&stays.urn);
	user_return_notifier_register(&leaves.urn);
	KT_EXPECT(return_flag());
	fire_user_return_notifiers();
	KT_EXPECT_EQ(stays.calls, 1);
	KT_EXPECT_EQ(leaves.calls, 1);
	fire_user_return_notifiers();
	KT_EXPECT_EQ(stays.calls, 2);
	KT_EXPECT_EQ(leaves.calls, 1);
	KT_EXPECT(return_flag());
	user_return_notifier_unregister(&stays.urn);
	KT_EXPECT(!return_flag());
	preempt_enable();
}
