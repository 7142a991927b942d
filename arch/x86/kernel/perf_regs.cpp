// User-register samples on x86-64: the register numbers of the sample
// format read from the saved register frame, their check, and the layout
// a task's registers are reported in.
#include <asm/perf_regs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <varno/bug.h>
#include <varno/sched.h>
#include <varno/perf_event.h>

namespace {

// The frame member behind each register number; the four segment
// registers the 64-bit frame does not save have none.
constexpr int NO_SLOT = -1;
constexpr int frame_offset(int idx)
{
	constexpr int offsets[PERF_REG_X86_64_MAX] = {
		__builtin_offsetof(pt_regs, ax),    __builtin_offsetof(pt_regs, bx),
		__builtin_offsetof(pt_regs, cx),    __builtin_offsetof(pt_regs, dx),
		__builtin_offsetof(pt_regs, si),    __builtin_offsetof(pt_regs, di),
		__builtin_offsetof(pt_regs, bp),    __builtin_offsetof(pt_regs, sp),
		__builtin_offsetof(pt_regs, ip),    __builtin_offsetof(pt_regs, flags),
		__builtin_offsetof(pt_regs, cs),    __builtin_offsetof(pt_regs, ss),
		NO_SLOT,			    NO_SLOT,
		NO_SLOT,			    NO_SLOT,
		__builtin_offsetof(pt_regs, r8),    __builtin_offsetof(pt_regs, r9),
		__builtin_offsetof(pt_regs, r10),   __builtin_offsetof(pt_regs, r11),
		__builtin_offsetof(pt_regs, r12),   __builtin_offsetof(pt_regs, r13),
		__builtin_offsetof(pt_regs, r14),   __builtin_offsetof(pt_regs, r15),
	};
	return offsets[idx];
}
static_assert(frame_offset(PERF_REG_X86_IP) == __builtin_offsetof(pt_regs, ip));
static_assert(frame_offset(PERF_REG_X86_GS) == NO_SLOT);
static_assert(frame_offset(PERF_REG_X86_R15) == __builtin_offsetof(pt_regs, r15));

} // namespace

extern "C" int perf_reg_validate(u64 mask)
{
	return perf_regs::validate_mask(mask);
}

extern "C" u64 perf_reg_value(struct pt_regs *regs, int idx)
{
	if (WARN_ON_ONCE(idx < 0 || idx >= PERF_REG_X86_64_MAX))
		return 0;
	const int offset = frame_offset(idx);
	if (offset == NO_SLOT)
		return 0;
	return *reinterpret_cast<const unsigned long *>(reinterpret_cast<const char *>(regs) + offset);
}

extern "C" u64 perf_reg_abi(struct task_struct *task)
{
	if (test_ti_thread_flag(task_thread_info(task), TIF_IA32))
		return PERF_SAMPLE_REGS_ABI_32;
	return PERF_SAMPLE_REGS_ABI_64;
}
