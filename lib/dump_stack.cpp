// dump_stack: the caller's processor, task and stack, one dump at a time.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <varno/irqflags.h>
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/percpu.h>
#include <varno/printk.h>

namespace {

// The processor that is dumping, -1 when none. A nested dump on the same
// processor (from an NMI, say) goes ahead without owning it; dumps from
// other processors wait, so whole dumps do not interleave. No other lock
// is taken: this must work in NMI context.
int dump_lock = -1;

void __dump_stack()
{
	dump_stack_print_info(KERN_DEFAULT);
	show_stack(nullptr, nullptr);
}

} // namespace

extern "C" void dump_stack(void)
{
	for (;;) {
		{
			IrqSaveGuard irqs_off;
			const int cpu = smp_processor_id();
			int old = -1;
			const bool owner = __atomic_compare_exchange_n(&dump_lock, &old, cpu, false, __ATOMIC_ACQUIRE,
								      __ATOMIC_RELAXED);
			// A dump nested in this processor's own dump goes ahead.
			if (owner || old == cpu) {
				__dump_stack();
				if (owner)
					__atomic_store_n(&dump_lock, -1, __ATOMIC_RELEASE);
				return;
			}
		}
		cpu_relax();
	}
}
EXPORT_SYMBOL(dump_stack);
