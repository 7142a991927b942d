// Processor control: control registers, pausing and halting.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

static __always_inline void cpu_relax() { asm volatile("pause" ::: "memory"); }

static __always_inline unsigned long native_read_cr0() { unsigned long v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
static __always_inline unsigned long native_read_cr2() { unsigned long v; asm volatile("mov %%cr2, %0" : "=r"(v)); return v; }
static __always_inline unsigned long native_read_cr3() { unsigned long v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
static __always_inline unsigned long native_read_cr4() { unsigned long v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
static __always_inline void native_write_cr3(unsigned long v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
static __always_inline void native_write_cr4(unsigned long v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }

static __always_inline u64 rdtsc()
{
	u32 lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (u64(hi) << 32) | lo;
}

static __always_inline void native_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(*eax), "2"(*ecx) : "memory");
}

static __always_inline void cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = op;
	*ecx = count;
	native_cpuid(eax, ebx, ecx, edx);
}

static __always_inline u32 cpuid_edx(u32 op)
{
	u32 a, b, c, d;
	cpuid_count(op, 0, &a, &b, &c, &d);
	return d;
}

// Stops this processor for good: interrupts off, then halt in a loop.
[[noreturn]] static __always_inline void halt_forever()
{
	for (;;)
		asm volatile("cli; hlt" ::: "memory");
}
