// The arithmetic of a multicall batch: when reserving an entry or a
// callback must send the batch first, where an entry's argument bytes
// start, and whether the last entry's arguments may grow.
#pragma once

#include <varno/types.h>

namespace multicall_rules {

inline constexpr unsigned int MC_BATCH = 32;
inline constexpr unsigned int MC_ARGS = 512;
inline constexpr unsigned int MC_CALLBACKS = 32;
inline constexpr unsigned int MC_ARG_ALIGN = 8;

enum class flush_reason : u8 { none = 0, batch = 1, args = 2, callback = 3 };
enum class extend_result : u8 { ok = 0, bad_op = 1, no_space = 2 };

// An entry's argument bytes start on an 8-byte boundary.
constexpr unsigned int aligned_args(unsigned int argidx)
{
	return (argidx + MC_ARG_ALIGN - 1) & ~(MC_ARG_ALIGN - 1);
}

// Before reserving an entry with `args` bytes: why the batch must be sent
// first (all entries used, or the bytes would reach the end), or none.
constexpr flush_reason entry_flush(unsigned int mcidx, unsigned int argidx, size_t args)
{
	if (mcidx == MC_BATCH)
		return flush_reason::batch;
	if (aligned_args(argidx) + args >= MC_ARGS)
		return flush_reason::args;
	return flush_reason::none;
}

// Whether `size` more bytes may directly follow the last entry's: there
// must be one of hypercall `op`, and room before the end.
constexpr extend_result extend_check(unsigned int mcidx, u64 last_op, u64 op, unsigned int argidx, size_t size)
{
	if (mcidx == 0 || last_op != op)
		return extend_result::bad_op;
	if (argidx + size >= MC_ARGS)
		return extend_result::no_space;
	return extend_result::ok;
}

// Before queuing a callback: whether the batch must be sent first.
constexpr bool callback_flush(unsigned int cbidx) { return cbidx == MC_CALLBACKS; }

// Whether the batch is sent when a section closes in `mode`: unless the
// processor's lazy mode has a bit in common with it.
constexpr bool issue_flushes(unsigned int lazy_mode, unsigned int mode) { return (lazy_mode & mode) == 0; }

} // namespace multicall_rules
