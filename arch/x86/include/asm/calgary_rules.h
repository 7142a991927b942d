// The Calgary and CalIOC2 IOMMU's pure rules: the register map, the
// translation-control-entry (TCE) encoding, the table size, the TAR
// value, the firmware table in the EBDA, the "calgary=" words and the
// range allocator's retry. The kernel's driver calls these; the host
// tests hold them to their expected values.
#pragma once

#include <varno/types.h>

namespace calgary_rules {

inline constexpr u16 PCI_VENDOR_ID_IBM = 0x1014;
inline constexpr u16 PCI_DEVICE_ID_IBM_CALGARY = 0x02a1;
inline constexpr u16 PCI_DEVICE_ID_IBM_CALIOC2 = 0x0308;
constexpr bool is_calgary_kind(u16 device)
{
	return device == PCI_DEVICE_ID_IBM_CALGARY || device == PCI_DEVICE_ID_IBM_CALIOC2;
}

inline constexpr unsigned int MAX_PHB_BUS_NUM = 256;
inline constexpr unsigned int PHBS_PER_CALGARY = 4;
// Each bridge's register space, from the firmware's BBAR.
inline constexpr unsigned long CALGARY_MMIO_SIZE = 1UL << 20;

// Register offsets within a bridge's space (big-endian registers).
inline constexpr u32 CALGARY_CONFIG_REG = 0x108;
inline constexpr u32 PHB_CSR_OFFSET = 0x110;
inline constexpr u32 PHB_PLSSR_OFFSET = 0x120;
inline constexpr u32 PHB_CONFIG_RW_OFFSET = 0x160;
inline constexpr u32 PHB_MEM_1_LOW = 0x190;
inline constexpr u32 PHB_MEM_1_HIGH = 0x1a0;
inline constexpr u32 PHB_MEM_1_SIZE = 0x1c0;
inline constexpr u32 PHB_AER_OFFSET = 0x200;
inline constexpr u32 PHB_CSMR_OFFSET = 0x290;
inline constexpr u32 PHB_MEM_2_LOW = 0x2b0;
inline constexpr u32 PHB_MEM_2_HIGH = 0x2c0;
inline constexpr u32 PHB_MEM_2_SIZE_HIGH = 0x2d0;
inline constexpr u32 PHB_MEM_2_SIZE_LOW = 0x2e0;
inline constexpr u32 PHB_MCK_OFFSET = 0x800;
inline constexpr u32 PHB_ERR_REGS_FIRST = 0x810; // seven, step 0x10
inline constexpr unsigned int PHB_ERR_REGS = 7;
inline constexpr u32 PHB_ROOT_COMPLEX_STATUS = 0xcb0;
inline constexpr u32 PHB_PAGE_MIG_DEBUG = 0xda0;
inline constexpr u32 PHB_PAGE_MIG_CTRL = 0xda8;
inline constexpr u32 PHB_CALIOC2_TUNING = 0xdb0;

// Configuration register bits.
inline constexpr u32 PHB_TCE_ENABLE = 0x20000000;
inline constexpr u32 PHB_SLOT_DISABLE = 0x1c000000;
inline constexpr u32 PHB_DAC_DISABLE = 0x01000000;
inline constexpr u32 PHB_MEM2_ENABLE = 0x00400000;
inline constexpr u32 PHB_MCSR_ENABLE = 0x00100000;
// Channel status bits that name an error agent.
inline constexpr u32 PHB_CSR_ERROR_MASK = 0xffe0ffff;
// Page-migration control.
inline constexpr u32 PMR_SOFTSTOP = 0x80000000;
inline constexpr u32 PMR_SOFTSTOPFAULT = 0x40000000;
inline constexpr u32 CALIOC2_TUNING_BIT = 0x00800000;
// The split-completion time-out Calgary's quirk sets on bus 1.
inline constexpr u64 CCR_2SEC_TIMEOUT = 0xe;

// A register of PHB `phb`'s block.
constexpr u32 phb_offset(unsigned int phb, u32 reg) { return 0x8000 + phb * 0x1000 + reg; }
constexpr u32 tar_offset(unsigned int phb) { return 0x580 + phb * 8; }
constexpr u32 split_queue_offset(unsigned int phb) { return 0x4870 + phb * 0x1000; }
constexpr u32 phb_debug_offset(unsigned int phb) { return 0x4000 + phb * 0x1000 + 0x20; }
static_assert(phb_offset(3, PHB_PAGE_MIG_CTRL) == 0xbda8 && tar_offset(3) == 0x598 &&
	      split_queue_offset(2) == 0x6870 && phb_debug_offset(1) == 0x5020);

// The buses a PHB serves, from its debug stuff register; a last bus of 0
// means the first alone.
struct PhbBuses {
	unsigned int first;
	unsigned int last;
};
constexpr PhbBuses phb_buses(u32 debug_stuff)
{
	const unsigned int first = (debug_stuff >> 16) & 0xff;
	const unsigned int last = (debug_stuff >> 8) & 0xff;
	return {first, last ? last : first};
}

// The bit position of a PHB's split-completion time-out in the 64-bit
// configuration register, and that register with the time-out set.
constexpr unsigned int split_timeout_shift(unsigned int phb)
{
	constexpr unsigned int shifts[PHBS_PER_CALGARY] = {44, 40, 36, 28};
	return shifts[phb & 3];
}
constexpr u64 with_split_timeout(u64 config, unsigned int phb, u64 timeout)
{
	const unsigned int shift = split_timeout_shift(phb);
	return (config & ~(0xfULL << shift)) | ((timeout & 0xf) << shift);
}

// The TCE table: 8192 << size entries of 8 bytes (64 KiB for 0 up to
// 8 MiB for 7), one per 4 KiB page of bus address space.
inline constexpr u32 TCE_TABLE_SIZE_UNSPECIFIED = 0xffffffff;
inline constexpr u32 TCE_TABLE_SIZE_MAX = 7;
inline constexpr unsigned int TCE_SHIFT = 12;
inline constexpr u64 TCE_PAGE_SIZE = 1ULL << TCE_SHIFT;
constexpr u32 table_entries(u32 size) { return 8192u << size; }
constexpr u64 table_bytes(u32 size) { return u64{table_entries(size)} * 8; }
static_assert(table_bytes(0) == 64 * 1024 && table_bytes(7) == 8 * 1024 * 1024);

// The first 32 entries (128 KiB of bus space) are never handed out: bus
// address 0 is the error value.
inline constexpr u32 RESERVED_ENTRIES = 32;
inline constexpr u64 BAD_DMA_ADDRESS = 0;

// An entry, in host order (stored big-endian): read allowed, write
// allowed unless the data only goes to the device, and bits 47..12 of
// the page's physical address.
inline constexpr u64 TCE_READ = 1ULL << 0;
inline constexpr u64 TCE_WRITE = 1ULL << 1;
inline constexpr u64 TCE_RPN_MASK = 0x0000fffffffff000ULL;
constexpr u64 tce_value(u64 phys, bool to_device_only)
{
	return TCE_READ | (to_device_only ? 0 : TCE_WRITE) | (phys & TCE_RPN_MASK);
}

// The TAR's value: its software-controlled bits (47..15 and 3..0)
// replaced by the table's address and size.
inline constexpr u64 TAR_SW_BITS = 0x0000ffffffff800fULL;
inline constexpr u64 TAR_SIZE_MASK = 0xf;
constexpr u64 tar_value(u64 old, u64 table_phys, u32 size)
{
	return (old & ~TAR_SW_BITS) | table_phys | size;
}
// The table a crash-dump kernel inherits, named by the TAR.
constexpr u64 tar_table_address(u64 tar) { return tar & TAR_SW_BITS & ~TAR_SIZE_MASK; }

// The table size to use: the option's; in a crash-dump kernel with a
// known highest page frame, enough entries for all its memory (the page
// order of its highest address >> 13), at most the largest; else the
// largest.
constexpr u32 choose_table_size(u32 specified, bool crash_kernel, u64 max_pfn)
{
	if (specified != TCE_TABLE_SIZE_UNSPECIFIED)
		return specified;
	if (!crash_kernel || !max_pfn)
		return TCE_TABLE_SIZE_MAX;
	const u64 bytes = (max_pfn << TCE_SHIFT) >> 13;
	u32 order = 0;
	while (order < TCE_TABLE_SIZE_MAX && (TCE_PAGE_SIZE << order) < bytes)
		order++;
	return order;
}
static_assert(choose_table_size(3, true, 1) == 3 && choose_table_size(~0u, false, 0) == 7 &&
	      choose_table_size(~0u, true, 0x10000) == 3 && choose_table_size(~0u, true, 1) == 0);

// Pages of bus space [addr, addr + size) touches; 0 for an empty buffer.
constexpr unsigned long pages_touched(u64 addr, u64 size)
{
	if (!size)
		return 0;
	const u64 offset = addr & (TCE_PAGE_SIZE - 1);
	return static_cast<unsigned long>((offset + size + TCE_PAGE_SIZE - 1) >> TCE_SHIFT);
}
constexpr u64 bus_address(unsigned long entry, u64 offset_in_page)
{
	return (u64{entry} << TCE_SHIFT) | (offset_in_page & (TCE_PAGE_SIZE - 1));
}
// An address inside the reserved entries was never handed out.
constexpr bool is_bad_unmap(u64 dma_addr) { return dma_addr < u64{RESERVED_ENTRIES} << TCE_SHIFT; }

// Entries of a bridge window [start, end]: none for a window that ends
// before it starts (nonsense registers must not reserve the table whole).
constexpr u64 window_pages(u64 start, u64 end)
{
	return end < start ? 0 : ((end - start) >> TCE_SHIFT) + 1;
}
// Entries to mark of a reservation at `start` over `pages`, clipped at
// the table's end; 0 when it starts beyond.
constexpr u64 reserve_count(u64 start_entry, u64 pages, u64 table_size)
{
	if (start_entry >= table_size)
		return 0;
	return pages > table_size - start_entry ? table_size - start_entry : pages;
}

// First-fit from the hint; on failure the bridge's TCE cache is flushed
// (freed entries may still sit in it) and the search starts again from
// 0. Area(start) gives the first entry of a free range at or after start
// (and marks it), or ~0 for none. Returns the entry, or ~0 when the table
// is full.
template <typename Area, typename Blast>
unsigned long range_alloc(unsigned long hint, Area area, Blast blast)
{
	unsigned long offset = area(hint);
	if (offset == ~0UL) {
		blast();
		offset = area(0);
		if (offset == ~0UL)
			return ~0UL;
	}
	return offset;
}

// The firmware's Rio Grande table in the EBDA: a chain of blocks from
// offset 0x180, each with the offset of the next and its identifier.
inline constexpr u32 RIO_CHAIN_START = 0x180;
inline constexpr u16 RIO_TABLE_ID = 0x4752;
inline constexpr unsigned int MAX_NUMNODES = 64;
inline constexpr u8 CALGARY_RIO_TYPE = 4;
inline constexpr u8 CALIOC2_RIO_TYPE = 5;

struct [[gnu::packed]] rio_table_hdr {
	u8 version;
	u8 num_scal_dev;
	u8 num_rio_dev;
};
static_assert(sizeof(rio_table_hdr) == 3);

struct [[gnu::packed]] scal_detail {
	u8 node_id;
	u32 CBAR;
	u8 port0node, port0port, port1node, port1port, port2node, port2port;
	u8 chassis_num; // version 3 only
};
static_assert(sizeof(scal_detail) == 12 && __builtin_offsetof(scal_detail, CBAR) == 1);

struct [[gnu::packed]] rio_detail {
	u8 node_id;
	u32 BBAR;
	u8 type;
	u8 owner_id;
	u8 port0node, port0port, port1node, port1port;
	u8 first_slot, status;
	u8 WP_index, chassis_num; // version 3 only
};
static_assert(sizeof(rio_detail) == 15 && __builtin_offsetof(rio_detail, BBAR) == 1 &&
	      __builtin_offsetof(rio_detail, type) == 5);

constexpr u16 le16_at(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
constexpr u32 le32_at(const u8 *p)
{
	return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24);
}

// The offset of the table's data in an EBDA of `len` bytes, or -1. The
// walk stops at a chain that does not move forward or runs out of the
// area.
constexpr long find_rio_table(const u8 *ebda, unsigned long len)
{
	unsigned long offset = RIO_CHAIN_START;
	while (offset + 4 <= len) {
		const u16 next = le16_at(ebda + offset);
		if (le16_at(ebda + offset + 2) == RIO_TABLE_ID)
			return static_cast<long>(offset + 4);
		if (next <= offset)
			break;
		offset = next;
	}
	return -1;
}

// The records the driver needs, indexed from the table.
struct RioDetails {
	unsigned int num_scal_dev;
	unsigned int num_rio_dev;
	scal_detail scal[MAX_NUMNODES];
	// The table counts its I/O nodes in one byte: room for every count.
	rio_detail rio[256];
};

enum class DetailError { None, TooManyNodes, BadVersion, Truncated };
struct DetailResult {
	DetailError error;
	unsigned int value; // the node count or the version
};

// Indexes the table's records (of `len` bytes from its data). A table
// whose records run past the area is refused rather than read beyond.
constexpr DetailResult build_detail_arrays(const u8 *table, unsigned long len, RioDetails &out)
{
	if (len < sizeof(rio_table_hdr))
		return {DetailError::Truncated, 0};
	const u8 version = table[0];
	const unsigned int scal = table[1], rio = table[2];
	if (scal > MAX_NUMNODES)
		return {DetailError::TooManyNodes, scal};
	unsigned long scal_size = 0, rio_size = 0;
	if (version == 2) {
		scal_size = 11;
		rio_size = 13;
	} else if (version == 3) {
		scal_size = 12;
		rio_size = 15;
	} else {
		return {DetailError::BadVersion, version};
	}
	if (sizeof(rio_table_hdr) + scal * scal_size + rio * rio_size > len)
		return {DetailError::Truncated, 0};
	out = RioDetails{};
	out.num_scal_dev = scal;
	out.num_rio_dev = rio;
	const u8 *p = table + sizeof(rio_table_hdr);
	for (unsigned int i = 0; i < scal; i++, p += scal_size) {
		scal_detail &d = out.scal[i];
		d.node_id = p[0];
		d.CBAR = le32_at(p + 1);
		d.port0node = p[5], d.port0port = p[6], d.port1node = p[7], d.port1port = p[8];
		d.port2node = p[9], d.port2port = p[10];
		d.chassis_num = version == 3 ? p[11] : 0;
	}
	for (unsigned int i = 0; i < rio; i++, p += rio_size) {
		rio_detail &d = out.rio[i];
		d.node_id = p[0];
		d.BBAR = le32_at(p + 1);
		d.type = p[5], d.owner_id = p[6];
		d.port0node = p[7], d.port0port = p[8], d.port1node = p[9], d.port1port = p[10];
		d.first_slot = p[11], d.status = p[12];
		d.WP_index = version == 3 ? p[13] : 0;
		d.chassis_num = version == 3 ? p[14] : 0;
	}
	return {DetailError::None, 0};
}

constexpr bool is_calgary_rio(const rio_detail &d)
{
	return d.type == CALGARY_RIO_TYPE || d.type == CALIOC2_RIO_TYPE;
}

template <size_t N> constexpr bool item_starts_with(const char *p, const char (&word)[N])
{
	for (size_t i = 0; i + 1 < N; i++)
		if (p[i] != word[i])
			return false;
	return true;
}

// The "calgary=" value: a comma-separated list. The size words set the
// table size; "translate_empty_slots" sets its flag; "disable", an
// optional "=" and a bus number (any base Parse accepts, ending the
// item) disables translation for that bus when below 256. A missing or
// unparsable number ends the parsing. Parse(s, &end) reads a number;
// Disable(bus) records it.
template <typename Parse, typename Disable>
void parse_calgary_option(const char *p, u32 &table_size, int &translate_empty_slots, Parse parse,
			  Disable disable)
{
	constexpr const char *sizes[TCE_TABLE_SIZE_MAX + 1] = {"64k", "128k", "256k", "512k",
								"1M",  "2M",   "4M",   "8M"};
	if (!p)
		return;
	while (*p) {
		for (u32 i = 0; i <= TCE_TABLE_SIZE_MAX; i++) {
			const char *w = sizes[i];
			const char *q = p;
			while (*w && *q == *w)
				w++, q++;
			if (!*w)
				table_size = i;
		}
		if (item_starts_with(p, "translate_empty_slots"))
			translate_empty_slots = 1;
		if (item_starts_with(p, "disable")) {
			p += 7;
			if (*p == '=')
				p++;
			if (*p < '0' || *p > '9')
				return;
			const char *end = p;
			const unsigned long bus = parse(p, &end);
			if (end == p || (*end && *end != ','))
				return;
			if (bus < MAX_PHB_BUS_NUM)
				disable(static_cast<unsigned int>(bus));
			p = end;
		}
		while (*p && *p != ',')
			p++;
		if (*p == ',')
			p++;
	}
}

} // namespace calgary_rules
