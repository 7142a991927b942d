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
