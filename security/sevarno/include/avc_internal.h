// The access vector cache's own insertion step and the views of its state
// that its in-kernel tests read. Not for the hooks: they go through avc.h.
#pragma once

#include <varno/spinlock_types.h>
#include <varno/types.h>

struct av_decision;

// Caches a decision for (ssid, tsid, tclass), replacing one with the same
// key; a decision older than the latest reset is not cached (warning).
void avc_insert(u32 ssid, u32 tsid, u16 tclass, const struct av_decision *avd);
// The cached decision of a key, if any.
bool avc_cached_decision(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd);
int avc_active_nodes(void);
int avc_lru_hint(void);
void avc_set_lru_hint(int hint);
spinlock_t *avc_slot_lock(u32 slot);
unsigned int avc_slot_length(u32 slot);
