// User-register samples on x86-64: which register numbers a sample may ask
// for. The check is pure so that the attribute checks and host tests use
// this one copy.
#pragma once

#include <uapi/asm/perf_regs.h>
#include <varno/errno.h>
#include <varno/types.h>

namespace perf_regs {

// The segment registers the 64-bit frame does not save.
inline constexpr u64 SEGMENTS_NOT_SAVED = (1ULL << PERF_REG_X86_DS) | (1ULL << PERF_REG_X86_ES) |
					  (1ULL << PERF_REG_X86_FS) | (1ULL << PERF_REG_X86_GS);
inline constexpr u64 VALID_MASK = ((1ULL << PERF_REG_X86_64_MAX) - 1) & ~SEGMENTS_NOT_SAVED;

// 0, or -EINVAL for an empty mask, a bit past R15 or an unsaved segment
// register.
constexpr int validate_mask(u64 mask)
{
	if (!mask || (mask & ~VALID_MASK))
		return -EINVAL;
	return 0;
}

} // namespace perf_regs

struct pt_regs;
struct task_struct;

extern "C" {
int perf_reg_validate(u64 mask);
u64 perf_reg_value(struct pt_regs *regs, int idx);
u64 perf_reg_abi(struct task_struct *task);
}
