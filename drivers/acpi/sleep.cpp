// System sleep states on ACPI machines: which of S1-S5 the firmware
// offers, the method sequence around each transition (_TTS, the kit's
// _PTS/_SST/_WAK, the waking vector), the platform callbacks of suspend,
// suspend to idle and hibernation, NVS memory across sleep, power-off
// through S5, and reset through the FADT's reset register.
//
// Transitions are serialised by the system-sleep core. The scan lock is
// held from begin to end so that no hot-plug or rescan runs across one;
// `scan_lock_held` says whether this code took it.
#include "sleep_rules.h"

#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/ec.h>
#include <acpi/sleep.h>
#include <asm/acpi_sleep.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <trace/events/power.h>
#include <varno/acpi.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/string.h>
#include <varno/suspend.h>

using acpi_sleep_rules::devfn_of;
using acpi_sleep_rules::pci_reset_target;
using acpi_sleep_rules::pci_reset_target_of;
using acpi_sleep_rules::reset_register_usable;
using acpi_sleep_rules::S_STATE_COUNT;
using acpi_sleep_rules::suspend_state_considered;
using acpi_sleep_rules::suspend_state_to_s;

static_assert(acpi_sleep_rules::SUSPEND_ON == PM_SUSPEND_ON && acpi_sleep_rules::SUSPEND_FREEZE == PM_SUSPEND_FREEZE &&
	      acpi_sleep_rules::SUSPEND_STANDBY == PM_SUSPEND_STANDBY && acpi_sleep_rules::SUSPEND_MEM == PM_SUSPEND_MEM &&
	      acpi_sleep_rules::SUSPEND_MAX == PM_SUSPEND_MAX);

extern "C" {
// The S-state of the transition in progress, 0 when none.
constinit u32 acpi_target_sleep_state = ACPI_STATE_S0;
}

namespace {

// FADT flags bit 20: a hardware-reduced platform.
constexpr u32 ACPI_FADT_HW_REDUCED = 1u << 20;

constinit bool sleep_states[S_STATE_COUNT];
constinit bool nvs_nosave;
constinit bool nvs_nosave_s3;
constinit bool old_suspend_ordering;
constinit bool nosigcheck;
// The fixed power button woke the system from S3.
constinit bool pwr_btn_event_pending;
constinit bool scan_lock_held;
static_assert(__builtin_offsetof(struct acpi_table_facs, hardware_signature) == 8);
constinit struct acpi_table_facs *facs;
constinit u32 s4_hardware_signature;

void flush_cpu_cache()
{
	wbinvd();
}

void take_scan_lock()
{
	if (!scan_lock_held) {
		acpi_scan_lock_acquire();
		scan_lock_held = true;
	}
}

void drop_scan_lock()
{
	if (scan_lock_held) {
		scan_lock_held = false;
		acpi_scan_lock_release();
	}
}

// Firmware preparation for a transition to acpi_state.
int acpi_sleep_prepare(u32 acpi_state)
{
	if (acpi_state == ACPI_STATE_S3) {
		if (!wakeup_start)
			return -EFAULT;
		acpi_set_firmware_waking_vector(static_cast<u32>(wakeup_start));
	}
	flush_cpu_cache();
	printk(KERN_INFO "ACPI: Preparing to enter system sleep state S%d\n", acpi_state);
	acpi_enable_wakeup_devices(static_cast<u8>(acpi_state));
	acpi_enter_sleep_state_prep(static_cast<u8>(acpi_state));
	return 0;
}

// Freezes events: no GPE, no queued ACPI work, no EC transaction.
void acpi_pm_freeze()
{
	acpi_disable_all_gpes();
	acpi_os_wait_events_complete();
	acpi_ec_block_transactions();
}

int acpi_pm_pre_suspend()
{
	acpi_pm_freeze();
	return suspend_nvs_save();
}

int acpi_pm_prepare()
{
	int error = acpi_sleep_prepare(acpi_target_sleep_state);
	if (error) {
		acpi_target_sleep_state = ACPI_STATE_S0;
		return error;
	}
	error = acpi_pm_pre_suspend();
	if (error)
		acpi_target_sleep_state = ACPI_STATE_S0;
	return error;
}

int is_power_button(struct device *dev, void *)
{
	return !strcmp(acpi_device_hid(to_acpi_device(dev)), "VRNPWRBN");
}

void report_power_button_wakeup()
{
	struct device *dev = bus_find_device(&acpi_device_bus, nullptr, nullptr, is_power_button);
	if (!dev)
		return;
	pm_wakeup_event(dev, 0);
	put_device(dev);
}

void acpi_pm_finish()
{
	acpi_ec_unblock_transactions();
	suspend_nvs_free();
	const u32 acpi_state = acpi_target_sleep_state;
	if (acpi_state == ACPI_STATE_S0)
		return;
	printk(KERN_INFO "ACPI: Waking up from system sleep state S%d\n", acpi_state);
	acpi_disable_wakeup_devices(static_cast<u8>(acpi_state));
	acpi_leave_sleep_state(static_cast<u8>(acpi_state));
	acpi_set_firmware_waking_vector(0);
	acpi_target_sleep_state = ACPI_STATE_S0;
	acpi_resume_power_resources();
	if (pwr_btn_event_pending) {
		pwr_btn_event_pending = false;
		report_power_button_wakeup();
	}
}

void acpi_pm_end()
{
	drop_scan_lock();
	acpi_target_sleep_state = ACPI_STATE_S0;
	acpi_sleep_tts_switch(ACPI_STATE_S0);
}

int acpi_suspend_state_valid(suspend_state_t pm_state)
{
	if (!suspend_state_considered(pm_state))
		return 0;
	return sleep_states[suspend_state_to_s(pm_state)];
}

int acpi_suspend_begin(suspend_state_t pm_state)
{
	const u32 acpi_state = suspend_state_to_s(pm_state);
	if (!nvs_nosave && !nvs_nosave_s3) {
		if (int error = suspend_nvs_alloc())
			return error;
	}
	if (!sleep_states[acpi_state]) {
		pr_err("ACPI does not support sleep state S%u\n", acpi_state);
		suspend_nvs_free();
		return -ENOSYS;
	}
	acpi_target_sleep_state = acpi_state;
	acpi_sleep_tts_switch(acpi_state);
	take_scan_lock();
	return 0;
}

int acpi_suspend_begin_old(suspend_state_t pm_state)
{
	int error = acpi_suspend_begin(pm_state);
	if (!error) {
		error = acpi_sleep_prepare(acpi_target_sleep_state);
		if (error) {
			acpi_target_sleep_state = ACPI_STATE_S0;
			suspend_nvs_free();
			drop_scan_lock();
		}
	}
	return error;
}

int acpi_suspend_enter(suspend_state_t)
{
	const u32 acpi_state = acpi_target_sleep_state;
	acpi_status status = AE_OK;
	flush_cpu_cache();
	trace_suspend_resume("acpi_suspend", static_cast<int>(acpi_state), true);
	switch (acpi_state) {
	case ACPI_STATE_S1:
		barrier();
		status = acpi_enter_sleep_state(static_cast<u8>(acpi_state));
		break;
	case ACPI_STATE_S3: {
		if (!acpi_suspend_lowlevel)
			return -ENOSYS;
		if (int error = acpi_suspend_lowlevel())
			return error;
		printk(KERN_INFO "ACPI: Low-level resume complete\n");
		break;
	}
	default:
		break;
	}
	trace_suspend_resume("acpi_suspend", static_cast<int>(acpi_state), false);
	// The firmware should have set it; it may not have.
	acpi_write_bit_register(ACPI_BITREG_SCI_ENABLE, 1);
	acpi_leave_sleep_state_prep(static_cast<u8>(acpi_state));
	if (ACPI_SUCCESS(status) && acpi_state == ACPI_STATE_S3) {
		u32 pwr_btn_status = 0;
		acpi_read_bit_register(ACPI_BITREG_POWER_BUTTON_STATUS, &pwr_btn_status);
		if (pwr_btn_status) {
			// Write one to clear.
			acpi_write_bit_register(ACPI_BITREG_POWER_BUTTON_STATUS, 1);
			pwr_btn_event_pending = true;
		}
	}
	// GPEs without handlers must not fire when interrupts come back; the
	// kit enables the right ones again on resume.
	acpi_disable_all_gpes();
	acpi_ec_unblock_transactions_early();
	suspend_nvs_restore();
	return ACPI_SUCCESS(status) ? 0 : -EFAULT;
}

constinit const struct platform_suspend_ops acpi_suspend_ops = {
	.valid = acpi_suspend_state_valid,
	.begin = acpi_suspend_begin,
	.prepare = nullptr,
	.prepare_late = acpi_pm_prepare,
	.enter = acpi_suspend_enter,
	.wake = acpi_pm_finish,
	.finish = nullptr,
	.suspend_again = nullptr,
	.end = acpi_pm_end,
	.recover = nullptr,
};

constinit const struct platform_suspend_ops acpi_suspend_ops_old = {
	.valid = acpi_suspend_state_valid,
	.begin = acpi_suspend_begin_old,
	.prepare = nullptr,
	.prepare_late = acpi_pm_pre_suspend,
	.enter = acpi_suspend_enter,
	.wake = acpi_pm_finish,
	.finish = nullptr,
	.suspend_again = nullptr,
	.end = acpi_pm_end,
	.recover = acpi_pm_finish,
};

int acpi_freeze_begin()
{
	take_scan_lock();
	return 0;
}

void acpi_freeze_end()
{
	drop_scan_lock();
}

constinit const struct platform_freeze_ops acpi_freeze_ops = {
	.begin = acpi_freeze_begin,
	.end = acpi_freeze_end,
};

int acpi_hibernation_begin()
{
	if (!nvs_nosave) {
		if (int error = suspend_nvs_alloc())
			return error;
	}
	acpi_target_sleep_state = ACPI_STATE_S4;
	acpi_sleep_tts_switch(ACPI_STATE_S4);
	take_scan_lock();
	return 0;
}

int acpi_hibernation_begin_old()
{
	acpi_sleep_tts_switch(ACPI_STATE_S4);
	int error = acpi_sleep_prepare(ACPI_STATE_S4);
	if (!error && !nvs_nosave)
		error = suspend_nvs_alloc();
	if (!error) {
		acpi_target_sleep_state = ACPI_STATE_S4;
		take_scan_lock();
	}
	return error;
}

int acpi_hibernation_enter()
{
	flush_cpu_cache();
	const acpi_status status = acpi_enter_sleep_state(ACPI_STATE_S4);
	// Only when entering S4 failed.
	acpi_leave_sleep_state_prep(ACPI_STATE_S4);
	return ACPI_SUCCESS(status) ? 0 : -EFAULT;
}

void acpi_hibernation_leave()
{
	// The boot kernel may not have switched to ACPI mode.
	acpi_enable();
	acpi_leave_sleep_state_prep(ACPI_STATE_S4);
	if (facs && s4_hardware_signature != facs->hardware_signature)
		printk(KERN_CRIT "ACPI: Hardware changed while hibernated, success doubtful!\n");
	suspend_nvs_restore();
	acpi_ec_unblock_transactions_early();
}

void acpi_pm_thaw()
{
	acpi_ec_unblock_transactions();
	acpi_enable_all_runtime_gpes();
}

int acpi_pm_freeze_for_restore()
{
	acpi_pm_freeze();
	return 0;
}

constinit const struct platform_hibernation_ops acpi_hibernation_ops = {
	.begin = acpi_hibernation_begin,
	.end = acpi_pm_end,
	.pre_snapshot = acpi_pm_prepare,
	.finish = acpi_pm_finish,
	.prepare = acpi_pm_prepare,
	.enter = acpi_hibernation_enter,
	.leave = acpi_hibernation_leave,
	.pre_restore = acpi_pm_freeze_for_restore,
	.restore_cleanup = acpi_pm_thaw,
	.recover = nullptr,
};

constinit const struct platform_hibernation_ops acpi_hibernation_ops_old = {
	.begin = acpi_hibernation_begin_old,
	.end = acpi_pm_end,
	.pre_snapshot = acpi_pm_pre_suspend,
	.finish = acpi_pm_finish,
	.prepare = acpi_pm_freeze_for_restore,
	.enter = acpi_hibernation_enter,
	.leave = acpi_hibernation_leave,
	.pre_restore = acpi_pm_freeze_for_restore,
	.restore_cleanup = acpi_pm_thaw,
	.recover = acpi_pm_finish,
};

void acpi_power_off_prepare()
{
	acpi_sleep_prepare(ACPI_STATE_S5);
	acpi_disable_all_gpes();
}

int tts_notify(struct notifier_block *, unsigned long, void *)
{
	// Before a reboot or power-off, whichever it is.
	acpi_sleep_tts_switch(ACPI_STATE_S5);
	return NOTIFY_DONE;
}

constinit struct notifier_block tts_notifier = {
	.notifier_call = tts_notify,
	.next = nullptr,
	.priority = 0,
};

int init_old_suspend_ordering(const struct dmi_system_id *)
{
	old_suspend_ordering = true;
	return 0;
}

int init_nvs_nosave(const struct dmi_system_id *)
{
	nvs_nosave = true;
	return 0;
}

constexpr auto OLD = init_old_suspend_ordering;
constexpr auto NONVS = init_nvs_nosave;
constexpr auto SYS = DMI_SYS_VENDOR;
constexpr auto PROD = DMI_PRODUCT_NAME;
constexpr auto BV = DMI_BOARD_VENDOR;
constexpr auto BN = DMI_BOARD_NAME;

constinit const struct dmi_system_id acpisleep_dmi_table[] = {
	dmi_row(OLD, "Abit KN9 (nForce4 variant)", BV, "http://www.abit.com.tw/", BN, "KN9 Series(NF-CK804)"),
	dmi_row(OLD, "HP xw4600 Workstation", SYS, "Hewlett-Packard", PROD, "HP xw4600 Workstation"),
	dmi_row(OLD, "Asus Pundit P1-AH2 (M2N8L motherboard)", BV, "ASUSTek Computer INC.", BN, "M2N8L"),
	dmi_row(OLD, "Panasonic CF51-2L", BV, "Matsushita Electric Industrial Co.,Ltd.", BN, "CF51-2L"),
	dmi_row(NONVS, "Sony Vaio VGN-FW41E_H", SYS, "Sony Corporation", PROD, "VGN-FW41E_H"),
	dmi_row(NONVS, "Sony Vaio VGN-FW21E", SYS, "Sony Corporation", PROD, "VGN-FW21E"),
	dmi_row(NONVS, "Sony Vaio VGN-FW21M", SYS, "Sony Corporation", PROD, "VGN-FW21M"),
	dmi_row(NONVS, "Sony Vaio VPCEB17FX", SYS, "Sony Corporation", PROD, "VPCEB17FX"),
	dmi_row(NONVS, "Sony Vaio VGN-SR11M", SYS, "Sony Corporation", PROD, "VGN-SR11M"),
	dmi_row(NONVS, "Everex StepNote Series", SYS, "Everex Systems, Inc.", PROD, "Everex StepNote Series"),
	dmi_row(NONVS, "Sony Vaio VPCEB1Z1E", SYS, "Sony Corporation", PROD, "VPCEB1Z1E"),
	dmi_row(NONVS, "Sony Vaio VGN-NW130D", SYS, "Sony Corporation", PROD, "VGN-NW130D"),
	dmi_row(NONVS, "Sony Vaio VPCCW29FX", SYS, "Sony Corporation", PROD, "VPCCW29FX"),
	dmi_row(NONVS, "Averatec AV1020-ED2", SYS, "AVERATEC", PROD, "1000 Series"),
	dmi_row(OLD, "Asus A8N-SLI DELUXE", BV, "ASUSTeK Computer INC.", BN, "A8N-SLI DELUXE"),
	dmi_row(OLD, "Asus A8N-SLI Premium", BV, "ASUSTeK Computer INC.", BN, "A8N-SLI Premium"),
	dmi_row(NONVS, "Sony Vaio VGN-SR26GN_P", SYS, "Sony Corporation", PROD, "VGN-SR26GN_P"),
	dmi_row(NONVS, "Sony Vaio VPCEB1S1E", SYS, "Sony Corporation", PROD, "VPCEB1S1E"),
	dmi_row(NONVS, "Sony Vaio VGN-FW520F", SYS, "Sony Corporation", PROD, "VGN-FW520F"),
	dmi_row(NONVS, "Asus K54C", SYS, "ASUSTeK Computer Inc.", PROD, "K54C"),
	dmi_row(NONVS, "Asus K54HR", SYS, "ASUSTeK Computer Inc.", PROD, "K54HR"),
	{},
};

} // namespace

extern "C" u32 acpi_target_system_state(void)
{
	return acpi_target_sleep_state;
}
EXPORT_SYMBOL_GPL(acpi_target_system_state);

extern "C" void acpi_nvs_nosave(void)
{
	nvs_nosave = true;
}

extern "C" void acpi_nvs_nosave_s3(void)
{
	nvs_nosave_s3 = true;
}

extern "C" void acpi_nvs_nosave_s3_clear(void)
{
	nvs_nosave_s3 = false;
}

extern "C" void acpi_old_suspend_ordering(void)
{
	old_suspend_ordering = true;
}

extern "C" void acpi_no_s4_hw_signature(void)
{
	nosigcheck = true;
}

extern "C" void acpi_sleep_tts_switch(u32 acpi_state)
{
	const acpi_status status = acpi_execute_simple_method(nullptr, "\\_TTS", acpi_state);
	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND)
		printk(KERN_NOTICE "Failure in evaluating _TTS object\n");
}

extern "C" bool acpi_sleep_state_supported(u8 sleep_state)
{
	u8 type_a, type_b;
	if (ACPI_FAILURE(acpi_get_sleep_type_data(sleep_state, &type_a, &type_b)))
		return false;
	return !(acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED) ||
	       (acpi_gbl_FADT.sleep_control.address && acpi_gbl_FADT.sleep_status.address);
}

extern "C" bool acpi_sleep_state_offered(u32 acpi_state)
{
	return acpi_state < S_STATE_COUNT && sleep_states[acpi_state];
}

extern "C" const struct platform_suspend_ops *acpi_sleep_suspend_ops(void)
{
	return old_suspend_ordering ? &acpi_suspend_ops_old : &acpi_suspend_ops;
}

extern "C" int acpi_suspend(u32 acpi_state)
{
	switch (acpi_state) {
	case ACPI_STATE_S1:
		return pm_suspend(PM_SUSPEND_STANDBY);
	case ACPI_STATE_S3:
		return pm_suspend(PM_SUSPEND_MEM);
	case ACPI_STATE_S5:
		return pm_suspend(PM_SUSPEND_MAX);
	case ACPI_STATE_S4:
		return hibernate();
	default:
		return -EINVAL;
	}
}

extern "C" void acpi_power_off(void)
{
	printk(KERN_DEBUG "%s called\n", "acpi_power_off");
	local_irq_disable();
	acpi_enter_sleep_state(ACPI_STATE_S5);
}

extern "C" void acpi_reboot(void)
{
	if (acpi_disabled)
		return;
	const struct acpi_table_fadt &fadt = acpi_gbl_FADT;
	if (!reset_register_usable(fadt.header.revision, fadt.flags))
		return;
	const struct acpi_generic_address &rr = fadt.reset_register;
	switch (rr.space_id) {
	case ACPI_ADR_SPACE_PCI_CONFIG: {
		// Only bus 0 of segment 0 can hold the reset register.
		struct pci_bus *bus0 = pci_find_bus(0, 0);
		if (!bus0)
			return;
		const pci_reset_target target = pci_reset_target_of(rr.address);
		printk(KERN_DEBUG "Resetting with ACPI PCI RESET_REG.");
		pci_bus_write_config_byte(bus0, devfn_of(target.device, target.function), target.offset,
					  fadt.reset_value);
		break;
	}
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
	case ACPI_ADR_SPACE_SYSTEM_IO:
		printk(KERN_DEBUG "ACPI MEMORY or I/O RESET_REG.\n");
		acpi_reset();
		break;
	default:
		break;
	}
}

extern "C" void __init acpi_sleep_init(void)
{
	dmi_check_system(acpisleep_dmi_table);
	sleep_states[ACPI_STATE_S0] = true;
	for (u8 i = ACPI_STATE_S1; i < ACPI_STATE_S4; i++)
		sleep_states[i] = acpi_sleep_state_supported(i);
	suspend_set_ops(acpi_sleep_suspend_ops());
	freeze_set_ops(&acpi_freeze_ops);
	if (acpi_sleep_state_supported(ACPI_STATE_S4)) {
		hibernation_set_ops(old_suspend_ordering ? &acpi_hibernation_ops_old : &acpi_hibernation_ops);
		sleep_states[ACPI_STATE_S4] = true;
		if (!nosigcheck) {
			struct acpi_table_header *table = nullptr;
			if (ACPI_SUCCESS(acpi_get_table(ACPI_SIG_FACS, 1, &table)) && table &&
			    table->length >= sizeof(struct acpi_table_facs)) {
				facs = reinterpret_cast<struct acpi_table_facs *>(table);
				s4_hardware_signature = facs->hardware_signature;
			}
		}
	}
	if (acpi_sleep_state_supported(ACPI_STATE_S5)) {
		sleep_states[ACPI_STATE_S5] = true;
		pm_power_off_prepare = acpi_power_off_prepare;
		pm_power_off = acpi_power_off;
	}
	char supported[S_STATE_COUNT * 3 + 1] = {};
	size_t used = 0;
	for (u32 i = 0; i < S_STATE_COUNT; i++) {
		if (!sleep_states[i])
			continue;
		supported[used++] = ' ';
		supported[used++] = 'S';
		supported[used++] = static_cast<char>('0' + i);
	}
	printk(KERN_INFO "ACPI: (supports%s)\n", supported);
	register_reboot_notifier(&tts_notifier);
}
