// ACPI PCI hot-plug decisions over plain values: the decoding of the
// platform's hotplug parameter objects ("_HPX" records and "_HPP"), what a
// slot's "_STA" says, whether a namespace object is an ejectable slot and
// whether its slot is shown to users, the address words of "_ADR", the
// bus-number register a dock rewrites, and which resources a slot enable
// could not place. The hot-plug code calls them; the host tests check
// them as tables.
//
// The decoders are templates over the parameter record so that the host
// tests, which cannot read the kernel's PCI headers, decode into a record
// with the same members; the kernel instantiates them with its
// struct hotplug_params.
#pragma once

#include <acpi/acpixf.h>
#include <varno/types.h>

namespace acpiphp_rules {

// Elements of an "_HPX" record of revision 1, type and revision included.
inline constexpr u32 HPX_TYPE0_ELEMENTS = 6;
inline constexpr u32 HPX_TYPE1_ELEMENTS = 5;
inline constexpr u32 HPX_TYPE2_ELEMENTS = 18;
inline constexpr u32 HPP_ELEMENTS = 4;

enum class HpxResult {
	ok,
	malformed,    // not a package, or elements missing or of the wrong type
	bad_revision, // a known type of a revision other than 1
	unknown_type,
};

// How one record (or the first failing one of a package) decoded, with
// its type and revision for the messages.
struct HpxOutcome {
	HpxResult result;
	u64 type;
	u64 revision;
};

constexpr bool all_integers(const union acpi_object *elements, u32 from, u32 to)
{
	for (u32 i = from; i < to; i++)
		if (elements[i].type != ACPI_TYPE_INTEGER)
			return false;
	return true;
}

// A record of `count` elements after its type and revision, all integers.
constexpr bool record_fits(const union acpi_object *record, u32 count)
{
	return record->package.count == count && all_integers(record->package.elements, 2, count);
}

template <typename Params>
HpxOutcome decode_hpx_record(const union acpi_object *record, Params *hpx)
{
	if (!record || record->type != ACPI_TYPE_PACKAGE || record->package.count < 2 ||
	    !all_integers(record->package.elements, 0, 2))
		return {HpxResult::malformed, 0, 0};
	const union acpi_object *fields = record->package.elements;
	const u64 type = fields[0].integer.value;
	const u64 revision = fields[1].integer.value;
	auto value = [fields](u32 i) { return fields[i].integer.value; };
	switch (type) {
	case 0:
		if (revision != 1)
			return {HpxResult::bad_revision, type, revision};
		if (!record_fits(record, HPX_TYPE0_ELEMENTS))
			return {HpxResult::malformed, type, revision};
		hpx->t0 = &hpx->type0_data;
		hpx->t0->revision = static_cast<u32>(revision);
		hpx->t0->cache_line_size = static_cast<u8>(value(2));
		hpx->t0->latency_timer = static_cast<u8>(value(3));
		hpx->t0->enable_serr = static_cast<u8>(value(4));
		hpx->t0->enable_perr = static_cast<u8>(value(5));
		return {HpxResult::ok, type, revision};
	case 1:
		if (revision != 1)
			return {HpxResult::bad_revision, type, revision};
		if (!record_fits(record, HPX_TYPE1_ELEMENTS))
			return {HpxResult::malformed, type, revision};
		hpx->t1 = &hpx->type1_data;
		hpx->t1->revision = static_cast<u32>(revision);
		hpx->t1->max_mem_read = static_cast<u8>(value(2));
		hpx->t1->avg_max_split = static_cast<u8>(value(3));
		hpx->t1->tot_max_split = static_cast<u16>(value(4));
		return {HpxResult::ok, type, revision};
	case 2:
		if (revision != 1)
			return {HpxResult::bad_revision, type, revision};
		if (!record_fits(record, HPX_TYPE2_ELEMENTS))
			return {HpxResult::malformed, type, revision};
		hpx->t2 = &hpx->type2_data;
		hpx->t2->revision = static_cast<u32>(revision);
		hpx->t2->unc_err_mask_and = static_cast<u32>(value(2));
		hpx->t2->unc_err_mask_or = static_cast<u32>(value(3));
		hpx->t2->unc_err_sever_and = static_cast<u32>(value(4));
		hpx->t2->unc_err_sever_or = static_cast<u32>(value(5));
		hpx->t2->cor_err_mask_and = static_cast<u32>(value(6));
		hpx->t2->cor_err_mask_or = static_cast<u32>(value(7));
		hpx->t2->adv_err_cap_and = static_cast<u32>(value(8));
		hpx->t2->adv_err_cap_or = static_cast<u32>(value(9));
		hpx->t2->pci_exp_devctl_and = static_cast<u16>(value(10));
		hpx->t2->pci_exp_devctl_or = static_cast<u16>(value(11));
		hpx->t2->pci_exp_lnkctl_and = static_cast<u16>(value(12));
		hpx->t2->pci_exp_lnkctl_or = static_cast<u16>(value(13));
		hpx->t2->sec_unc_err_sever_and = static_cast<u32>(value(14));
		hpx->t2->sec_unc_err_sever_or = static_cast<u32>(value(15));
		hpx->t2->sec_unc_err_mask_and = static_cast<u32>(value(16));
		hpx->t2->sec_unc_err_mask_or = static_cast<u32>(value(17));
		return {HpxResult::ok, type, revision};
	default:
		return {HpxResult::unknown_type, type, revision};
	}
}

// Every record of an "_HPX" package in order; the first that fails ends
// the decoding with its outcome (what it decoded so far stays in hpx,
// which the caller clears before trying "_HPP").
template <typename Params>
HpxOutcome decode_hpx(const union acpi_object *package, Params *hpx)
{
	if (!package || package->type != ACPI_TYPE_PACKAGE)
		return {HpxResult::malformed, 0, 0};
	for (u32 i = 0; i < package->package.count; i++) {
		const HpxOutcome outcome = decode_hpx_record(&package->package.elements[i], hpx);
		if (outcome.result != HpxResult::ok)
			return outcome;
	}
	return {HpxResult::ok, 0, 0};
}

// "_HPP": exactly four integers, the conventional settings (a type 0
// record of revision 1).
template <typename Params>
bool decode_hpp(const union acpi_object *package, Params *hpp)
{
	if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count != HPP_ELEMENTS ||
	    !all_integers(package->package.elements, 0, HPP_ELEMENTS))
		return false;
	const union acpi_object *fields = package->package.elements;
	hpp->t0 = &hpp->type0_data;
	hpp->t0->revision = 1;
	hpp->t0->cache_line_size = static_cast<u8>(fields[0].integer.value);
	hpp->t0->latency_timer = static_cast<u8>(fields[1].integer.value);
	hpp->t0->enable_serr = static_cast<u8>(fields[2].integer.value);
	hpp->t0->enable_perr = static_cast<u8>(fields[3].integer.value);
	return true;
}

// The status a function that answers in configuration space stands for.
inline constexpr u64 STA_ALL = ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_UI |
			       ACPI_STA_DEVICE_FUNCTIONING;

// Enabled and functioning: the slot's functions can be configured.
constexpr bool slot_status_valid(u64 sta)
{
	constexpr u64 valid = ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_FUNCTIONING;
	return (sta & valid) == valid;
}
// The latch is open (1) while the slot is not shown in the user interface.
constexpr u8 slot_latch_status(u64 sta) { return sta & ACPI_STA_DEVICE_UI ? 0 : 1; }
constexpr u8 slot_adapter_status(u64 sta) { return sta ? 1 : 0; }

// Whether a namespace object is an ejectable slot: it needs "_ADR", and
// then either "_EJ0" or an "_RMV" that evaluated to nonzero.
constexpr bool slot_object_ejectable(bool has_adr, bool has_ej0, bool rmv_evaluated, u64 rmv)
{
	if (!has_adr)
		return false;
	return has_ej0 || (rmv_evaluated && rmv != 0);
}

// Whether a new slot is shown to users: an ejectable object below the
// bridge or a dock is, unless native PCIe hot-plug owns the slot (the
// bridge is a hot-plug capable PCIe port whose root bridge was granted
// native hot-plug control).
constexpr bool slot_exposed(bool ejectable, bool dock, bool native_capable_port, bool native_control_granted)
{
	if (native_capable_port && native_control_granted)
		return false;
	return ejectable || dock;
}

// "_ADR" of a PCI function: the device number in bits 31:16, the function
// in bits 15:0.
constexpr u8 adr_device(u64 adr) { return static_cast<u8>(adr >> 16); }
constexpr u8 adr_function(u64 adr) { return static_cast<u8>(adr); }

// A bridge's bus-number register (configuration offset 0x18) after a dock,
// when its secondary number (byte 1) is not the bus's own start number:
// primary, secondary and subordinate in bytes 0 to 2, the top byte kept.
constexpr bool dock_bus_numbers_stale(u32 reg, u8 start) { return ((reg >> 8) & 0xff) != start; }
constexpr u32 dock_bus_numbers(u32 reg, u8 primary, u8 secondary, u8 subordinate)
{
	return (reg & 0xff000000u) | primary | static_cast<u32>(secondary) << 8 | static_cast<u32>(subordinate) << 16;
}

// A resource a slot enable could not place: of the I/O or memory kind,
// with a size kept in its end but no address.
constexpr bool resource_unassigned(bool io_or_memory, u64 start, u64 end) { return io_or_memory && start == 0 && end != 0; }

} // namespace acpiphp_rules
