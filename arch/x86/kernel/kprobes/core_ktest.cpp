// Breakpoint probes on x86: each kind of displaced instruction, stepped out
// of line (and later boosted where it can be), gives the result the
// unprobed instruction gives; handler redirection, nested hits and the
// flags a probed pushf stores.
#include <asm/insn.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/kprobes.h>
#include <varno/ktest.h>
#include <varno/preempt.h>
#include <varno/string.h>

extern "C" {
unsigned long kprobe_ktest_data = 0x1122334455667788UL;

// Each probed instruction is a symbol of its own (the "_at" names).
unsigned long kprobe_ktest_riprel(unsigned long);
extern char kprobe_ktest_riprel_at[];
unsigned long kprobe_ktest_call(unsigned long);
extern char kprobe_ktest_call_at[], kprobe_ktest_call_ret[];
unsigned long kprobe_ktest_jmp(unsigned long);
extern char kprobe_ktest_jmp_at[];
unsigned long kprobe_ktest_jcc(unsigned long);
extern char kprobe_ktest_jcc_at[];
unsigned long kprobe_ktest_push(unsigned long);
extern char kprobe_ktest_push_at[];
unsigned long kprobe_ktest_ret(unsigned long);
extern char kprobe_ktest_ret_at[];
unsigned long kprobe_ktest_indcall(unsigned long);
extern char kprobe_ktest_indcall_at[];
unsigned long kprobe_ktest_indjmp(unsigned long);
extern char kprobe_ktest_indjmp_at[];
unsigned long kprobe_ktest_pushf(unsigned long);
extern char kprobe_ktest_pushf_at[];
unsigned long kprobe_ktest_add(unsigned long);
extern char kprobe_ktest_add_at[];
unsigned long kprobe_ktest_alt(unsigned long);
unsigned long kprobe_ktest_return_address(unsigned long);
}

asm(".pushsection .text, \"ax\"\n"
    // A RIP-relative load.
    ".globl kprobe_ktest_riprel, kprobe_ktest_riprel_at\n"
    "kprobe_ktest_riprel:\n"
    "	nop\n"
    "kprobe_ktest_riprel_at:\n"
    "	movq kprobe_ktest_data(%rip), %rax\n"
    "	ret\n"
    // A direct call: the callee answers its return address.
    ".globl kprobe_ktest_call, kprobe_ktest_call_at, kprobe_ktest_call_ret\n"
    "kprobe_ktest_call:\n"
    "	nop\n"
    "kprobe_ktest_call_at:\n"
    "	call kprobe_ktest_return_address\n"
    "kprobe_ktest_call_ret:\n"
    "	ret\n"
    ".globl kprobe_ktest_return_address\n"
    "kprobe_ktest_return_address:\n"
    "	movq (%rsp), %rax\n"
    "	ret\n"
    // A short jump over a wrong answer.
    ".globl kprobe_ktest_jmp, kprobe_ktest_jmp_at\n"
    "kprobe_ktest_jmp:\n"
    "	nop\n"
    "kprobe_ktest_jmp_at:\n"
    "	jmp 1f\n"
    "	movq $0, %rax\n"
    "	ret\n"
    "1:	movq $7, %rax\n"
    "	ret\n"
    // A conditional jump, taken for 5.
    ".globl kprobe_ktest_jcc, kprobe_ktest_jcc_at\n"
    "kprobe_ktest_jcc:\n"
    "	cmpq $5, %rdi\n"
    "kprobe_ktest_jcc_at:\n"
    "	je 1f\n"
    "	movq $1, %rax\n"
    "	ret\n"
    "1:	movq $2, %rax\n"
    "	ret\n"
    // A push.
    ".globl kprobe_ktest_push, kprobe_ktest_push_at\n"
    "kprobe_ktest_push:\n"
    "	nop\n"
    "kprobe_ktest_push_at:\n"
    "	pushq %rdi\n"
    "	popq %rax\n"
    "	ret\n"
    // A return.
    ".globl kprobe_ktest_ret, kprobe_ktest_ret_at\n"
    "kprobe_ktest_ret:\n"
    "	leaq 3(%rdi), %rax\n"
    "kprobe_ktest_ret_at:\n"
    "	ret\n"
    // An indirect call through a register.
    ".globl kprobe_ktest_indcall, kprobe_ktest_indcall_at\n"
    "kprobe_ktest_indcall:\n"
    "	leaq kprobe_ktest_return_address(%rip), %rsi\n"
    "kprobe_ktest_indcall_at:\n"
    "	call *%rsi\n"
    "	ret\n"
    // An indirect jump through a register.
    ".globl kprobe_ktest_indjmp, kprobe_ktest_indjmp_at\n"
    "kprobe_ktest_indjmp:\n"
    "	leaq 1f(%rip), %rsi\n"
    "kprobe_ktest_indjmp_at:\n"
    "	jmp *%rsi\n"
    "	movq $0, %rax\n"
    "	ret\n"
    "1:	movq $9, %rax\n"
    "	ret\n"
    // pushf: the stored flags.
    ".globl kprobe_ktest_pushf, kprobe_ktest_pushf_at\n"
    "kprobe_ktest_pushf:\n"
    "	nop\n"
    "kprobe_ktest_pushf_at:\n"
    "	pushfq\n"
    "	popq %rax\n"
    "	ret\n"
    // Arithmetic with a REX prefix.
    ".globl kprobe_ktest_add, kprobe_ktest_add_at\n"
    "kprobe_ktest_add:\n"
    "	movq %rdi, %rax\n"
    "kprobe_ktest_add_at:\n"
    "	addq $100, %rax\n"
    "	ret\n"
    // Where a redirecting pre handler sends the probed function.
    ".globl kprobe_ktest_alt\n"
    "kprobe_ktest_alt:\n"
    "	movq $42, %rax\n"
    "	ret\n"
    ".popsection\n");

namespace {

struct step_case {
	const char *name;
	unsigned long (*fn)(unsigned long);
	char *at;
	unsigned long arg;
	unsigned long (*expected)(unsigned long arg);
	bool boosts; // runs from the slot once stepped
};

int pre_hits;
int post_hits;
unsigned long post_ip;

int count_pre(struct kprobe *, struct pt_regs *)
{
	pre_hits++;
	return 0;
}

void count_post(struct kprobe *, struct pt_regs *regs, unsigned long)
{
	post_hits++;
	post_ip = regs->ip;
}

const step_case step_cases[] = {
	{"rip-relative load", kprobe_ktest_riprel, kprobe_ktest_riprel_at, 0,
	 [](unsigned long) { return kprobe_ktest_data; }, true},
	{"call", kprobe_ktest_call, kprobe_ktest_call_at, 0,
	 [](unsigned long) { return reinterpret_cast<unsigned long>(kprobe_ktest_call_ret); }, false},
	{"jmp", kprobe_ktest_jmp, kprobe_ktest_jmp_at, 0, [](unsigned long) { return 7UL; }, false},
	{"jcc taken", kprobe_ktest_jcc, kprobe_ktest_jcc_at, 5, [](unsigned long) { return 2UL; }, false},
	{"jcc not taken", kprobe_ktest_jcc, kprobe_ktest_jcc_at, 6, [](unsigned long) { return 1UL; }, false},
	{"push", kprobe_ktest_push, kprobe_ktest_push_at, 0xabcdef, [](unsigned long a) { return a; }, true},
	{"ret", kprobe_ktest_ret, kprobe_ktest_ret_at, 10, [](unsigned long a) { return a + 3; }, true},
	{"indirect call", kprobe_ktest_indcall, kprobe_ktest_indcall_at, 0,
	 [](unsigned long) { return reinterpret_cast<unsigned long>(kprobe_ktest_indcall_at) + 2; }, false},
	{"indirect jmp", kprobe_ktest_indjmp, kprobe_ktest_indjmp_at, 0, [](unsigned long) { return 9UL; },
	 true},
	{"add with rex", kprobe_ktest_add, kprobe_ktest_add_at, 23, [](unsigned long a) { return a + 100; },
	 true},
};

} // namespace

// Stepped with handlers, then (without a post handler) boosted where the
// instruction allows: the result is the unprobed one every time.
KTEST(kprobes_x86, displaced_instruction_table)
{
	for (const step_case &c : step_cases) {
		const unsigned long want = c.expected(c.arg);
		KT_ASSERT_EQ(c.fn(c.arg), want);

		struct kprobe kp = {};
		kp.addr = reinterpret_cast<kprobe_opcode_t *>(c.at);
		kp.pre_handler = count_pre;
		kp.post_handler = count_post;
		pre_hits = post_hits = 0;
		KT_ASSERT_EQ(register_kprobe(&kp), 0);
		KT_EXPECT_EQ(*reinterpret_cast<u8 *>(c.at), BREAKPOINT_INSTRUCTION);
		for (int i = 0; i < 3; i++) {
			const unsigned long got = c.fn(c.arg);
			if (got != want)
				ktest_fail_strings(__kt, __FILE__, __LINE__, "stepped result", c.name, "wrong");
		}
		KT_EXPECT_EQ(pre_hits, 3);
		KT_EXPECT_EQ(post_hits, 3);
		KT_EXPECT_EQ(kp.nmissed, 0UL);
		unregister_kprobe(&kp);
		KT_EXPECT(*reinterpret_cast<u8 *>(c.at) != BREAKPOINT_INSTRUCTION);

		// Without a post handler a boostable copy runs from its slot.
		struct kprobe quick = {};
		quick.addr = reinterpret_cast<kprobe_opcode_t *>(c.at);
		quick.pre_handler = count_pre;
		pre_hits = 0;
		KT_ASSERT_EQ(register_kprobe(&quick), 0);
		for (int i = 0; i < 3; i++) {
			const unsigned long got = c.fn(c.arg);
			if (got != want)
				ktest_fail_strings(__kt, __FILE__, __LINE__, "boosted result", c.name, "wrong");
		}
		KT_EXPECT_EQ(pre_hits, 3);
		// The hits go through the address's owner (an aggregate when the
		// jump optimiser could take the probe); once its jump is written
		// the breakpoint and its boost are no longer used.
		struct kprobe *owner = get_kprobe(quick.addr);
		KT_ASSERT(owner != nullptr);
		if (!kprobe_optimized(owner) && c.boosts && owner->ainsn.boostable != 1)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "boosted", c.name, "not boosted");
		if (!c.boosts && owner->ainsn.boostable == 1)
			ktest_fail_strings(__kt, __FILE__, __LINE__, "not boosted", c.name, "boosted");
		unregister_kprobe(&quick);
		KT_ASSERT_EQ(c.fn(c.arg), want);
	}
}

// The post handler sees the ip after the original instruction.
KTEST(kprobes_x86, post_handler_sees_original_next_ip)
{
	struct kprobe kp = {};
	kp.addr = reinterpret_cast<kprobe_opcode_t *>(kprobe_ktest_add_at);
	kp.post_handler = count_post;
	post_hits = 0;
	KT_ASSERT_EQ(register_kprobe(&kp), 0);
	KT_EXPECT_EQ(kprobe_ktest_add(1), 101UL);
	unregister_kprobe(&kp);
	KT_EXPECT_EQ(post_hits, 1);
	// addq $100, %rax: REX, opcode, ModRM, imm8.
	KT_EXPECT_EQ(post_ip, reinterpret_cast<unsigned long>(kprobe_ktest_add_at) + 4);
}

namespace {

int redirect_pre(struct kprobe *, struct pt_regs *regs)
{
	regs->ip = reinterpret_cast<unsigned long>(kprobe_ktest_alt);
	// The handler took over: it ends the probe's handling itself.
	reset_current_kprobe();
	preempt_enable_no_resched();
	return 1;
}

} // namespace

KTEST(kprobes_x86, pre_handler_redirects_and_skips_step)
{
	struct kprobe kp = {};
	kp.addr = reinterpret_cast<kprobe_opcode_t *>(kprobe_ktest_add_at);
	kp.pre_handler = redirect_pre;
	kp.post_handler = count_post;
	post_hits = 0;
	KT_ASSERT_EQ(register_kprobe(&kp), 0);
	const unsigned long got = kprobe_ktest_add(1);
	unregister_kprobe(&kp);
	KT_EXPECT_EQ(got, 42UL);
	KT_EXPECT_EQ(post_hits, 0);
	KT_EXPECT_EQ(kprobe_ktest_add(1), 101UL);
}

// A probed pushf stores the flags of the interrupted code: no trap flag,
// the interrupt flag as it was.
KTEST(kprobes_x86, pushf_stores_interrupted_flags)
{
	struct kprobe kp = {};
	kp.addr = reinterpret_cast<kprobe_opcode_t *>(kprobe_ktest_pushf_at);
	kp.post_handler = count_post;
	KT_ASSERT_EQ(register_kprobe(&kp), 0);
	const unsigned long on = kprobe_ktest_pushf(0);
	unsigned long off;
	{
		IrqSaveGuard irqs;
		off = kprobe_ktest_pushf(0);
	}
	unregister_kprobe(&kp);
	KT_EXPECT_EQ(on & X86_EFLAGS_TF, 0UL);
	KT_EXPECT_EQ(off & X86_EFLAGS_TF, 0UL);
	KT_EXPECT(on & X86_EFLAGS_IF);
	KT_EXPECT_EQ(off & X86_EFLAGS_IF, 0UL);
}

namespace {

struct kprobe inner_probe;
int inner_pre_hits;
unsigned long inner_result;

int inner_pre(struct kprobe *, struct pt_regs *)
{
	inner_pre_hits++;
	return 0;
}

// Hits the inner probe while the outer one's handler runs.
int outer_pre(struct kprobe *, struct pt_regs *)
{
	inner_result = kprobe_ktest_push(0x5a5a);
	return 0;
}

} // namespace

KTEST(kprobes_x86, nested_hit_is_missed_and_still_steps)
{
	struct kprobe outer = {};
	outer.addr = reinterpret_cast<kprobe_opcode_t *>(kprobe_ktest_add_at);
	outer.pre_handler = outer_pre;
	inner_probe = {};
	inner_probe.addr = reinterpret_cast<kprobe_opcode_t *>(kprobe_ktest_push_at);
	inner_probe.pre_handler = inner_pre;
	inner_pre_hits = 0;
	inner_result = 0;
	KT_ASSERT_EQ(register_kprobe(&inner_probe), 0);
	KT_ASSERT_EQ(register_kprobe(&outer), 0);
	KT_EXPECT_EQ(kprobe_ktest_add(5), 105UL);
	unregister_kprobe(&outer);
	KT_EXPECT_EQ(inner_result, 0x5a5aUL);
	KT_EXPECT_EQ(inner_pre_hits, 0);
	KT_EXPECT_EQ(inner_probe.nmissed, 1UL);
	// On its own the inner probe runs its handler.
	KT_EXPECT_EQ(kprobe_ktest_push(3), 3UL);
	KT_EXPECT_EQ(inner_pre_hits, 1);
	unregister_kprobe(&inner_probe);
}

// Preparation refuses what cannot be probed.
KTEST(kprobes_x86, refused_addresses)
{
	struct kprobe kp = {};
	// Inside the 7-byte RIP-relative load.
	kp.addr = reinterpret_cast<kprobe_opcode_t *>(kprobe_ktest_riprel_at + 2);
	KT_EXPECT_EQ(register_kprobe(&kp), -EILSEQ);
	kp = {};
	kp.addr = reinterpret_cast<kprobe_opcode_t *>(&kretprobe_trampoline);
	KT_EXPECT_EQ(register_kprobe(&kp), -EINVAL);
	kp = {};
	kp.addr = reinterpret_cast<kprobe_opcode_t *>(&kprobe_int3_handler);
	KT_EXPECT_EQ(register_kprobe(&kp), -EINVAL);
	kp = {};
	kp.addr = reinterpret_cast<kprobe_opcode_t *>(&kprobe_ktest_data);
	KT_EXPECT_EQ(register_kprobe(&kp), -EINVAL);
}

// The boost rules on a table of instruction bytes.
KTEST(kprobes_x86, boost_rules)
{
	struct boost_case {
		u8 bytes[4];
		int boostable;
	};
	constexpr boost_case cases[] = {
		{{0x48, 0x89, 0xe5}, 1},       // mov %rsp, %rbp (REX skipped)
		{{0x55}, 1},		       // push %rbp
		{{0x0f, 0xa2}, 0},	       // cpuid
		{{0x0f, 0xa3}, 1},	       // bt
		{{0x0f, 0x05}, 0},	       // syscall
		{{0x0f, 0x84}, 0},	       // jcc rel32
		{{0x74, 0x02}, 0},	       // je rel8
		{{0xc3}, 1},		       // ret
		{{0xe8, 0, 0, 0}, 0},	       // call
		{{0xe9, 0, 0, 0}, 0},	       // jmp rel32
		{{0x9a}, 0},		       // far call
		{{0x2e, 0x90}, 0},	       // cs prefix
		{{0xf3, 0xa4}, 1},	       // rep movsb
		{{0x62}, 0},		       // bound/EVEX
		{{0x67, 0x90}, 0},	       // address size
		{{0x66, 0x90}, 1},	       // operand size, nop
		{{0xcc}, 0},		       // int3
		{{0xc9}, 1},		       // leave
		{{0xcd, 0x80}, 0},	       // int
		{{0xf4}, 0},		       // hlt
		{{0xfa}, 1},		       // cli
		{{0xd7}, 1},		       // xlat
		{{0xd8}, 0},		       // x87 escape
		{{0xec}, 1},		       // in
	};
	for (const boost_case &c : cases) {
		u8 bytes[MAX_INSN_SIZE] = {};
		memcpy(bytes, c.bytes, sizeof(c.bytes));
		// Any text address without an exception-table entry.
		KT_EXPECT_EQ(can_boost(bytes, reinterpret_cast<unsigned long>(kprobe_ktest_add_at)), c.boostable);
	}
}
