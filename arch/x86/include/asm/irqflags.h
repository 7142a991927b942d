// The processor's interrupt flag.
#pragma once

#include <asm/paravirt_irq.h>
#include <varno/compiler.h>

#define X86_EFLAGS_IF 0x200UL

#ifdef VARNO_HOST_TEST
// Host unit tests keep a pretend interrupt flag instead of the real one.
extern "C" unsigned long host_irq_flags;
static inline unsigned long native_save_fl() { return host_irq_flags; }
static inline void native_irq_disable() { host_irq_flags &= ~X86_EFLAGS_IF; }
static inline void native_irq_enable() { host_irq_flags |= X86_EFLAGS_IF; }
static inline void native_safe_halt() { native_irq_enable(); }
static inline void native_halt() {}
#else
static __always_inline unsigned long native_save_fl()
{
	unsigned long flags;
	asm volatile("pushfq; popq %0" : "=rm"(flags) : : "memory");
	return flags;
}

static __always_inline void native_irq_disable() { asm volatile("cli" ::: "memory"); }
static __always_inline void native_irq_enable() { asm volatile("sti" ::: "memory"); }
static __always_inline void native_safe_halt() { asm volatile("sti; hlt" ::: "memory"); }
static __always_inline void native_halt() { asm volatile("hlt" ::: "memory"); }

#endif

#ifdef VARNO_HOST_TEST
static __always_inline unsigned long arch_local_save_flags() { return native_save_fl(); }
static __always_inline void arch_local_irq_disable() { native_irq_disable(); }
static __always_inline void arch_local_irq_enable() { native_irq_enable(); }
static __always_inline void arch_local_irq_restore_fl(unsigned long f)
{
	if (f & X86_EFLAGS_IF)
		native_irq_enable();
	else
		native_irq_disable();
}
#else
// Through the paravirtual operations, so that a hypervisor's guest
// support can replace them. The four callee-save ones are patch sites: an
// indirect call through the table slot that may change RAX alone, recorded
// in .parainstructions, which the patcher rewrites once the tables are
// final (on bare hardware into the native instructions themselves, so a
// lock pays no call). Until then, and where a hypervisor keeps its own
// operation, the call runs. A record joins the section group of the code
// it names, so that a discarded copy of an inline function takes its
// records with it.
#define PV_IRQ_SITE_RECORD                                                                        \
	".pushsection .parainstructions, \"a?\"\n\t.balign 8\n\t.quad 771b\n\t.byte %c[type]\n"    \
	"\t.byte 772b - 771b\n\t.short %c[clobbers]\n\t.long 0\n\t.popsection\n"
static __always_inline unsigned long arch_local_save_flags()
{
	unsigned long flags;
	asm volatile("771:\n\tcall *pv_irq_ops + %c[slot](%%rip)\n772:\n" PV_IRQ_SITE_RECORD
		     : "=a"(flags)
		     : [slot] "i"(__builtin_offsetof(struct pv_irq_ops, save_fl)), [type] "i"(PV_IRQ_PATCH_SAVE_FL),
		       [clobbers] "i"(PV_IRQ_SITE_CLOBBERS)
		     : "memory", "cc");
	return flags;
}
static __always_inline void arch_local_irq_disable()
{
	unsigned long rax;
	asm volatile("771:\n\tcall *pv_irq_ops + %c[slot](%%rip)\n772:\n" PV_IRQ_SITE_RECORD
		     : "=a"(rax)
		     : [slot] "i"(__builtin_offsetof(struct pv_irq_ops, irq_disable)),
		       [type] "i"(PV_IRQ_PATCH_IRQ_DISABLE), [clobbers] "i"(PV_IRQ_SITE_CLOBBERS)
		     : "memory", "cc");
}
static __always_inline void arch_local_irq_enable()
{
	unsigned long rax;
	asm volatile("771:\n\tcall *pv_irq_ops + %c[slot](%%rip)\n772:\n" PV_IRQ_SITE_RECORD
		     : "=a"(rax)
		     : [slot] "i"(__builtin_offsetof(struct pv_irq_ops, irq_enable)),
		       [type] "i"(PV_IRQ_PATCH_IRQ_ENABLE), [clobbers] "i"(PV_IRQ_SITE_CLOBBERS)
		     : "memory", "cc");
}
static __always_inline void arch_local_irq_restore_fl(unsigned long f)
{
	unsigned long rax;
	asm volatile("771:\n\tcall *pv_irq_ops + %c[slot](%%rip)\n772:\n" PV_IRQ_SITE_RECORD
		     : "=a"(rax)
		     : "D"(f), [slot] "i"(__builtin_offsetof(struct pv_irq_ops, restore_fl)),
		       [type] "i"(PV_IRQ_PATCH_RESTORE_FL), [clobbers] "i"(PV_IRQ_SITE_CLOBBERS)
		     : "memory", "cc");
}
#undef PV_IRQ_SITE_RECORD
static __always_inline void arch_safe_halt() { pv_irq_ops.safe_halt(); }
#endif

static __always_inline unsigned long arch_local_irq_save()
{
	unsigned long flags = arch_local_save_flags();
	arch_local_irq_disable();
	return flags;
}

// Puts the interrupt flag back exactly as saved, whichever way it was
// changed since.
static __always_inline void arch_local_irq_restore(unsigned long flags)
{
	arch_local_irq_restore_fl(flags);
}

static __always_inline bool arch_irqs_disabled_flags(unsigned long flags)
{
	return !(flags & X86_EFLAGS_IF);
}

static __always_inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }

// The names the rest of the kernel uses. The saving forms store into their
// argument; in C++ code prefer IrqSaveGuard (<varno/irqflags.h>).
static __always_inline void local_irq_save(unsigned long &flags) { flags = arch_local_irq_save(); }
static __always_inline void local_irq_restore(unsigned long flags) { arch_local_irq_restore(flags); }
static __always_inline void local_save_flags(unsigned long &flags) { flags = arch_local_save_flags(); }
static __always_inline void local_irq_disable() { arch_local_irq_disable(); }
static __always_inline void local_irq_enable() { arch_local_irq_enable(); }
static __always_inline bool irqs_disabled() { return arch_irqs_disabled(); }
static __always_inline bool irqs_disabled_flags(unsigned long flags) { return arch_irqs_disabled_flags(flags); }
