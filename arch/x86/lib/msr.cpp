// MSR helpers for the current processor: fault-checked reads and writes,
// single-bit changes, and the forms that load the whole general-register
// set for registers that need an access code.
#include <asm/msr.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/percpu_counter.h>
#include <varno/printk.h>

extern "C" int msr_read(u32 msr, struct msr *m)
{
	u64 val;
	int err = rdmsrl_safe(msr, &val);
	if (!err)
		m->q = val;
	return err;
}

extern "C" int msr_write(u32 msr, struct msr *m)
{
	return wrmsrl_safe(msr, m->q);
}

// 1 when the bit changed, 0 when it already had the value (nothing is
// written), else the read's or write's error.
static int __flip_bit(u32 msr, u8 bit, bool set)
{
	if (bit > 63)
		return -EINVAL;

	struct msr m, m1;
	int err = msr_read(msr, &m);
	if (err)
		return err;

	m1 = m;
	if (set)
		m1.q |= 1ULL << bit;
	else
		m1.q &= ~(1ULL << bit);
	if (m1.q == m.q)
		return 0;

	err = msr_write(msr, &m1);
	if (err)
		return err;
	return 1;
}

extern "C" int msr_set_bit(u32 msr, u8 bit) { return __flip_bit(msr, bit, true); }
extern "C" int msr_clear_bit(u32 msr, u8 bit) { return __flip_bit(msr, bit, false); }

// rdmsr_safe_regs and wrmsr_safe_regs (u32 regs[8]) -> 0 or -EIO.
// regs: EAX, ECX, EDX, EBX, ESP (neither loaded nor stored), EBP, ESI, EDI.
// Every register is stored back, also after a fault.
#define MSR_SAFE_REGS(name, insn)                                                \
	".globl " #name "\n"                                                      \
	".type " #name ", @function\n"                                            \
	#name ":\n\t"                                                             \
	"pushq %rbx\n\t"                                                          \
	"pushq %rbp\n\t"                                                          \
	"pushq %rdi\n\t"                                                          \
	"movq %rdi, %r10\n\t"                                                     \
	"movl 0(%r10), %eax\n\t"                                                  \
	"movl 4(%r10), %ecx\n\t"                                                  \
	"movl 8(%r10), %edx\n\t"                                                  \
	"movl 12(%r10), %ebx\n\t"                                                 \
	"movl 20(%r10), %ebp\n\t"                                                 \
	"movl 24(%r10), %esi\n\t"                                                 \
	"movl 28(%r10), %edi\n\t"                                                 \
	"xorl %r11d, %r11d\n"                                                     \
	"1:\t" insn "\n"                                                          \
	"2:\tpopq %r10\n\t"                                                       \
	"movl %eax, 0(%r10)\n\t"                                                  \
	"movl %ecx, 4(%r10)\n\t"                                                  \
	"movl %edx, 8(%r10)\n\t"                                                  \
	"movl %ebx, 12(%r10)\n\t"                                                 \
	"movl %ebp, 20(%r10)\n\t"                                                 \
	"movl %esi, 24(%r10)\n\t"                                                 \
	"movl %edi, 28(%r10)\n\t"                                                 \
	"popq %rbp\n\t"                                                           \
	"popq %rbx\n\t"                                                           \
	"movl %r11d, %eax\n\t"                                                    \
	"ret\n"                                                                   \
	".pushsection .fixup, \"ax\"\n"                                           \
	"3:\tmovl $-5, %r11d\n\t" /* -EIO */                                      \
	"jmp 2b\n"                                                                \
	".popsection\n"                                                           \
	EX_TABLE_ENTRY(1b, 3b) \
	".size " #name ", . - " #name "\n"

static_assert(EIO == 5);

asm(".pushsection .text, \"ax\"\n" MSR_SAFE_REGS(rdmsr_safe_regs, "rdmsr")
	MSR_SAFE_REGS(wrmsr_safe_regs, "wrmsr") ".popsection");

EXPORT_SYMBOL(rdmsr_safe_regs);
EXPORT_SYMBOL(wrmsr_safe_regs);

// A per-CPU array of MSR values for the cross-processor mask forms.
extern "C" struct msr *msrs_alloc(void)
{
	struct msr *msrs = static_cast<struct msr *>(__alloc_percpu(sizeof(struct msr), 8));
	if (!msrs) {
		printk(KERN_WARNING "%s: error allocating msrs\n", __func__);
		return nullptr;
	}
	return msrs;
}
EXPORT_SYMBOL(msrs_alloc);

extern "C" void msrs_free(struct msr *msrs)
{
	free_percpu(msrs);
}
EXPORT_SYMBOL(msrs_free);
