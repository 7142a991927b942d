// Sleep states through the fixed hardware: the \_Sx_ sleep type values,
// _PTS and _SST before a state, the SLP_TYP/SLP_EN writes with the wake
// GPEs armed, and _SST, _WAK and the run-time GPEs after it. The FACS
// waking vector is set here too.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <varno/printk.h>
#include <varno/slab.h>

#include "achware.h"

namespace {

// The sleep type values acpi_enter_sleep_state_prep read for the state
// being entered. Entering and leaving sleep states is serialised by the
// caller (the system sleep code), so no lock guards them.
u8 sleep_type_a;
u8 sleep_type_b;
bool sleep_type_valid;

// Runs the root's method name with one integer argument; a missing
// method is no failure.
acpi_status run_sleep_method(const char *path, u64 argument)
{
	union acpi_object arg;
	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = argument;
	struct acpi_object_list args = {1, &arg};
	acpi_status status = acpi_evaluate_object(nullptr, path, &args, nullptr);
	if (status == AE_NOT_FOUND)
		return AE_OK;
	if (ACPI_FAILURE(status))
		printk(KERN_ERR "ACPI: While executing method %s: %s\n", path, acpi_format_exception(status));
	return status;
}

// Waits, bounded, for WAK_STS: whether the machine reports it woke.
bool wait_for_wake(unsigned int limit_ms)
{
	for (unsigned int waited = 0; waited < limit_ms; waited++) {
		u32 woke = 0;
		if (ACPI_SUCCESS(acpi_read_bit_register(ACPI_BITREG_WAKE_STATUS, &woke)) && woke)
			return true;
		acpi_os_stall(1000);
	}
	return false;
}

} // namespace

extern "C" {

acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *slp_typ_a, u8 *slp_typ_b)
{
	if (sleep_state > ACPI_S_STATES_MAX || !slp_typ_a || !slp_typ_b)
		return AE_BAD_PARAMETER;
	char path[] = "\\_S0_";
	path[3] = static_cast<char>('0' + sleep_state);
	struct acpi_buffer result = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status status = acpi_evaluate_object(nullptr, path, nullptr, &result);
	if (ACPI_FAILURE(status))
		return status;
	status = acpi_hw_rules::sleep_type_from_package(static_cast<const union acpi_object *>(result.pointer),
							slp_typ_a, slp_typ_b);
	kfree(result.pointer);
	if (ACPI_FAILURE(status))
		printk(KERN_ERR "ACPI: While evaluating Sleep State [%s]: %s\n", path, acpi_format_exception(status));
	return status;
}

acpi_status acpi_enter_sleep_state_prep(u8 sleep_state)
{
	if (sleep_state > ACPI_S_STATES_MAX)
		return AE_BAD_PARAMETER;
	sleep_type_valid = false;
	if (acpi_status status = acpi_get_sleep_type_data(sleep_state, &sleep_type_a, &sleep_type_b);
	    ACPI_FAILURE(status))
		return status;
	sleep_type_valid = true;
	if (acpi_status status = run_sleep_method("\\_PTS", sleep_state);
	    ACPI_FAILURE(status) && status != AE_NOT_FOUND)
		return status;
	run_sleep_method("\\_SI_._SST", acpi_hw_rules::sst_for_state(sleep_state));
	return AE_OK;
}

acpi_status acpi_enter_sleep_state(u8 sleep_state)
{
	if (sleep_state < ACPI_STATE_S1 || sleep_state > ACPI_S_STATES_MAX || !sleep_type_valid)
		return AE_BAD_PARAMETER;
	if (acpi_hw::reduced_hardware())
		return AE_SUPPORT;
	// Wake status and every event status clear, the run-time GPEs off and
	// only the wake-up ones armed.
	if (acpi_status status = acpi_write_bit_register(ACPI_BITREG_WAKE_STATUS, 1); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = acpi_hw::clear_acpi_status(); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = acpi_ev::disable_all_gpes(); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = acpi_ev::enable_all_wakeup_gpes(); ACPI_FAILURE(status))
		return status;
	u32 control = 0;
	{
		RawSpinLockIrqSaveGuard guard(acpi_hw::hardware_lock);
		if (acpi_status status = acpi_hw::read_register(acpi_hw_rules::Register::Pm1Control, &control);
		    ACPI_FAILURE(status))
			return status;
	}
	const u32 a = acpi_hw_rules::sleep_control(control, sleep_type_a, false);
	const u32 b = acpi_hw_rules::sleep_control(control, sleep_type_b, false);
	// The OS layer may take the state over (a hypervisor's own way in).
	acpi_status status = acpi_os_prepare_sleep(sleep_state, a, b);
	if (status == AE_CTRL_SKIP)
		return AE_OK;
	if (ACPI_FAILURE(status))
		return status;
	// SLP_TYP first, then with SLP_EN: some chipsets want two writes.
	if (acpi_status s = acpi_hw::write_pm1_control(a, b); ACPI_FAILURE(s))
		return s;
	if (acpi_status s = acpi_hw::write_pm1_control(acpi_hw_rules::sleep_control(control, sleep_type_a, true),
						      acpi_hw_rules::sleep_control(control, sleep_type_b, true));
	    ACPI_FAILURE(s))
		return s;
	if (sleep_state > ACPI_STATE_S3) {
		// S4 and S5 end here on working hardware. A machine that keeps
		// running gets the writes once more, then the caller its failure
		// rather than a hang.
		if (wait_for_wake(10000))
			return AE_OK;
		acpi_hw::write_pm1_control(acpi_hw_rules::sleep_control(control, sleep_type_a, true),
					   acpi_hw_rules::sleep_control(control, sleep_type_b, true));
		return wait_for_wake(10000) ? AE_OK : AE_NO_HARDWARE_RESPONSE;
	}
	// S1 to S3: asleep until a wake event sets WAK_STS; sleeping is the
	// wait, so it has no bound.
	u32 woke = 0;
	while (ACPI_SUCCESS(acpi_read_bit_register(ACPI_BITREG_WAKE_STATUS, &woke)) && !woke)
		acpi_os_stall(100);
	return AE_OK;
}

acpi_status acpi_leave_sleep_state_prep(u8 sleep_state)
{
	if (sleep_state > ACPI_S_STATES_MAX)
		return AE_BAD_PARAMETER;
	if (acpi_hw::reduced_hardware())
		return AE_OK;
	// SLP_TYP back to the working state's value, when \_S0_ gives one.
	u8 a = 0, b = 0;
	if (ACPI_SUCCESS(acpi_get_sleep_type_data(ACPI_STATE_S0, &a, &b))) {
		u32 control = 0;
		RawSpinLockIrqSaveGuard guard(acpi_hw::hardware_lock);
		if (ACPI_SUCCESS(acpi_hw::read_register(acpi_hw_rules::Register::Pm1Control, &control)))
			acpi_hw::write_pm1_control(acpi_hw_rules::sleep_control(control, a, false),
						   acpi_hw_rules::sleep_control(control, b, false));
	}
	return AE_OK;
}

acpi_status acpi_leave_sleep_state(u8 sleep_state)
{
	if (sleep_state > ACPI_S_STATES_MAX)
		return AE_BAD_PARAMETER;
	sleep_type_valid = false;
	run_sleep_method("\\_SI_._SST", acpi_hw_rules::SST_WAKING);
	// GPEs of run time before _WAK: the firmware may rely on them.
	acpi_ev::disable_all_gpes();
	acpi_ev::enable_all_runtime_gpes();
	run_sleep_method("\\_WAK", sleep_state);
	if (!acpi_hw::reduced_hardware()) {
		acpi_write_bit_register(ACPI_BITREG_WAKE_STATUS, 1);
		// The power button that woke the machine is not a new press.
		acpi_write_bit_register(ACPI_BITREG_POWER_BUTTON_STATUS, 1);
		acpi_write_bit_register(ACPI_BITREG_POWER_BUTTON_ENABLE, 1);
	}
	run_sleep_method("\\_SI_._SST", acpi_hw_rules::SST_WORKING);
	return AE_OK;
}

acpi_status acpi_set_firmware_waking_vector(acpi_physical_address physical_address)
{
	struct acpi_table_facs *facs = acpi_gbl_FACS;
	if (!facs)
		return AE_NOT_EXIST;
	// The real-mode vector is 32 bits; the 64-bit one, when the FACS has
	// it, is cleared so that the firmware takes the real-mode one.
	if (physical_address > 0xffffffffull)
		return AE_BAD_ADDRESS;
	facs->firmware_waking_vector = static_cast<u32>(physical_address);
	if (facs->length > 32 && facs->version >= 1)
		facs->xfirmware_waking_vector = 0;
	return AE_OK;
}

} // extern "C"
