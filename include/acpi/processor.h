// Records of the ACPI processor driver that the architecture's C-state
// operations read and fill: a C-state, the register that describes its
// entry method, and the processor's bus-master handling flags.
#pragma once

#include <acpi/acpixf.h>
#include <varno/percpu.h>
#include <varno/types.h>

inline constexpr int ACPI_CX_DESC_LEN = 32;

struct acpi_power_register {
	u8 bit_offset;	// 2: a native C-state beyond halt (functional fixed hardware)
	u8 access_size; // bit 1 clear: bus-master status need not be checked
};

struct acpi_processor_cx {
	u8 type;
	u32 address; // the MWAIT hint: bits 7:4 the C-state, bits 3:0 the sub-state
	u32 index;
	u8 bm_sts_skip;
	char desc[ACPI_CX_DESC_LEN];
};

struct acpi_processor_flags {
	u8 bm_check : 1;
	u8 bm_control : 1;
};

extern "C" {
int acpi_processor_ffh_cstate_probe(unsigned int cpu, struct acpi_processor_cx *cx,
				    struct acpi_power_register *reg);
void acpi_processor_ffh_cstate_enter(struct acpi_processor_cx *cx);
void acpi_processor_power_init_bm_check(struct acpi_processor_flags *flags, unsigned int cpu);
}

// A processor's firmware object, once the ACPI processor driver has bound
// it; `handle` is the namespace object its methods ("_PSS" and the like)
// are evaluated on.
struct acpi_processor {
	acpi_handle handle;
	u32 acpi_id; // the firmware's processor identifier
	u32 id;	     // the processor number
};

// Each processor's record, NULL while no driver has bound one.
DECLARE_PER_CPU(struct acpi_processor *, processors);
