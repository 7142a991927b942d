// The x86 side of kernel probes: the breakpoint opcode, the per-probe
// architecture record and the per-CPU control block of the probe being
// handled on a processor.
#pragma once

#include <asm/ptrace.h>
#include <varno/types.h>

struct kprobe;

using kprobe_opcode_t = u8;

inline constexpr kprobe_opcode_t BREAKPOINT_INSTRUCTION = 0xcc;
// A breakpoint slot holds one copied instruction and, when boosted, the
// jump back after it.
inline constexpr int KPROBE_SLOT_SIZE = 16;
// Bytes of the probed stack a jump probe saves and restores.
inline constexpr unsigned long MAX_STACK_SIZE = 64;
// A relative jump or call: the opcode and a 32-bit displacement.
inline constexpr int RELATIVE_ADDR_SIZE = 4;
inline constexpr int RELATIVEJUMP_SIZE = 5;
inline constexpr u8 RELATIVEJUMP_OPCODE = 0xe9;
inline constexpr u8 RELATIVECALL_OPCODE = 0xe8;

struct arch_specific_insn {
	kprobe_opcode_t *insn; // the out-of-line slot, or none
	// -1: never boosted; 0: not yet known; 1: runs from the slot and jumps back.
	int boostable;
	bool if_modifier; // cli, sti, iret or popf: the step must not restore IF
};

// What a processor is doing with its current probe.
enum kprobe_status_bits : unsigned long {
	kprobe_hit_active = 1,	     // the pre handler runs
	kprobe_hit_single_step = 2,  // the copied instruction is being stepped
	kprobe_reentered = 4,	     // a nested probe is stepped inside the first
	kprobe_single_step_done = 8, // the post handler runs
};

struct prev_kprobe {
	struct kprobe *kp;
	unsigned long status;
	unsigned long old_flags;
	unsigned long saved_flags;
};

// One per processor; only that processor touches it, with preemption off.
struct kprobe_ctlblk {
	unsigned long kprobe_status;
	unsigned long kprobe_old_flags;	  // TF and IF of the interrupted code
	unsigned long kprobe_saved_flags; // the same, IF cleared for IF modifiers
	unsigned long *jprobe_saved_sp;
	struct pt_regs jprobe_saved_regs;
	kprobe_opcode_t jprobes_stack[MAX_STACK_SIZE];
	struct prev_kprobe prev_kprobe;
};

extern "C" {
int kprobe_int3_handler(struct pt_regs *regs);
int kprobe_debug_handler(struct pt_regs *regs);
int kprobe_fault_handler(struct pt_regs *regs, int trapnr);
// The bytes at addr as they were before any probe wrote there: buf when a
// probe covers addr (filled), else addr itself.
unsigned long recover_probed_instruction(kprobe_opcode_t *buf, unsigned long addr);
int __copy_instruction(u8 *dest, u8 *src);
// E9 (jump) or E8 (call) at `from` with the displacement to `to`.
void synthesize_reljump(void *from, void *to);
void synthesize_relcall(void *from, void *to);
// The first byte after the legacy and REX prefixes.
kprobe_opcode_t *skip_prefixes(kprobe_opcode_t *insn);
// An optimized probe hit at its breakpoint (while its jump is being
// written or removed): ip goes to the detour buffer's copied instructions,
// the handlers having run. 1 when the probe is optimized, else 0.
int setup_detour_execution(struct kprobe *p, struct pt_regs *regs, int reenter);
// The bytes at addr as they were before an optimized probe's jump covered
// them: buf (filled) when one does, else addr.
unsigned long __recover_optprobed_insn(kprobe_opcode_t *buf, unsigned long addr);
}
