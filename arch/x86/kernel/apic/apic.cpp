// Local APIC identifiers of the processors, recorded by the processor
// discovery before the per-CPU areas exist.
#include <asm/apic.h>
#include <varno/percpu.h>

DEFINE_EARLY_PER_CPU_READ_MOSTLY(u16, x86_cpu_to_apicid, BAD_APICID);
DEFINE_EARLY_PER_CPU_READ_MOSTLY(u16, x86_bios_cpu_apicid, BAD_APICID);
