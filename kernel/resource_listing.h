// The walk the resource listing files (resource_proc.cpp) make over the
// tree that resource.cpp keeps.
#pragma once

struct resource;

extern "C" {
// resource_list_lock holds the tree still from the first record to the
// last, for resource_list_unlock; in between resource_list_next gives the
// records in depth-first order.
void resource_list_lock(void);
void resource_list_unlock(void);
struct resource *resource_list_next(struct resource *p);
}
