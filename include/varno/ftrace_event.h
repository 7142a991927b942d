// The header every tracing record starts with, as user space sees it
// through the raw trace files.
#pragma once

#include <varno/types.h>

struct trace_entry {
	unsigned short type;
	unsigned char flags;
	unsigned char preempt_count;
	int pid;
};
static_assert(sizeof(struct trace_entry) == 8);
static_assert(__builtin_offsetof(struct trace_entry, flags) == 2);
static_assert(__builtin_offsetof(struct trace_entry, preempt_count) == 3);
static_assert(__builtin_offsetof(struct trace_entry, pid) == 4);

// A variable-length field's location in its record: the offset in the low
// 16 bits, the length (with the terminating NUL) in the high 16 bits.
constexpr u32 trace_data_loc(u32 offset, u32 length)
{
	return (length << 16) | (offset & 0xffff);
}
