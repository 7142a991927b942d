// Processor start-up. Present form: only the boot processor runs, so
// preparing the processors is the uniprocessor set-up of the local APIC
// and the IO-APICs; starting the others comes with secondary start-up.
#include <asm/apic.h>
#include <asm/processor.h>
#include <varno/delay.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/smp.h>

// The boot processor's own identification record, as /proc/cpuinfo and
// the other readers of cpu_data() find it.
static void __init smp_store_boot_cpu_info(void)
{
	struct cpuinfo_x86 *c = &cpu_data(0);
	*c = boot_cpu_data;
	c->cpu_index = 0;
	c->loops_per_jiffy = loops_per_jiffy;
}

extern "C" void __init native_smp_prepare_cpus(unsigned int)
{
	smp_store_boot_cpu_info();
	APIC_init_uniprocessor();
}

extern "C" void __init smp_prepare_cpus(unsigned int max_cpus)
{
	native_smp_prepare_cpus(max_cpus);
}

// Starting and stopping single processors. Present form: there is no
// secondary start-up yet, so no other processor can be started, and the
// only processor online (the boot one) is never taken down.
extern "C" int __cpu_up(unsigned int, struct task_struct *)
{
	return -EIO;
}

extern "C" int __cpu_disable(void)
{
	return -EBUSY;
}

extern "C" void __cpu_die(unsigned int)
{
}

// Around bringing processors back after system sleep.
extern "C" void arch_enable_nonboot_cpus_begin(void)
{
}

extern "C" void arch_enable_nonboot_cpus_end(void)
{
}
