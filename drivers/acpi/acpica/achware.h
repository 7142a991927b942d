// The kit's fixed hardware and events between its own files: register
// access for the event code, the GPE and fixed-event dispatch the SCI
// handler runs, and the start-up steps acpi_enable_subsystem takes.
// Nothing outside drivers/acpi/acpica includes this.
#pragma once

#include <acpi/acpixf.h>
#include <varno/spinlock.h>

#include "hwregs_rules.h"

namespace acpi_hw {

// Guards the read-modify-write of the PM1 and PM2 registers and the GPE
// enable registers; taken with interrupts saved, as the SCI handler takes
// it too.
extern raw_spinlock_t hardware_lock;

// A generic address's register of width bits, byte_offset bytes past its
// address (the PM1 enable half, a GPE register).
acpi_status read_gas(const struct acpi_generic_address &gas, u32 width, u32 byte_offset, u64 *value);
acpi_status write_gas(const struct acpi_generic_address &gas, u32 width, u32 byte_offset, u64 value);

// A fixed register, both halves of PM1 combined (reads OR them, writes
// go to both). AE_NOT_EXIST when the FADT has no such block.
acpi_status read_register(acpi_hw_rules::Register reg, u32 *value);
acpi_status write_register(acpi_hw_rules::Register reg, u32 value);
// The bit-register calls with hardware_lock held by the caller.
acpi_status read_bit_register_locked(u32 register_id, u32 *value);
acpi_status write_bit_register_locked(u32 register_id, u32 value);
// PM1 control with its own value for each half (entering a sleep state).
acpi_status write_pm1_control(u32 a, u32 b);
// Clears every fixed-event status bit and every GPE status bit.
acpi_status clear_acpi_status();
// Whether the FADT says the machine has no fixed hardware.
bool reduced_hardware();

} // namespace acpi_hw

namespace acpi_ev {

// Start-up steps of acpi_enable_subsystem.
acpi_status initialize_events();	  // fixed events off, the FADT's GPE blocks
acpi_status install_sci_handler();	  // the SCI, the global lock's release event
acpi_status install_region_handlers();	  // the default SystemMemory/SystemIO/PCI_Config ones
acpi_status initialize_global_lock();	  // the FACS

// The SCI handler's work: fixed events, then every GPE block.
u32 fixed_event_detect();
u32 gpe_detect();
// The global lock's release event (from the fixed-event dispatch).
u32 global_lock_handler(void *context);
// Calls the global event handler, if one is installed.
void global_event(u32 event_type, acpi_handle device, u32 event_number);

// Run-time and wake-up GPE enables written to the hardware (entering and
// leaving sleep states).
acpi_status enable_all_wakeup_gpes();
acpi_status enable_all_runtime_gpes();
acpi_status disable_all_gpes();

} // namespace acpi_ev

// A definition block was loaded: GPE methods are looked for again at the
// next acpi_update_all_gpes.
void acpi_ev_tables_changed();
