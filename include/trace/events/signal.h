// The signal trace events (system "signal"): a signal generated for a
// task with what became of it, and a signal about to be acted on. Records
// start with the tracing header; their layouts are seen by user space,
// hence the asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_signal_generate;
extern struct tracepoint __tracepoint_signal_deliver;
}

// (signal, information or a sentinel, target, group, TRACE_SIGNAL_* result)
inline constexpr tracepoint_event<__tracepoint_signal_generate, int, struct siginfo *, struct task_struct *, int, int>
	trace_signal_generate;
// (signal, information, the action taken)
inline constexpr tracepoint_event<__tracepoint_signal_deliver, int, struct siginfo *, struct k_sigaction *>
	trace_signal_deliver;

// The errno and code a record shows: a sentinel has none, and the
// kernel's own sentinel says SI_KERNEL.
inline void signal_info_fields(const struct siginfo *info, int *err, int *code)
{
	if (info == SEND_SIG_NOINFO || info == SEND_SIG_FORCED) {
		*err = 0;
		*code = SI_USER;
	} else if (info == SEND_SIG_PRIV) {
		*err = 0;
		*code = SI_KERNEL;
	} else {
		*err = info->si_errno;
		*code = info->si_code;
	}
}

struct signal_generate_record {
	struct trace_entry ent;
	int sig;
	int errno_;
	int code;
	char comm[TASK_COMM_LEN];
	pid_t pid;
	int group;
	int result;

	void assign(int s, struct siginfo *info, struct task_struct *t, int grp, int res)
	{
		sig = s;
		signal_info_fields(info, &errno_, &code);
		memcpy(comm, t->comm, TASK_COMM_LEN);
		pid = t->pid;
		group = grp;
		result = res;
	}
};
static_assert(__builtin_offsetof(signal_generate_record, sig) == 8);
static_assert(__builtin_offsetof(signal_generate_record, code) == 16);
static_assert(__builtin_offsetof(signal_generate_record, comm) == 20);
static_assert(__builtin_offsetof(signal_generate_record, pid) == 36);
static_assert(__builtin_offsetof(signal_generate_record, group) == 40);
static_assert(__builtin_offsetof(signal_generate_record, result) == 44);
static_assert(sizeof(signal_generate_record) == 48);

struct signal_deliver_record {
	struct trace_entry ent;
	int sig;
	int errno_;
	int code;
	unsigned long sa_handler;
	unsigned long sa_flags;

	void assign(int s, struct siginfo *info, struct k_sigaction *ka)
	{
		sig = s;
		signal_info_fields(info, &errno_, &code);
		sa_handler = reinterpret_cast<unsigned long>(ka->sa.sa_handler);
		sa_flags = ka->sa.sa_flags;
	}
};
static_assert(__builtin_offsetof(signal_deliver_record, code) == 16);
static_assert(__builtin_offsetof(signal_deliver_record, sa_handler) == 24);
static_assert(__builtin_offsetof(signal_deliver_record, sa_flags) == 32);
static_assert(sizeof(signal_deliver_record) == 40);
