// Model-specific registers.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

#define MSR_EFER 0xc0000080
#define MSR_FS_BASE 0xc0000100
#define MSR_GS_BASE 0xc0000101
#define MSR_KERNEL_GS_BASE 0xc0000102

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

#define rdmsrl(msr, val) ((val) = native_read_msr(msr))
#define wrmsrl(msr, val) native_write_msr((msr), (val))
