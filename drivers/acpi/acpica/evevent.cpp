// The SCI and the fixed events: the interrupt handler that reads PM1's
// status and enable bits and then every GPE block, the handlers of the
// five fixed events, the global event handler, and the start-up steps of
// acpi_enable_subsystem.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <varno/printk.h>

#include "achware.h"

struct acpi_table_facs *acpi_gbl_FACS;

namespace acpi_ev {
acpi_status initialize_gpe_blocks();
}

namespace {

struct fixed_handler {
	acpi_event_handler handler;
	void *context;
};

// Guards fixed_handlers and the global event handler; taken with
// interrupts saved, as the SCI handler reads them. The handlers run with
// it held and must not install or remove handlers.
constinit DEFINE_RAW_SPINLOCK(event_lock);
constinit fixed_handler fixed_handlers[ACPI_NUM_FIXED_EVENTS] = {}; // event_lock
constinit acpi_gbl_event_handler global_handler = nullptr;	     // event_lock
constinit void *global_context = nullptr;			     // event_lock

constexpr const char *fixed_event_names[ACPI_NUM_FIXED_EVENTS] = {"PM_Timer", "GlobalLock", "PowerButton",
								    "SleepButton", "RealTimeClock"};

// Start-up steps done, so that a second acpi_enable_subsystem does not
// repeat them. Start-up runs once, from one thread.
bool regions_done, events_done, handlers_done;

// Reads a fixed event's bit back after writing it.
acpi_status set_enable(u32 event, u32 value)
{
	const u32 bit = acpi_hw_rules::fixed_event_bits[event].enable;
	RawSpinLockIrqSaveGuard guard(acpi_hw::hardware_lock);
	if (acpi_status status = acpi_hw::write_bit_register_locked(bit, value); ACPI_FAILURE(status))
		return status;
	u32 now = 0;
	if (acpi_status status = acpi_hw::read_bit_register_locked(bit, &now); ACPI_FAILURE(status))
		return status;
	return now == value ? AE_OK : AE_NO_HARDWARE_RESPONSE;
}

u32 sci_handler(void *)
{
	return acpi_ev::fixed_event_detect() | acpi_ev::gpe_detect();
}

bool valid_fixed_event(u32 event)
{
	return event <= ACPI_EVENT_MAX && acpi_gbl_FADT_loaded() && !acpi_hw::reduced_hardware();
}

} // namespace

namespace acpi_ev {

void global_event(u32 event_type, acpi_handle device, u32 event_number)
{
	RawSpinLockIrqSaveGuard guard(event_lock);
	if (global_handler)
		global_handler(event_type, device, event_number, global_context);
}

u32 fixed_event_detect()
{
	u32 status = 0, enable = 0;
	{
		RawSpinLockIrqSaveGuard guard(acpi_hw::hardware_lock);
		if (ACPI_FAILURE(acpi_hw::read_register(acpi_hw_rules::Register::Pm1Status, &status)) ||
		    ACPI_FAILURE(acpi_hw::read_register(acpi_hw_rules::Register::Pm1Enable, &enable)))
			return ACPI_INTERRUPT_NOT_HANDLED;
	}
	u32 handled = ACPI_INTERRUPT_NOT_HANDLED;
	for (u32 event = 0; event < ACPI_NUM_FIXED_EVENTS; event++) {
		const auto &bits = acpi_hw_rules::fixed_event_bits[event];
		const u32 status_mask = acpi_hw_rules::bit_registers[bits.status].mask;
		const u32 enable_mask = acpi_hw_rules::bit_registers[bits.enable].mask;
		if (!(status & status_mask) || !(enable & enable_mask))
			continue;
		{
			RawSpinLockIrqSaveGuard guard(acpi_hw::hardware_lock);
			acpi_hw::write_bit_register_locked(bits.status, 1);
		}
		global_event(ACPI_EVENT_TYPE_FIXED, nullptr, event);
		acpi_event_handler handler;
		void *context;
		{
			RawSpinLockIrqSaveGuard guard(event_lock);
			handler = fixed_handlers[event].handler;
			context = fixed_handlers[event].context;
			if (handler) {
				handled |= handler(context);
				continue;
			}
		}
		// Nobody wants it: it is turned off so that it cannot storm.
		set_enable(event, 0);
		printk(KERN_ERR "ACPI: No installed handler for fixed event - %s (%u), disabling\n",
		       fixed_event_names[event], event);
		handled |= ACPI_INTERRUPT_HANDLED;
	}
	return handled;
}

acpi_status initialize_events()
{
	// Every fixed event off until a handler wants it.
	for (u32 event = 0; event < ACPI_NUM_FIXED_EVENTS; event++)
		if (acpi_status status = set_enable(event, 0); ACPI_FAILURE(status) && status != AE_NOT_EXIST) {
			printk(KERN_ERR "ACPI: Could not disable fixed event %s\n", fixed_event_names[event]);
			return status;
		}
	acpi_hw::clear_acpi_status();
	return initialize_gpe_blocks();
}

acpi_status install_sci_handler()
{
	return acpi_os_install_interrupt_handler(acpi_gbl_FADT.sci_interrupt, sci_handler, nullptr);
}

} // namespace acpi_ev

extern "C" {

acpi_status acpi_enable_subsystem(u32 flags)
{
	if (!acpi_gbl_FADT_loaded())
		return AE_NO_ACPI_TABLES;
	const bool reduced = acpi_hw::reduced_hardware();
	if (!(flags & ACPI_NO_ACPI_ENABLE) && !reduced)
		if (acpi_status status = acpi_enable(); ACPI_FAILURE(status))
			return status;
	if (!acpi_gbl_FACS) {
		struct acpi_table_header *facs = nullptr;
		if (ACPI_SUCCESS(acpi_get_table(ACPI_SIG_FACS, 1, &facs)))
			acpi_gbl_FACS = reinterpret_cast<struct acpi_table_facs *>(facs);
	}
	if (!(flags & ACPI_NO_ADDRESS_SPACE_INIT) && !regions_done) {
		if (acpi_status status = acpi_ev::install_region_handlers(); ACPI_FAILURE(status))
			return status;
		regions_done = true;
	}
	if (!(flags & ACPI_NO_EVENT_INIT) && !events_done && !reduced) {
		if (acpi_status status = acpi_ev::initialize_events(); ACPI_FAILURE(status)) {
			printk(KERN_ERR "ACPI: Unable to initialize general purpose events\n");
			return status;
		}
		events_done = true;
	}
	if (!(flags & ACPI_NO_HANDLER_INIT) && !handlers_done && !reduced) {
		if (acpi_status status = acpi_ev::install_sci_handler(); ACPI_FAILURE(status)) {
			printk(KERN_ERR "ACPI: Unable to install System Control Interrupt handler\n");
			return status;
		}
		if (acpi_status status = acpi_ev::initialize_global_lock(); ACPI_FAILURE(status))
			return status;
		handlers_done = true;
	}
	return AE_OK;
}

acpi_status acpi_ev_terminate(void)
{
	if (!acpi_gbl_FADT_loaded() || acpi_hw::reduced_hardware())
		return AE_OK;
	if (events_done) {
		for (u32 event = 0; event < ACPI_NUM_FIXED_EVENTS; event++)
			set_enable(event, 0);
		acpi_ev::disable_all_gpes();
	}
	if (handlers_done) {
		acpi_os_remove_interrupt_handler(acpi_gbl_FADT.sci_interrupt, sci_handler);
		handlers_done = false;
	}
	return AE_OK;
}

acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context)
{
	if (!valid_fixed_event(event) || !handler)
		return AE_BAD_PARAMETER;
	{
		RawSpinLockIrqSaveGuard guard(event_lock);
		if (fixed_handlers[event].handler)
			return AE_ALREADY_EXISTS;
		fixed_handlers[event] = {handler, context};
	}
	acpi_clear_event(event);
	if (acpi_status status = set_enable(event, 1); ACPI_FAILURE(status)) {
		RawSpinLockIrqSaveGuard guard(event_lock);
		fixed_handlers[event] = {};
		return status;
	}
	return AE_OK;
}

acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler)
{
	if (!valid_fixed_event(event) || !handler)
		return AE_BAD_PARAMETER;
	acpi_status status = set_enable(event, 0);
	{
		RawSpinLockIrqSaveGuard guard(event_lock);
		if (fixed_handlers[event].handler != handler)
			return AE_NOT_EXIST;
		fixed_handlers[event] = {};
	}
	return status;
}

acpi_status acpi_enable_event(u32 event, u32)
{
	if (!valid_fixed_event(event))
		return AE_BAD_PARAMETER;
	return set_enable(event, 1);
}

acpi_status acpi_disable_event(u32 event, u32)
{
	if (!valid_fixed_event(event))
		return AE_BAD_PARAMETER;
	return set_enable(event, 0);
}

acpi_status acpi_clear_event(u32 event)
{
	if (!valid_fixed_event(event))
		return AE_BAD_PARAMETER;
	return acpi_write_bit_register(acpi_hw_rules::fixed_event_bits[event].status, 1);
}

acpi_status acpi_get_event_status(u32 event, acpi_event_status *event_status)
{
	if (!valid_fixed_event(event) || !event_status)
		return AE_BAD_PARAMETER;
	u32 enabled = 0, set = 0;
	if (acpi_status status = acpi_read_bit_register(acpi_hw_rules::fixed_event_bits[event].enable, &enabled);
	    ACPI_FAILURE(status))
		return status;
	if (acpi_status status = acpi_read_bit_register(acpi_hw_rules::fixed_event_bits[event].status, &set);
	    ACPI_FAILURE(status))
		return status;
	acpi_event_status s = ACPI_EVENT_FLAG_DISABLED;
	if (enabled)
		s |= ACPI_EVENT_FLAG_ENABLED;
	if (set)
		s |= ACPI_EVENT_FLAG_SET;
	RawSpinLockIrqSaveGuard guard(event_lock);
	if (fixed_handlers[event].handler)
		s |= ACPI_EVENT_FLAG_HAS_HANDLER;
	*event_status = s;
	return AE_OK;
}

acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context)
{
	if (!handler)
		return AE_BAD_PARAMETER;
	RawSpinLockIrqSaveGuard guard(event_lock);
	if (global_handler)
		return AE_ALREADY_EXISTS;
	global_handler = handler;
	global_context = context;
	return AE_OK;
}

} // extern "C"
