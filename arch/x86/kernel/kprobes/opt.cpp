// Jump-optimized kernel probes on x86: the five bytes at a probe's address
// become a relative jump to a detour buffer that saves a register frame,
// calls the probe's pre handlers, runs copies of the instructions the jump
// covers and jumps back after them. Which addresses qualify, the buffer,
// writing and removing the jump (through the breakpoint-guarded patcher,
// with the buffer as the path of a processor that meets the breakpoint
// meanwhile), and the original bytes under a jump.
//
// Detour buffer, one slot of the optimized-slot cache:
//   0 .. 94    a copy of optprobe_template_entry
//   95 ..      the copied instructions (at most MAX_OPTINSN_SIZE bytes)
//   then       a jump to the probe address + size
#include <asm/alternative.h>
#include <asm/insn.h>
#include <asm/kprobes.h>
#include <asm/ptrace.h>
#include <asm/desc.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/ftrace.h>
#include <varno/irqflags.h>
#include <varno/jump_label.h>
#include <varno/kallsyms.h>
#include <varno/kprobes.h>
#include <varno/list.h>
#include <varno/preempt.h>
#include <varno/string.h>

#include "common.h"

extern "C" {
extern char __entry_text_start[], __entry_text_end[];
void optimized_callback(struct optimized_kprobe *op, struct pt_regs *regs);
extern const kprobe_opcode_t optprobe_template_entry[], optprobe_template_val[], optprobe_template_call[],
	optprobe_template_end[];
}

namespace {

constexpr int TMPL_MOVE_IDX = 32; // movabs $op, %rdi: 0x48 0xbf, then the address
constexpr int TMPL_CALL_IDX = 42; // call optimized_callback
constexpr int TMPL_END_IDX = 95;
constexpr int MAX_OPTINSN_SIZE = 20;
constexpr int OPTPROBE_SLOT_SIZE = TMPL_END_IDX + MAX_OPTINSN_SIZE + RELATIVEJUMP_SIZE;
static_assert(OPTPROBE_SLOT_SIZE == 120);
static_assert(__builtin_offsetof(pt_regs, flags) == 144 && __builtin_offsetof(pt_regs, sp) == 152);

} // namespace

// The template: a register frame in pt_regs layout (the stack pointer and
// flags first, room for cs, ip and orig_ax, then the general registers),
// the frame as the second argument, the probe as the first, the call;
// then the saved flags go over the stack-pointer slot so that the last
// popf restores them, and everything is popped. The assembler checks the
// offsets the copy is patched at.
asm(".pushsection .kprobes.text, \"ax\"\n"
    ".globl optprobe_template_entry\n"
    "optprobe_template_entry:\n"
    SAVE_REGS_STRING
    "	movq %rsp, %rsi\n"
    ".globl optprobe_template_val\n"
    "optprobe_template_val:\n"
    "	movabsq $0, %rdi\n"
    ".globl optprobe_template_call\n"
    "optprobe_template_call:\n"
    "	.byte 0xe8\n"
    "	.long 0\n"
    "	movq 144(%rsp), %rdx\n"
    "	movq %rdx, 152(%rsp)\n"
    RESTORE_REGS_STRING
    "	addq $8, %rsp\n"
    "	popfq\n"
    ".globl optprobe_template_end\n"
    "optprobe_template_end:\n"
    ".if (optprobe_template_val - optprobe_template_entry) != 32\n"
    ".error \"the probe's address is patched at offset 32\"\n"
    ".endif\n"
    ".if (optprobe_template_call - optprobe_template_entry) != 42\n"
    ".error \"the callback's call is patched at offset 42\"\n"
    ".endif\n"
    ".if (optprobe_template_end - optprobe_template_entry) != 95\n"
    ".error \"the copied instructions follow at offset 95\"\n"
    ".endif\n"
    ".popsection\n");

extern "C" {

void optimized_callback(struct optimized_kprobe *op, struct pt_regs *regs)
{
	// Possible while its unoptimisation waits for the optimizer.
	if (kprobe_disabled(&op->kp))
		return;
	IrqSaveGuard irqs;
	if (kprobe_running()) {
		kprobes_inc_nmissed_count(&op->kp);
		return;
	}
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	// As if the breakpoint had been hit.
	regs->cs = __KERNEL_CS;
	regs->ip = reinterpret_cast<unsigned long>(op->kp.addr) + sizeof(kprobe_opcode_t);
	regs->orig_ax = ~0UL;
	__this_cpu_write(current_kprobe, &op->kp);
	kcb->kprobe_status = kprobe_hit_active;
	opt_pre_handler(&op->kp, regs);
	__this_cpu_write(current_kprobe, nullptr);
}
NOKPROBE_SYMBOL(optimized_callback);

int setup_detour_execution(struct kprobe *p, struct pt_regs *regs, int reenter)
{
	if (!kprobe_takes_detour(p))
		return 0;
	struct optimized_kprobe *op = container_of(p, struct optimized_kprobe, kp);
	regs->ip = reinterpret_cast<unsigned long>(op->optinsn.insn) + TMPL_END_IDX;
	if (!reenter)
		reset_current_kprobe();
	preempt_enable_no_resched();
	return 1;
}
NOKPROBE_SYMBOL(setup_detour_execution);

unsigned long __recover_optprobed_insn(kprobe_opcode_t *buf, unsigned long addr)
{
	struct optimized_kprobe *op = nullptr;
	long k = 0;
	for (; k < RELATIVEJUMP_SIZE; k++) {
		struct kprobe *kp = get_kprobe(reinterpret_cast<void *>(addr - k));
		// Only a jump that is written hides bytes; a queued probe still
		// has its breakpoint alone.
		if (kp && kprobe_optimized(kp)) {
			auto *candidate = container_of(kp, struct optimized_kprobe, kp);
			if (list_empty(&candidate->list)) {
				op = candidate;
				break;
			}
		}
	}
	if (!op)
		return addr;
	memcpy(buf, reinterpret_cast<void *>(addr), MAX_INSN_SIZE * sizeof(kprobe_opcode_t));
	if (k == 0) {
		buf[0] = op->kp.opcode;
		memcpy(buf + 1, op->optinsn.copied_insn, RELATIVE_ADDR_SIZE);
	} else {
		memcpy(buf, op->optinsn.copied_insn + k - 1, RELATIVE_ADDR_SIZE - (k - 1));
	}
	return reinterpret_cast<unsigned long>(buf);
}

} // extern "C"

namespace {

bool in_entry_text(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__entry_text_start) &&
	       addr < reinterpret_cast<unsigned long>(__entry_text_end);
}

bool insn_is_indirect_jump(const struct insn *insn)
{
	const u8 op = insn->opcode.bytes[0];
	return (op == 0xff && (insn_modrm_reg(insn) == 4 || insn_modrm_reg(insn) == 5)) || op == 0xea;
}

// Whether the relative jump decoded at real address `at` lands in
// [start, start + len).
bool insn_jump_into_range(const struct insn *insn, unsigned long at, unsigned long start, int len)
{
	const u8 op = insn->opcode.bytes[0];
	const bool relative = (op >= 0xe0 && op <= 0xe3) || op == 0xe9 || op == 0xeb || (op >= 0x70 && op <= 0x7f) ||
			      (op == 0x0f && insn->opcode.bytes[1] >= 0x80 && insn->opcode.bytes[1] <= 0x8f);
	if (!relative)
		return false;
	const unsigned long target = at + insn->length + static_cast<long>(insn->immediate.value);
	return target >= start && target < start + len;
}

// The whole function decoded from its start on its unpatched bytes: no
// fix-up code may enter it, nothing unknown, no indirect jump, and no
// jump into the bytes the jump's displacement will overwrite (a jump to
// the byte after them lands on code the jump leaves alone). Only an
// instruction's first byte is looked at for a breakpoint: that is where
// another patch puts one, hiding the real instruction and so where the
// next one starts.
bool can_optimize(unsigned long paddr)
{
	unsigned long size, offset;
	if (!kallsyms_lookup_size_offset(paddr, &size, &offset) || in_entry_text(paddr))
		return false;
	if (size - offset < RELATIVEJUMP_SIZE)
		return false;
	unsigned long addr = paddr - offset;
	while (addr < paddr - offset + size) {
		if (search_exception_tables(addr))
			return false;
		kprobe_opcode_t buf[MAX_INSN_SIZE];
		const unsigned long decoded = recover_probed_instruction(buf, addr);
		struct insn insn;
		insn_init(&insn, reinterpret_cast<void *>(decoded), 1);
		insn_get_length(&insn);
		if (!insn.length || *reinterpret_cast<const u8 *>(decoded) == BREAKPOINT_INSTRUCTION)
			return false;
		if (insn_is_indirect_jump(&insn) ||
		    insn_jump_into_range(&insn, addr, paddr + sizeof(kprobe_opcode_t), RELATIVE_ADDR_SIZE))
			return false;
		addr += insn.length;
	}
	return true;
}

// Whole instructions from src until the jump's five bytes are covered,
// each one boostable: the length copied, or an error.
int copy_optimized_instructions(u8 *dest, u8 *src)
{
	int len = 0;
	while (len < RELATIVEJUMP_SIZE) {
		const int ret = __copy_instruction(dest + len, src + len);
		if (!ret || !can_boost(dest + len, reinterpret_cast<unsigned long>(src + len)))
			return -EINVAL;
		len += ret;
		if (len > MAX_OPTINSN_SIZE)
			return -EINVAL;
	}
	// Nothing else may rewrite the bytes the jump takes.
	if (ftrace_text_reserved(src, src + len - 1) || alternatives_text_reserved(src, src + len - 1) ||
	    jump_label_text_reserved(src, src + len - 1))
		return -EBUSY;
	return len;
}

} // namespace

extern "C" {

int arch_prepare_optimized_kprobe(struct optimized_kprobe *op)
{
	const auto addr = reinterpret_cast<unsigned long>(op->kp.addr);
	if (!can_optimize(addr))
		return -EILSEQ;
	kprobe_opcode_t *buf = __get_insn_slot(&kprobe_optinsn_slots);
	if (!buf)
		return -ENOMEM;
	op->optinsn.insn = buf;
	const long rel = reinterpret_cast<long>(buf) - static_cast<long>(addr) + RELATIVEJUMP_SIZE;
	const int ret = rel > 0x7fffffffL || rel < -0x7fffffffL
				? -ERANGE
				: copy_optimized_instructions(buf + TMPL_END_IDX, op->kp.addr);
	if (ret < 0) {
		__free_insn_slot(&kprobe_optinsn_slots, buf, 0);
		op->optinsn.insn = nullptr;
		return ret;
	}
	op->optinsn.size = static_cast<size_t>(ret);
	memcpy(buf, optprobe_template_entry, TMPL_END_IDX);
	const auto self = reinterpret_cast<unsigned long>(op);
	memcpy(buf + TMPL_MOVE_IDX + 2, &self, sizeof(self));
	synthesize_relcall(buf + TMPL_CALL_IDX, reinterpret_cast<void *>(optimized_callback));
	synthesize_reljump(buf + TMPL_END_IDX + op->optinsn.size, op->kp.addr + op->optinsn.size);
	return 0;
}

int arch_check_optimized_kprobe(struct optimized_kprobe *op)
{
	for (size_t i = 1; i < op->optinsn.size; i++) {
		struct kprobe *p = get_kprobe(op->kp.addr + i);
		if (p && !kprobe_disabled(p))
			return -EEXIST;
	}
	return 0;
}

bool arch_within_optimized_kprobe(struct optimized_kprobe *op, unsigned long addr)
{
	const auto start = reinterpret_cast<unsigned long>(op->kp.addr);
	return start <= addr && addr < start + op->optinsn.size;
}

void arch_remove_optimized_kprobe(struct optimized_kprobe *op)
{
	if (!op->optinsn.insn)
		return;
	// A processor may still run in the buffer: it is reused after the
	// slot cache's collection.
	__free_insn_slot(&kprobe_optinsn_slots, op->optinsn.insn, 1);
	op->optinsn.insn = nullptr;
	op->optinsn.size = 0;
}

void arch_optimize_kprobes(struct list_head *oplist)
{
	struct optimized_kprobe *op, *tmp;
	list_for_each_entry_safe(op, tmp, oplist, list) {
		WARN_ON(kprobe_disabled(&op->kp));
		const long rel = reinterpret_cast<long>(op->optinsn.insn) -
				 (reinterpret_cast<long>(op->kp.addr) + RELATIVEJUMP_SIZE);
		memcpy(op->optinsn.copied_insn, op->kp.addr + sizeof(kprobe_opcode_t), RELATIVE_ADDR_SIZE);
		u8 jump[RELATIVEJUMP_SIZE];
		jump[0] = RELATIVEJUMP_OPCODE;
		const s32 disp = static_cast<s32>(rel);
		memcpy(jump + 1, &disp, sizeof(disp));
		text_poke_bp(op->kp.addr, jump, RELATIVEJUMP_SIZE, op->optinsn.insn);
		settle_live_text(op->kp.addr, jump, RELATIVEJUMP_SIZE);
		list_del_init(&op->list);
	}
}

void arch_unoptimize_kprobe(struct optimized_kprobe *op)
{
	u8 code[RELATIVEJUMP_SIZE];
	code[0] = BREAKPOINT_INSTRUCTION;
	memcpy(code + 1, op->optinsn.copied_insn, RELATIVE_ADDR_SIZE);
	text_poke_bp(op->kp.addr, code, RELATIVEJUMP_SIZE, op->optinsn.insn);
	// A processor left running the jump would enter a detour buffer that
	// is freed after the next synchronisation.
	settle_live_text(op->kp.addr, code, RELATIVEJUMP_SIZE);
}

void arch_unoptimize_kprobes(struct list_head *oplist, struct list_head *done_list)
{
	struct optimized_kprobe *op, *tmp;
	list_for_each_entry_safe(op, tmp, oplist, list) {
		arch_unoptimize_kprobe(op);
		list_move(&op->list, done_list);
	}
}

} // extern "C"
