// Small Xen services other subsystems call: in the initial domain the
// ACPI sleep code hands the final sleep register writes to the hypervisor,
// the USB debug-port code tells the hypervisor around a host controller's
// reset, and the block layer asks whether two segments may be merged.
#pragma once

#include <varno/types.h>

struct bio_vec;
struct device;

extern "C" {
// The hypervisor takes over the sleep: 1; values too wide for its record:
// -1 (with a warning) and nothing is asked.
int xen_acpi_notify_hypervisor_sleep(u8 sleep_state, u32 pm1a_cnt, u32 pm1b_cnt);
int xen_acpi_notify_hypervisor_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b);
// The initial domain's ACPI low-level suspend: sleep state 3; 0.
int xen_acpi_suspend_lowlevel(void);

// A USB host controller (given by its device) is about to be reset / has
// been reset: tells the hypervisor, which may use it as its own debug
// console. 0 outside the initial domain, else the hypercall's result.
int xen_dbgp_reset_prep(struct device *hcd);
int xen_dbgp_external_startup(struct device *hcd);

// Whether vec2 continues vec1 both in the guest's physical memory and in
// machine memory.
bool xen_biovec_phys_mergeable(const struct bio_vec *vec1, const struct bio_vec *vec2);
}
