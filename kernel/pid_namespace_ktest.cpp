// PID namespaces seen from their numbers: a pid made in a child namespace
// is 1 there and has another number in the initial one and none in a
// sibling; a namespace that stopped accepting pids refuses more; a second
// level cannot be made below a namespace the caller is not in.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/user_namespace.h>

#include <uapi/varno/sched.h>

namespace {

// A child namespace of the caller's, dropped at the end of the scope.
class ChildNamespace {
public:
	[[nodiscard]] ChildNamespace()
		: ns_(copy_pid_ns(CLONE_NEWPID, &init_user_ns, task_active_pid_ns(current)))
	{
	}
	~ChildNamespace()
	{
		if (!IS_ERR(ns_))
			put_pid_ns(ns_);
	}
	ChildNamespace(const ChildNamespace &) = delete;
	ChildNamespace &operator=(const ChildNamespace &) = delete;
	struct pid_namespace *get() const { return IS_ERR(ns_) ? nullptr : ns_; }

private:
	struct pid_namespace *ns_;
};

} // namespace

KTEST(pid_namespace, numbers_per_level_and_none_in_a_sibling)
{
	ChildNamespace first, second;
	KT_ASSERT(first.get() && second.get());
	KT_EXPECT_EQ(first.get()->level, 1U);
	KT_EXPECT(first.get()->parent == &init_pid_ns);

	struct pid *pid = alloc_pid(first.get());
	KT_ASSERT(pid);
	KT_EXPECT_EQ(pid->level, 1U);
	KT_EXPECT_EQ(pid_nr_ns(pid, first.get()), 1);
	int outer = pid_nr_ns(pid, &init_pid_ns);
	KT_EXPECT(outer > 1);
	KT_EXPECT_EQ(pid_nr_ns(pid, second.get()), 0);
	KT_EXPECT(ns_of_pid(pid) == first.get());
	rcu_read_lock();
	KT_EXPECT(find_pid_ns(1, first.get()) == pid);
	KT_EXPECT(find_pid_ns(outer, &init_pid_ns) == pid);
	KT_EXPECT(find_pid_ns(1, second.get()) == nullptr);
	rcu_read_unlock();

	// Only the caller's own namespace gets a child.
	struct pid_namespace *below = copy_pid_ns(CLONE_NEWPID, &init_user_ns, first.get());
	KT_EXPECT(IS_ERR(below) && PTR_ERR(below) == -EINVAL);
	// Without the flag the namespace is shared.
	struct pid_namespace *same = copy_pid_ns(0, &init_user_ns, first.get());
	KT_EXPECT(same == first.get());
	put_pid_ns(same);

	free_pid(pid);
	rcu_read_lock();
	KT_EXPECT(find_pid_ns(outer, &init_pid_ns) == nullptr);
	rcu_read_unlock();
}

KTEST(pid_namespace, no_pids_once_allocation_is_disabled)
{
	ChildNamespace ns;
	KT_ASSERT(ns.get());
	disable_pid_allocation(ns.get());
	KT_EXPECT(alloc_pid(ns.get()) == nullptr);
}
