// The stack protector's canary. Compiled code reads it at
// %gs:STACK_CANARY_OFFSET, inside the first bytes of the running
// processor's per-CPU area; the build takes the number from the line below
// for -mstack-protector-guard-offset, so this is its one definition.
#pragma once

#define STACK_CANARY_OFFSET 40

#ifndef __ASSEMBLY__

#include <asm/msr.h>
#include <asm/processor.h>
#include <varno/compiler.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/types.h>

// The canary compiled code checks on this processor.
static __always_inline unsigned long this_cpu_stack_canary()
{
	unsigned long canary;
	asm volatile("movq %%gs:%c1, %0" : "=r"(canary) : "i"(STACK_CANARY_OFFSET));
	return canary;
}

// The boot task's canary: random bytes plus the time-stamp counter t plus
// t << 32, in the task and in the per-CPU slot compiled code checks. Only
// functions entered afterwards may be protected.
static __always_inline void boot_init_stack_canary()
{
	u64 canary;
	get_random_bytes(&canary, sizeof(canary));
	u64 tsc = native_read_tsc();
	canary += tsc + (tsc << 32);
	current->stack_canary = canary;
	asm volatile("movq %0, %%gs:%c1" : : "r"(canary), "i"(STACK_CANARY_OFFSET) : "memory");
}

#endif
