// The audit tests' fixture for a stand-in call on the test task: its own
// audit context, records to the kernel log, auditing on; all put back
// when the test ends.
#pragma once

#include "audit.h"

#include <asm/thread_info.h>
#include <varno/ktest_printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>

// The test task's audit state and the record path's settings, put back
// when the test ends: records go to the log, and auditing is on.
class AuditContextGuard {
public:
	AuditContextGuard()
		: saved_ctx_(current->audit_context),
		  saved_flag_(test_tsk_thread_flag(current, TIF_SYSCALL_AUDIT)), enabled_(audit_enabled),
		  def_(audit_default), ever_(audit_ever_enabled), pid_(audit_pid)
	{
		current->audit_context = nullptr;
		audit_enabled = 1;
		audit_default = 0;
		audit_ever_enabled = 1;
		audit_pid = 0;
	}
	AuditContextGuard(const AuditContextGuard &) = delete;
	AuditContextGuard &operator=(const AuditContextGuard &) = delete;
	~AuditContextGuard()
	{
		__audit_free(current);
		current->audit_context = saved_ctx_;
		if (saved_flag_)
			set_tsk_thread_flag(current, TIF_SYSCALL_AUDIT);
		else
			clear_tsk_thread_flag(current, TIF_SYSCALL_AUDIT);
		audit_enabled = enabled_;
		audit_default = def_;
		audit_ever_enabled = ever_;
		audit_pid = pid_;
	}

	// A fresh context of the given base state on the test task.
	struct audit_context *attach(auditsc_rules::audit_state state)
	{
		__audit_free(current);
		if (audit_alloc(current))
			return nullptr;
		struct audit_context *ctx = current->audit_context;
		if (ctx) {
			ctx->state = state;
			ctx->prio = state == auditsc_rules::AUDIT_RECORD_CONTEXT ? ~0ULL : 0;
		}
		return ctx;
	}

private:
	KtestPrintkUnlimitedGuard printk_all_;
	struct audit_context *saved_ctx_;
	bool saved_flag_;
	int enabled_, def_, ever_, pid_;
};
