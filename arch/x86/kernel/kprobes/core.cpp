// Kernel probes on x86: preparing a probe (an instruction boundary, the
// instruction copied into a slot with its RIP-relative displacement
// fixed), writing and removing the breakpoint, and the breakpoint hit: the
// pre handler, then the copy single-stepped with the trap flag (or, once
// known safe, "boosted": run from the slot with a jump back), then the
// registers repaired for the original address and the post handler. Also
// faults inside handlers, one level of nested hits, the return-probe
// trampoline and the jump-probe entry and return.
//
// From the breakpoint until the step is done, preemption stays disabled and
// the per-CPU control block belongs to this processor alone.
#include <asm/alternative.h>
#include <asm/desc.h>
#include <asm/insn.h>
#include <asm/irqflags.h>
#include <asm/kdebug.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/ftrace.h>
#include <varno/irqflags.h>
#include <varno/kallsyms.h>
#include <varno/kprobes.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "common.h"

namespace {


// Second opcode bytes after 0x0f whose instruction can run from the slot
// followed by a jump back.
struct boost_range {
	u8 first, last;
};
constexpr boost_range twobyte_boost_ranges[] = {
	{0x02, 0x03}, {0x06, 0x06}, {0x08, 0x09}, {0x20, 0x23}, {0x31, 0x31}, {0x40, 0x4f},
	{0x60, 0x6b}, {0x6e, 0x6f}, {0x74, 0x77}, {0x7e, 0x7f}, {0x90, 0xa1}, {0xa3, 0xa5},
	{0xa8, 0xa9}, {0xab, 0xad}, {0xaf, 0xb7}, {0xbb, 0xc1}, {0xc8, 0xcf}, {0xd1, 0xd3},
	{0xd5, 0xd5}, {0xd8, 0xd9}, {0xdb, 0xdd}, {0xdf, 0xdf}, {0xe1, 0xe2}, {0xe5, 0xe5},
	{0xe8, 0xe9}, {0xeb, 0xed}, {0xef, 0xef}, {0xf1, 0xf3}, {0xf5, 0xf5}, {0xf8, 0xfa},
	{0xfc, 0xfe},
};

struct twobyte_table {
	u32 bits[8];
};

constexpr twobyte_table make_twobyte_is_boostable()
{
	twobyte_table t{};
	for (const boost_range &r : twobyte_boost_ranges) {
		for (unsigned int b = r.first; b <= r.last; b++)
			t.bits[b / 32] |= 1u << (b % 32);
	}
	return t;
}

constexpr twobyte_table twobyte_is_boostable = make_twobyte_is_boostable();

constexpr int count_bits(const twobyte_table &t)
{
	int n = 0;
	for (u32 w : t.bits)
		n += __builtin_popcount(w);
	return n;
}
static_assert(count_bits(twobyte_is_boostable) == 125);

constexpr bool twobyte_boostable(u8 opcode)
{
	return twobyte_is_boostable.bits[opcode / 32] & (1u << (opcode % 32));
}

} // namespace

extern "C" {

// E9 or E8 and the displacement from the end of the 5 bytes.
static void synthesize_reladdr(void *from, void *to, u8 op)
{
	auto *insn = static_cast<u8 *>(from);
	insn[0] = op;
	const s32 disp = s32(reinterpret_cast<long>(to) - (reinterpret_cast<long>(from) + RELATIVEJUMP_SIZE));
	memcpy(insn + 1, &disp, sizeof(disp));
}

void synthesize_reljump(void *from, void *to) { synthesize_reladdr(from, to, RELATIVEJUMP_OPCODE); }
NOKPROBE_SYMBOL(synthesize_reljump);

void synthesize_relcall(void *from, void *to) { synthesize_reladdr(from, to, RELATIVECALL_OPCODE); }
NOKPROBE_SYMBOL(synthesize_relcall);

// The first byte after the legacy and REX prefixes.
kprobe_opcode_t *skip_prefixes(kprobe_opcode_t *insn)
{
	for (;;) {
		const u8 b = *insn;
		const insn_attr_t attr = inat_get_opcode_attribute(b);
		if (!inat_is_legacy_prefix(attr) && !inat_is_rex_prefix(attr))
			return insn;
		insn++;
	}
}
NOKPROBE_SYMBOL(skip_prefixes);

// Whether the copied instruction can run from the slot with a jump back
// instead of being single-stepped.
int can_boost(kprobe_opcode_t *opcodes, unsigned long addr)
{
	// A fault at the probed address must be fixed up there, which only
	// the single-step path restores.
	if (search_exception_tables(addr))
		return 0;
	kprobe_opcode_t *orig = opcodes;
	for (;;) {
		if (opcodes - orig >= MAX_INSN_SIZE - 1)
			return 0;
		const u8 opcode = *opcodes++;
		if (opcode == 0x0f)
			return twobyte_boostable(*opcodes);
		switch (opcode & 0xf0) {
		case 0x40: // REX
			continue;
		case 0x60:
			if (opcode >= 0x64 && opcode <= 0x66)
				continue; // fs, gs, operand size
			return opcode != 0x62 && opcode != 0x67;
		case 0x70:
			return 0; // conditional jumps
		case 0xc0:
			return (opcode >= 0xc2 && opcode <= 0xcb) || opcode == 0xcf;
		case 0xd0:
			return opcode == 0xd4 || opcode == 0xd5 || opcode == 0xd7;
		case 0xe0:
			return (opcode & 0x04) || opcode == 0xea;
		case 0xf0:
			if (opcode == 0xf0 || opcode == 0xf2 || opcode == 0xf3)
				continue; // lock, repne, rep
			return opcode == 0xf5 || (opcode >= 0xf8 && opcode <= 0xfd);
		default:
			if (opcode == 0x26 || opcode == 0x36 || opcode == 0x3e)
				continue; // es, ss, ds
			return opcode != 0x2e && opcode != 0x9a;
		}
	}
}

unsigned long recover_probed_instruction(kprobe_opcode_t *buf, unsigned long addr)
{
	// Bytes an optimized probe's jump covers first.
	const unsigned long recovered = __recover_optprobed_insn(buf, addr);
	if (recovered != addr)
		return recovered;
	struct kprobe *kp = get_kprobe(reinterpret_cast<void *>(addr));
	if (!kp)
		return addr;
	// The bytes under the breakpoint, as they were.
	memcpy(buf, kp->addr, MAX_INSN_SIZE * sizeof(kprobe_opcode_t));
	buf[0] = kp->opcode;
	return reinterpret_cast<unsigned long>(buf);
}

// Copies the instruction at src to dest with a RIP-relative displacement
// made relative to dest; the length copied, or 0.
int __copy_instruction(u8 *dest, u8 *src)
{
	kprobe_opcode_t buf[MAX_INSN_SIZE];
	const unsigned long recovered = recover_probed_instruction(buf, reinterpret_cast<unsigned long>(src));
	struct insn insn;
	insn_init(&insn, reinterpret_cast<void *>(recovered), 1);
	insn_get_length(&insn);
	if (!insn.length || insn.opcode.bytes[0] == BREAKPOINT_INSTRUCTION)
		return 0;
	const int length = insn.length;
	memcpy(dest, insn.kaddr, length);

	if (insn_rip_relative(&insn)) {
		insn_init(&insn, dest, 1);
		insn_get_displacement(&insn);
		const long newdisp = reinterpret_cast<long>(src) + long(insn.displacement.value) -
				     reinterpret_cast<long>(dest);
		if (long(s32(newdisp)) != newdisp) {
			printk(KERN_ERR "Kprobes error: new displacement does not fit into s32 (%llx)\n",
			       static_cast<unsigned long long>(newdisp));
			printk(KERN_ERR "\tSrc: %p, Dest: %p, old disp: %x\n", src, dest,
			       insn.displacement.value);
			return 0;
		}
		const int offset = insn.prefixes.nbytes + insn.rex_prefix.nbytes + insn.vex_prefix.nbytes +
				   insn.opcode.nbytes + insn.modrm.nbytes + insn.sib.nbytes;
		const s32 disp = s32(newdisp);
		memcpy(dest + offset, &disp, sizeof(disp));
	}
	return length;
}

} // extern "C"

namespace {

// Whether decoding from the start of the function lands on paddr.
bool can_probe(unsigned long paddr)
{
	unsigned long size, offset;
	if (!kallsyms_lookup_size_offset(paddr, &size, &offset))
		return false;
	unsigned long addr = paddr - offset;
	while (addr < paddr) {
		kprobe_opcode_t buf[MAX_INSN_SIZE];
		const unsigned long decoded = recover_probed_instruction(buf, addr);
		struct insn insn;
		insn_init(&insn, reinterpret_cast<void *>(decoded), 1);
		insn_get_length(&insn);
		// Another debugger's breakpoint: the original byte is unknown.
		if (!insn.length || insn.opcode.bytes[0] == BREAKPOINT_INSTRUCTION)
			return false;
		addr += insn.length;
	}
	return addr == paddr;
}

bool is_IF_modifier(kprobe_opcode_t *insn)
{
	switch (*skip_prefixes(insn)) {
	case 0xfa: // cli
	case 0xfb: // sti
	case 0xcf: // iret
	case 0x9d: // popf
		return true;
	}
	return false;
}

} // namespace

int arch_prepare_kprobe(struct kprobe *p)
{
	if (alternatives_text_reserved(p->addr, p->addr))
		return -EINVAL;
	if (!can_probe(reinterpret_cast<unsigned long>(p->addr)))
		return -EILSEQ;
	p->ainsn.insn = __get_insn_slot(&kprobe_insn_slots);
	if (!p->ainsn.insn)
		return -ENOMEM;
	if (!__copy_instruction(p->ainsn.insn, p->addr)) {
		__free_insn_slot(&kprobe_insn_slots, p->ainsn.insn, 0);
		p->ainsn.insn = nullptr;
		return -EINVAL;
	}
	p->ainsn.boostable = can_boost(p->ainsn.insn, reinterpret_cast<unsigned long>(p->addr)) ? 0 : -1;
	p->ainsn.if_modifier = is_IF_modifier(p->ainsn.insn);
	p->opcode = p->ainsn.insn[0];
	return 0;
}

namespace {

// Writes one byte of live text and makes every processor drop what it
// fetched of the old byte.
void poke_probe_byte(kprobe_opcode_t *addr, const kprobe_opcode_t *byte)
{
	text_poke(addr, byte, 1);
	settle_live_text(addr, byte, 1);
}

} // namespace

// The emulator keeps a processor running a stale translation of the text
// until it is interrupted, and keeps a translation for as long as no write
// covers its bytes. One that another processor was making while the write
// landed is built from the old bytes yet kept after it: that processor then
// runs the old bytes until some later write, missing a new breakpoint on
// every call or trapping for ever on one that is gone. Every processor
// interrupted after the write has finished any translation begun before
// it; the same bytes written once more then drop what was made of the old
// ones, and a translation racing this second write reads the same bytes
// either way.
void settle_live_text(void *addr, const void *bytes, size_t len)
{
	on_each_cpu(do_sync_core, nullptr, 1);
	text_poke(addr, bytes, len);
	on_each_cpu(do_sync_core, nullptr, 1);
}

void arch_arm_kprobe(struct kprobe *p)
{
	const kprobe_opcode_t int3 = BREAKPOINT_INSTRUCTION;
	poke_probe_byte(p->addr, &int3);
}

void arch_disarm_kprobe(struct kprobe *p) { poke_probe_byte(p->addr, &p->opcode); }

void arch_remove_kprobe(struct kprobe *p)
{
	if (!p->ainsn.insn)
		return;
	// A boosted slot may still be running on another processor.
	__free_insn_slot(&kprobe_insn_slots, p->ainsn.insn, p->ainsn.boostable == 1);
	p->ainsn.insn = nullptr;
}

int arch_prepare_kprobe_ftrace(struct kprobe *p)
{
	p->ainsn.insn = nullptr;
	p->ainsn.boostable = -1;
	return 0;
}

bool arch_within_kprobe_blacklist(unsigned long addr)
{
	extern char __kprobes_text_start[], __kprobes_text_end[];
	extern char __entry_text_start[], __entry_text_end[];
	auto in = [addr](const char *start, const char *end) {
		return addr >= reinterpret_cast<unsigned long>(start) &&
		       addr < reinterpret_cast<unsigned long>(end);
	};
	return in(__kprobes_text_start, __kprobes_text_end) || in(__entry_text_start, __entry_text_end);
}

int arch_trampoline_kprobe(struct kprobe *) { return 0; }

int arch_init_kprobes(void) { return 0; }

// ---------------------------------------------------------------- the hit

namespace {

void save_previous_kprobe(struct kprobe_ctlblk *kcb)
{
	kcb->prev_kprobe.kp = kprobe_running();
	kcb->prev_kprobe.status = kcb->kprobe_status;
	kcb->prev_kprobe.old_flags = kcb->kprobe_old_flags;
	kcb->prev_kprobe.saved_flags = kcb->kprobe_saved_flags;
}

void restore_previous_kprobe(struct kprobe_ctlblk *kcb)
{
	__this_cpu_write(current_kprobe, kcb->prev_kprobe.kp);
	kcb->kprobe_status = kcb->prev_kprobe.status;
	kcb->kprobe_old_flags = kcb->prev_kprobe.old_flags;
	kcb->kprobe_saved_flags = kcb->prev_kprobe.saved_flags;
}

void set_current_kprobe(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	__this_cpu_write(current_kprobe, p);
	kcb->kprobe_saved_flags = kcb->kprobe_old_flags = regs->flags & (X86_EFLAGS_TF | X86_EFLAGS_IF);
	if (p->ainsn.if_modifier)
		kcb->kprobe_saved_flags &= ~X86_EFLAGS_IF;
}

// Branch stepping would turn the single step into a step to the next branch.
void clear_btf()
{
	if (test_ti_thread_flag(current_thread_info(), TIF_BLOCKSTEP)) {
		unsigned long debugctl;
		rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl & ~DEBUGCTLMSR_BTF);
	}
}

void restore_btf()
{
	if (test_ti_thread_flag(current_thread_info(), TIF_BLOCKSTEP)) {
		unsigned long debugctl;
		rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl | DEBUGCTLMSR_BTF);
	}
}

void setup_singlestep(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb, int reenter)
{
	// An optimized probe runs its copied instructions from the detour
	// buffer.
	if (setup_detour_execution(p, regs, reenter))
		return;
	if (p->ainsn.boostable == 1 && !p->post_handler) {
		// Boosted: the slot runs the instruction and jumps back.
		if (!reenter)
			reset_current_kprobe();
		preempt_enable_no_resched();
		regs->ip = reinterpret_cast<unsigned long>(p->ainsn.insn);
		return;
	}
	if (reenter) {
		save_previous_kprobe(kcb);
		set_current_kprobe(p, regs, kcb);
		kcb->kprobe_status = kprobe_reentered;
	} else {
		kcb->kprobe_status = kprobe_hit_single_step;
	}
	clear_btf();
	regs->flags |= X86_EFLAGS_TF;
	regs->flags &= ~X86_EFLAGS_IF;
	// A breakpoint that was there before the probe runs in place.
	if (p->opcode == BREAKPOINT_INSTRUCTION)
		regs->ip = reinterpret_cast<unsigned long>(p->addr);
	else
		regs->ip = reinterpret_cast<unsigned long>(p->ainsn.insn);
}
NOKPROBE_SYMBOL(setup_singlestep);

// A probe hit while another one is handled on this processor: counted as
// missed, its instruction still stepped (without its handlers).
int reenter_kprobe(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	switch (kcb->kprobe_status) {
	case kprobe_single_step_done:
	case kprobe_hit_active:
	case kprobe_hit_single_step:
		kprobes_inc_nmissed_count(p);
		setup_singlestep(p, regs, kcb, 1);
		return 1;
	case kprobe_reentered:
		// Only one level of nesting is kept: this path cannot go on.
		printk(KERN_WARNING "Unrecoverable kprobe detected at %p.\n", p->addr);
		dump_kprobe(p);
		BUG();
	default:
		WARN_ON(1);
		return 0;
	}
}
NOKPROBE_SYMBOL(reenter_kprobe);

// A function-tracer-site probe has no instruction to step: execution
// continues after the 5-byte call.
void __skip_singlestep(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	regs->ip = reinterpret_cast<unsigned long>(p->addr) + MCOUNT_INSN_SIZE;
	if (p->post_handler) {
		kcb->kprobe_status = kprobe_single_step_done;
		p->post_handler(p, regs, 0);
	}
	reset_current_kprobe();
}
NOKPROBE_SYMBOL(__skip_singlestep);

bool skip_singlestep(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	if (!kprobe_ftrace(p))
		return false;
	__skip_singlestep(p, regs, kcb);
	preempt_enable_no_resched();
	return true;
}
NOKPROBE_SYMBOL(skip_singlestep);

} // namespace

void kprobe_ftrace_handler(unsigned long ip, unsigned long, struct ftrace_ops *, struct pt_regs *regs)
{
	IrqSaveGuard irqs;
	struct kprobe *p = get_kprobe(reinterpret_cast<kprobe_opcode_t *>(ip));
	if (p && !kprobe_disabled(p)) {
		if (kprobe_running()) {
			kprobes_inc_nmissed_count(p);
		} else {
			struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
			// As if the breakpoint at the site had been hit.
			regs->ip = ip + sizeof(kprobe_opcode_t);
			__this_cpu_write(current_kprobe, p);
			kcb->kprobe_status = kprobe_hit_active;
			// As on the breakpoint path, preemption stays off while the
			// probe is current. A pre handler that answers non-zero has
			// moved regs->ip and keeps the probe current (a jump probe):
			// its break handler ends it through skip_singlestep.
			preempt_disable();
			if (!p->pre_handler || !p->pre_handler(p, regs)) {
				__skip_singlestep(p, regs, kcb);
				preempt_enable_no_resched();
			}
		}
	}
}
NOKPROBE_SYMBOL(kprobe_ftrace_handler);

namespace {

// The breakpoint that trapped is no longer there: removed on another
// processor meanwhile, or replaced by an optimized probe's jump (a
// processor can meet the old byte after the patcher finished, from the
// emulator's translation of it). Whatever the table says, the text now
// decides: the instruction there runs, never a step of the probe's copy,
// which would resume inside the jump's displacement. The resume flag
// changes nothing on hardware (no debug-register breakpoint is set in the
// kernel), but an emulator that keeps a translation of the old breakpoint
// keyed by the flags then fetches the new bytes instead of trapping again
// for ever.
int rerun_replaced_instruction(kprobe_opcode_t *addr, struct pt_regs *regs)
{
	regs->ip = reinterpret_cast<unsigned long>(addr);
	regs->flags |= X86_EFLAGS_RF;
	preempt_enable_no_resched();
	return 1;
}
NOKPROBE_SYMBOL(rerun_replaced_instruction);

} // namespace

int kprobe_int3_handler(struct pt_regs *regs)
{
	if (user_mode(regs))
		return 0;
	auto *addr = reinterpret_cast<kprobe_opcode_t *>(regs->ip - sizeof(kprobe_opcode_t));
	// Held until the step is done, or released on the way out.
	preempt_disable();
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	if (*addr != BREAKPOINT_INSTRUCTION)
		return rerun_replaced_instruction(addr, regs);
	struct kprobe *p = get_kprobe(addr);
	if (!p && *addr == BREAKPOINT_INSTRUCTION) {
		// A probe armed meanwhile: its table entry was published before
		// its breakpoint was written.
		smp_rmb();
		p = get_kprobe(addr);
	}
	if (p) {
		if (kprobe_running()) {
			if (reenter_kprobe(p, regs, kcb))
				return 1;
		} else {
			set_current_kprobe(p, regs, kcb);
			kcb->kprobe_status = kprobe_hit_active;
			if (!p->pre_handler || !p->pre_handler(p, regs))
				setup_singlestep(p, regs, kcb, 0);
			return 1;
		}
	} else if (kprobe_running()) {
		p = kprobe_running();
		if (p->break_handler && p->break_handler(p, regs)) {
			if (!skip_singlestep(p, regs, kcb))
				setup_singlestep(p, regs, kcb, 0);
			return 1;
		}
	}
	preempt_enable_no_resched();
	return 0;
}
NOKPROBE_SYMBOL(kprobe_int3_handler);

namespace {

// The registers after stepping the copy, made as if the original had run.
void resume_execution(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
	auto *tos = reinterpret_cast<unsigned long *>(kernel_stack_pointer(regs));
	const auto copy_ip = reinterpret_cast<unsigned long>(p->ainsn.insn);
	const auto orig_ip = reinterpret_cast<unsigned long>(p->addr);
	kprobe_opcode_t *insn = skip_prefixes(p->ainsn.insn);

	regs->flags &= ~X86_EFLAGS_TF;
	bool ip_done = false;
	switch (*insn) {
	case 0x9c: // pushf: the interrupted code's TF and IF
		*tos &= ~(X86_EFLAGS_TF | X86_EFLAGS_IF);
		*tos |= kcb->kprobe_old_flags;
		break;
	case 0xc2: // ret and iret, far jump: ip is right already
	case 0xc3:
	case 0xca:
	case 0xcb:
	case 0xcf:
	case 0xea:
		p->ainsn.boostable = 1;
		ip_done = true;
		break;
	case 0xe8: // call: the return address points after the original
		*tos = orig_ip + (*tos - copy_ip);
		break;
	case 0xff:
		if ((insn[1] & 0x30) == 0x10) {
			// Indirect call (reg 2 or 3): ip is the target already.
			*tos = orig_ip + (*tos - copy_ip);
			ip_done = true;
		} else if ((insn[1] & 0x30) == 0x20) {
			// Indirect jump (reg 4 or 5).
			p->ainsn.boostable = 1;
			ip_done = true;
		}
		break;
	default:
		break;
	}
	if (!ip_done) {
		if (p->ainsn.boostable == 0) {
			if (regs->ip > copy_ip && (regs->ip - copy_ip) + RELATIVEJUMP_SIZE < MAX_INSN_SIZE) {
				// Room for the jump back after the instruction.
				synthesize_reljump(reinterpret_cast<void *>(regs->ip),
						   reinterpret_cast<void *>(orig_ip + (regs->ip - copy_ip)));
				p->ainsn.boostable = 1;
			} else {
				p->ainsn.boostable = -1;
			}
		}
		regs->ip += orig_ip - copy_ip;
	}
	restore_btf();
}
NOKPROBE_SYMBOL(resume_execution);

} // namespace

int kprobe_debug_handler(struct pt_regs *regs)
{
	struct kprobe *cur = kprobe_running();
	if (!cur)
		return 0;
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	resume_execution(cur, regs, kcb);
	regs->flags |= kcb->kprobe_saved_flags;
	if (kcb->kprobe_status != kprobe_reentered && cur->post_handler) {
		kcb->kprobe_status = kprobe_single_step_done;
		cur->post_handler(cur, regs, 0);
	}
	if (kcb->kprobe_status == kprobe_reentered)
		restore_previous_kprobe(kcb);
	else
		reset_current_kprobe();
	preempt_enable_no_resched();
	// Someone else single-steps through the probe: the trap is theirs too.
	return (regs->flags & X86_EFLAGS_TF) ? 0 : 1;
}
NOKPROBE_SYMBOL(kprobe_debug_handler);

int kprobe_fault_handler(struct pt_regs *regs, int trapnr)
{
	struct kprobe *cur = kprobe_running();
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	if (!cur)
		return 0;
	if (regs->ip == reinterpret_cast<unsigned long>(cur->ainsn.insn)) {
		// The stepped copy faulted: the fault is handled as if the
		// original had raised it, with the interrupted flags back.
		WARN_ON(kcb->kprobe_status != kprobe_hit_single_step &&
			kcb->kprobe_status != kprobe_reentered);
		regs->ip = reinterpret_cast<unsigned long>(cur->addr);
		regs->flags &= ~(X86_EFLAGS_TF | X86_EFLAGS_IF);
		regs->flags |= kcb->kprobe_old_flags;
		if (kcb->kprobe_status == kprobe_reentered)
			restore_previous_kprobe(kcb);
		else
			reset_current_kprobe();
		preempt_enable_no_resched();
	} else if (kcb->kprobe_status == kprobe_hit_active ||
		   kcb->kprobe_status == kprobe_single_step_done) {
		// A handler faulted.
		kprobes_inc_nmissed_count(cur);
		if (cur->fault_handler && cur->fault_handler(cur, regs, trapnr))
			return 1;
		if (fixup_exception(regs))
			return 1;
	}
	return 0;
}
NOKPROBE_SYMBOL(kprobe_fault_handler);

// ---------------------------------------------------------------- return probes

void arch_prepare_kretprobe(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	// At the function's entry the stack's top is the return address.
	auto *sara = reinterpret_cast<unsigned long *>(kernel_stack_pointer(regs));
	ri->ret_addr = reinterpret_cast<kprobe_opcode_t *>(*sara);
	*sara = reinterpret_cast<unsigned long>(&kretprobe_trampoline);
}
NOKPROBE_SYMBOL(arch_prepare_kretprobe);

extern "C" void *trampoline_handler(struct pt_regs *regs);

// The probed function returns here. A register frame is built on the stack
// (the stack pointer, the flags, room for cs, ip and orig_ax, then the
// general registers), the handler's answer goes into the frame's stack
// pointer slot, and after the registers and flags are restored the
// return goes there.
static_assert(__builtin_offsetof(pt_regs, sp) == 152);
asm(".pushsection .kprobes.text, \"ax\"\n"
    ".globl kretprobe_trampoline\n"
    ".type kretprobe_trampoline, @function\n"
    "kretprobe_trampoline:\n"
    SAVE_REGS_STRING
    "	movq %rsp, %rdi\n"
    "	call trampoline_handler\n"
    "	movq %rax, 152(%rsp)\n"
    RESTORE_REGS_STRING
    "	popfq\n"
    "	ret\n"
    ".size kretprobe_trampoline, . - kretprobe_trampoline\n"
    ".popsection\n");
NOKPROBE_SYMBOL(kretprobe_trampoline);

// Runs the return handlers of the current task's instances for this
// return and answers the real return address.
void *trampoline_handler(struct pt_regs *regs)
{
	const auto trampoline_address = reinterpret_cast<kprobe_opcode_t *>(&kretprobe_trampoline);
	struct hlist_head empty_rp;
	INIT_HLIST_HEAD(&empty_rp);
	struct hlist_head *head;
	unsigned long flags;
	kretprobe_hash_lock(current, &head, &flags);
	regs->cs = __KERNEL_CS;
	regs->ip = reinterpret_cast<unsigned long>(trampoline_address);
	regs->orig_ax = ~0UL;

	// Instances are pushed at the head: with several return probes on one
	// function only the first pushed holds the real address.
	kprobe_opcode_t *correct_ret_addr = nullptr;
	struct kretprobe_instance *ri;
	struct hlist_node *tmp;
	hlist_for_each_entry_safe(ri, tmp, head, hlist) {
		if (ri->task != current)
			continue;
		if (ri->ret_addr != trampoline_address) {
			correct_ret_addr = ri->ret_addr;
			break;
		}
	}
	if (!correct_ret_addr) {
		// An internal inconsistency: there is nowhere to return to.
		printk("kretprobe BUG!: Processing kretprobe %p @ %p\n", ri ? ri->rp : nullptr,
		       (ri && ri->rp) ? ri->rp->kp.addr : nullptr);
		BUG();
	}

	kprobe_opcode_t *orig_ret_address = nullptr;
	hlist_for_each_entry_safe(ri, tmp, head, hlist) {
		if (ri->task != current)
			continue;
		orig_ret_address = ri->ret_addr;
		if (ri->rp && ri->rp->handler) {
			__this_cpu_write(current_kprobe, &ri->rp->kp);
			get_kprobe_ctlblk()->kprobe_status = kprobe_hit_active;
			ri->ret_addr = correct_ret_addr;
			ri->rp->handler(ri, regs);
			__this_cpu_write(current_kprobe, nullptr);
		}
		recycle_rp_inst(ri, &empty_rp);
		if (orig_ret_address != trampoline_address)
			break;
	}
	kretprobe_hash_unlock(current, &flags);

	hlist_for_each_entry_safe(ri, tmp, &empty_rp, hlist) {
		hlist_del(&ri->hlist);
		kfree(ri);
	}
	return orig_ret_address;
}
NOKPROBE_SYMBOL(trampoline_handler);

// ---------------------------------------------------------------- jump probes

namespace {

// The stack bytes saved above addr: up to 64, not past the stack's top.
unsigned long min_stack_size(unsigned long addr)
{
	const unsigned long top = (addr & ~(THREAD_SIZE - 1)) + THREAD_SIZE;
	return top - addr < MAX_STACK_SIZE ? top - addr : MAX_STACK_SIZE;
}

} // namespace

extern "C" char jprobe_return_end[];

int setjmp_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
	auto *jp = container_of(p, struct jprobe, kp);
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	const unsigned long addr = kernel_stack_pointer(regs);
	kcb->jprobe_saved_regs = *regs;
	kcb->jprobe_saved_sp = reinterpret_cast<unsigned long *>(addr);
	memcpy(kcb->jprobes_stack, reinterpret_cast<void *>(addr), min_stack_size(addr));
	// The handler runs with interrupts off, on the probed function's
	// arguments.
	regs->flags &= ~X86_EFLAGS_IF;
	regs->ip = reinterpret_cast<unsigned long>(jp->entry);
	return 1;
}
NOKPROBE_SYMBOL(setjmp_pre_handler);

noinline void jprobe_return(void)
{
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	asm volatile("xchg %%rbx, %%rsp\n\t"
		     "int3\n\t"
		     ".globl jprobe_return_end\n"
		     "jprobe_return_end:\n\t"
		     "nop\n\t" ::"b"(kcb->jprobe_saved_sp)
		     : "memory");
}
NOKPROBE_SYMBOL(jprobe_return);

int longjmp_break_handler(struct kprobe *, struct pt_regs *regs)
{
	struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
	auto *addr = reinterpret_cast<u8 *>(regs->ip - 1);
	if (addr <= reinterpret_cast<u8 *>(&jprobe_return) || addr >= reinterpret_cast<u8 *>(jprobe_return_end))
		return 0;
	auto *saved_sp = kcb->jprobe_saved_sp;
	if (reinterpret_cast<unsigned long *>(kernel_stack_pointer(regs)) != saved_sp) {
		// The handler did not come back on its own stack: nothing sane
		// can be restored.
		struct pt_regs *saved_regs = &kcb->jprobe_saved_regs;
		printk(KERN_ERR "current sp %p does not match saved sp %p\n",
		       reinterpret_cast<void *>(kernel_stack_pointer(regs)), saved_sp);
		printk(KERN_ERR "Saved registers for jprobe %p\n", kprobe_running());
		show_regs(saved_regs);
		printk(KERN_ERR "Current registers\n");
		show_regs(regs);
		BUG();
	}
	*regs = kcb->jprobe_saved_regs;
	const auto sp = reinterpret_cast<unsigned long>(saved_sp);
	memcpy(saved_sp, kcb->jprobes_stack, min_stack_size(sp));
	preempt_enable_no_resched();
	return 1;
}
NOKPROBE_SYMBOL(longjmp_break_handler);
