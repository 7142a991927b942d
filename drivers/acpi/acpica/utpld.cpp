// Decoding of "_PLD" buffers: four (five from revision 2) little-endian
// dwords of packed bit fields.
#include <acpi/acbuffer.h>
#include <acpi/acpixf.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr u32 bits(u32 dword, unsigned int shift, unsigned int width)
{
	return (dword >> shift) & ((width >= 32) ? 0xffffffffu : ((1u << width) - 1));
}

} // namespace

extern "C" acpi_status acpi_decode_pld_buffer(u8 *in_buffer, acpi_size length, struct acpi_pld_info **return_buffer)
{
	if (!in_buffer || !return_buffer || length < ACPI_PLD_REV1_BUFFER_SIZE)
		return AE_BAD_PARAMETER;
	auto *pld = static_cast<struct acpi_pld_info *>(kzalloc(sizeof(struct acpi_pld_info), GFP_KERNEL));
	if (!pld)
		return AE_NO_MEMORY;
	u32 dword[5] = {};
	memcpy(dword, in_buffer, length >= ACPI_PLD_REV2_BUFFER_SIZE ? ACPI_PLD_REV2_BUFFER_SIZE : ACPI_PLD_REV1_BUFFER_SIZE);
	pld->revision = static_cast<u8>(bits(dword[0], 0, 7));
	pld->ignore_color = static_cast<u8>(bits(dword[0], 7, 1));
	pld->color = bits(dword[0], 8, 24);
	pld->width = static_cast<u16>(bits(dword[1], 0, 16));
	pld->height = static_cast<u16>(bits(dword[1], 16, 16));
	pld->user_visible = static_cast<u8>(bits(dword[2], 0, 1));
	pld->dock = static_cast<u8>(bits(dword[2], 1, 1));
	pld->lid = static_cast<u8>(bits(dword[2], 2, 1));
	pld->panel = static_cast<u8>(bits(dword[2], 3, 3));
	pld->vertical_position = static_cast<u8>(bits(dword[2], 6, 2));
	pld->horizontal_position = static_cast<u8>(bits(dword[2], 8, 2));
	pld->shape = static_cast<u8>(bits(dword[2], 10, 4));
	pld->group_orientation = static_cast<u8>(bits(dword[2], 14, 1));
	pld->group_token = static_cast<u8>(bits(dword[2], 15, 8));
	pld->group_position = static_cast<u8>(bits(dword[2], 23, 8));
	pld->bay = static_cast<u8>(bits(dword[2], 31, 1));
	pld->ejectable = static_cast<u8>(bits(dword[3], 0, 1));
	pld->ospm_eject_required = static_cast<u8>(bits(dword[3], 1, 1));
	pld->cabinet_number = static_cast<u8>(bits(dword[3], 2, 8));
	pld->card_cage_number = static_cast<u8>(bits(dword[3], 10, 8));
	pld->reference = static_cast<u8>(bits(dword[3], 18, 1));
	pld->rotation = static_cast<u8>(bits(dword[3], 19, 4));
	pld->order = static_cast<u8>(bits(dword[3], 23, 5));
	if (pld->revision >= 2 && length >= ACPI_PLD_REV2_BUFFER_SIZE) {
		pld->vertical_offset = static_cast<u16>(bits(dword[4], 0, 16));
		pld->horizontal_offset = static_cast<u16>(bits(dword[4], 16, 16));
	}
	*return_buffer = pld;
	return AE_OK;
}
