// Stand-ins for the services the container and bit-set code uses, with
// the hooks the tests drive: user-copy faults, page and general
// allocations that count and can be made to fail, and captured messages.
#pragma once

#include <cstddef>
#include <string>

namespace containers_host {

// User copies fault at and above this address (0: never).
extern unsigned long user_fault_at;

// Page allocations and frees seen; the next `fail_page_allocs` page
// allocations fail. General allocations: the n-th from now fails when
// `fail_kmalloc_after` reaches 0 (negative: never).
extern int pages_allocated, pages_freed, fail_page_allocs;
extern int kmallocs, kfrees, fail_kmalloc_after;

// Text of kernel messages printed since the last reset.
extern std::string messages;

void reset();

} // namespace containers_host
