// The checks of an I/O priority value and the rule that picks the better
// of two, kept free of kernel state so that they are checked on their own.
#pragma once

#include <uapi/varno/ioprio.h>
#include <varno/errno.h>

namespace ioprio_rules {

// 0 when `ioprio` may be set; -EPERM for the real-time class without
// CAP_SYS_ADMIN (`may_admin`), -EINVAL for a class or level out of range.
// The value arrives as the call's int: a negative one, or one with bits
// above the sixteen, has a class no table names.
constexpr int check_value(int ioprio, bool may_admin)
{
	int cls = IOPRIO_PRIO_CLASS(ioprio);
	int data = IOPRIO_PRIO_DATA(ioprio);
	switch (cls) {
	case IOPRIO_CLASS_RT:
		if (!may_admin)
			return -EPERM;
		[[fallthrough]];
	case IOPRIO_CLASS_BE:
		return data >= IOPRIO_BE_NR ? -EINVAL : 0;
	case IOPRIO_CLASS_IDLE:
		return 0;
	case IOPRIO_CLASS_NONE:
		return data ? -EINVAL : 0;
	default:
		return -EINVAL;
	}
}

// The better of two priorities: class none counts as best-effort level
// 4; within a class the lower level wins, across classes the lower class
// number (real-time, then best-effort, then idle).
constexpr int best(unsigned short aprio, unsigned short bprio)
{
	constexpr int be_norm = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4);
	int a = aprio, b = bprio;
	if (IOPRIO_PRIO_CLASS(a) == IOPRIO_CLASS_NONE)
		a = be_norm;
	if (IOPRIO_PRIO_CLASS(b) == IOPRIO_CLASS_NONE)
		b = be_norm;
	int aclass = IOPRIO_PRIO_CLASS(a), bclass = IOPRIO_PRIO_CLASS(b);
	if (aclass == bclass)
		return a < b ? a : b;
	return aclass < bclass ? a : b;
}

// Whether `which` names a selector the calls know.
constexpr bool known_selector(int which)
{
	return which == IOPRIO_WHO_PROCESS || which == IOPRIO_WHO_PGRP || which == IOPRIO_WHO_USER;
}

} // namespace ioprio_rules
