// The audit identity of tasks: the login user and session that the
// per-process loginuid file shows and sets.
#pragma once

#include <varno/uidgid.h>

struct task_struct;

extern "C" {
// Sets the current task's login user and starts a new session for a valid
// one: 0, or -EPERM when the caller may not change it.
int audit_set_loginuid(kuid_t loginuid);
}

kuid_t audit_get_loginuid(const struct task_struct *tsk);
unsigned int audit_get_sessionid(const struct task_struct *tsk);
