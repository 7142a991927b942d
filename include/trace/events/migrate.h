// Page-migration trace events: the hook migrate_pages calls.
#pragma once

#include <varno/migrate.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_mm_migrate_pages;
}

// mm_migrate_pages: "nr_succeeded=%lu nr_failed=%lu mode=%s reason=%s".
inline constexpr tracepoint_event<__tracepoint_mm_migrate_pages, unsigned long, unsigned long, enum migrate_mode, int>
	trace_mm_migrate_pages;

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
