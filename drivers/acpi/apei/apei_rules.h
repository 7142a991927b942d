// The pure rules of the platform error interfaces: register descriptions
// checked before any access, register fields, the action-table walk, the
// merging and cutting of claimed ranges, the error-source table's entry
// lengths, the serialisation store's statuses and table check, and the
// generic error sources' severities, cache choice and hand-over
// decisions. The kernel calls these; the host tests prove them.
#pragma once

#include <acpi/actbl.h>
#include <varno/cper.h>
#include <varno/errno.h>
#include <varno/types.h>

namespace apei_rules {

// ---- Register descriptions ----

enum class GarError { ok, address, access_size, width_offset, space };

// Checks a register description and gives the access size in bits. A
// 32- or 64-bit register at offset 0, aligned to its size, is accessed
// whole even when the description asks for narrower accesses: firmware
// gets that field wrong often enough.
constexpr GarError check_gar(const struct acpi_generic_address &reg, int *access_bit_width)
{
	const u64 address = reg.address;
	if (!address)
		return GarError::address;
	const u8 access_width = reg.access_width;
	if (access_width < 1 || access_width > 4)
		return GarError::access_size;
	int bits = 1 << (access_width + 2);
	const u8 bit_width = reg.bit_width, bit_offset = reg.bit_offset;
	if (bit_width == 32 && bit_offset == 0 && (address & 0x3) == 0 && bits < 32)
		bits = 32;
	else if (bit_width == 64 && bit_offset == 0 && (address & 0x7) == 0 && bits < 64)
		bits = 64;
	if (bit_width + bit_offset > bits)
		return GarError::width_offset;
	if (reg.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && reg.space_id != ACPI_ADR_SPACE_SYSTEM_IO)
		return GarError::space;
	if (access_bit_width)
		*access_bit_width = bits;
	return GarError::ok;
}

constexpr const char *gar_error_text(GarError e)
{
	switch (e) {
	case GarError::address:
		return "Invalid physical address in GAR";
	case GarError::access_size:
		return "Invalid access size code in GAR";
	case GarError::width_offset:
		return "Invalid bit width + offset in GAR";
	case GarError::space:
		return "Invalid address space type in GAR";
	default:
		return "";
	}
}

// A field of a register: the bits of mask, bit_offset up.
constexpr u64 field_read(u64 reg, u8 bit_offset, u64 mask)
{
	return bit_offset < 64 ? (reg >> bit_offset) & mask : 0;
}

// The register value that writes val into the field; with preserve, the
// bits outside the field keep their value in old.
constexpr u64 field_write(u64 old, u64 val, u8 bit_offset, u64 mask, bool preserve)
{
	if (bit_offset >= 64)
		return preserve ? old : 0;
	u64 v = (val & mask) << bit_offset;
	if (preserve)
		v |= old & ~(mask << bit_offset);
	return v;
}

// ---- The action-table walk ----

// Runs the entries of one action in instruction-pointer order. Table
// provides: entries(), action_of(i), run(i) (a negative error, 1 when the
// instruction set the pointer itself, else 0; -EINVAL for an unknown
// instruction) and the instruction pointer ip(). A backward jump restarts
// the walk at the first entry, a forward one skips entries. -ENOENT when
// no entry of the action ran. A table that jumps back forever is cut off
// after max_steps instructions with -EIO rather than hang the caller.
inline constexpr u32 max_steps = 65536;

template <typename Table>
int run_action(Table &t, u8 action)
{
	t.ip() = 0;
	bool ran = false;
	u32 ctx_ip = 0, steps = 0;
	for (u32 i = 0; i < t.entries();) {
		if (t.action_of(i) != action) {
			i++;
			continue;
		}
		if (ctx_ip == t.ip()) {
			if (++steps > max_steps)
				return -EIO;
			const int rc = t.run(i);
			if (rc < 0)
				return rc;
			ran = true;
			if (rc != 1)
				t.ip()++;
		}
		ctx_ip++;
		i++;
		if (t.ip() < ctx_ip) {
			ctx_ip = 0;
			i = 0;
		}
	}
	return ran ? 0 : -ENOENT;
}

// ---- Claimed ranges, [start, end) ----

// Lists of ranges on an allocator of the caller: Ops gives node type
// Node {start, end, next}, alloc() (null on failure) and release(node).
// Adding merges a range with every range it overlaps or touches.
template <typename Ops>
int res_add(typename Ops::Node **head, unsigned long start, unsigned long end)
{
	using Node = typename Ops::Node;
	if (end <= start)
		return 0;
	for (;;) {
		Node **link = head;
		bool grown = false;
		for (Node *n = *link; n; link = &n->next, n = *link) {
			if (n->end < start || end < n->start)
				continue;
			if (n->start <= start && n->end >= end)
				return 0;
			start = start < n->start ? start : n->start;
			end = end > n->end ? end : n->end;
			*link = n->next;
			Ops::release(n);
			grown = true;
			break;
		}
		if (!grown)
			break;
	}
	Node *n = Ops::alloc();
	if (!n)
		return -ENOMEM;
	n->start = start;
	n->end = end;
	n->next = *head;
	*head = n;
	return 0;
}

// Takes every range of sub out of *head.
template <typename Ops>
int res_sub(typename Ops::Node **head, const typename Ops::Node *sub)
{
	using Node = typename Ops::Node;
	for (Node **link = head; *link;) {
		Node *n = *link;
		bool removed = false;
		for (const Node *s = sub; s; s = s->next) {
			if (n->end <= s->start || s->end <= n->start)
				continue;
			if (s->start <= n->start && s->end >= n->end) {
				*link = n->next;
				Ops::release(n);
				removed = true;
				break;
			}
			if (n->start < s->start && n->end > s->end) {
				Node *after = Ops::alloc();
				if (!after)
					return -ENOMEM;
				after->start = s->end;
				after->end = n->end;
				after->next = n->next;
				n->end = s->start;
				n->next = after;
			} else if (n->start < s->start) {
				n->end = s->start;
			} else {
				n->start = s->end;
			}
		}
		if (!removed)
			link = &(*link)->next;
	}
	return 0;
}

template <typename Ops>
void res_fini(typename Ops::Node **head)
{
	while (typename Ops::Node *n = *head) {
		*head = n->next;
		Ops::release(n);
	}
}

// ---- The hardware error source table ----

inline constexpr unsigned int ia_error_bank_size = 28;

// The length of an entry by its type, 0 for an unused or reserved type.
// avail is what the table has left from the entry on: the bank count of
// the machine-check types is only read when it lies inside.
constexpr unsigned int hest_entry_length(const u8 *entry, unsigned long avail)
{
	if (avail < 4)
		return 0;
	const u16 type = static_cast<u16>(entry[0] | (entry[1] << 8));
	switch (type) {
	case 0:
		return avail > 32 ? 40 + ia_error_bank_size * entry[32] : 40;
	case 1:
		return avail > 44 ? 48 + ia_error_bank_size * entry[44] : 48;
	case 2:
		return 20;
	case 6:
		return 48;
	case 7:
		return 44;
	case 8:
		return 56;
	case 9:
		return 64;
	default:
		return 0;
	}
}

// ---- The serialisation store ----

constexpr int erst_errno(u64 status)
{
	switch (status) {
	case 0:
		return 0;
	case 1:
		return -ENOSPC;
	case 2:
		return -ENODEV;
	case 4:
	case 5:
		return -ENOENT;
	default:
		return -EINVAL;
	}
}

constexpr bool erst_table_valid(u32 length, u32 header_length, u32 entries)
{
	if (header_length != 48 && header_length != 12)
		return false;
	if (length < 48)
		return false;
	return entries == (length - 48) / 32;
}

inline constexpr u64 erst_max_stall_us = 50;

constexpr u64 erst_stall_us(u64 requested)
{
	return requested > erst_max_stall_us ? erst_max_stall_us : requested;
}

// The next capacity of the record-id cache: doubled, at least 16, at
// most 1024; 0 when full.
inline constexpr int erst_cache_max = 1024;
constexpr int erst_cache_grow(int size)
{
	if (size >= erst_cache_max)
		return 0;
	int n = size * 2;
	if (n < 16)
		n = 16;
	return n > erst_cache_max ? erst_cache_max : n;
}

// Drops the deleted (all-ones) ids, keeping order; the new length.
constexpr int erst_cache_compact(u64 *entries, int len)
{
	int w = 0;
	for (int i = 0; i < len; i++)
		if (entries[i] != 0xffffffffffffffffULL)
			entries[w++] = entries[i];
	return w;
}

// ---- Generic error sources ----

enum class GhesSev { no = 0, corrected = 1, recoverable = 2, panic = 3 };

constexpr GhesSev ghes_severity(u32 cper_severity)
{
	switch (cper_severity) {
	case CPER_SEV_RECOVERABLE:
		return GhesSev::recoverable;
	case CPER_SEV_FATAL:
		return GhesSev::panic;
	case CPER_SEV_CORRECTED:
		return GhesSev::corrected;
	case CPER_SEV_INFORMATIONAL:
		return GhesSev::no;
	default:
		return GhesSev::panic;
	}
}

inline constexpr u32 estatus_header_len = 20;
inline constexpr u32 ghes_estatus_max_size = 65536;

// The length of a status block from its header, computed wide so that
// firmware values cannot wrap.
constexpr u64 estatus_len(const struct acpi_generic_status &s)
{
	if (s.raw_data_length)
		return static_cast<u64>(s.raw_data_offset) + s.raw_data_length;
	return estatus_header_len + static_cast<u64>(s.data_length);
}

// The bytes an NMI source asks the record pool to hold.
constexpr u64 ghes_prealloc_size(u32 records_to_preallocate, u32 block_len)
{
	const u64 n = records_to_preallocate ? records_to_preallocate : 1;
	const u64 size = n * block_len;
	return size < 65536 ? size : 65536;
}

// Which memory failure a memory-error section asks for: -1 none, else
// the flags to queue it with.
inline constexpr u8 gdata_flag_threshold_exceeded = 0x8;
inline constexpr u8 gdata_flag_reset = 0x4;
constexpr int memory_failure_flags(GhesSev record, GhesSev section, u8 gdata_flags, int soft_offline_flag)
{
	if (section == GhesSev::corrected && (gdata_flags & gdata_flag_threshold_exceeded))
		return soft_offline_flag;
	if (record == GhesSev::recoverable && section == GhesSev::recoverable)
		return 0;
	return -1;
}

inline constexpr u64 cper_pcie_valid_device_id = 0x08;
inline constexpr u64 cper_pcie_valid_aer_info = 0x80;
constexpr bool pcie_recovers(GhesSev record, GhesSev section, u64 validation_bits)
{
	return record == GhesSev::recoverable && section == GhesSev::recoverable &&
	       (validation_bits & cper_pcie_valid_device_id) && (validation_bits & cper_pcie_valid_aer_info);
}

// The de-duplication cache's choice of a slot for a new entry: the first
// empty or expired one (age at least the expiry), else the one with the
// largest age / (count + 1), the first of equals. ages[i] < 0 marks an
// empty slot.
inline constexpr u64 ghes_cache_expire_ns = 10000000000ULL;
constexpr int ghes_cache_victim(const s64 *ages, const int *counts, int slots)
{
	for (int i = 0; i < slots; i++)
		if (ages[i] < 0 || static_cast<u64>(ages[i]) >= ghes_cache_expire_ns)
			return i;
	int best = 0;
	u64 best_age = 0;
	for (int i = 0; i < slots; i++) {
		const u64 age = static_cast<u64>(ages[i]) / static_cast<u64>(counts[i] + 1);
		if (age > best_age) {
			best_age = age;
			best = i;
		}
	}
	return best;
}

// ---- The extended error log ----

inline constexpr u64 extlog_entry_valid = 1ULL << 63;
inline constexpr u64 extlog_entry_addr_mask = (1ULL << 52) - 1;

// The slot address of an L1 entry, 0 when the entry is not valid.
constexpr u64 extlog_slot(u64 entry)
{
	return (entry & extlog_entry_valid) ? entry & extlog_entry_addr_mask : 0;
}

constexpr u64 extlog_index(u32 apicid, u32 entries_per_cpu, u32 bank)
{
	return static_cast<u64>(apicid) * entries_per_cpu + bank;
}

constexpr bool extlog_l1_aligned(u64 phys)
{
	return (phys & 0xfff) == 0;
}

} // namespace apei_rules
