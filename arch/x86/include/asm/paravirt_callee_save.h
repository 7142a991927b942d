// Thunks that let an ordinary function fill a callee-save slot of the
// paravirtual interrupt-flag operations.
#pragma once

#include <varno/compiler.h>

// An ordinary function made fit for one of the four callee-save slots of
// pv_irq_ops (save_fl, restore_fl, irq_disable, irq_enable), whose sites
// let RAX alone change: the thunk keeps the other caller-saved registers
// (RCX, RDX, RSI, RDI, R8-R11) across the call. The argument stays in RDI
// and the result comes back in RAX, so the thunk has the type of Fn:
//   pv_irq_ops.save_fl = pv_callee_save<my_save_fl>::thunk;
// After the eight pushes, 8 bytes more make the thunk's own call of Fn
// keep the alignment its call site had: 16 bytes when that site kept the
// calling rule. A site in inline assembly need not, which is sound only
// because the kernel is built without vector registers (nothing it runs
// relies on that alignment). The thunk is not traced: the tracer's entry call would
// be free to change R10 and R11 before they are saved.
template <auto Fn>
struct pv_callee_save;

template <typename R, typename... Args, R (*Fn)(Args...)>
struct pv_callee_save<Fn> {
	[[gnu::naked]] notrace static R thunk(Args...)
	{
		asm volatile("push %%rcx\n\tpush %%rdx\n\tpush %%rsi\n\tpush %%rdi\n\t"
			     "push %%r8\n\tpush %%r9\n\tpush %%r10\n\tpush %%r11\n\t"
			     "sub $8, %%rsp\n\t"
			     "call %P[fn]\n\t"
			     "add $8, %%rsp\n\t"
			     "pop %%r11\n\tpop %%r10\n\tpop %%r9\n\tpop %%r8\n\t"
			     "pop %%rdi\n\tpop %%rsi\n\tpop %%rdx\n\tpop %%rcx\n\t"
			     "ret"
			     :
			     : [fn] "i"(Fn));
	}
};
