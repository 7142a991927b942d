// VT-d without the hardware: the firmware's DMAR table formats and their
// walks, the unit's register map and the decoding of its capability,
// status and fault registers, the invalidation descriptors, and the
// interrupt-remapping entry, routing-entry and message formats.
//
// Everything here is freestanding, allocation-free and reads only what it
// is given, so that the host tests check the very routines the kernel runs
// (drivers/iommu/dmar.cpp, drivers/iommu/intel_irq_remapping.cpp).
#pragma once

#include <varno/types.h>

// ---------------------------------------------------------------------
// The DMAR table (little-endian, offsets in bytes).

// The standard 36-byte ACPI header, as DMAR fixtures and walks read it.
struct acpi_dmar_table_header {
	char signature[4];
	u32 length;
	u8 revision;
	u8 checksum;
	char oem_id[6];
	char oem_table_id[8];
	u32 oem_revision;
	char asl_compiler_id[4];
	u32 asl_compiler_revision;
} __attribute__((packed));
static_assert(sizeof(acpi_dmar_table_header) == 36);

struct acpi_table_dmar {
	struct acpi_dmar_table_header header;
	u8 width; // host address width minus one
	u8 flags; // ACPI_DMAR_INTR_REMAP, ACPI_DMAR_X2APIC_OPT_OUT
	u8 reserved[10];
} __attribute__((packed));
static_assert(sizeof(acpi_table_dmar) == 48);
static_assert(__builtin_offsetof(acpi_table_dmar, width) == 36);
static_assert(__builtin_offsetof(acpi_table_dmar, flags) == 37);

inline constexpr u8 ACPI_DMAR_INTR_REMAP = 1 << 0;
inline constexpr u8 ACPI_DMAR_X2APIC_OPT_OUT = 1 << 1;

enum acpi_dmar_type : u16 {
	ACPI_DMAR_TYPE_HARDWARE_UNIT = 0,
	ACPI_DMAR_TYPE_RESERVED_MEMORY = 1,
	ACPI_DMAR_TYPE_ATSR = 2,
	ACPI_DMAR_HARDWARE_AFFINITY = 3,
	ACPI_DMAR_TYPE_ANDD = 4,
};

// Every remapping structure starts with this.
struct acpi_dmar_header {
	u16 type;
	u16 length; // the whole structure
} __attribute__((packed));
static_assert(sizeof(acpi_dmar_header) == 4);

// DRHD: one remapping unit.
struct acpi_dmar_hardware_unit {
	struct acpi_dmar_header header;
	u8 flags;
	u8 reserved;
	u16 segment;
	u64 address; // register base
} __attribute__((packed));
static_assert(sizeof(acpi_dmar_hardware_unit) == 16);
static_assert(__builtin_offsetof(acpi_dmar_hardware_unit, flags) == 4);
static_assert(__builtin_offsetof(acpi_dmar_hardware_unit, segment) == 6);
static_assert(__builtin_offsetof(acpi_dmar_hardware_unit, address) == 8);

// The unit serves every device of its segment no other unit claims.
inline constexpr u8 ACPI_DMAR_INCLUDE_ALL = 1 << 0;

// RMRR: memory a device keeps using for DMA.
struct acpi_dmar_reserved_memory {
	struct acpi_dmar_header header;
	u16 reserved;
	u16 segment;
	u64 base_address;
	u64 end_address; // inclusive
} __attribute__((packed));
static_assert(sizeof(acpi_dmar_reserved_memory) == 24);
static_assert(__builtin_offsetof(acpi_dmar_reserved_memory, segment) == 6);
static_assert(__builtin_offsetof(acpi_dmar_reserved_memory, base_address) == 8);
static_assert(__builtin_offsetof(acpi_dmar_reserved_memory, end_address) == 16);

// ATSR: root ports whose devices may use ATS.
struct acpi_dmar_atsr {
	struct acpi_dmar_header header;
	u8 flags;
	u8 reserved;
	u16 segment;
} __attribute__((packed));
static_assert(sizeof(acpi_dmar_atsr) == 8);
static_assert(__builtin_offsetof(acpi_dmar_atsr, flags) == 4);
static_assert(__builtin_offsetof(acpi_dmar_atsr, segment) == 6);

inline constexpr u8 ACPI_DMAR_ALL_PORTS = 1 << 0;

// RHSA: the memory node of a unit.
struct acpi_dmar_rhsa {
	struct acpi_dmar_header header;
	u32 reserved;
	u64 base_address; // a DRHD's register base
	u32 proximity_domain;
} __attribute__((packed));
static_assert(sizeof(acpi_dmar_rhsa) == 20);
static_assert(__builtin_offsetof(acpi_dmar_rhsa, base_address) == 8);
static_assert(__builtin_offsetof(acpi_dmar_rhsa, proximity_domain) == 16);

// ANDD: an ACPI-namespace device named by scope entries.
struct acpi_dmar_andd {
	struct acpi_dmar_header header;
	u8 reserved[3];
	u8 device_number;
	char object_name[1]; // NUL-terminated, up to the structure's end
} __attribute__((packed));
static_assert(__builtin_offsetof(acpi_dmar_andd, device_number) == 7);
static_assert(__builtin_offsetof(acpi_dmar_andd, object_name) == 8);

struct acpi_dmar_device_scope {
	u8 entry_type;
	u8 length;
	u16 reserved;
	u8 enumeration_id;
	u8 bus; // start bus
} __attribute__((packed));
static_assert(sizeof(acpi_dmar_device_scope) == 6);
static_assert(__builtin_offsetof(acpi_dmar_device_scope, enumeration_id) == 4);
static_assert(__builtin_offsetof(acpi_dmar_device_scope, bus) == 5);

// One bridge hop down from the start bus.
struct acpi_dmar_pci_path {
	u8 device;
	u8 function;
} __attribute__((packed));
static_assert(sizeof(acpi_dmar_pci_path) == 2);

enum acpi_dmar_scope_type : u8 {
	ACPI_DMAR_SCOPE_TYPE_NOT_USED = 0,
	ACPI_DMAR_SCOPE_TYPE_ENDPOINT = 1,
	ACPI_DMAR_SCOPE_TYPE_BRIDGE = 2,
	ACPI_DMAR_SCOPE_TYPE_IOAPIC = 3,
	ACPI_DMAR_SCOPE_TYPE_HPET = 4,
	ACPI_DMAR_SCOPE_TYPE_NAMESPACE = 5,
};

// ---------------------------------------------------------------------
// Unit registers (offsets from the unit's base).

namespace dmar_reg {
inline constexpr unsigned version = 0x00;
inline constexpr unsigned cap = 0x08;
inline constexpr unsigned ecap = 0x10;
inline constexpr unsigned gcmd = 0x18;
inline constexpr unsigned gsts = 0x1C;
inline constexpr unsigned rtaddr = 0x20;
inline constexpr unsigned ccmd = 0x28;
inline constexpr unsigned fsts = 0x34;
inline constexpr unsigned fectl = 0x38;
inline constexpr unsigned fedata = 0x3C;
inline constexpr unsigned feaddr = 0x40;
inline constexpr unsigned feuaddr = 0x44;
inline constexpr unsigned pmen = 0x64;
inline constexpr unsigned iqh = 0x80;
inline constexpr unsigned iqt = 0x88;
inline constexpr unsigned iqa = 0x90;
inline constexpr unsigned irta = 0xB8;
} // namespace dmar_reg

// Global command bit n is reported by global status bit n.
namespace dmar_gcmd {
inline constexpr u32 te = 1u << 31;   // translation enable
inline constexpr u32 srtp = 1u << 30; // set root-table pointer
inline constexpr u32 wbf = 1u << 27;  // write-buffer flush (status: pending)
inline constexpr u32 qie = 1u << 26;  // queued invalidation enable
inline constexpr u32 ire = 1u << 25;  // interrupt remapping enable
inline constexpr u32 sirtp = 1u << 24; // set interrupt-remapping-table pointer
inline constexpr u32 cfi = 1u << 23;  // compatibility-format interrupts
} // namespace dmar_gcmd

namespace dmar_fsts {
inline constexpr u32 pfo = 1u << 0; // primary fault overflow
inline constexpr u32 ppf = 1u << 1; // primary pending fault
inline constexpr u32 iqe = 1u << 4; // invalidation queue error
inline constexpr u32 ice = 1u << 5; // invalidation completion error
inline constexpr u32 ite = 1u << 6; // invalidation time-out error
} // namespace dmar_fsts

inline constexpr u32 DMAR_FECTL_IM = 1u << 31; // fault interrupt mask
inline constexpr u32 DMAR_PMEN_EPM = 1u << 31; // enable protected memory
inline constexpr u32 DMAR_PMEN_PRS = 1u << 0;  // protected region status

// Register-based invalidation commands.
inline constexpr u64 DMA_CCMD_ICC = 1ull << 63;
inline constexpr u64 DMA_CCMD_GLOBAL_INVL = 1ull << 61;
inline constexpr u64 DMA_CCMD_DOMAIN_INVL = 2ull << 61;
inline constexpr u64 DMA_CCMD_DEVICE_INVL = 3ull << 61;
inline constexpr u64 DMA_TLB_IVT = 1ull << 63;
inline constexpr u64 DMA_TLB_GLOBAL_FLUSH = 1ull << 60;
inline constexpr u64 DMA_TLB_DSI_FLUSH = 2ull << 60;
inline constexpr u64 DMA_TLB_PSI_FLUSH = 3ull << 60;
inline constexpr u64 DMA_TLB_DRAIN_WRITE = 1ull << 48;
inline constexpr u64 DMA_TLB_IH_NONLEAF = 1ull << 6; // invalidation hint in the IVA register

// Descriptors of the invalidation queue: 256 of 16 bytes in one page.
inline constexpr int QI_LENGTH = 256;
inline constexpr int QI_DESC_SIZE = 16;

enum class qi_status : int { free = 0, in_use = 1, done = 2, abort = 3 };

struct qi_desc {
	u64 low, high;
};
static_assert(sizeof(qi_desc) == QI_DESC_SIZE);

// An interrupt-remapping table entry (IRTE): two 64-bit halves, each
// written by the unit's readers as one store (see irte_halves).
struct irte {
	// Low half.
	u64 present : 1;
	u64 fpd : 1;	      // fault processing disable
	u64 dst_mode : 1;     // 1 logical, 0 physical destination
	u64 redir_hint : 1;
	u64 trigger_mode : 1;
	u64 dlvry_mode : 3;
	u64 avail : 4;	      // available to software
	u64 reserved_1 : 4;
	u64 vector : 8;
	u64 reserved_2 : 8;
	u64 dest_id : 32;     // xAPIC mode: the APIC id in bits 8..15
	// High half.
	u64 sid : 16;	      // source identifier
	u64 sq : 2;	      // source-id qualifier
	u64 svt : 2;	      // source validation type
	u64 reserved_3 : 44;
};
static_assert(sizeof(irte) == 16);

inline constexpr int INTR_REMAP_TABLE_ENTRIES = 65536;
inline constexpr int INTR_REMAP_PAGE_ORDER = 8;
inline constexpr u64 IR_X2APIC_MODE = 1ull << 11; // in the table address register
inline constexpr u64 INTR_REMAP_TABLE_REG_SIZE = 0xF;

// Source-validation types and qualifiers of an IRTE.
inline constexpr unsigned SVT_NO_VERIFY = 0;
inline constexpr unsigned SVT_VERIFY_SID_SQ = 1;
inline constexpr unsigned SVT_VERIFY_BUS = 2;
inline constexpr unsigned SQ_ALL_16 = 0;
inline constexpr unsigned SQ_13_IGNORE_3 = 3;

// VT-d page size and the address widths of DMA domains.
inline constexpr int VTD_PAGE_SHIFT = 12;
inline constexpr u64 VTD_PAGE_SIZE = 1ull << VTD_PAGE_SHIFT;
inline constexpr int DEFAULT_DOMAIN_ADDRESS_WIDTH = 48;
inline constexpr int MAX_AGAW_WIDTH = 64;

namespace dmar_rules {

// Bits lo..hi of v.
constexpr u64 bits(u64 v, unsigned lo, unsigned hi)
{
	return (v >> lo) & (hi - lo >= 63 ? ~0ull : (1ull << (hi - lo + 1)) - 1);
}

// ---------------------------------------------------------------------
// Capability and extended capability registers: the fields this driver
// reads.

constexpr bool cap_rwbf(u64 cap) { return bits(cap, 4, 4); }
constexpr unsigned cap_sagaw(u64 cap) { return unsigned(bits(cap, 8, 12)); }
constexpr unsigned cap_fault_reg_offset(u64 cap) { return unsigned(bits(cap, 24, 33)) * 16; }
constexpr unsigned cap_num_fault_regs(u64 cap) { return unsigned(bits(cap, 40, 47)) + 1; }
constexpr bool cap_write_drain(u64 cap) { return bits(cap, 54, 54); }
constexpr bool cap_read_drain(u64 cap) { return bits(cap, 55, 55); }

constexpr bool ecap_coherent(u64 ecap) { return bits(ecap, 0, 0); }
constexpr bool ecap_qis(u64 ecap) { return bits(ecap, 1, 1); }
constexpr bool ecap_ir_support(u64 ecap) { return bits(ecap, 3, 3); }
constexpr bool ecap_eim_support(u64 ecap) { return bits(ecap, 4, 4); }
constexpr unsigned ecap_iotlb_offset(u64 ecap) { return unsigned(bits(ecap, 8, 17)) * 16; }
constexpr unsigned ecap_max_handle_mask(u64 ecap) { return unsigned(bits(ecap, 20, 23)); }

// Bytes of register space a unit has, rounded up to 4 KiB: the larger of
// the end of its IOTLB registers and the end of its fault-recording
// registers, at least one page.
constexpr u64 register_block_size(u64 cap, u64 ecap)
{
	u64 iotlb_end = 16 * (bits(ecap, 8, 17) + bits(ecap, 24, 31) + 1);
	u64 fault_end = 16 * (bits(cap, 24, 33) + bits(cap, 40, 47) + 1);
	u64 end = iotlb_end > fault_end ? iotlb_end : fault_end;
	end = (end + 4095) & ~4095ull;
	return end < 4096 ? 4096 : end;
}

// The largest supported address-width index at or below the one covering
// `width` bits (see iommu_calculate_agaw): index i covers 30 + 9i bits.
constexpr int agaw_for_width(u64 cap, int width)
{
	int agaw = (width - 30 + 8) / 9;
	unsigned sagaw = cap_sagaw(cap);
	for (; agaw >= 0; agaw--)
		if (agaw < 5 && (sagaw & (1u << agaw)))
			break;
	return agaw;
}

// Time-stamp counts of the ten seconds a unit is given to complete a
// command. Before the counter is calibrated its rate is unknown: 1 GHz is
// assumed, which still bounds the wait (a faster counter shortens it, a
// slower one lengthens it) instead of giving the hardware no time at all.
constexpr u64 operation_timeout_cycles(unsigned tsc_khz)
{
	return u64(tsc_khz ? tsc_khz : 1000000u) * 10000;
}

// What the global status says the firmware left on, as the command bits
// that the shadow of the global command register must keep.
constexpr u32 gcmd_from_status(u32 gsts)
{
	return gsts & (dmar_gcmd::ire | dmar_gcmd::te | dmar_gcmd::qie);
}

// ---------------------------------------------------------------------
// Walking the table. A structure is taken only when its header, its whole
// length and its type's fixed part lie inside the table; a zero length is
// reported to the caller, which ends the walk.

// The structures of a table whose header gives `length` bytes run from
// its fixed part to that length; false for a table shorter than its
// fixed part (nothing of it past the ACPI header may then be read).
inline bool table_structures(const void *table, u32 length, const u8 **start, const u8 **end)
{
	if (length < sizeof(acpi_table_dmar))
		return false;
	*start = static_cast<const u8 *>(table) + sizeof(acpi_table_dmar);
	*end = static_cast<const u8 *>(table) + length;
	return true;
}

// The bytes a structure of `type` has before its device scopes (or its
// name): its fields are read only when it is at least this long.
constexpr unsigned structure_min_length(u16 type)
{
	switch (type) {
	case ACPI_DMAR_TYPE_HARDWARE_UNIT:
		return sizeof(acpi_dmar_hardware_unit);
	case ACPI_DMAR_TYPE_RESERVED_MEMORY:
		return sizeof(acpi_dmar_reserved_memory);
	case ACPI_DMAR_TYPE_ATSR:
		return sizeof(acpi_dmar_atsr);
	case ACPI_DMAR_HARDWARE_AFFINITY:
		return sizeof(acpi_dmar_rhsa);
	case ACPI_DMAR_TYPE_ANDD:
		return __builtin_offsetof(acpi_dmar_andd, object_name);
	default:
		return sizeof(acpi_dmar_header);
	}
}

// Calls fn(header) for every structure of the table [start, end); fn
// answers 0 to go on, anything else to stop with that value. zero_fn()
// answers the value for a zero-length structure. A structure running past
// the end, or shorter than its type's fixed part, is not handed to fn: the
// walk stops there and sets *malformed.
template <typename Fn, typename ZeroFn>
int walk_structures(const u8 *start, const u8 *end, Fn &&fn, ZeroFn &&zero_fn, bool *malformed)
{
	const u8 *p = start;
	*malformed = false;
	while (p < end) {
		if (end - p < static_cast<long>(sizeof(acpi_dmar_header))) {
			*malformed = true;
			return 0;
		}
		auto *h = reinterpret_cast<const acpi_dmar_header *>(p);
		if (h->length == 0)
			return zero_fn();
		if (h->length > end - p || h->length < structure_min_length(h->type)) {
			*malformed = true;
			return 0;
		}
		if (int r = fn(h))
			return r;
		p += h->length;
	}
	return 0;
}

// Device scope entries of one structure, [start, end). An entry whose
// length is below the fixed part (or 0) ends the walk: it could never
// advance it.
template <typename Fn>
void for_each_scope(const u8 *start, const u8 *end, Fn &&fn)
{
	const u8 *p = start;
	while (p + sizeof(acpi_dmar_device_scope) <= end) {
		auto *s = reinterpret_cast<const acpi_dmar_device_scope *>(p);
		if (s->length < sizeof(acpi_dmar_device_scope) || p + s->length > end)
			return;
		if (fn(s))
			return;
		p += s->length;
	}
}

// Hops of a scope entry.
constexpr int scope_path_len(const acpi_dmar_device_scope *s) { return (s->length - 6) / 2; }
inline const acpi_dmar_pci_path *scope_path(const acpi_dmar_device_scope *s)
{
	return reinterpret_cast<const acpi_dmar_pci_path *>(reinterpret_cast<const u8 *>(s) + 6);
}

// Whether an entry type has a slot in a unit's device array.
constexpr bool scope_has_slot(u8 type)
{
	return type == ACPI_DMAR_SCOPE_TYPE_ENDPOINT || type == ACPI_DMAR_SCOPE_TYPE_BRIDGE ||
	       type == ACPI_DMAR_SCOPE_TYPE_NAMESPACE;
}

// Counts the slots the scope entries of [start, end) need; *unsupported
// counts entries of other types than IO-APIC and HPET.
inline int count_scope_slots(const u8 *start, const u8 *end, int *unsupported)
{
	int count = 0, bad = 0;
	for_each_scope(start, end, [&](const acpi_dmar_device_scope *s) {
		if (scope_has_slot(s->entry_type))
			count++;
		else if (s->entry_type != ACPI_DMAR_SCOPE_TYPE_IOAPIC && s->entry_type != ACPI_DMAR_SCOPE_TYPE_HPET)
			bad++;
		return false;
	});
	if (unsupported)
		*unsupported = bad;
	return count;
}

// A device's place below its root bus: the (device, function) of each hop.
struct scope_path_view {
	u16 seg;
	u8 bus; // root bus
	int level;
	const acpi_dmar_pci_path *path;
};

// Whether a scope entry names the device: same segment, an endpoint or
// bridge entry, start bus equal to the root bus, the same number of hops
// and every hop equal.
inline bool scope_matches(const acpi_dmar_device_scope *s, u16 segment, const scope_path_view &dev)
{
	if (segment != dev.seg)
		return false;
	if (s->entry_type != ACPI_DMAR_SCOPE_TYPE_ENDPOINT && s->entry_type != ACPI_DMAR_SCOPE_TYPE_BRIDGE)
		return false;
	if (s->bus != dev.bus || scope_path_len(s) != dev.level)
		return false;
	const acpi_dmar_pci_path *p = scope_path(s);
	for (int i = 0; i < dev.level; i++)
		if (p[i].device != dev.path[i].device || p[i].function != dev.path[i].function)
			return false;
	return true;
}

// Whether an ANDD's object name ends with a NUL inside the structure.
inline bool andd_name_terminated(const acpi_dmar_andd *andd)
{
	const char *name = andd->object_name;
	int room = int(andd->header.length) - int(__builtin_offsetof(acpi_dmar_andd, object_name));
	for (int i = 0; i < room; i++)
		if (name[i] == '\0')
			return true;
	return false;
}

// The bus and devfn of an IO-APIC or HPET scope entry: each hop but the
// last is a bridge whose secondary bus the caller reads with
// secondary_bus(bus, device, function).
template <typename SecondaryBus>
void scope_requester(const acpi_dmar_device_scope *s, SecondaryBus &&secondary_bus, u8 *bus_out, u8 *devfn_out)
{
	int count = scope_path_len(s);
	const acpi_dmar_pci_path *p = scope_path(s);
	u8 bus = s->bus;
	if (count <= 0) {
		*bus_out = bus;
		*devfn_out = 0;
		return;
	}
	// The firmware's numbers are taken within their fields, so that a bad
	// hop cannot name another bus in the configuration address.
	for (int i = 0; i + 1 < count; i++)
		bus = secondary_bus(bus, u8(p[i].device & 0x1F), u8(p[i].function & 7));
	*bus_out = bus;
	*devfn_out = u8(((p[count - 1].device & 0x1F) << 3) | (p[count - 1].function & 7));
}

// ---------------------------------------------------------------------
// Fault records and their reasons.

struct fault_record {
	u64 addr;      // faulting page address (interrupt faults: index in 48..63)
	u16 source_id; // bus 8..15, device 3..7, function 0..2
	u8 reason;
	bool read; // access type
	bool pending;
};

// Decodes the four 32-bit words of a fault recording register.
constexpr fault_record decode_fault_record(u64 low, u32 word2, u32 word3)
{
	fault_record r{};
	r.addr = low & ~0xFFFull;
	r.source_id = u16(word2 & 0xFFFF);
	r.reason = u8(word3 & 0xFF);
	r.read = (word3 >> 30) & 1;
	r.pending = (word3 >> 31) & 1;
	return r;
}
inline constexpr u32 DMA_FRCD_F = 1u << 31; // fault flag of the fourth word

// Fault status fields.
constexpr unsigned fsts_fault_index(u32 fsts) { return (fsts >> 8) & 0xFF; }

enum class fault_kind { dma, intr_remap, unknown };

struct fault_reason_text {
	fault_kind kind;
	const char *text;
};

inline constexpr const char *dma_fault_reasons[] = {
	"Software",
	"Present bit in root entry is clear",
	"Present bit in context entry is clear",
	"Invalid context entry",
	"Access beyond MGAW",
	"PTE Write access is not set",
	"PTE Read access is not set",
	"Next page table ptr is invalid",
	"Root table address invalid",
	"Context table ptr is invalid",
	"non-zero reserved fields in RTP",
	"non-zero reserved fields in CTP",
	"non-zero reserved fields in PTE",
	"PCE for translation request specifies blocking",
};
inline constexpr const char *irq_remap_fault_reasons[] = {
	"Detected reserved fields in the decoded interrupt-remapped request",
	"Interrupt index exceeded the interrupt-remapping table size",
	"Present field in the IRTE entry is clear",
	"Error accessing interrupt-remapping table pointed by IRTA_REG",
	"Detected reserved fields in the IRTE entry",
	"Blocked a compatibility format interrupt request",
	"Blocked an interrupt request due to source-id verification failure",
};

constexpr fault_reason_text fault_reason(u8 reason)
{
	constexpr unsigned ndma = sizeof(dma_fault_reasons) / sizeof(dma_fault_reasons[0]);
	constexpr unsigned nir = sizeof(irq_remap_fault_reasons) / sizeof(irq_remap_fault_reasons[0]);
	if (reason >= 0x20 && reason < 0x20 + nir)
		return {fault_kind::intr_remap, irq_remap_fault_reasons[reason - 0x20]};
	if (reason < ndma)
		return {fault_kind::dma, dma_fault_reasons[reason]};
	return {fault_kind::unknown, "Unknown"};
}

// The first record to read: the status's index, or record 0 when the
// index lies beyond the unit's last record (its registers end there).
constexpr unsigned fault_start_index(u32 fsts, unsigned num_regs)
{
	const unsigned index = fsts_fault_index(fsts);
	return index < num_regs ? index : 0;
}

// The fault recording register after `index`, wrapping to 0 after the last.
constexpr unsigned next_fault_index(unsigned index, unsigned num_regs)
{
	return index + 1 >= num_regs ? 0 : index + 1;
}

// ---------------------------------------------------------------------
// Register-based IOTLB command.

// The command written at 16 * IRO + 8: invalidate, granularity (the
// DMA_TLB_* encoding), the domain for domain and page granularity, write
// draining when the unit drains writes.
constexpr u64 iotlb_command(u64 type, u16 did, bool write_drain)
{
	u64 val = DMA_TLB_IVT | type;
	if (type == DMA_TLB_DSI_FLUSH || type == DMA_TLB_PSI_FLUSH)
		val |= u64(did) << 32;
	if (write_drain)
		val |= DMA_TLB_DRAIN_WRITE;
	return val;
}
// What the IOTLB command register says after a flush of granularity
// `type` (a DMA_TLB_* value): the granularity actually performed (bits
// 57..59, 0 when the flush failed) against the one asked (field 1..3).
struct iotlb_outcome {
	u64 requested, actual;
	bool failed, differs;
};
constexpr iotlb_outcome iotlb_flush_outcome(u64 type, u64 result)
{
	iotlb_outcome o{};
	o.requested = bits(type, 60, 61);
	o.actual = bits(result, 57, 59);
	o.failed = o.actual == 0;
	o.differs = o.actual != o.requested;
	return o;
}

// The context command: invalidate with the granularity (DMA_CCMD_*), the
// domain id, and for device granularity the source id and function mask.
constexpr u64 context_command(u64 type, u16 did, u16 source_id, u8 function_mask)
{
	u64 val = DMA_CCMD_ICC | type;
	if (type == DMA_CCMD_DOMAIN_INVL || type == DMA_CCMD_DEVICE_INVL)
		val |= did;
	if (type == DMA_CCMD_DEVICE_INVL)
		val |= (u64(source_id) << 16) | (u64(function_mask & 3) << 32);
	return val;
}

// ---------------------------------------------------------------------
// Invalidation descriptors.

enum qi_type : u64 { QI_CC_TYPE = 1, QI_IOTLB_TYPE = 2, QI_DIOTLB_TYPE = 3, QI_IEC_TYPE = 4, QI_IWD_TYPE = 5 };

// The granularity field of a queued context or IOTLB descriptor from the
// register encoding (1 global, 2 domain, 3 device or page).
constexpr u64 qi_cc_gran(u64 type) { return bits(type, 61, 62) << 4; }
constexpr u64 qi_iotlb_gran(u64 type) { return bits(type, 60, 61) << 4; }

constexpr qi_desc qi_context_desc(u16 did, u16 sid, u8 fm, u64 type)
{
	return {QI_CC_TYPE | qi_cc_gran(type) | (u64(did) << 16) | (u64(sid) << 32) | (u64(fm) << 48), 0};
}

constexpr qi_desc qi_iotlb_desc(u16 did, u64 addr, unsigned size_order, u64 type, bool drain_write,
				bool drain_read, bool hint)
{
	u64 low = QI_IOTLB_TYPE | qi_iotlb_gran(type) | (u64(did) << 16);
	if (drain_write)
		low |= 1ull << 6;
	if (drain_read)
		low |= 1ull << 7;
	u64 high = (addr & ~0xFFFull) | (hint ? 1ull << 6 : 0) | (size_order & 0x3F);
	return {low, high};
}

constexpr qi_desc qi_dev_iotlb_desc(u16 sid, u16 qdep, u64 addr, unsigned mask)
{
	u64 high = addr & ~0xFFFull;
	if (mask) {
		// A range of 2^mask pages, aligned to it: the size bit and address
		// bits 12 .. 10 + mask set to ones.
		high |= ((1ull << (11 + mask)) - 1) & ~0xFFFull;
		high |= 1;
	}
	u64 low = QI_DIOTLB_TYPE | (u64(qdep >= 32 ? 0 : qdep) << 16) | (u64(sid) << 32);
	return {low, high};
}

constexpr qi_desc qi_iec_desc(bool selective, u16 index, u8 mask)
{
	u64 low = QI_IEC_TYPE;
	if (selective)
		low |= (1ull << 4) | (u64(mask) << 27) | (u64(index) << 32);
	return {low, 0};
}

constexpr qi_desc qi_wait_desc(u64 status_phys)
{
	return {QI_IWD_TYPE | (1ull << 5) | (u64(int(qi_status::done)) << 32), status_phys};
}

// Ring arithmetic: slots are numbered modulo QI_LENGTH; the head and tail
// registers hold index * 16 in bits 4..18.
constexpr int qi_slot(int index) { return index % QI_LENGTH; }
constexpr int qi_reg_index(u64 reg) { return int(bits(reg, 4, 18)) % QI_LENGTH; }

// A submission takes a descriptor slot and a wait slot, and queues only
// with one more free, so that a wait slot is always to be had.
constexpr bool qi_room_for_submission(int free_cnt) { return free_cnt >= 3; }

// From *tail, every slot that is done or aborted becomes free again.
inline void qi_reclaim(int *desc_status, int *tail, int *free_cnt)
{
	for (int n = 0; n < QI_LENGTH; n++) {
		int s = desc_status[*tail];
		if (s != int(qi_status::done) && s != int(qi_status::abort))
			return;
		desc_status[*tail] = int(qi_status::free);
		*tail = qi_slot(*tail + 1);
		++*free_cnt;
	}
}

// After an invalidation time-out: the slots from the hardware's head back
// to its tail, stepping by two over descriptor and wait pairs, that must be
// aborted. head and tail are descriptor indices read from the registers.
// Calls abort(slot) for each wait slot from the (odd-forced) head down to
// the tail.
template <typename Abort>
void qi_timeout_abort_walk(int head, int tail, Abort &&abort)
{
	head = ((head - 1 + QI_LENGTH) % QI_LENGTH) | 1;
	tail = (tail - 1 + QI_LENGTH) % QI_LENGTH;
	// At most one lap of wait slots, whatever the registers said.
	int steps = 0;
	do {
		abort(head);
		head = (head - 2 + QI_LENGTH) % QI_LENGTH;
	} while (head != tail && ++steps < QI_LENGTH / 2);
}

// ---------------------------------------------------------------------
// Interrupt-remapping table entries.

// The two halves of an entry as the unit reads them.
struct irte_halves {
	u64 low, high;
};
static_assert(sizeof(irte_halves) == sizeof(irte));
inline irte_halves irte_raw(const irte &e) { return __builtin_bit_cast(irte_halves, e); }

// The destination field of an entry: the whole APIC id in x2APIC mode,
// the id in bits 8..15 otherwise.
constexpr u32 irte_dest(u32 apicid, bool x2apic) { return x2apic ? apicid : (apicid & 0xFF) << 8; }

// A fresh entry for a vector and destination (prepare_irte): present,
// edge (the IO-APIC entry keeps the level behaviour), redirection hint, no
// source validation yet.
constexpr irte irte_prepare(u8 vector, u32 dest_id, bool dst_mode, u8 dlvry_mode)
{
	irte e{};
	e.present = 1;
	e.dst_mode = dst_mode;
	e.dlvry_mode = dlvry_mode & 7;
	e.trigger_mode = 0;
	e.redir_hint = 1;
	e.vector = vector;
	e.dest_id = dest_id;
	return e;
}

// The interrupt mode remapping runs in: x2APIC (32-bit destinations) on a
// processor that has it, unless the table asks the OS to keep x2APIC off
// and "intremap=no_x2apic_optout" was not given.
constexpr bool ir_x2apic_mode(bool x2apic_present, bool table_present, u8 table_flags, bool no_optout)
{
	if (!x2apic_present)
		return false;
	return !(table_present && (table_flags & ACPI_DMAR_X2APIC_OPT_OUT) && !no_optout);
}

// The interrupt table address register value.
constexpr u64 irta_value(u64 table_phys, bool x2apic)
{
	return table_phys | (x2apic ? IR_X2APIC_MODE : 0) | INTR_REMAP_TABLE_REG_SIZE;
}

// Block size for an MSI request of count vectors: log2 of count rounded up
// to a power of two (0 for one).
constexpr unsigned irte_block_mask(unsigned count)
{
	unsigned mask = 0;
	while ((1u << mask) < count)
		mask++;
	return mask;
}

// An IO-APIC routing entry in the remapped format: it names a table entry
// instead of carrying a vector and destination.
struct IR_IO_APIC_route_entry {
	u64 vector : 8; // the IO-APIC pin
	u64 zero : 3;
	u64 index2 : 1; // bit 15 of the table index
	u64 delivery_status : 1;
	u64 polarity : 1;
	u64 irr : 1;
	u64 trigger : 1;
	u64 mask : 1;
	u64 reserved : 31;
	u64 format : 1; // 1: remapped
	u64 index : 15; // bits 0..14 of the table index
};
static_assert(sizeof(IR_IO_APIC_route_entry) == 8);

// The routing entry for pin `pin` through table entry `index`.
constexpr IR_IO_APIC_route_entry ir_ioapic_entry(u8 pin, bool polarity, bool trigger, bool mask, u16 index)
{
	IR_IO_APIC_route_entry e{};
	e.index = index & 0x7FFF;
	e.index2 = (index >> 15) & 1;
	e.format = 1;
	e.vector = pin;
	e.polarity = polarity;
	e.trigger = trigger;
	e.mask = mask;
	return e;
}
inline u64 ir_ioapic_entry_raw(const IR_IO_APIC_route_entry &e) { return __builtin_bit_cast(u64, e); }
inline IR_IO_APIC_route_entry ir_ioapic_entry_from_raw(u64 raw)
{
	return __builtin_bit_cast(IR_IO_APIC_route_entry, raw);
}

// Remapped MSI message.
struct ir_msi_msg {
	u32 address_lo, address_hi, data;
};
constexpr ir_msi_msg ir_msi_compose(u16 index, u16 sub_handle)
{
	u32 lo = 0xFEE00000u | u32(index & 0x7FFF) << 5 | u32((index >> 15) & 1) << 2 | 1u << 3 | 1u << 4;
	return {lo, 0, sub_handle};
}

// Source identity of an MSI (validation type, qualifier, source id).
struct irte_source {
	u8 svt, sq;
	u16 sid;
};
// A PCI Express device or one on a root bus: its own identity.
constexpr irte_source source_own(u8 bus, u8 devfn) { return {SVT_VERIFY_SID_SQ, SQ_ALL_16, u16(bus << 8 | devfn)}; }
// Behind a PCI Express-to-PCI bridge: any requester on the bus range from
// the bridge's bus to the device's bus.
constexpr irte_source source_bus_range(u8 bridge_bus, u8 dev_bus)
{
	return {SVT_VERIFY_BUS, SQ_ALL_16, u16(bridge_bus << 8 | dev_bus)};
}
// An HPET block: its recorded identity with the function bits ignored.
constexpr irte_source source_hpet(u8 bus, u8 devfn) { return {SVT_VERIFY_SID_SQ, SQ_13_IGNORE_3, u16(bus << 8 | devfn)}; }

} // namespace dmar_rules
