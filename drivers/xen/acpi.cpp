// The initial domain's ACPI sleep under Xen: the final writes of the sleep
// control registers are the hypervisor's, which saves and stops the whole
// machine; the kernel hands it the values it would have written.
#include "hooks_rules.h"

#include <acpi/acpixf.h>
#include <asm/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/xen/hooks.h>
#include <varno/xen/interface/platform.h>

namespace {

int notify_hypervisor_sleep(u8 sleep_state, u32 val_a, u32 val_b, bool extended)
{
	if (!xen_hooks_rules::sleep_values_fit(val_a, val_b, extended)) {
		WARN(1,
		     "Using more than %u bits of sleep control values %#x/%#x!"
		     " Please report this to the Xen hypervisor's developers.\n",
		     xen_hooks_rules::sleep_value_bits(extended), val_a, val_b);
		return -1;
	}
	struct xen_platform_op op = {};
	op.cmd = XENPF_enter_acpi_sleep;
	op.interface_version = XENPF_INTERFACE_VERSION;
	op.u.enter_acpi_sleep.val_a = static_cast<u16>(val_a);
	op.u.enter_acpi_sleep.val_b = static_cast<u16>(val_b);
	op.u.enter_acpi_sleep.sleep_state = sleep_state;
	op.u.enter_acpi_sleep.flags = extended ? XENPF_ACPI_SLEEP_EXTENDED : 0;
	// The machine wakes back here; whatever the call answers, the sleep
	// is over and the ACPI code must not write the registers itself.
	(void)HYPERVISOR_platform_op(&op);
	return 1;
}

} // namespace

extern "C" {

int xen_acpi_notify_hypervisor_sleep(u8 sleep_state, u32 pm1a_cnt, u32 pm1b_cnt)
{
	return notify_hypervisor_sleep(sleep_state, pm1a_cnt, pm1b_cnt, false);
}
EXPORT_SYMBOL_GPL(xen_acpi_notify_hypervisor_sleep);

int xen_acpi_notify_hypervisor_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b)
{
	return notify_hypervisor_sleep(sleep_state, val_a, val_b, true);
}
EXPORT_SYMBOL_GPL(xen_acpi_notify_hypervisor_extended_sleep);

int xen_acpi_suspend_lowlevel(void)
{
	acpi_enter_sleep_state(ACPI_STATE_S3);
	return 0;
}

} // extern "C"
