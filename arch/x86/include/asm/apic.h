// The local APIC.
#pragma once

#include <varno/percpu.h>
#include <varno/types.h>

#define BAD_APICID 0xffff

// Each processor's APIC identifier, and the one the firmware reported.
DECLARE_EARLY_PER_CPU_READ_MOSTLY(u16, x86_cpu_to_apicid);
DECLARE_EARLY_PER_CPU_READ_MOSTLY(u16, x86_bios_cpu_apicid);
