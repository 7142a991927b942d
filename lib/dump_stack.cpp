// dump_stack: the caller's processor, task and stack, one dump at a time.
#include <asm/irqflags.h>
#include <asm/processor.h>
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
	unsigned long flags;
	bool owner;

	for (;;) {
		local_irq_save(flags);
		int cpu = smp_processor_id();
		int old = -1;
		if (__atomic_compare_exchange_n(&dump_lock, &old, cpu, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED)) {
			owner = true;
			break;
		}
		if (old == cpu) {
			owner = false;
			break;
		}
		local_irq_restore(flags);
		cpu_relax();
	}

	__dump_stack();

	if (owner)
		__atomic_store_n(&dump_lock, -1, __ATOMIC_RELEASE);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(dump_stack);
