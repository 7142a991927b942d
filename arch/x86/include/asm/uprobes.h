// The x86 half of user-space probes: the copied instruction and how it is
// run out of line (emulated, or stepped from a slot and repaired after).
//
// The classifier (uprobe_classify_insn, uprobe_check_jmp_cond) looks only
// at bytes and flag words: the kernel calls it, and the host tests call
// the same code.
#pragma once

#include <varno/types.h>

struct pt_regs;
struct arch_uprobe;

// The breakpoint: one byte, int3.
inline constexpr u8 UPROBE_SWBP_INSN = 0xcc;
inline constexpr unsigned int UPROBE_SWBP_INSN_SIZE = 1;
// The bytes copied from the file for each probe, and the room each
// out-of-line slot gives them.
inline constexpr unsigned int MAX_UINSN_BYTES = 16;
inline constexpr unsigned int UPROBE_XOL_SLOT_BYTES = 128;

// Repairs after a step from the slot (arch_uprobe.defparam.fixups).
inline constexpr u8 UPROBE_FIX_IP = 0x01;     // move ip from the slot back to the probed code
inline constexpr u8 UPROBE_FIX_CALL = 0x02;   // push the probed call's own return address
inline constexpr u8 UPROBE_FIX_SETF = 0x04;   // the instruction sets the flags (popf)
inline constexpr u8 UPROBE_FIX_RIP_SI = 0x08; // RIP-relative operand rewritten onto rsi
inline constexpr u8 UPROBE_FIX_RIP_DI = 0x10; // ... onto rdi
inline constexpr u8 UPROBE_FIX_RIP_BX = 0x20; // ... onto rbx
inline constexpr u8 UPROBE_FIX_RIP_MASK = UPROBE_FIX_RIP_SI | UPROBE_FIX_RIP_DI | UPROBE_FIX_RIP_BX;

// The thread's trap number while a step is in progress: any trap the
// stepped instruction takes overwrites it.
inline constexpr unsigned long UPROBE_TRAP_NR = 0xffffffffUL;

// How one probed instruction is executed; a slot may be empty.
struct uprobe_xol_ops {
	bool (*emulate)(struct arch_uprobe *auprobe, struct pt_regs *regs);
	int (*pre_xol)(struct arch_uprobe *auprobe, struct pt_regs *regs);
	int (*post_xol)(struct arch_uprobe *auprobe, struct pt_regs *regs);
	void (*abort)(struct arch_uprobe *auprobe, struct pt_regs *regs);
};

struct arch_uprobe {
	// The copied instruction, rewritten for the slot where needed.
	union {
		u8 insn[MAX_UINSN_BYTES];
		u8 ixol[MAX_UINSN_BYTES];
	};
	const struct uprobe_xol_ops *ops;
	union {
		struct {
			s32 offs;
			u8 ilen;
			u8 opc1; // conditional near jumps as their short opcode
		} branch;
		struct {
			u8 fixups;
			u8 ilen;
		} defparam;
	};
};

struct arch_uprobe_task {
	unsigned long saved_scratch_register;
	u32 saved_trap_nr;
	u32 saved_tf;
};

// What the classifier decided for an accepted instruction.
enum class uprobe_insn_kind : u8 {
	branch,  // emulated: branch.{opc1, ilen, offs}
	stepped, // stepped from a slot: defparam.{fixups, ilen}
};

extern "C" {
// Decodes auprobe->insn as a 64-bit (x86_64) or 32-bit instruction,
// decides whether it may be probed and how it runs, and rewrites the copy
// for the slot (RIP-relative operands, a call's displacement). 0 with
// *kind set, -ENOEXEC (not decodable) or -ENOTSUPP (refused).
int uprobe_classify_insn(struct arch_uprobe *auprobe, bool x86_64, enum uprobe_insn_kind *kind);
// Whether the short conditional jump opc1 (0x70-0x7f) is taken with the
// given flags.
bool uprobe_check_jmp_cond(u8 opc1, unsigned long flags);
}
