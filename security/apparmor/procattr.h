// The AppArmor process attributes "current", "prev" and "exec": formatting
// a confinement and parsing change requests (procattr.cpp).
#pragma once

#include <varno/types.h>

#include "procattr_rules.h"

struct aa_profile;
struct task_struct;

extern "C" {
// Formats `profile` as the current task sees it into a new buffer (*string,
// freed by the caller): the length without the NUL, or -EACCES / -ENOMEM.
int aa_getprocattr(struct aa_profile *profile, char **string);
// Parses a change_hat argument ("token^hat\0hat\0...") of `size` bytes.
int aa_setprocattr_changehat(char *args, size_t size, int test);
// Parses a change_profile argument ("[:ns:][//]profile").
int aa_setprocattr_changeprofile(char *fqname, bool onexec, int test);

int apparmor_getprocattr(struct task_struct *task, char *name, char **value);
int apparmor_setprocattr(struct task_struct *task, char *name, void *value, size_t size);
}
