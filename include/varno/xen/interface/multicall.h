// One request of a multicall batch (hypercall 13): the hypercall number,
// its result (written by the hypervisor) and up to six arguments.
#pragma once

#include <varno/types.h>

struct multicall_entry {
	u64 op;
	s64 result;
	u64 args[6];
};
static_assert(sizeof(multicall_entry) == 64);
static_assert(__builtin_offsetof(multicall_entry, result) == 8);
static_assert(__builtin_offsetof(multicall_entry, args) == 16);
