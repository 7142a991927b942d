// The kit's fixed hardware registers: generic address access through the
// OS layer's ports and memory, the FADT's PM1 (both halves), PM2 and
// their bit fields, the switch into ACPI mode and back, and the reset
// register.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <varno/printk.h>

#include "achware.h"

using acpi_hw_rules::Register;

namespace acpi_hw {

constinit DEFINE_RAW_SPINLOCK(hardware_lock);

namespace {

constexpr u32 FADT_HW_REDUCED = 1u << 20;

// A register's width in bits from its length in bytes, or from the
// generic address when the FADT gave no length.
u32 width_of(u32 length_bytes, const struct acpi_generic_address &gas)
{
	u32 bits = length_bytes ? length_bytes * 8 : gas.bit_width;
	if (bits > 32)
		bits = 32;
	return bits == 8 || bits == 16 || bits == 32 ? bits : 0;
}

// Half the PM1 event block: status in the first half, enable in the
// second.
u32 pm1_half_bytes(const struct acpi_generic_address &gas)
{
	if (acpi_gbl_FADT.pm1_event_length)
		return acpi_gbl_FADT.pm1_event_length / 2u;
	return gas.bit_width / 16u;
}

// Where one register (status, enable or control) of one PM1 half or of
// PM2 lies in its block, and its width in bits.
acpi_status register_place(Register reg, const struct acpi_generic_address &gas, u32 *width, u32 *offset)
{
	if (!gas.address)
		return AE_NOT_EXIST;
	*width = 0;
	*offset = 0;
	switch (reg) {
	case Register::Pm1Status:
		*width = pm1_half_bytes(gas) * 8;
		break;
	case Register::Pm1Enable:
		*width = pm1_half_bytes(gas) * 8;
		*offset = pm1_half_bytes(gas);
		break;
	case Register::Pm1Control:
		*width = width_of(acpi_gbl_FADT.pm1_control_length, gas);
		break;
	case Register::Pm2Control:
		*width = width_of(acpi_gbl_FADT.pm2_control_length, gas);
		break;
	}
	if (*width != 8 && *width != 16 && *width != 32)
		return AE_SUPPORT;
	return AE_OK;
}

acpi_status read_one(Register reg, const struct acpi_generic_address &gas, u32 *value)
{
	*value = 0;
	u32 width, offset;
	if (acpi_status status = register_place(reg, gas, &width, &offset); ACPI_FAILURE(status))
		return status;
	u64 v = 0;
	acpi_status status = read_gas(gas, width, offset, &v);
	*value = static_cast<u32>(v);
	return status;
}

acpi_status write_one(Register reg, const struct acpi_generic_address &gas, u32 value)
{
	u32 width, offset;
	if (acpi_status status = register_place(reg, gas, &width, &offset); ACPI_FAILURE(status))
		return status;
	return write_gas(gas, width, offset, value);
}

const struct acpi_generic_address &half_a(Register reg)
{
	switch (reg) {
	case Register::Pm1Status:
	case Register::Pm1Enable:
		return acpi_gbl_FADT.xpm1a_event_block;
	case Register::Pm1Control:
		return acpi_gbl_FADT.xpm1a_control_block;
	case Register::Pm2Control:
		break;
	}
	return acpi_gbl_FADT.xpm2_control_block;
}

const struct acpi_generic_address *half_b(Register reg)
{
	switch (reg) {
	case Register::Pm1Status:
	case Register::Pm1Enable:
		return &acpi_gbl_FADT.xpm1b_event_block;
	case Register::Pm1Control:
		return &acpi_gbl_FADT.xpm1b_control_block;
	case Register::Pm2Control:
		break;
	}
	return nullptr;
}

} // namespace

acpi_status read_gas(const struct acpi_generic_address &gas, u32 width, u32 byte_offset, u64 *value)
{
	*value = 0;
	const u64 address = gas.address + byte_offset;
	if (gas.space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return acpi_os_read_memory(address, value, width);
	if (gas.space_id != ACPI_ADR_SPACE_SYSTEM_IO)
		return AE_SUPPORT;
	// Ports are at most 32 bits wide: a 64-bit register is two reads.
	u32 low = 0, high = 0;
	acpi_status status = acpi_os_read_port(address, &low, width > 32 ? 32 : width);
	if (ACPI_SUCCESS(status) && width > 32)
		status = acpi_os_read_port(address + 4, &high, 32);
	*value = static_cast<u64>(high) << 32 | low;
	return status;
}

acpi_status write_gas(const struct acpi_generic_address &gas, u32 width, u32 byte_offset, u64 value)
{
	const u64 address = gas.address + byte_offset;
	if (gas.space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return acpi_os_write_memory(address, value, width);
	if (gas.space_id != ACPI_ADR_SPACE_SYSTEM_IO)
		return AE_SUPPORT;
	acpi_status status = acpi_os_write_port(address, static_cast<u32>(value), width > 32 ? 32 : width);
	if (ACPI_SUCCESS(status) && width > 32)
		status = acpi_os_write_port(address + 4, static_cast<u32>(value >> 32), 32);
	return status;
}

acpi_status read_register(Register reg, u32 *value)
{
	u32 a = 0, b = 0;
	if (acpi_status status = read_one(reg, half_a(reg), &a); ACPI_FAILURE(status))
		return status;
	if (const struct acpi_generic_address *gb = half_b(reg); gb && gb->address)
		if (acpi_status status = read_one(reg, *gb, &b); ACPI_FAILURE(status))
			return status;
	*value = a | b;
	return AE_OK;
}

acpi_status write_register(Register reg, u32 value)
{
	if (acpi_status status = write_one(reg, half_a(reg), value); ACPI_FAILURE(status))
		return status;
	if (const struct acpi_generic_address *gb = half_b(reg); gb && gb->address)
		return write_one(reg, *gb, value);
	return AE_OK;
}

acpi_status write_pm1_control(u32 a, u32 b)
{
	if (acpi_status status = write_one(Register::Pm1Control, acpi_gbl_FADT.xpm1a_control_block, a);
	    ACPI_FAILURE(status))
		return status;
	if (acpi_gbl_FADT.xpm1b_control_block.address)
		return write_one(Register::Pm1Control, acpi_gbl_FADT.xpm1b_control_block, b);
	return AE_OK;
}

acpi_status read_bit_register_locked(u32 register_id, u32 *value)
{
	const acpi_hw_rules::BitRegister *b = acpi_hw_rules::bit_register(register_id);
	if (!b || !value)
		return AE_BAD_PARAMETER;
	u32 contents = 0;
	if (acpi_status status = read_register(b->parent, &contents); ACPI_FAILURE(status))
		return status;
	*value = acpi_hw_rules::read_field(*b, contents);
	return AE_OK;
}

acpi_status write_bit_register_locked(u32 register_id, u32 value)
{
	const acpi_hw_rules::BitRegister *b = acpi_hw_rules::bit_register(register_id);
	if (!b)
		return AE_BAD_PARAMETER;
	u32 contents = 0;
	if (b->parent != Register::Pm1Status)
		if (acpi_status status = read_register(b->parent, &contents); ACPI_FAILURE(status))
			return status;
	bool write = false;
	const u32 next = acpi_hw_rules::write_field(*b, contents, value, &write);
	return write ? write_register(b->parent, next) : AE_OK;
}

acpi_status clear_acpi_status()
{
	{
		RawSpinLockIrqSaveGuard guard(hardware_lock);
		if (acpi_status status = write_register(Register::Pm1Status, acpi_hw_rules::all_fixed_status);
		    ACPI_FAILURE(status) && status != AE_NOT_EXIST)
			return status;
	}
	return acpi_ev::disable_all_gpes();
}

bool reduced_hardware()
{
	return acpi_gbl_FADT.header.revision >= 5 && (acpi_gbl_FADT.flags & FADT_HW_REDUCED);
}

} // namespace acpi_hw

namespace {

// Whether the hardware is in ACPI mode: SCI_EN set, or no SMI_CMD to
// leave it (the machine has no legacy mode).
bool in_acpi_mode()
{
	if (!acpi_gbl_FADT.smi_command)
		return true;
	u32 sci_enabled = 0;
	RawSpinLockIrqSaveGuard guard(acpi_hw::hardware_lock);
	if (ACPI_FAILURE(acpi_hw::read_bit_register_locked(ACPI_BITREG_SCI_ENABLE, &sci_enabled)))
		return false;
	return sci_enabled;
}

// Asks the firmware through SMI_CMD and waits up to three seconds for
// SCI_EN to show the mode.
acpi_status set_mode(bool acpi)
{
	const u8 command = acpi ? acpi_gbl_FADT.acpi_enable : acpi_gbl_FADT.acpi_disable;
	if (!acpi_gbl_FADT.smi_command || !command)
		return AE_NO_HARDWARE_RESPONSE;
	if (acpi_status status = acpi_os_write_port(acpi_gbl_FADT.smi_command, command, 8); ACPI_FAILURE(status))
		return status;
	for (unsigned int waited_ms = 0; waited_ms < 3000; waited_ms++) {
		if (in_acpi_mode() == acpi)
			return AE_OK;
		acpi_os_stall(1000);
	}
	return AE_NO_HARDWARE_RESPONSE;
}

} // namespace

extern "C" {

acpi_status acpi_read(u64 *value, struct acpi_generic_address *reg)
{
	u32 width = 0;
	if (!value)
		return AE_BAD_PARAMETER;
	if (acpi_status status = acpi_hw_rules::validate_register(reg, &width); ACPI_FAILURE(status))
		return status;
	return acpi_hw::read_gas(*reg, width, 0, value);
}

acpi_status acpi_write(u64 value, struct acpi_generic_address *reg)
{
	u32 width = 0;
	if (acpi_status status = acpi_hw_rules::validate_register(reg, &width); ACPI_FAILURE(status))
		return status;
	return acpi_hw::write_gas(*reg, width, 0, value);
}

acpi_status acpi_read_bit_register(u32 register_id, u32 *return_value)
{
	if (!acpi_gbl_FADT_loaded() || acpi_hw::reduced_hardware())
		return AE_SUPPORT;
	RawSpinLockIrqSaveGuard guard(acpi_hw::hardware_lock);
	return acpi_hw::read_bit_register_locked(register_id, return_value);
}

acpi_status acpi_write_bit_register(u32 register_id, u32 value)
{
	if (!acpi_gbl_FADT_loaded() || acpi_hw::reduced_hardware())
		return AE_SUPPORT;
	RawSpinLockIrqSaveGuard guard(acpi_hw::hardware_lock);
	return acpi_hw::write_bit_register_locked(register_id, value);
}

acpi_status acpi_enable(void)
{
	if (!acpi_gbl_FADT_loaded())
		return AE_NO_ACPI_TABLES;
	if (acpi_hw::reduced_hardware() || in_acpi_mode())
		return AE_OK;
	if (acpi_status status = set_mode(true); ACPI_FAILURE(status)) {
		printk(KERN_ERR "ACPI: Could not transition to ACPI mode\n");
		return status;
	}
	printk(KERN_INFO "ACPI: Transition to ACPI mode successful\n");
	return AE_OK;
}

acpi_status acpi_disable(void)
{
	if (!acpi_gbl_FADT_loaded())
		return AE_NO_ACPI_TABLES;
	if (acpi_hw::reduced_hardware() || !in_acpi_mode())
		return AE_OK;
	// Events are off before the firmware takes the hardware back.
	acpi_hw::clear_acpi_status();
	return set_mode(false);
}

acpi_status acpi_reset(void)
{
	const struct acpi_table_fadt &f = acpi_gbl_FADT;
	struct acpi_generic_address reg = f.reset_register;
	if (!acpi_gbl_FADT_loaded() || !(f.flags & ACPI_FADT_RESET_REGISTER) || !reg.address)
		return AE_NOT_EXIST;
	switch (reg.space_id) {
	case ACPI_ADR_SPACE_SYSTEM_IO:
		return acpi_os_write_port(reg.address, f.reset_value, 8);
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
		return acpi_os_write_memory(reg.address, f.reset_value, 8);
	case ACPI_ADR_SPACE_PCI_CONFIG: {
		// Bus 0: the device in bits 47-32, the function in 31-16, the
		// register in 15-0.
		struct acpi_pci_id id = {};
		id.device = static_cast<u16>((reg.address >> 32) & 0xffff);
		id.function = static_cast<u16>((reg.address >> 16) & 0xffff);
		return acpi_os_write_pci_configuration(&id, static_cast<u32>(reg.address & 0xffff), f.reset_value, 8);
	}
	default:
		return AE_SUPPORT;
	}
}

} // extern "C"
