// One processor device per present processor. Every processor but the boot
// one may be taken off line; the boot processor only with "cpu0_hotplug",
// on Intel processors, and when no legacy interrupt that the IO-APIC does
// not route has a handler (it could only be taken there).
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/processor.h>
#include <varno/boot_flag.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqdesc.h>
#include <varno/mmzone.h>
#include <varno/node.h>
#include <varno/percpu.h>
#include <varno/printk.h>

static DEFINE_PER_CPU(struct cpu, cpu_devices);

static int cpu0_hotpluggable;

boot_flag("cpu0_hotplug", cpu0_hotpluggable, 1);

static bool legacy_irq_without_io_apic_in_use(void)
{
	for (int irq = 0; irq < nr_legacy_irqs(); irq++)
		if (!IO_APIC_IRQ(irq) && irq_has_action(static_cast<unsigned int>(irq)))
			return true;
	return false;
}

extern "C" int arch_register_cpu(int num)
{
	// The processors of one machine share a vendor; those not started
	// have no identification record of their own yet.
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		cpu0_hotpluggable = 0;
	if (num == 0 && cpu0_hotpluggable && legacy_irq_without_io_apic_in_use())
		cpu0_hotpluggable = 0;
	struct cpu *cpu = &per_cpu(cpu_devices, num);
	cpu->hotpluggable = num != 0 || cpu0_hotpluggable;
	return register_cpu(cpu, num);
}
EXPORT_SYMBOL(arch_register_cpu);

extern "C" void arch_unregister_cpu(int num)
{
	unregister_cpu(&per_cpu(cpu_devices, num));
}
EXPORT_SYMBOL(arch_unregister_cpu);

static int __init topology_init(void)
{
	int nid;
	for_each_online_node(nid) {
		int err = register_one_node(nid);
		if (err)
			printk(KERN_ERR "topology_init: node%d not registered (%d)\n", nid, err);
	}
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		int err = arch_register_cpu(static_cast<int>(cpu));
		if (err)
			printk(KERN_ERR "topology_init: cpu%u not registered (%d)\n", cpu, err);
	}
	return 0;
}
subsys_initcall(topology_init);
