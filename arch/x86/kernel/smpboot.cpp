// Processor start-up. Present form: only the boot processor runs, so
// preparing the processors is the uniprocessor set-up of the local APIC
// and the IO-APICs; starting the others comes with secondary start-up.
#include <asm/apic.h>
#include <varno/init.h>
#include <varno/smp.h>

extern "C" void __init native_smp_prepare_cpus(unsigned int)
{
	APIC_init_uniprocessor();
}

extern "C" void __init smp_prepare_cpus(unsigned int max_cpus)
{
	native_smp_prepare_cpus(max_cpus);
}
