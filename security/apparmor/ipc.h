// AppArmor mediation of tracing between tasks.
#pragma once

struct aa_profile;
struct task_struct;

extern "C" {
// 0 when the tracer's profile may trace the tracee's (the same profile, or
// an unconfined tracer), else the audited check of capability sys_ptrace.
int aa_may_ptrace(struct aa_profile *tracer, struct aa_profile *tracee, unsigned int mode);
// The tracing check of tracer on tracee: 0 or an error, audited (an
// unconfined tracer is allowed without a record).
int aa_ptrace(struct task_struct *tracer, struct task_struct *tracee, unsigned int mode);
} // extern "C"
