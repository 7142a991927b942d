// Records of the ACPI processor driver that the architecture's C-state
// operations read and fill: a C-state, the register that describes its
// entry method, and the processor's bus-master handling flags.
#pragma once

#include <acpi/acpixf.h>
#include <varno/cpumask.h>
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
	u8 bm_control : 1; // bus-master arbitration control exists (PM2)
	u8 need_hotplug_init : 1; // the CPU was hot-added by the processor object
};

extern "C" {
int acpi_processor_ffh_cstate_probe(unsigned int cpu, struct acpi_processor_cx *cx,
				    struct acpi_power_register *reg);
void acpi_processor_ffh_cstate_enter(struct acpi_processor_cx *cx);
void acpi_processor_power_init_bm_check(struct acpi_processor_flags *flags, unsigned int cpu);
}

// Throttling through the processor block.
struct acpi_processor_throttling {
	u32 address; // the processor block's throttling control port
	u8 duty_offset;
	u8 duty_width;
	struct cpumask shared_cpu_map;
};

struct device;

// A processor's firmware object, once the processor object has been
// attached to its CPU; `handle` is the namespace object its methods
// ("_PSS" and the like) are evaluated on.
struct acpi_processor {
	acpi_handle handle;
	u32 acpi_id; // the firmware's processor identifier ("Processor" id or "_UID")
	u32 apic_id; // the local APIC id; all ones when unknown
	u32 id;	     // the logical CPU number; all ones when none
	u32 pblk;    // the processor block's I/O address
	struct acpi_processor_flags flags;
	struct acpi_processor_throttling throttling;
	struct device *dev; // the CPU's device
};

// Chipset errata the processor idle code consults.
struct acpi_processor_errata {
	u8 smp;
	struct {
		u8 throttle : 1;
		u8 fdma : 1; // Type-F DMA on: no C3
		u8 reserved : 6;
		u32 bmisx; // bus-master IDE status port
	} piix4;
};

// Each processor's record, NULL while no processor object is attached.
DECLARE_PER_CPU(struct acpi_processor *, processors);

extern "C" {
extern struct acpi_processor_errata errata;

// The APIC id of a processor declaration (device declarations are
// "ACPI0007" devices, matched by "_UID"), from "_MAT" or the MADT; -1.
int acpi_get_apicid(acpi_handle handle, int type, u32 acpi_id);
// The logical CPU of an APIC id (-1 for none), or -1.
int acpi_map_cpuid(int apic_id, u32 acpi_id);
int acpi_get_cpuid(acpi_handle handle, int type, u32 acpi_id);
// "_PDC" for one processor, and for every present one at start-up.
void acpi_processor_set_pdc(acpi_handle handle);
void acpi_early_processor_set_pdc(void);
// CPU hot-add of the architecture: a new logical CPU for an APIC id.
int acpi_map_lsapic(acpi_handle handle, int physid, int *pcpu);
int acpi_unmap_lsapic(int cpu);
}
