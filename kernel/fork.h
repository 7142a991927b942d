// The clone-flag combinations refused before anything of a new task is
// made. Pure, so that the table of cases can be checked on the host.
#pragma once

#include <uapi/varno/sched.h>
#include <varno/errno.h>

// 0, or the error of the first refused combination in checking order.
// may_create_userns: the caller may make a user namespace (the sysctl
// allows unprivileged ones, or it has CAP_SYS_ADMIN); asked only when the
// flags want one, so it is a callable.
template <typename MayCreateUserns>
constexpr int clone_flags_error(unsigned long clone_flags, MayCreateUserns may_create_userns)
{
	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & CLONE_NEWUSER) && !may_create_userns())
		return -EPERM;
	// Threads share the signal handlers, and handlers are addresses in
	// one address space.
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return -EINVAL;
	return 0;
}

// The tracing event a creation reports (1 fork, 2 vfork, 3 clone), before
// the tracer's options are asked.
constexpr int clone_trace_event(unsigned long clone_flags)
{
	constexpr unsigned long sigchld = 17;
	if (clone_flags & CLONE_UNTRACED)
		return 0;
	if (clone_flags & CLONE_VFORK)
		return 2;
	if ((clone_flags & CSIGNAL) == sigchld)
		return 1;
	return 3;
}
