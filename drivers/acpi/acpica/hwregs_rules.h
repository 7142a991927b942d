// The fixed hardware's arithmetic: where each bit register lives, how a
// status bit is cleared and a control bit changed, the PM timer's
// elapsed time, the sleep type values of a \_Sx_ package, the global
// lock's handshake in the FACS, and a GPE's place in its block. Pure;
// the kit's hw*.cpp and ev*.cpp call it and the host tests check it.
#pragma once

#include <acpi/acpixf.h>
#include <acpi/actbl.h>

namespace acpi_hw_rules {

// The fixed registers the bit registers live in.
enum class Register : u8 { Pm1Status, Pm1Enable, Pm1Control, Pm2Control };

struct BitRegister {
	Register parent;
	u8 position;
	u16 mask;
};

// Indexed by ACPI_BITREG_*.
constexpr BitRegister bit_registers[] = {
	{Register::Pm1Status, 0, 0x0001},  // TIMER_STATUS
	{Register::Pm1Status, 4, 0x0010},  // BUS_MASTER_STATUS
	{Register::Pm1Status, 5, 0x0020},  // GLOBAL_LOCK_STATUS
	{Register::Pm1Status, 8, 0x0100},  // POWER_BUTTON_STATUS
	{Register::Pm1Status, 9, 0x0200},  // SLEEP_BUTTON_STATUS
	{Register::Pm1Status, 10, 0x0400}, // RT_CLOCK_STATUS
	{Register::Pm1Status, 15, 0x8000}, // WAKE_STATUS
	{Register::Pm1Status, 14, 0x4000}, // PCIEXP_WAKE_STATUS
	{Register::Pm1Enable, 0, 0x0001},  // TIMER_ENABLE
	{Register::Pm1Enable, 5, 0x0020},  // GLOBAL_LOCK_ENABLE
	{Register::Pm1Enable, 8, 0x0100},  // POWER_BUTTON_ENABLE
	{Register::Pm1Enable, 9, 0x0200},  // SLEEP_BUTTON_ENABLE
	{Register::Pm1Enable, 10, 0x0400}, // RT_CLOCK_ENABLE
	{Register::Pm1Enable, 14, 0x4000}, // PCIEXP_WAKE_DISABLE
	{Register::Pm1Control, 0, 0x0001}, // SCI_ENABLE
	{Register::Pm1Control, 1, 0x0002}, // BUS_MASTER_RLD
	{Register::Pm1Control, 2, 0x0004}, // GLOBAL_LOCK_RELEASE
	{Register::Pm1Control, 10, 0x1c00}, // SLEEP_TYPE
	{Register::Pm1Control, 13, 0x2000}, // SLEEP_ENABLE
	{Register::Pm2Control, 0, 0x0001}, // ARB_DISABLE
};
static_assert(sizeof(bit_registers) / sizeof(bit_registers[0]) == ACPI_BITREG_MAX + 1);

// Every fixed event's status bit, for clearing them all at once.
constexpr u16 all_fixed_status = 0x0001 | 0x0010 | 0x0020 | 0x0100 | 0x0200 | 0x0400 | 0x8000 | 0x4000;

// The status and enable bit of each fixed event (ACPI_EVENT_*).
struct FixedEventBits {
	u32 status;
	u32 enable;
};
constexpr FixedEventBits fixed_event_bits[ACPI_NUM_FIXED_EVENTS] = {
	{ACPI_BITREG_TIMER_STATUS, ACPI_BITREG_TIMER_ENABLE},
	{ACPI_BITREG_GLOBAL_LOCK_STATUS, ACPI_BITREG_GLOBAL_LOCK_ENABLE},
	{ACPI_BITREG_POWER_BUTTON_STATUS, ACPI_BITREG_POWER_BUTTON_ENABLE},
	{ACPI_BITREG_SLEEP_BUTTON_STATUS, ACPI_BITREG_SLEEP_BUTTON_ENABLE},
	{ACPI_BITREG_RT_CLOCK_STATUS, ACPI_BITREG_RT_CLOCK_ENABLE},
};

constexpr const BitRegister *bit_register(u32 id)
{
	return id <= ACPI_BITREG_MAX ? &bit_registers[id] : nullptr;
}

// The field's value in a register's contents.
constexpr u32 read_field(const BitRegister &b, u32 contents)
{
	return (contents & b.mask) >> b.position;
}

// What to write to change a field to value. A status register is
// written with only the field's bits, as ones clear it and zeros leave
// the others alone (writing 0 clears nothing: the write is skipped, *write
// false). Enable and control registers keep their other bits.
constexpr u32 write_field(const BitRegister &b, u32 contents, u32 value, bool *write)
{
	const u32 bits = (value << b.position) & b.mask;
	if (b.parent == Register::Pm1Status) {
		*write = bits != 0;
		return bits;
	}
	*write = true;
	return (contents & ~static_cast<u32>(b.mask)) | bits;
}

// The PM1 control value that enters a sleep state: the control bits kept,
// SLP_TYP set to the state's value; SLP_EN in the second write only.
constexpr u32 sleep_control(u32 contents, u8 sleep_type, bool enable)
{
	const u32 kept = contents & ~static_cast<u32>(0x1c00 | 0x2000);
	return kept | (static_cast<u32>(sleep_type & 7) << 10) | (enable ? 0x2000u : 0u);
}

// Microseconds between two PM timer counts, the counter `bits` wide
// (24 or 32), over at most one wrap.
constexpr u32 timer_duration(u32 start, u32 end, u32 bits)
{
	const u64 mask = bits >= 32 ? 0xffffffffull : (1ull << bits) - 1;
	const u64 ticks = (static_cast<u64>(end) - start) & mask;
	return static_cast<u32>(ticks * 1000000ull / ACPI_PM_TIMER_FREQUENCY);
}

// SLP_TYPa and SLP_TYPb of a \_Sx_ package: two integers, or one whose
// low byte is a and next byte b.
inline acpi_status sleep_type_from_package(const union acpi_object *package, u8 *a, u8 *b)
{
	if (!package || package->type != ACPI_TYPE_PACKAGE)
		return AE_AML_OPERAND_TYPE;
	if (package->package.count == 0 || !package->package.elements)
		return AE_AML_OPERAND_VALUE;
	const union acpi_object *e = package->package.elements;
	if (e[0].type != ACPI_TYPE_INTEGER)
		return AE_AML_OPERAND_TYPE;
	if (package->package.count == 1) {
		*a = static_cast<u8>(e[0].integer.value & 7);
		*b = static_cast<u8>((e[0].integer.value >> 8) & 7);
		return AE_OK;
	}
	if (e[1].type != ACPI_TYPE_INTEGER)
		return AE_AML_OPERAND_TYPE;
	*a = static_cast<u8>(e[0].integer.value & 7);
	*b = static_cast<u8>(e[1].integer.value & 7);
	return AE_OK;
}

// The global lock dword: bit 0 pending, bit 1 owned. Taking it sets
// owned, and pending when someone holds it already; it is ours when it
// was free.
struct LockStep {
	u32 next;
	bool done; // acquired / release needs no signal
};
constexpr LockStep global_lock_acquire(u32 old)
{
	u32 next = (old & ~ACPI_GLOCK_PENDING) | ACPI_GLOCK_OWNED;
	if (old & ACPI_GLOCK_OWNED)
		next |= ACPI_GLOCK_PENDING;
	return {next, !(old & ACPI_GLOCK_OWNED)};
}
// Releasing clears both bits; when pending was set the firmware waits for
// GBL_RLS (done false).
constexpr LockStep global_lock_release(u32 old)
{
	return {old & ~(ACPI_GLOCK_PENDING | ACPI_GLOCK_OWNED), !(old & ACPI_GLOCK_PENDING)};
}

// A GPE's place in a block of register_count status/enable byte pairs
// whose first GPE is base: the register index and the bit in it, or false
// when the block does not hold it.
constexpr bool gpe_position(u32 base, u32 register_count, u32 gpe_number, u32 *index, u8 *mask)
{
	if (gpe_number < base || gpe_number - base >= register_count * 8u)
		return false;
	*index = (gpe_number - base) / 8;
	*mask = static_cast<u8>(1u << ((gpe_number - base) % 8));
	return true;
}

// A GPE method's name: "_Lxx" (level) or "_Exx" (edge), xx the GPE number
// in hexadecimal (either case). Gives the number and whether it is level.
constexpr bool gpe_method_name(const char *name, u32 *gpe_number, bool *level)
{
	if (name[0] != '_' || (name[1] != 'L' && name[1] != 'E'))
		return false;
	u32 value = 0;
	for (int i = 2; i < 4; ++i) {
		const char c = name[i];
		u32 digit;
		if (c >= '0' && c <= '9')
			digit = static_cast<u32>(c - '0');
		else if (c >= 'A' && c <= 'F')
			digit = static_cast<u32>(c - 'A' + 10);
		else if (c >= 'a' && c <= 'f')
			digit = static_cast<u32>(c - 'a' + 10);
		else
			return false;
		value = value * 16 + digit;
	}
	*gpe_number = value;
	*level = name[1] == 'L';
	return true;
}

// The _SST indicator for a sleep state.
constexpr u32 SST_INDICATOR_OFF = 0, SST_WORKING = 1, SST_WAKING = 2, SST_SLEEPING = 3, SST_SLEEP_CONTEXT = 4;
constexpr u32 sst_for_state(u8 state)
{
	switch (state) {
	case ACPI_STATE_S0:
		return SST_WORKING;
	case ACPI_STATE_S1:
	case ACPI_STATE_S2:
	case ACPI_STATE_S3:
		return SST_SLEEPING;
	case ACPI_STATE_S4:
		return SST_SLEEP_CONTEXT;
	default:
		return SST_INDICATOR_OFF;
	}
}

// Whether a generic address can be read as a register: SystemIO or
// SystemMemory, a width of 8, 16, 32 or 64 bits, a non-zero address.
constexpr acpi_status validate_register(const struct acpi_generic_address *reg, u32 *width)
{
	if (!reg)
		return AE_BAD_PARAMETER;
	if (!reg->address)
		return AE_BAD_ADDRESS;
	if (reg->space_id != ACPI_ADR_SPACE_SYSTEM_IO && reg->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return AE_SUPPORT;
	const u32 w = reg->bit_width;
	if (w != 8 && w != 16 && w != 32 && w != 64)
		return AE_SUPPORT;
	*width = w;
	return AE_OK;
}

} // namespace acpi_hw_rules
