// Interrupt descriptor tables.
#include <asm/desc.h>

extern "C" {
// Gates are filled in as the exception and interrupt handlers are installed.
gate_desc idt_table[NR_VECTORS] __aligned(4096);
gate_desc trace_idt_table[NR_VECTORS] __aligned(4096);
struct desc_ptr idt_descr = {NR_VECTORS * 16 - 1, 0};
}

// The exception gates: the early handlers installed by the entry code
// stay in place until the exception handlers exist; the platform may add
// its own.
#include <asm/processor.h>
#include <asm/x86_init.h>

extern "C" void trap_init(void)
{
	// This processor's descriptor tables, task-state segment and stacks.
	cpu_init();
	x86_init.irqs.trap_init();
}
