// The ACPI DMA lookup's pure rules: the CSRT's layout and its walk, the
// request-line range a resource group gives, how a controller's range
// takes a request line, and the slave channel names.
#pragma once

#include <acpi/actbl.h>
#include <varno/types.h>

// A resource group of the Core System Resource Table; the table is an
// ACPI header followed by groups until its length.
struct [[gnu::packed]] acpi_csrt_group {
	u32 length;    // to the next group
	u32 vendor_id; // four characters
	u32 subvendor_id;
	u16 device_id;
	u16 subdevice_id;
	u16 revision;
	u16 reserved;
	u32 shared_info_length;
};
static_assert(sizeof(struct acpi_csrt_group) == 24);
static_assert(__builtin_offsetof(struct acpi_csrt_group, vendor_id) == 4);
static_assert(__builtin_offsetof(struct acpi_csrt_group, device_id) == 12);
static_assert(__builtin_offsetof(struct acpi_csrt_group, revision) == 16);
static_assert(__builtin_offsetof(struct acpi_csrt_group, shared_info_length) == 20);

// The shared information that follows a group's header.
struct [[gnu::packed]] acpi_csrt_shared_info {
	u16 major_version;
	u16 minor_version;
	u32 mmio_base_low;
	u32 mmio_base_high;
	u32 gsi_interrupt;
	u8 interrupt_polarity;
	u8 interrupt_mode;
	u8 num_channels;
	u8 dma_address_width;
	u16 base_request_line;
	u16 num_handshake_signals;
	u32 max_block_size;
};
static_assert(sizeof(struct acpi_csrt_shared_info) == 28);
static_assert(__builtin_offsetof(struct acpi_csrt_shared_info, mmio_base_low) == 4);
static_assert(__builtin_offsetof(struct acpi_csrt_shared_info, gsi_interrupt) == 12);
static_assert(__builtin_offsetof(struct acpi_csrt_shared_info, num_channels) == 18);
static_assert(__builtin_offsetof(struct acpi_csrt_shared_info, base_request_line) == 20);
static_assert(__builtin_offsetof(struct acpi_csrt_shared_info, num_handshake_signals) == 22);
static_assert(__builtin_offsetof(struct acpi_csrt_shared_info, max_block_size) == 24);

namespace acpi_dma_rules {

inline constexpr u32 csrt_header_size = sizeof(struct acpi_table_header);
inline constexpr u32 shared_info_size = sizeof(struct acpi_csrt_shared_info);

enum class CsrtWalk {
	done,	   // every group was seen
	bad_group, // a group is not well formed: the walk stopped before it
};

// Calls visit(group, shared info) for each group of the table (length
// bytes at table, header included) in order. A group whose shared
// information is not 28 bytes, or that does not fit in what is left of
// the table, ends the walk.
template <typename Visit>
CsrtWalk walk_csrt(const u8 *table, u32 length, Visit visit)
{
	u32 offset = csrt_header_size;
	while (offset < length) {
		if (length - offset < sizeof(struct acpi_csrt_group))
			return CsrtWalk::bad_group;
		const auto *group = reinterpret_cast<const struct acpi_csrt_group *>(table + offset);
		if (group->shared_info_length != shared_info_size)
			return CsrtWalk::bad_group;
		if (group->length < sizeof(struct acpi_csrt_group) + shared_info_size ||
		    group->length > length - offset)
			return CsrtWalk::bad_group;
		visit(group, reinterpret_cast<const struct acpi_csrt_shared_info *>(group + 1));
		offset += group->length;
	}
	return CsrtWalk::done;
}

// Whether a controller's resources (the start of its last memory and of
// its last interrupt resource, 0 when absent) are those of the group.
constexpr bool group_matches(u64 mem, u64 irq, const struct acpi_csrt_shared_info &si)
{
	if (mem == 0 && irq == 0)
		return false;
	return mem == si.mmio_base_low && irq == si.gsi_interrupt;
}

struct RequestLines {
	u16 base;
	u16 end;
};

// The lines base .. base + count - 1 (16-bit arithmetic); false when the
// group gives none (both 0).
constexpr bool request_line_range(u16 base, u16 count, RequestLines *out)
{
	if (base == 0 && count == 0)
		return false;
	out->base = base;
	out->end = static_cast<u16>(base + count - 1);
	return true;
}

enum class LineMatch {
	no_range, // the controller is asked with the line as it is
	outside,  // the controller is skipped
	inside,	  // asked with the line made relative to its base
};

constexpr LineMatch match_request_line(u16 base, u16 end, int slave_id)
{
	if (base == 0 && end == 0)
		return LineMatch::no_range;
	if (slave_id < base || slave_id > end)
		return LineMatch::outside;
	return LineMatch::inside;
}

// The FixedDMA index a slave channel name stands for: "tx" 0, "rx" 1,
// exactly; -1 for any other name.
constexpr int slave_name_index(const char *name)
{
	if (!name || !name[0] || !name[1] || name[2])
		return -1;
	if (name[0] == 't' && name[1] == 'x')
		return 0;
	if (name[0] == 'r' && name[1] == 'x')
		return 1;
	return -1;
}

} // namespace acpi_dma_rules
