// Page-migration trace events. The tracing core is not built yet: the call
// sites stand under the events' names and cost nothing.
#pragma once

#include <varno/migrate.h>

// mm_migrate_pages: "nr_succeeded=%lu nr_failed=%lu mode=%s reason=%s".
static inline void trace_mm_migrate_pages(unsigned long, unsigned long, enum migrate_mode, int) {}
