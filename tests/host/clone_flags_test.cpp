// The clone-flag combinations refused before a task is made, in checking
// order, and the tracing event each creation reports.
#include <gtest/gtest.h>

// The C library's own clone names give way to the kernel's.
#undef CSIGNAL
#undef CLONE_VM
#undef CLONE_FS
#undef CLONE_FILES
#undef CLONE_SIGHAND
#undef CLONE_PIDFD
#undef CLONE_PTRACE
#undef CLONE_VFORK
#undef CLONE_PARENT
#undef CLONE_THREAD
#undef CLONE_NEWNS
#undef CLONE_SYSVSEM
#undef CLONE_SETTLS
#undef CLONE_PARENT_SETTID
#undef CLONE_CHILD_CLEARTID
#undef CLONE_DETACHED
#undef CLONE_UNTRACED
#undef CLONE_CHILD_SETTID
#undef CLONE_NEWCGROUP
#undef CLONE_NEWUTS
#undef CLONE_NEWIPC
#undef CLONE_NEWUSER
#undef CLONE_NEWPID
#undef CLONE_NEWNET
#undef CLONE_IO

#include "../../kernel/fork.h"

namespace {

constexpr unsigned long SIGCHLD_SIGNAL = 17;

struct FlagCase {
	const char *what;
	unsigned long flags;
	bool may_create_userns;
	int error;
};

const FlagCase flag_cases[] = {
	{"a plain fork", SIGCHLD_SIGNAL, false, 0},
	{"vfork", CLONE_VFORK | CLONE_VM | SIGCHLD_SIGNAL, false, 0},
	{"a thread", CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, false, 0},
	{"a thread sharing everything", CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_FS | CLONE_FILES |
		 CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID, false, 0},
	{"shared handlers with shared memory", CLONE_SIGHAND | CLONE_VM, false, 0},
	{"a new mount namespace sharing the fs context", CLONE_NEWNS | CLONE_FS, true, -EINVAL},
	{"a new user namespace sharing the fs context", CLONE_NEWUSER | CLONE_FS, true, -EINVAL},
	// -EINVAL for the fs-context pairs comes before any permission check.
	{"fs-context pair without privilege", CLONE_NEWUSER | CLONE_FS, false, -EINVAL},
	{"a user namespace without privilege", CLONE_NEWUSER, false, -EPERM},
	{"a user namespace with privilege", CLONE_NEWUSER, true, 0},
	{"a thread without shared handlers", CLONE_THREAD | CLONE_VM, false, -EINVAL},
	{"shared handlers without shared memory", CLONE_SIGHAND, false, -EINVAL},
	{"a thread without shared memory", CLONE_THREAD | CLONE_SIGHAND, false, -EINVAL},
	// The user-namespace refusal comes before the thread checks.
	{"unprivileged user namespace and a bad thread", CLONE_NEWUSER | CLONE_THREAD, false, -EPERM},
	{"detached is ignored", CLONE_DETACHED | SIGCHLD_SIGNAL, false, 0},
	{"a new PID namespace alone passes here", CLONE_NEWPID | SIGCHLD_SIGNAL, false, 0},
	{"every namespace but user", CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET,
	 false, 0},
};

TEST(CloneFlags, RefusedCombinationsInCheckingOrder)
{
	for (const FlagCase &c : flag_cases) {
		int asked = 0;
		auto may = [&] {
			asked++;
			return c.may_create_userns;
		};
		EXPECT_EQ(clone_flags_error(c.flags, may), c.error) << c.what;
		// The permission is asked only for a new user namespace.
		if (!(c.flags & CLONE_NEWUSER)) {
			EXPECT_EQ(asked, 0) << c.what;
		}
	}
}

TEST(CloneFlags, ValuesOfTheFlags)
{
	static_assert(CSIGNAL == 0xff && CLONE_VM == 0x100 && CLONE_FS == 0x200 && CLONE_FILES == 0x400);
	static_assert(CLONE_SIGHAND == 0x800 && CLONE_PTRACE == 0x2000 && CLONE_VFORK == 0x4000);
	static_assert(CLONE_PARENT == 0x8000 && CLONE_THREAD == 0x10000 && CLONE_NEWNS == 0x20000);
	static_assert(CLONE_SYSVSEM == 0x40000 && CLONE_SETTLS == 0x80000 && CLONE_PARENT_SETTID == 0x100000);
	static_assert(CLONE_CHILD_CLEARTID == 0x200000 && CLONE_DETACHED == 0x400000);
	static_assert(CLONE_UNTRACED == 0x800000 && CLONE_CHILD_SETTID == 0x1000000);
	static_assert(CLONE_NEWUTS == 0x4000000 && CLONE_NEWIPC == 0x8000000 && CLONE_NEWUSER == 0x10000000);
	static_assert(CLONE_NEWPID == 0x20000000 && CLONE_NEWNET == 0x40000000 && CLONE_IO == 0x80000000);
	// kernel_thread's additions and vfork's word.
	EXPECT_EQ(CLONE_VM | CLONE_UNTRACED, 0x800100UL);
	EXPECT_EQ(CLONE_VFORK | CLONE_VM | SIGCHLD_SIGNAL, 0x4111UL);
}

TEST(CloneFlags, TracingEventOfEachCreation)
{
	struct {
		unsigned long flags;
		int event;
	} cases[] = {
		{SIGCHLD_SIGNAL, 1},
		{CLONE_VFORK | CLONE_VM | SIGCHLD_SIGNAL, 2},
		{CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, 3},
		{0, 3},
		{CLONE_UNTRACED | SIGCHLD_SIGNAL, 0},
		{CLONE_UNTRACED | CLONE_VFORK, 0},
		{CLONE_VFORK, 2},
	};
	for (const auto &c : cases)
		EXPECT_EQ(clone_trace_event(c.flags), c.event) << std::hex << c.flags;
}

} // namespace
