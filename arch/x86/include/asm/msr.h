// Model-specific registers: the native instructions, their fault-checked
// forms, and the accessors the kernel calls (through the paravirtual CPU
// operations).
#pragma once

#include <asm/msr-index.h>
#include <asm/paravirt.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/types.h>

// One MSR value, as a whole or as its two halves.
struct msr {
	union {
		struct {
			u32 l;
			u32 h;
		};
		u64 q;
	};
};
static_assert(sizeof(struct msr) == 8);

// A request to another processor (the cross-processor forms).
struct msr_info {
	u32 msr_no;
	struct msr reg;
	struct msr *msrs; // per-CPU array, or NULL
	int err;
};

struct msr_regs_info {
	u32 *regs;
	int err;
};

static __always_inline u64 native_read_msr(u32 msr)
{
	u32 lo, hi;
	asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return (u64(hi) << 32) | lo;
}

static __always_inline void native_write_msr(u32 msr, u64 val)
{
	asm volatile("wrmsr" : : "c"(msr), "a"(u32(val)), "d"(u32(val >> 32)) : "memory");
}

// What follows the instruction at label 1: %[e] is 0, or %[fault] when
// the instruction faulted (the fix-up resumes after it).
#define MSR_SAFE_RESULT                                                                            \
	"xorl %[e], %[e]\n"                                                                        \
	"2:\n\t"                                                                                   \
	".pushsection .fixup, \"ax\"\n"                                                            \
	"3: movl %[fault], %[e]\n\t"                                                               \
	"jmp 2b\n\t"                                                                               \
	".popsection\n\t" EX_TABLE_ENTRY(1b, 3b)

// A fault in the instruction resumes at the fix-up, which reports -EIO;
// the value read is then meaningless.
static __always_inline u64 native_read_msr_safe(u32 msr, int *err)
{
	u32 lo, hi;
	int e;
	asm volatile("1: rdmsr\n\t"
		     MSR_SAFE_RESULT
		     : [e] "=r"(e), "=a"(lo), "=d"(hi)
		     : "c"(msr), [fault] "i"(-EIO));
	*err = e;
	return (u64(hi) << 32) | lo;
}

static __always_inline int native_write_msr_safe(u32 msr, u32 low, u32 high)
{
	int e;
	asm volatile("1: wrmsr\n\t"
		     MSR_SAFE_RESULT
		     : [e] "=r"(e)
		     : "c"(msr), "a"(low), "d"(high), [fault] "i"(-EIO)
		     : "memory");
	return e;
}

static __always_inline u64 native_read_tsc()
{
	u32 lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (u64(hi) << 32) | lo;
}

static __always_inline u64 native_read_pmc(int counter)
{
	u32 lo, hi;
	asm volatile("rdpmc" : "=a"(lo), "=d"(hi) : "c"(counter));
	return (u64(hi) << 32) | lo;
}

extern "C" {
// Current processor.
int msr_read(u32 msr, struct msr *m);
int msr_write(u32 msr, struct msr *m);
int msr_set_bit(u32 msr, u8 bit);
int msr_clear_bit(u32 msr, u8 bit);
int rdmsr_safe_regs(u32 regs[8]);
int wrmsr_safe_regs(u32 regs[8]);
struct msr *msrs_alloc(void);
void msrs_free(struct msr *msrs);

// Another processor, waiting for it: the cross-processor call's error
// (an offline target, say), else for the safe forms the access's.
int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
// Every processor of the mask, each with its own slot of a msrs_alloc
// array. Interrupts must be on.
struct cpumask;
void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);

// Write back and invalidate the caches of one processor, or of every
// online one, waiting: the cross-processor call's result.
int wbinvd_on_cpu(int cpu);
int wbinvd_on_all_cpus(void);
}

// The plain forms ignore faults (the value is then meaningless); the safe
// forms return 0 or -EIO.
template <typename L, typename H>
static inline void __rdmsr(u32 msr, L &low, H &high)
{
	int err;
	u64 v = paravirt_read_msr(msr, &err);
	low = static_cast<L>(static_cast<u32>(v));
	high = static_cast<H>(static_cast<u32>(v >> 32));
}
#define rdmsr(msr, low, high) __rdmsr((msr), (low), (high))

static inline void wrmsr(u32 msr, u32 low, u32 high) { paravirt_write_msr(msr, low, high); }

template <typename T>
static inline void __rdmsrl(u32 msr, T &val)
{
	int err;
	val = static_cast<T>(paravirt_read_msr(msr, &err));
}
#define rdmsrl(msr, val) __rdmsrl((msr), (val))

static inline void wrmsrl(u32 msr, u64 val) { paravirt_write_msr(msr, u32(val), u32(val >> 32)); }

static inline int wrmsr_safe(u32 msr, u32 low, u32 high) { return paravirt_write_msr(msr, low, high); }

static inline int wrmsrl_safe(u32 msr, u64 val) { return paravirt_write_msr(msr, u32(val), u32(val >> 32)); }

static inline int rdmsrl_safe(u32 msr, u64 *p)
{
	int err;
	*p = paravirt_read_msr(msr, &err);
	return err;
}

static inline int rdmsr_safe(u32 msr, u32 *low, u32 *high)
{
	int err;
	u64 v = paravirt_read_msr(msr, &err);
	*low = u32(v);
	*high = u32(v >> 32);
	return err;
}
