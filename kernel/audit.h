// The audit record buffer and the pieces of the record path that its
// in-kernel tests look at; other subsystems see only include/varno/audit.h.
#pragma once

#include <varno/audit.h>
#include <varno/list.h>
#include <varno/types.h>

// Text room of a fresh record, and the least a record grows by.
inline constexpr size_t AUDIT_BUFSIZ = 1024;
// Buffers kept for reuse: a freed buffer is kept while the free list holds
// no more than this many.
inline constexpr unsigned int AUDIT_MAXFREE = 1024;
// Room for a path name: the path limit and the suffix of a deleted file.
inline constexpr size_t AUDIT_PATH_ROOM = 4096 + 11;

// One record under construction, written by the thread that started it.
// text always holds a NUL at text[len], outside the record, for printing.
struct audit_buffer {
	struct list_head list; // on audit_freelist while unused
	char *text;	       // owned until the record is ended; none on the free list
	size_t len;	       // text bytes of the record
	size_t size;	       // bytes allocated at text
	int type;
	struct audit_context *ctx;
	gfp_t gfp_mask; // used for every growth of this record
};

// The serial number after prev: counts up from 1 and never gives 0, so
// that 0 can stand for "no serial" in a context.
constexpr unsigned int audit_next_serial(unsigned int prev)
{
	const unsigned int next = prev + 1;
	return next ? next : 1;
}
static_assert(audit_next_serial(0) == 1 && audit_next_serial(0xffffffffU) == 1);

struct audit_buffer *audit_buffer_alloc(struct audit_context *ctx, gfp_t gfp_mask, int type);
void audit_buffer_free(struct audit_buffer *ab);
unsigned int audit_serial(void);
// The number of records lost since boot.
unsigned int audit_lost_count(void);
