// The MONITOR and MWAIT instructions, for the idle loop, the FFH C-states
// and a dead processor's wait.
#pragma once

#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/preempt.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/percpu.h>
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

// Sleeps on the cache line of the current task's flags word with
// TIF_POLLING set, so that a waker which sets TIF_NEED_RESCHED there ends
// the wait by that write alone and sends no interrupt. wait() runs the
// MWAIT once no reschedule is pending after MONITOR is armed; skipped()
// runs in its place when one is. Setting the flag is a locked
// read-modify-write, a full barrier: the first test cannot pass the set.
// The idle loop and the FFH C-states both enter through here.
template <typename Wait, typename Skipped>
__always_inline void mwait_on_thread_flags(Wait wait, Skipped skipped)
{
	struct thread_info *ti = current_thread_info();
	set_ti_thread_flag(ti, TIF_POLLING);
	if (!test_ti_thread_flag(ti, TIF_NEED_RESCHED)) {
		if (cpu_has(this_cpu_ptr(&cpu_info), X86_FEATURE_CLFLUSH_MONITOR)) {
			clflush_fence();
			clflush_line(&ti->flags);
			clflush_fence();
		}
		monitor_line(&ti->flags);
		if (!test_ti_thread_flag(ti, TIF_NEED_RESCHED))
			wait();
		else
			skipped();
	} else {
		skipped();
	}
	clear_ti_thread_flag(ti, TIF_POLLING);
	// A waker that saw TIF_POLLING sent no interrupt: the request it left
	// must reach the preemption count.
	smp_mb();
	if (test_ti_thread_flag(ti, TIF_NEED_RESCHED))
		set_preempt_need_resched();
}
