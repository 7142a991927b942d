// The SID table: maps SIDs to contexts and finds (or allocates) the SID of
// a context. SIDs 1..27 are the initial SIDs; new SIDs follow the highest
// present one and keep their number across policy loads.
//
// Readers run without the table lock, under the policy lock held for
// reading: nodes are published fully built and never removed while the
// table is in use. Writers serialise on `lock` with interrupts disabled,
// so lookups may run in interrupt context; nothing here sleeps.
#pragma once

#include <varno/spinlock.h>
#include <varno/types.h>

#include "context.h"
#include "sidtab_rules.h"

struct sidtab_node {
	u32 sid;
	struct context context; // an owned copy
	struct sidtab_node *next;
};

struct sidtab {
	struct sidtab_node **htable;            // SIDTAB_SIZE heads, chains sorted by SID
	unsigned int nel;
	unsigned int next_sid;                  // given out next; starts at 1
	unsigned char shutdown;                 // no new SIDs (a load is converting)
	struct sidtab_node *cache[SIDTAB_CACHE_LEN]; // most recently used first
	spinlock_t lock;                        // taken with interrupts saved
};

extern "C" {

int sidtab_init(struct sidtab *s);
int sidtab_insert(struct sidtab *s, u32 sid, struct context *context);
struct context *sidtab_search(struct sidtab *s, u32 sid);
struct context *sidtab_search_force(struct sidtab *s, u32 sid);
int sidtab_map(struct sidtab *s, int (*apply)(u32 sid, struct context *context, void *args),
	       void *args);
int sidtab_context_to_sid(struct sidtab *s, struct context *context, u32 *out_sid);
void sidtab_hash_eval(struct sidtab *h, const char *tag);
void sidtab_destroy(struct sidtab *s);
void sidtab_set(struct sidtab *dst, struct sidtab *src);
void sidtab_shutdown(struct sidtab *s);

} // extern "C"
