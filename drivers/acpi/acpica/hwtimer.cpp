// The PM timer: a free-running 3.579545 MHz counter, 24 or 32 bits wide
// (FADT flag TMR_VAL_EXT), read through its generic address.
#include <acpi/acpixf.h>

#include "achware.h"

namespace {

constexpr u32 FADT_32BIT_TIMER = 1u << 8;

bool have_timer()
{
	return acpi_gbl_FADT_loaded() && acpi_gbl_FADT.xpm_timer_block.address;
}

u32 timer_bits()
{
	return acpi_gbl_FADT.flags & FADT_32BIT_TIMER ? 32 : 24;
}

} // namespace

extern "C" {

acpi_status acpi_get_timer_resolution(u32 *resolution)
{
	if (!resolution)
		return AE_BAD_PARAMETER;
	if (!have_timer())
		return AE_SUPPORT;
	*resolution = timer_bits();
	return AE_OK;
}

acpi_status acpi_get_timer(u32 *ticks)
{
	if (!ticks)
		return AE_BAD_PARAMETER;
	if (!have_timer())
		return AE_SUPPORT;
	u64 value = 0;
	if (acpi_status status = acpi_hw::read_gas(acpi_gbl_FADT.xpm_timer_block, 32, 0, &value); ACPI_FAILURE(status))
		return status;
	*ticks = static_cast<u32>(value) & (timer_bits() == 32 ? 0xffffffffu : 0x00ffffffu);
	return AE_OK;
}

acpi_status acpi_get_timer_duration(u32 start_ticks, u32 end_ticks, u32 *time_elapsed)
{
	if (!time_elapsed)
		return AE_BAD_PARAMETER;
	if (!have_timer())
		return AE_SUPPORT;
	*time_elapsed = acpi_hw_rules::timer_duration(start_ticks, end_ticks, timer_bits());
	return AE_OK;
}

} // extern "C"
