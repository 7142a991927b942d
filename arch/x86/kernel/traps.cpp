// Interrupt descriptor tables.
#include <asm/desc.h>

extern "C" {
// Gates are filled in as the exception and interrupt handlers are installed.
gate_desc idt_table[NR_VECTORS] __aligned(4096);
gate_desc trace_idt_table[NR_VECTORS] __aligned(4096);
struct desc_ptr idt_descr = {NR_VECTORS * 16 - 1, 0};
}
