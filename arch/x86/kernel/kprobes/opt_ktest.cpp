// Jump-optimized probes on live code: the jump written in the background,
// the handlers reached through the detour buffer with the registers of
// the probed point, back to a breakpoint when another probe lands inside
// the jump and forward again when it goes, on disable, on unregister
// while another processor runs the code, a breakpoint written under
// another processor's calls catching them, on the sysctl's 0, a hit while
// the jump waits to be removed going through the detour buffer, a function
// whose later jump lands inside the five bytes keeping a plain breakpoint
// probe while one landing just after them is optimized, and a breakpoint
// byte starting an instruction refusing its function.
#include <asm/alternative.h>
#include <asm/desc.h>
#include <asm/kprobes.h>
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/kernel.h>
#include <varno/kprobes.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/sched.h>
#include <varno/string.h>

extern "C" {
unsigned long optprobe_ktest_target(unsigned long x);
unsigned long optprobe_ktest_refused(unsigned long x);
unsigned long optprobe_ktest_loop_after(unsigned long x);
unsigned long optprobe_ktest_trapped(unsigned long x);
unsigned long optprobe_ktest_prefixed_trap(unsigned long x);
}

// Written out so that the bytes are known: every instruction boostable,
// no jump. movq (3 bytes), addq (4), imulq (4), xorq (4), ret.
asm(".pushsection .text\n"
    ".globl optprobe_ktest_target\n"
    ".type optprobe_ktest_target, @function\n"
    "optprobe_ktest_target:\n"
    "	movq %rdi, %rax\n"
    "	addq $0x11, %rax\n"
    "	imulq $3, %rax, %rax\n"
    "	xorq $0x5a, %rax\n"
    "	ret\n"
    ".size optprobe_ktest_target, . - optprobe_ktest_target\n"
    // The loop's jump goes back to offset 3, inside the five bytes a jump
    // at offset 0 would take.
    ".globl optprobe_ktest_refused\n"
    ".type optprobe_ktest_refused, @function\n"
    "optprobe_ktest_refused:\n"
    "	movq %rdi, %rax\n"
    "1:	addq $1, %rax\n"
    "	cmpq $100, %rax\n"
    "	jb 1b\n"
    "	ret\n"
    ".size optprobe_ktest_refused, . - optprobe_ktest_refused\n"
    // The loop's jump goes to offset 5, just after the five bytes: the
    // jump leaves that instruction whole. movq (3), xorl (2).
    ".globl optprobe_ktest_loop_after\n"
    ".type optprobe_ktest_loop_after, @function\n"
    "optprobe_ktest_loop_after:\n"
    "	movq %rdi, %rax\n"
    "	xorl %ecx, %ecx\n"
    "1:	addq $1, %rax\n"
    "	cmpq $100, %rax\n"
    "	jb 1b\n"
    "	ret\n"
    ".size optprobe_ktest_loop_after, . - optprobe_ktest_loop_after\n"
    // Never reached: a breakpoint as an instruction's first byte, and a
    // breakpoint opcode behind an operand-size prefix.
    ".globl optprobe_ktest_trapped\n"
    ".type optprobe_ktest_trapped, @function\n"
    "optprobe_ktest_trapped:\n"
    "	movq %rdi, %rax\n"
    "	addq $0x11, %rax\n"
    "	ret\n"
    "	int3\n"
    ".size optprobe_ktest_trapped, . - optprobe_ktest_trapped\n"
    ".globl optprobe_ktest_prefixed_trap\n"
    ".type optprobe_ktest_prefixed_trap, @function\n"
    "optprobe_ktest_prefixed_trap:\n"
    "	movq %rdi, %rax\n"
    "	addq $0x11, %rax\n"
    "	ret\n"
    "	.byte 0x66, 0xcc\n"
    ".size optprobe_ktest_prefixed_trap, . - optprobe_ktest_prefixed_trap\n"
    ".popsection\n");

namespace {

unsigned long expected_target(unsigned long x) { return ((x + 0x11) * 3) ^ 0x5a; }
unsigned long expected_refused(unsigned long x) { return x + 1 < 100 ? 100 : x + 1; }

kprobe_opcode_t *target_at(unsigned long offset)
{
	return reinterpret_cast<kprobe_opcode_t *>(reinterpret_cast<unsigned long>(optprobe_ktest_target) + offset);
}

u8 byte_at(const kprobe_opcode_t *addr) { return *static_cast<const volatile u8 *>(addr); }

struct Seen {
	int hits;
	unsigned long di, ip, cs, return_address;
};
Seen seen;
int second_hits;

int record_pre(struct kprobe *, struct pt_regs *regs)
{
	seen.hits++;
	seen.di = regs->di;
	seen.ip = regs->ip;
	seen.cs = regs->cs;
	seen.return_address = *reinterpret_cast<unsigned long *>(kernel_stack_pointer(regs));
	return 0;
}

int second_pre(struct kprobe *, struct pt_regs *)
{
	second_hits++;
	return 0;
}
void second_post(struct kprobe *, struct pt_regs *, unsigned long) {}
int quiet_pre(struct kprobe *, struct pt_regs *) { return 0; }

// Where the jump at addr goes, or 0 when there is none.
unsigned long jump_target(const kprobe_opcode_t *addr)
{
	if (byte_at(addr) != RELATIVEJUMP_OPCODE)
		return 0;
	s32 disp;
	memcpy(&disp, addr + 1, sizeof(disp));
	return reinterpret_cast<unsigned long>(addr) + RELATIVEJUMP_SIZE + static_cast<long>(disp);
}

struct optimized_kprobe *owner_of(const struct kprobe *kp)
{
	struct kprobe *p = get_kprobe(kp->addr);
	return p ? container_of(p, struct optimized_kprobe, kp) : nullptr;
}

} // namespace

KTEST(kprobes_x86, optimized_probe_runs_its_handler_through_the_detour_buffer)
{
	const u8 orig = byte_at(target_at(0));
	struct kprobe kp = {};
	kp.addr = target_at(0);
	kp.pre_handler = record_pre;
	seen = {};
	KT_ASSERT_EQ(register_kprobe(&kp), 0);
	struct optimized_kprobe *op = owner_of(&kp);
	KT_ASSERT(op != nullptr);
	// movq and addq: 7 bytes copied.
	KT_EXPECT_EQ(op->optinsn.size, 7UL);
	KT_EXPECT(kprobe_optimized(&op->kp));
	wait_for_kprobe_optimizer();
	KT_EXPECT_EQ(jump_target(target_at(0)), reinterpret_cast<unsigned long>(op->optinsn.insn));
	KT_EXPECT(op->optinsn.copied_insn[0] == byte_at(target_at(1)) || byte_at(target_at(0)) == RELATIVEJUMP_OPCODE);

	for (unsigned long x = 1; x <= 5; x++)
		KT_EXPECT_EQ(optprobe_ktest_target(x), expected_target(x));
	KT_EXPECT_EQ(seen.hits, 5);
	KT_EXPECT_EQ(seen.di, 5UL);
	KT_EXPECT_EQ(seen.ip, reinterpret_cast<unsigned long>(target_at(1)));
	KT_EXPECT_EQ(seen.cs, static_cast<unsigned long>(__KERNEL_CS));
	KT_EXPECT(kernel_text_address(seen.return_address));
	KT_EXPECT_EQ(kp.nmissed, 0UL);

	// Disabled: the jump goes in the background, then the breakpoint.
	KT_ASSERT_EQ(disable_kprobe(&kp), 0);
	KT_EXPECT(!kprobe_optimized(&op->kp));
	wait_for_kprobe_optimizer();
	KT_EXPECT_EQ(byte_at(target_at(0)), orig);
	KT_EXPECT_EQ(optprobe_ktest_target(9), expected_target(9));
	KT_EXPECT_EQ(seen.hits, 5);
	KT_ASSERT_EQ(enable_kprobe(&kp), 0);
	wait_for_kprobe_optimizer();
	KT_EXPECT_EQ(jump_target(target_at(0)), reinterpret_cast<unsigned long>(op->optinsn.insn));
	KT_EXPECT_EQ(optprobe_ktest_target(2), expected_target(2));
	KT_EXPECT_EQ(seen.hits, 6);

	unregister_kprobe(&kp);
	wait_for_kprobe_optimizer();
	KT_EXPECT_EQ(byte_at(target_at(0)), orig);
	KT_EXPECT(get_kprobe(target_at(0)) == nullptr);
	KT_EXPECT_EQ(optprobe_ktest_target(3), expected_target(3));
}

// A processor can meet the breakpoint late, after the optimizer has begun to
// take the jump away: the bytes behind it may still be the jump's, so the
// hit goes through the detour buffer, not the probe's own slot.
KTEST(kprobes_x86, a_hit_while_the_jump_waits_to_be_removed_goes_through_the_detour_buffer)
{
	const u8 orig = byte_at(target_at(0));
	struct kprobe kp = {};
	kp.addr = target_at(0);
	kp.pre_handler = quiet_pre;
	KT_ASSERT_EQ(register_kprobe(&kp), 0);
	struct optimized_kprobe *op = owner_of(&kp);
	KT_ASSERT(op != nullptr);
	bool waited = false;
	for (int attempt = 0; attempt < 100 && !waited; attempt++) {
		wait_for_kprobe_optimizer();
		KT_ASSERT_EQ(byte_at(target_at(0)), RELATIVEJUMP_OPCODE);
		KT_ASSERT_EQ(disable_kprobe(&kp), 0);
		{
			// The optimizer removes a jump under text_mutex: while it is
			// held here, a jump still in the text stays there, queued.
			MutexGuard text(text_mutex);
			if (byte_at(target_at(0)) == RELATIVEJUMP_OPCODE) {
				waited = true;
				KT_EXPECT(!kprobe_optimized(&op->kp));
				struct pt_regs regs = {};
				regs.ip = reinterpret_cast<unsigned long>(target_at(1));
				// As the breakpoint path holds it; the detour gives it back.
				preempt_disable();
				const int detoured = setup_detour_execution(&op->kp, &regs, 1);
				if (!detoured)
					preempt_enable_no_resched();
				KT_EXPECT_EQ(detoured, 1);
				// The copied instructions start at offset 95.
				KT_EXPECT_EQ(regs.ip, reinterpret_cast<unsigned long>(op->optinsn.insn) + 95);
			}
		}
		KT_ASSERT_EQ(enable_kprobe(&kp), 0);
	}
	KT_EXPECT(waited);
	unregister_kprobe(&kp);
	wait_for_kprobe_optimizer();
	KT_EXPECT_EQ(byte_at(target_at(0)), orig);
	KT_EXPECT(get_kprobe(target_at(0)) == nullptr);
}

KTEST(kprobes_x86, second_probe_inside_the_jump_takes_it_back_to_a_breakpoint)
{
	struct kprobe first = {};
	first.addr = target_at(0);
	first.pre_handler = record_pre;
	seen = {};
	second_hits = 0;
	KT_ASSERT_EQ(register_kprobe(&first), 0);
	wait_for_kprobe_optimizer();
	struct optimized_kprobe *op = owner_of(&first);
	KT_ASSERT(op != nullptr);
	KT_EXPECT_EQ(byte_at(target_at(0)), RELATIVEJUMP_OPCODE);

	// At the addq, inside the seven bytes; a post handler keeps it a
	// breakpoint probe itself.
	struct kprobe second = {};
	second.addr = target_at(3);
	second.pre_handler = second_pre;
	second.post_handler = second_post;
	KT_ASSERT_EQ(register_kprobe(&second), 0);
	KT_EXPECT(!kprobe_optimized(&op->kp));
	KT_EXPECT_EQ(byte_at(target_at(0)), BREAKPOINT_INSTRUCTION);
	KT_EXPECT_EQ(byte_at(target_at(3)), BREAKPOINT_INSTRUCTION);
	wait_for_kprobe_optimizer();
	KT_EXPECT(!kprobe_optimized(&op->kp));
	KT_EXPECT_EQ(optprobe_ktest_target(4), expected_target(4));
	KT_EXPECT_EQ(seen.hits, 1);
	KT_EXPECT_EQ(second_hits, 1);
	KT_EXPECT_EQ(seen.ip, reinterpret_cast<unsigned long>(target_at(1)));

	// With the second gone the first gets its jump again.
	unregister_kprobe(&second);
	KT_EXPECT(kprobe_optimized(&op->kp));
	wait_for_kprobe_optimizer();
	KT_EXPECT_EQ(jump_target(target_at(0)), reinterpret_cast<unsigned long>(op->optinsn.insn));
	KT_EXPECT_EQ(optprobe_ktest_target(6), expected_target(6));
	KT_EXPECT_EQ(seen.hits, 2);
	KT_EXPECT_EQ(second_hits, 1);

	unregister_kprobe(&first);
	wait_for_kprobe_optimizer();
	KT_EXPECT(get_kprobe(target_at(0)) == nullptr);
	KT_EXPECT(get_kprobe(target_at(3)) == nullptr);
	KT_EXPECT_EQ(optprobe_ktest_target(7), expected_target(7));
}

KTEST(kprobes_x86, jump_to_the_byte_after_the_five_is_optimized)
{
	struct kprobe kp = {};
	kp.addr = reinterpret_cast<kprobe_opcode_t *>(optprobe_ktest_loop_after);
	kp.pre_handler = record_pre;
	seen = {};
	KT_ASSERT_EQ(register_kprobe(&kp), 0);
	struct optimized_kprobe *op = owner_of(&kp);
	KT_ASSERT(op != nullptr);
	// movq and xorl: exactly the five bytes.
	KT_EXPECT_EQ(op->optinsn.size, 5UL);
	wait_for_kprobe_optimizer();
	KT_EXPECT_EQ(jump_target(kp.addr), reinterpret_cast<unsigned long>(op->optinsn.insn));
	KT_EXPECT_EQ(optprobe_ktest_loop_after(7), expected_refused(7));
	KT_EXPECT_EQ(optprobe_ktest_loop_after(200), expected_refused(200));
	KT_EXPECT_EQ(seen.hits, 2);
	unregister_kprobe(&kp);
	KT_EXPECT_EQ(optprobe_ktest_loop_after(3), expected_refused(3));
	KT_EXPECT_EQ(seen.hits, 2);
}

KTEST(kprobes_x86, breakpoint_as_an_instructions_first_byte_refuses_the_function)
{
	struct optimized_kprobe trial = {};
	INIT_LIST_HEAD(&trial.list);
	trial.kp.addr = reinterpret_cast<kprobe_opcode_t *>(optprobe_ktest_trapped);
	KT_EXPECT_EQ(arch_prepare_optimized_kprobe(&trial), -EILSEQ);
	KT_EXPECT(trial.optinsn.insn == nullptr);

	// The same breakpoint opcode behind a prefix begins with 0x66.
	struct optimized_kprobe prefixed = {};
	INIT_LIST_HEAD(&prefixed.list);
	prefixed.kp.addr = reinterpret_cast<kprobe_opcode_t *>(optprobe_ktest_prefixed_trap);
	KT_EXPECT_EQ(arch_prepare_optimized_kprobe(&prefixed), 0);
	KT_EXPECT_EQ(prefixed.optinsn.size, 7UL);
	arch_remove_optimized_kprobe(&prefixed);
	KT_EXPECT(prefixed.optinsn.insn == nullptr);
}

KTEST(kprobes_x86, post_handler_and_refused_functions_keep_a_breakpoint)
{
	// A later jump into the five bytes: no detour buffer is prepared.
	struct optimized_kprobe trial = {};
	INIT_LIST_HEAD(&trial.list);
	trial.kp.addr = reinterpret_cast<kprobe_opcode_t *>(optprobe_ktest_refused);
	KT_EXPECT_EQ(arch_prepare_optimized_kprobe(&trial), -EILSEQ);
	KT_EXPECT(trial.optinsn.insn == nullptr);
	KT_EXPECT_EQ(trial.optinsn.size, 0UL);

	struct kprobe kp = {};
	kp.addr = trial.kp.addr;
	kp.pre_handler = record_pre;
	seen = {};
	KT_ASSERT_EQ(register_kprobe(&kp), 0);
	// It stays a plain probe: no aggregate took its place.
	KT_EXPECT(get_kprobe(kp.addr) == &kp);
	wait_for_kprobe_optimizer();
	KT_EXPECT_EQ(byte_at(kp.addr), BREAKPOINT_INSTRUCTION);
	KT_EXPECT_EQ(optprobe_ktest_refused(7), expected_refused(7));
	KT_EXPECT_EQ(optprobe_ktest_refused(200), expected_refused(200));
	KT_EXPECT_EQ(seen.hits, 2);
	unregister_kprobe(&kp);

	// A post handler needs the single step: never optimized.
	struct kprobe with_post = {};
	with_post.addr = target_at(0);
	with_post.pre_handler = second_pre;
	with_post.post_handler = second_post;
	KT_ASSERT_EQ(register_kprobe(&with_post), 0);
	wait_for_kprobe_optimizer();
	struct kprobe *owner = get_kprobe(with_post.addr);
	KT_ASSERT(owner != nullptr);
	KT_EXPECT(!kprobe_optimized(owner));
	KT_EXPECT_EQ(byte_at(target_at(0)), BREAKPOINT_INSTRUCTION);
	KT_EXPECT_EQ(optprobe_ktest_target(1), expected_target(1));
	unregister_kprobe(&with_post);
	KT_EXPECT(byte_at(target_at(0)) != BREAKPOINT_INSTRUCTION);
}

namespace {

// Registers and unregisters a probe like `proto` on the target `rounds`
// times while a thread named `name` keeps calling it on another
// processor; `round`(c, i) runs between each registration and its
// removal. After, every call must have given the right value and the text
// must be whole. False, with the case skipped, without a second processor.
template <typename Round>
bool probe_rounds_under_calls(struct ktest *__kt, const char *name, int rounds, const struct kprobe &proto,
			      Round round)
{
	KtestStayOnProcessor stay;
	const int other = ktest_other_online_cpu(int(stay.cpu()));
	if (other < 0) {
		ktest_skip(__kt, __FILE__, __LINE__, "needs a second processor");
		return false;
	}
	const u8 orig = byte_at(target_at(0));
	KtestCallingThread c(optprobe_ktest_target, expected_target);
	if (!c.start(unsigned(other), name)) {
		ktest_fail(__kt, __FILE__, __LINE__, "the calling thread could not start");
		return true;
	}
	for (int i = 0; i < rounds; i++) {
		struct kprobe kp = proto;
		kp.addr = target_at(0);
		if (register_kprobe(&kp) != 0) {
			KT_EXPECT(false);
			break;
		}
		round(c, i);
		unregister_kprobe(&kp);
	}
	wait_for_kprobe_optimizer();
	c.wait_for_calls(2);
	c.stop();
	KT_EXPECT_EQ(c.wrong(), 0);
	KT_EXPECT_EQ(byte_at(target_at(0)), orig);
	KT_EXPECT(get_kprobe(target_at(0)) == nullptr);
	return true;
}

} // namespace

// Each breakpoint written while another processor keeps calling the
// function catches that processor's following calls: no copy of the bytes
// it fetched before the write (or while the write landed) outlives the
// write. A post handler keeps the probe a breakpoint.
KTEST(kprobes_x86, breakpoint_armed_under_another_cpus_calls_catches_them)
{
	struct kprobe proto = {};
	proto.pre_handler = second_pre;
	proto.post_handler = second_post;
	int missed_rounds = 0;
	const bool ran = probe_rounds_under_calls(__kt, "kprobe-caller", 100, proto, [&](KtestCallingThread &c, int) {
		const int before = READ_ONCE(second_hits);
		// The first of these calls may have begun before the breakpoint
		// was there; the later ones must meet it.
		c.wait_for_calls(2);
		if (READ_ONCE(second_hits) == before)
			missed_rounds++;
	});
	if (ran)
		KT_EXPECT_EQ(missed_rounds, 0);
}

// Another processor runs the function all the while probes are optimized
// and unregistered on it: every call gives the right value, and the text
// is whole after.
KTEST(kprobes_x86, optimized_probe_unregistered_while_another_cpu_runs_it)
{
	struct kprobe proto = {};
	proto.pre_handler = quiet_pre;
	probe_rounds_under_calls(__kt, "optprobe-caller", 8, proto, [](KtestCallingThread &c, int round) {
		if (round & 1)
			wait_for_kprobe_optimizer();
		c.wait_for_calls(2);
	});
}
