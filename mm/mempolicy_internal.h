// Helpers shared by the files of the memory-policy code.
#pragma once

struct mempolicy;

extern "C" {
// A record from the "numa_policy" cache, uninitialised; null when none.
struct mempolicy *alloc_policy(void);
void free_policy(struct mempolicy *pol);
// Makes the "shared_policy_node" cache; start-up only.
void shared_policy_cache_init(void);
}
