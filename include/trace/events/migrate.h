// Page-migration trace events: the hook migrate_pages calls.
#pragma once

#include <varno/migrate.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_mm_migrate_pages;
extern struct tracepoint __tracepoint_mm_numa_migrate_ratelimit;
}

// mm_migrate_pages: "nr_succeeded=%lu nr_failed=%lu mode=%s reason=%s".
inline constexpr tracepoint_event<__tracepoint_mm_migrate_pages, unsigned long, unsigned long, enum migrate_mode, int>
	trace_mm_migrate_pages;
// mm_numa_migrate_ratelimit: "comm=%s pid=%d dst_nid=%d nr_pages=%lu".
struct task_struct;
inline constexpr tracepoint_event<__tracepoint_mm_numa_migrate_ratelimit, struct task_struct *, int, unsigned long>
	trace_mm_numa_migrate_ratelimit;

// The record of mm_migrate_pages; it starts with the tracing header.
#include <varno/ftrace_event.h>

struct mm_migrate_pages_record {
	struct trace_entry ent;
	unsigned long succeeded;
	unsigned long failed;
	enum migrate_mode mode;
	int reason;

	void assign(unsigned long ok, unsigned long bad, enum migrate_mode m, int why)
	{
		succeeded = ok;
		failed = bad;
		mode = m;
		reason = why;
	}
};
static_assert(__builtin_offsetof(mm_migrate_pages_record, failed) == 16);
static_assert(__builtin_offsetof(mm_migrate_pages_record, mode) == 24);
static_assert(__builtin_offsetof(mm_migrate_pages_record, reason) == 28);
static_assert(sizeof(mm_migrate_pages_record) == 32);

#include <varno/sched.h>
#include <varno/string.h>

struct mm_numa_migrate_ratelimit_record {
	struct trace_entry ent;
	char comm[TASK_COMM_LEN];
	pid_t pid;
	int dst_nid;
	unsigned long nr_pages;

	void assign(struct task_struct *p, int nid, unsigned long nr)
	{
		memcpy(comm, p->comm, TASK_COMM_LEN);
		pid = p->pid;
		dst_nid = nid;
		nr_pages = nr;
	}
};
static_assert(__builtin_offsetof(mm_numa_migrate_ratelimit_record, comm) == 8);
static_assert(__builtin_offsetof(mm_numa_migrate_ratelimit_record, pid) == 24);
static_assert(__builtin_offsetof(mm_numa_migrate_ratelimit_record, dst_nid) == 28);
static_assert(__builtin_offsetof(mm_numa_migrate_ratelimit_record, nr_pages) == 32);
static_assert(sizeof(mm_numa_migrate_ratelimit_record) == 40);
