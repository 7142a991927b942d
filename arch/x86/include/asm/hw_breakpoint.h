// x86 debug-register breakpoints: DR0-DR3 hold addresses, DR6 reports
// which one fired, DR7 enables each with its length and access type. The
// translation between the generic breakpoint fields and the x86 codes, the
// DR7 encoding and the kernel-space test are pure, so that the kernel and
// the host tests share this one copy.
#pragma once

#include <uapi/varno/hw_breakpoint.h>
#include <varno/errno.h>
#include <varno/types.h>

// Debug address registers per processor.
inline constexpr int HBP_NUM = 4;

// x86 length codes (bits 2-3 of the DR7 nibble, with 0x40 as a marker so
// that no valid code is 0) and type codes (bits 0-1, with 0x80).
inline constexpr u8 X86_BP_LEN_1 = 0x40;
inline constexpr u8 X86_BP_LEN_2 = 0x44;
inline constexpr u8 X86_BP_LEN_4 = 0x4c;
inline constexpr u8 X86_BP_LEN_8 = 0x48;
inline constexpr u8 X86_BP_LEN_X = 0x40;
inline constexpr u8 X86_BP_EXECUTE = 0x80;
inline constexpr u8 X86_BP_WRITE = 0x81;
inline constexpr u8 X86_BP_RW = 0x83;

// DR6: the hit bits of registers 0-3 and the single-step bit.
inline constexpr unsigned long DR_TRAP0 = 0x1;
inline constexpr unsigned long DR_TRAP_BITS = 0xf;
inline constexpr unsigned long DR_STEP = 0x4000;
// DR7: the control nibbles start at bit 16, four bits per register; each
// register has two enable bits (local, global) from bit 0; bit 9 asks for
// exact data breakpoints.
inline constexpr unsigned int DR_CONTROL_SHIFT = 16;
inline constexpr unsigned int DR_CONTROL_SIZE = 4;
inline constexpr unsigned int DR_ENABLE_SIZE = 2;
inline constexpr unsigned long DR_GLOBAL_ENABLE = 0x2;
inline constexpr unsigned long DR_ENABLE_MASK = 0x3;
inline constexpr unsigned long DR_GLOBAL_SLOWDOWN = 0x200;

// The x86 image of a breakpoint: address, length code, type code.
struct arch_hw_breakpoint;

// The control nibble and global-enable bit of register `drnum`.
constexpr unsigned long __encode_dr7(int drnum, unsigned int len, unsigned int type)
{
	const unsigned long nibble = ((len | type) & 0xf) << (drnum * DR_CONTROL_SIZE + DR_CONTROL_SHIFT);
	return nibble | (DR_GLOBAL_ENABLE << (drnum * DR_ENABLE_SIZE));
}

// The DR7 bits of register `drnum`, with the exact-breakpoint bit.
constexpr unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type)
{
	return __encode_dr7(drnum, len, type) | DR_GLOBAL_SLOWDOWN;
}

// The length and type codes of register `bpnum` in `dr7`; returns its two
// enable bits.
constexpr int decode_dr7(unsigned long dr7, int bpnum, unsigned int *len, unsigned int *type)
{
	const unsigned int nibble = (dr7 >> (DR_CONTROL_SHIFT + bpnum * DR_CONTROL_SIZE)) & 0xf;
	*len = (nibble & 0xc) | 0x40;
	*type = (nibble & 0x3) | 0x80;
	return static_cast<int>((dr7 >> (bpnum * DR_ENABLE_SIZE)) & DR_ENABLE_MASK);
}

// x86 codes to generic fields; 0 or -EINVAL.
constexpr int arch_bp_generic_fields(unsigned int x86_len, unsigned int x86_type, unsigned int *gen_len,
				     unsigned int *gen_type)
{
	if (x86_type == X86_BP_EXECUTE) {
		if (x86_len != X86_BP_LEN_X)
			return -EINVAL;
		*gen_type = HW_BREAKPOINT_X;
		*gen_len = sizeof(long);
		return 0;
	}
	switch (x86_type) {
	case X86_BP_WRITE:
		*gen_type = HW_BREAKPOINT_W;
		break;
	case X86_BP_RW:
		*gen_type = HW_BREAKPOINT_W | HW_BREAKPOINT_R;
		break;
	default:
		return -EINVAL;
	}
	switch (x86_len) {
	case X86_BP_LEN_1:
		*gen_len = HW_BREAKPOINT_LEN_1;
		break;
	case X86_BP_LEN_2:
		*gen_len = HW_BREAKPOINT_LEN_2;
		break;
	case X86_BP_LEN_4:
		*gen_len = HW_BREAKPOINT_LEN_4;
		break;
	case X86_BP_LEN_8:
		*gen_len = HW_BREAKPOINT_LEN_8;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

namespace x86_breakpoint {

// The x86 image of generic fields.
struct settings {
	unsigned long address;
	u8 len;
	u8 type;
};

// Generic type, length and address to x86 codes with their checks: write,
// read-write and execute only (execute with the length of a long), data
// lengths 1, 2, 4 and 8 at an address aligned to the length.
constexpr int build_settings(unsigned int bp_type, u64 bp_len, u64 bp_addr, settings *out)
{
	out->address = static_cast<unsigned long>(bp_addr);
	switch (bp_type) {
	case HW_BREAKPOINT_W:
		out->type = X86_BP_WRITE;
		break;
	case HW_BREAKPOINT_W | HW_BREAKPOINT_R:
		out->type = X86_BP_RW;
		break;
	case HW_BREAKPOINT_X:
		out->type = X86_BP_EXECUTE;
		if (bp_len != sizeof(long))
			return -EINVAL;
		out->len = X86_BP_LEN_X;
		return 0;
	default:
		return -EINVAL;
	}
	switch (bp_len) {
	case HW_BREAKPOINT_LEN_1:
		out->len = X86_BP_LEN_1;
		break;
	case HW_BREAKPOINT_LEN_2:
		out->len = X86_BP_LEN_2;
		break;
	case HW_BREAKPOINT_LEN_4:
		out->len = X86_BP_LEN_4;
		break;
	case HW_BREAKPOINT_LEN_8:
		out->len = X86_BP_LEN_8;
		break;
	default:
		return -EINVAL;
	}
	if (bp_addr & (bp_len - 1))
		return -EINVAL;
	return 0;
}

// The bytes a length code watches; 0 for other codes.
constexpr unsigned int length_bytes(u8 len)
{
	switch (len) {
	case X86_BP_LEN_1:
		return 1;
	case X86_BP_LEN_2:
		return 2;
	case X86_BP_LEN_4:
		return 4;
	case X86_BP_LEN_8:
		return 8;
	default:
		return 0;
	}
}

// Whether both the first and the last byte lie at or above the user limit.
constexpr bool in_kernel_space(unsigned long address, u8 len, unsigned long user_limit)
{
	const unsigned long last = address + length_bytes(len) - 1;
	return address >= user_limit && last >= user_limit;
}

} // namespace x86_breakpoint

struct perf_event;
struct task_struct;
struct notifier_block;
struct user32;

extern "C" {
int arch_validate_hwbkpt_settings(struct perf_event *bp);
int arch_check_bp_in_kernelspace(struct perf_event *bp);
int arch_install_hw_breakpoint(struct perf_event *bp);
void arch_uninstall_hw_breakpoint(struct perf_event *bp);
int hw_breakpoint_exceptions_notify(struct notifier_block *unused, unsigned long val, void *data);
void hw_breakpoint_pmu_read(struct perf_event *bp);
void hw_breakpoint_restore(void);
void flush_ptrace_hw_breakpoint(struct task_struct *tsk);
void aout_dump_debugregs(struct user32 *dump);
// The die-chain entry of breakpoint traps (registered at set-up).
extern struct notifier_block hw_breakpoint_exceptions_nb;
}
