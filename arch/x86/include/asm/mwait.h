// The MONITOR and MWAIT instructions, for the idle loop, the FFH C-states
// and a dead processor's wait.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// MONITOR arms on the cache line of addr (no extensions, no hints).
static __always_inline void monitor_line(const volatile void *addr)
{
	asm volatile("monitor" : : "a"(addr), "c"(0UL), "d"(0UL) : "memory");
}

// MWAIT with a hint (EAX) and extensions (ECX).
static __always_inline void mwait_with(u32 eax, u32 ecx)
{
	asm volatile("mwait" : : "a"(eax), "c"(ecx) : "memory");
}

// MWAIT in the interrupt shadow of STI: an interrupt that arrives after
// the last test of the flags still ends the wait.
static __always_inline void sti_mwait()
{
	asm volatile("sti; mwait" : : "a"(0UL), "c"(0UL) : "memory");
}
