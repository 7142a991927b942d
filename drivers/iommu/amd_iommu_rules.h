// The AMD IOMMU's hardware formats (IVRS blocks and entries, the
// device-table entry, commands, event and PPR log entries, interrupt-
// remapping entries, I/O page-table entries, the register map) and the
// pure rules that build and decode them: the IVRS walks, the command
// encoders, the ring arithmetic of the command buffer and logs, the
// interrupt-table index search, the boot-option words and the counter
// register check. The driver calls these; the host tests test them.
//
// Every hardware record is little-endian and pinned by static_asserts.
#pragma once

#include <varno/types.h>

// ---------------------------------------------------------------------
// Limits and sizes.

inline constexpr int MAX_IOMMUS = 32;
inline constexpr u32 MAX_DEV_TABLE_ENTRIES = 0x10000;
inline constexpr u32 MAX_DOMAIN_ID = 0x10000; // ids 1..65535; 0 is never handed out

// Register windows: the counter banks need the large one.
inline constexpr u64 MMIO_REGION_LENGTH = 0x4000;
inline constexpr u64 MMIO_CNTR_REGION_LENGTH = 0x80000;

// Command buffer, event log and PPR log: 512 entries of 16 bytes each; the
// length code 9 (2^9 entries) goes in bits 59:56 of their base registers.
inline constexpr u32 CMD_BUFFER_ENTRIES = 512;
inline constexpr u32 CMD_BUFFER_SIZE = 8192;
inline constexpr u32 CMD_BUFFER_UNINITIALIZED = 1; // low bit of cmd_buf_size until enabled
inline constexpr u32 EVT_BUFFER_SIZE = 8192;
inline constexpr u32 PPR_LOG_SIZE = 8192;
inline constexpr u64 MMIO_BUFFER_LENGTH_CODE = 9ULL << 56;
inline constexpr u32 CMD_ENTRY_SIZE = 16;
inline constexpr u32 EVENT_ENTRY_SIZE = 16;
inline constexpr u32 PPR_ENTRY_SIZE = 16;

// Interrupt-remapping tables: 256 entries of 32 bits, 128-byte aligned.
inline constexpr u32 MAX_IRQS_PER_TABLE = 256;
inline constexpr u32 IRQ_TABLE_ALIGNMENT = 128;
inline constexpr u32 IRQ_TABLE_SIZE = MAX_IRQS_PER_TABLE * 4;
// The first 32 entries of an IO-APIC's table are its pins.
inline constexpr u32 IOAPIC_RESERVED_ENTRIES = 32;
inline constexpr u32 IRTE_ALLOCATED = 0xfffffffeu; // reserved, not yet written
inline constexpr u64 DTE_IRQ_TABLE_LEN = 8; // 2^8 = 256 entries

// ---------------------------------------------------------------------
// Memory-mapped registers (offsets into the window).

inline constexpr u32 MMIO_DEV_TABLE_OFFSET = 0x0000;
inline constexpr u32 MMIO_CMD_BUF_OFFSET = 0x0008;
inline constexpr u32 MMIO_EVT_BUF_OFFSET = 0x0010;
inline constexpr u32 MMIO_CONTROL_OFFSET = 0x0018;
inline constexpr u32 MMIO_EXCL_BASE_OFFSET = 0x0020;
inline constexpr u32 MMIO_EXCL_LIMIT_OFFSET = 0x0028;
inline constexpr u32 MMIO_EXT_FEATURES = 0x0030;
inline constexpr u32 MMIO_PPR_LOG_OFFSET = 0x0038;
inline constexpr u32 MMIO_CNTR_CONF_OFFSET = 0x4000;
inline constexpr u32 MMIO_CNTR_REG_OFFSET = 0x40000;
inline constexpr u32 MMIO_CMD_HEAD_OFFSET = 0x2000;
inline constexpr u32 MMIO_CMD_TAIL_OFFSET = 0x2008;
inline constexpr u32 MMIO_EVT_HEAD_OFFSET = 0x2010;
inline constexpr u32 MMIO_EVT_TAIL_OFFSET = 0x2018;
inline constexpr u32 MMIO_STATUS_OFFSET = 0x2020;
inline constexpr u32 MMIO_PPR_HEAD_OFFSET = 0x2030;
inline constexpr u32 MMIO_PPR_TAIL_OFFSET = 0x2038;

// Status register bits (write 1 to clear).
inline constexpr u32 MMIO_STATUS_EVT_INT_MASK = 1u << 1;
inline constexpr u32 MMIO_STATUS_COM_WAIT_INT_MASK = 1u << 2;
inline constexpr u32 MMIO_STATUS_PPR_INT_MASK = 1u << 6;

// Control register bits (32-bit register, changed by read-modify-write).
enum : u8 {
	CONTROL_IOMMU_EN = 0,
	CONTROL_HT_TUN_EN = 1,
	CONTROL_EVT_LOG_EN = 2,
	CONTROL_EVT_INT_EN = 3,
	CONTROL_COMWAIT_EN = 4,
	CONTROL_INV_TIMEOUT = 5, // bits 7:5
	CONTROL_PASSPW_EN = 8,
	CONTROL_RESPASSPW_EN = 9,
	CONTROL_COHERENT_EN = 10,
	CONTROL_ISOC_EN = 11,
	CONTROL_CMDBUF_EN = 12,
	CONTROL_PPFLOG_EN = 13,
	CONTROL_PPFINT_EN = 14,
	CONTROL_PPR_EN = 15,
	CONTROL_GT_EN = 16,
};
inline constexpr u32 CTRL_INV_TO_MASK = 7u << CONTROL_INV_TIMEOUT;
inline constexpr u32 CTRL_INV_TO_1S = 4; // the time-out value written at start

// Extended feature register bits.
inline constexpr u64 FEATURE_PREFETCH = 1ULL << 0;
inline constexpr u64 FEATURE_PPR = 1ULL << 1;
inline constexpr u64 FEATURE_X2APIC = 1ULL << 2;
inline constexpr u64 FEATURE_NX = 1ULL << 3;
inline constexpr u64 FEATURE_GT = 1ULL << 4;
inline constexpr u64 FEATURE_IA = 1ULL << 6;
inline constexpr u64 FEATURE_GA = 1ULL << 7;
inline constexpr u64 FEATURE_HE = 1ULL << 8;
inline constexpr u64 FEATURE_PC = 1ULL << 9;
inline constexpr unsigned int FEATURE_GLXVAL_SHIFT = 14;
inline constexpr u64 FEATURE_GLXVAL_MASK = 3ULL << FEATURE_GLXVAL_SHIFT;
inline constexpr unsigned int FEATURE_PASID_SHIFT = 32;
inline constexpr u64 FEATURE_PASID_MASK = 0x1fULL << FEATURE_PASID_SHIFT;
// Printed names of feature bits 0..9, in bit order.
inline constexpr const char *feat_str[] = {"PreF", "PPR", "X2APIC", "NX", "GT", "[5]", "IA", "GA", "HE", "PC"};
static_assert(sizeof(feat_str) / sizeof(feat_str[0]) == 10);

// Counter configuration register (offset 0x4000).
inline constexpr unsigned int CNTR_CONF_COUNTERS_SHIFT = 7; // bits 10:7
inline constexpr u64 CNTR_CONF_COUNTERS_MASK = 0xf;
inline constexpr unsigned int CNTR_CONF_BANKS_SHIFT = 12; // bits 17:12
inline constexpr u64 CNTR_CONF_BANKS_MASK = 0x3f;
inline constexpr u8 CNTR_FUNCTION_MAX = 0x28;

// ---------------------------------------------------------------------
// PCI configuration registers of the IOMMU function.

// Relative to the capability pointer.
inline constexpr u8 MMIO_CAP_HDR_OFFSET = 0x00;
inline constexpr u8 MMIO_RANGE_OFFSET = 0x0c;
inline constexpr u8 MMIO_MISC_OFFSET = 0x10;
// Capability header bits.
inline constexpr u32 IOMMU_CAP_IOTLB = 24;
inline constexpr u32 IOMMU_CAP_NPCACHE = 26;
inline constexpr u32 IOMMU_CAP_EFR = 27;
// Range register fields.
constexpr u8 MMIO_GET_BUS(u32 x) { return static_cast<u8>((x >> 8) & 0xff); }
constexpr u8 MMIO_GET_FD(u32 x) { return static_cast<u8>((x >> 16) & 0xff); }
constexpr u8 MMIO_GET_LD(u32 x) { return static_cast<u8>((x >> 24) & 0xff); }
// Indirect registers at fixed offsets.
inline constexpr u8 IOMMU_L2_INDEX = 0xf0;
inline constexpr u8 IOMMU_L2_DATA = 0xf4;
inline constexpr u8 IOMMU_L1_INDEX = 0xf8;
inline constexpr u8 IOMMU_L1_DATA = 0xfc;
inline constexpr int IOMMU_L1_GROUPS = 6;
inline constexpr int IOMMU_L1_REGISTERS = 0x12;
inline constexpr int IOMMU_L2_REGISTERS = 0x83;
// The RD890 northbridge, whose IOMMU loses its set-up across suspend.
inline constexpr u16 PCI_VENDOR_ID_ATI_RD890 = 0x1002;
inline constexpr u16 PCI_DEVICE_ID_RD890_IOMMU = 0x5a23;

// ---------------------------------------------------------------------
// The IVRS table.

inline constexpr u32 IVRS_HEADER_LENGTH = 48; // ACPI header, IVinfo, 8 reserved bytes
inline constexpr u32 IVRS_IVINFO_OFFSET = 36;

// Block types.
inline constexpr u8 ACPI_IVHD_TYPE = 0x10;
inline constexpr u8 ACPI_IVMD_TYPE_ALL = 0x20;
inline constexpr u8 ACPI_IVMD_TYPE = 0x21;
inline constexpr u8 ACPI_IVMD_TYPE_RANGE = 0x22;

// IVHD device-entry types.
inline constexpr u8 IVHD_DEV_ALL = 0x01;
inline constexpr u8 IVHD_DEV_SELECT = 0x02;
inline constexpr u8 IVHD_DEV_SELECT_RANGE_START = 0x03;
inline constexpr u8 IVHD_DEV_RANGE_END = 0x04;
inline constexpr u8 IVHD_DEV_ALIAS = 0x42;
inline constexpr u8 IVHD_DEV_ALIAS_RANGE = 0x43;
inline constexpr u8 IVHD_DEV_EXT_SELECT = 0x46;
inline constexpr u8 IVHD_DEV_EXT_SELECT_RANGE = 0x47;
inline constexpr u8 IVHD_DEV_SPECIAL = 0x48;

// DEV_SPECIAL varieties.
inline constexpr u8 IVHD_SPECIAL_IOAPIC = 1;
inline constexpr u8 IVHD_SPECIAL_HPET = 2;

// IVHD block flags (copied to acpi_flags).
inline constexpr u32 IVHD_FLAG_HT_TUN_EN_MASK = 0x01;
inline constexpr u32 IVHD_FLAG_PASSPW_EN_MASK = 0x02;
inline constexpr u32 IVHD_FLAG_RESPASSPW_EN_MASK = 0x04;
inline constexpr u32 IVHD_FLAG_ISOC_EN_MASK = 0x08;

// IVHD entry flags.
inline constexpr u8 ACPI_DEVFLAG_INITPASS = 0x01;
inline constexpr u8 ACPI_DEVFLAG_EXTINT = 0x02;
inline constexpr u8 ACPI_DEVFLAG_NMI = 0x04;
inline constexpr u8 ACPI_DEVFLAG_SYSMGT1 = 0x10;
inline constexpr u8 ACPI_DEVFLAG_SYSMGT2 = 0x20;
inline constexpr u8 ACPI_DEVFLAG_LINT0 = 0x40;
inline constexpr u8 ACPI_DEVFLAG_LINT1 = 0x80;

// IVMD block flags.
inline constexpr u8 IVMD_FLAG_EXCL_RANGE = 0x08;
inline constexpr u8 IVMD_FLAG_IW = 0x04;
inline constexpr u8 IVMD_FLAG_IR = 0x02;
inline constexpr u8 IVMD_FLAG_UNITY_MAP = 0x01;

// Every IVRS block starts with these four bytes.
struct [[gnu::packed]] ivrs_block_header {
	u8 type;
	u8 flags;
	u16 length;
};
static_assert(sizeof(ivrs_block_header) == 4);

// One IOMMU (type 0x10), followed by its device entries.
struct [[gnu::packed]] ivhd_header {
	u8 type;
	u8 flags;
	u16 length;
	u16 devid;
	u16 cap_ptr;
	u64 mmio_phys;
	u16 pci_seg;
	u16 info;
	u32 efr;
};
static_assert(sizeof(ivhd_header) == 24);
static_assert(__builtin_offsetof(ivhd_header, devid) == 4);
static_assert(__builtin_offsetof(ivhd_header, cap_ptr) == 6);
static_assert(__builtin_offsetof(ivhd_header, mmio_phys) == 8);
static_assert(__builtin_offsetof(ivhd_header, pci_seg) == 16);
static_assert(__builtin_offsetof(ivhd_header, info) == 18);
static_assert(__builtin_offsetof(ivhd_header, efr) == 20);

// The counter and bank fields of the IVHD's EFR field: non-zero in both
// means the register window holds the counter banks.
inline constexpr unsigned int IVHD_EFR_PN_SHIFT = 13; // bits 16:13
inline constexpr u32 IVHD_EFR_PN_MASK = 0xf;
inline constexpr unsigned int IVHD_EFR_PC_BANKS_SHIFT = 17; // bits 22:17
inline constexpr u32 IVHD_EFR_PC_BANKS_MASK = 0x3f;

// One device entry of an IVHD; `ext` exists only in 8-byte entries. An
// entry's length is 4 << (type >> 6).
struct [[gnu::packed]] ivhd_entry {
	u8 type;
	u16 devid;
	u8 flags;
	u32 ext;
};
static_assert(sizeof(ivhd_entry) == 8);
static_assert(__builtin_offsetof(ivhd_entry, devid) == 1);
static_assert(__builtin_offsetof(ivhd_entry, flags) == 3);
static_assert(__builtin_offsetof(ivhd_entry, ext) == 4);

// One memory definition (types 0x20..0x22).
struct [[gnu::packed]] ivmd_header {
	u8 type;
	u8 flags;
	u16 length;
	u16 devid;
	u16 aux;
	u64 resv;
	u64 range_start;
	u64 range_length;
};
static_assert(sizeof(ivmd_header) == 32);
static_assert(__builtin_offsetof(ivmd_header, aux) == 6);
static_assert(__builtin_offsetof(ivmd_header, resv) == 8);
static_assert(__builtin_offsetof(ivmd_header, range_start) == 16);
static_assert(__builtin_offsetof(ivmd_header, range_length) == 24);

// ---------------------------------------------------------------------
// The device-table entry: 256 bits; bit n is bit n % 64 of data[n / 64].

struct dev_table_entry {
	u64 data[4];
};
static_assert(sizeof(dev_table_entry) == 32);

inline constexpr u32 DEV_ENTRY_VALID = 0x00;
inline constexpr u32 DEV_ENTRY_TRANSLATION = 0x01;
inline constexpr u32 DEV_ENTRY_GV = 0x37;         // guest translation valid, bit 55
inline constexpr u32 DEV_ENTRY_IR = 0x3d;         // read permission, bit 61
inline constexpr u32 DEV_ENTRY_IW = 0x3e;         // write permission, bit 62
inline constexpr u32 DEV_ENTRY_IOTLB = 0x60;      // bit 96
inline constexpr u32 DEV_ENTRY_EX = 0x67;         // exclusion, bit 103
inline constexpr u32 DEV_ENTRY_SYSMGT1 = 0x68;    // bit 104
inline constexpr u32 DEV_ENTRY_SYSMGT2 = 0x69;    // bit 105
inline constexpr u32 DEV_ENTRY_IRQ_TBL_EN = 0x80; // interrupt remapping valid, bit 128
inline constexpr u32 DEV_ENTRY_INIT_PASS = 0xb8;  // bit 184
inline constexpr u32 DEV_ENTRY_EINT_PASS = 0xb9;
inline constexpr u32 DEV_ENTRY_NMI_PASS = 0xba;
inline constexpr u32 DEV_ENTRY_LINT0_PASS = 0xbe; // bit 190
inline constexpr u32 DEV_ENTRY_LINT1_PASS = 0xbf;
inline constexpr u32 DEV_ENTRY_MODE_MASK = 0x07;
inline constexpr u32 DEV_ENTRY_MODE_SHIFT = 0x09; // word 0 bits 11:9

// Word 0.
inline constexpr u64 DTE_FLAG_V = 1ULL << 0;
inline constexpr u64 DTE_FLAG_TV = 1ULL << 1;
inline constexpr u64 DTE_FLAG_GV = 1ULL << 55;
inline constexpr u64 DTE_FLAG_IR = 1ULL << 61;
inline constexpr u64 DTE_FLAG_IW = 1ULL << 62;
inline constexpr u64 DTE_PT_ROOT_MASK = 0x000ffffffffff000ULL; // bits 51:12
inline constexpr unsigned int DTE_GLX_SHIFT = 56;
inline constexpr u64 DTE_GLX_MASK = 3;
inline constexpr unsigned int DTE_GCR3_SHIFT_A = 58; // word 0 bits 60:58 hold CR3 bits 14:12
// Word 1.
inline constexpr u64 DTE_DOMID_MASK = 0xffff; // bits 79:64
inline constexpr u64 DTE_FLAG_IOTLB = 1ULL << 32;
inline constexpr unsigned int DTE_GCR3_SHIFT_B = 16; // bits 95:80 hold CR3 bits 30:15
inline constexpr unsigned int DTE_GCR3_SHIFT_C = 43; // bits 126:107 hold CR3 bits 50:31
inline constexpr u64 DTE_GCR3_CLEAR_B = 0xffffULL << DTE_GCR3_SHIFT_B;
inline constexpr u64 DTE_GCR3_CLEAR_C = 0xfffffULL << DTE_GCR3_SHIFT_C;
// Word 2: the interrupt-remapping fields.
inline constexpr u64 DTE_IRQ_PHYS_ADDR_MASK = ((1ULL << 45) - 1) << 6; // bits 50:6
inline constexpr u64 DTE_IRQ_REMAP_INTCTL = 2ULL << 60;                  // bits 61:60 = remapped
inline constexpr u64 DTE_IRQ_TABLE_LEN_MASK = 0xfULL << 1;              // bits 4:1
inline constexpr u64 DTE_IRQ_REMAP_ENABLE = 1ULL;
// The bits of word 2 kept when a table is bound: 63:51 and 5:0, less the
// length and valid fields rewritten.
inline constexpr u64 DTE_IRQ_KEEP_MASK = ~((1ULL << 51) - 1) | 0x3fULL;

// ---------------------------------------------------------------------
// Commands: four 32-bit words; the opcode is in data[1] bits 31:28.

struct iommu_cmd {
	u32 data[4];
};
static_assert(sizeof(iommu_cmd) == CMD_ENTRY_SIZE);

inline constexpr u32 CMD_COMPL_WAIT = 0x01;
inline constexpr u32 CMD_INV_DEV_ENTRY = 0x02;
inline constexpr u32 CMD_INV_IOMMU_PAGES = 0x03;
inline constexpr u32 CMD_INV_IOTLB_PAGES = 0x04;
inline constexpr u32 CMD_INV_IRT = 0x05;
inline constexpr u32 CMD_COMPLETE_PPR = 0x07;
inline constexpr u32 CMD_INV_ALL = 0x08;
inline constexpr unsigned int CMD_OPCODE_SHIFT = 28;

inline constexpr u32 CMD_COMPL_WAIT_STORE_MASK = 0x01;
inline constexpr u32 CMD_INV_IOMMU_PAGES_SIZE_MASK = 0x01;
inline constexpr u32 CMD_INV_IOMMU_PAGES_PDE_MASK = 0x02;
inline constexpr u32 CMD_INV_IOMMU_PAGES_GN_MASK = 0x04;
inline constexpr u32 PPR_STATUS_MASK = 0xf;
inline constexpr unsigned int PPR_STATUS_SHIFT = 12;
inline constexpr u32 PPR_TAG_MASK = 0x1ff;
// The address that means every page, sent with the S bit.
inline constexpr u64 CMD_INV_IOMMU_ALL_PAGES_ADDRESS = 0x7ffffffffffff000ULL;

// ---------------------------------------------------------------------
// Event log entries: word 0 bits 15:0 device id; word 1 bits 15:0 domain
// id, bits 27:16 flags, bits 31:28 type; words 2 and 3 the address.

struct iommu_event {
	u32 data[4];
};
static_assert(sizeof(iommu_event) == EVENT_ENTRY_SIZE);

inline constexpr u32 EVENT_TYPE_ILL_DEV = 0x1;
inline constexpr u32 EVENT_TYPE_IO_FAULT = 0x2;
inline constexpr u32 EVENT_TYPE_DEV_TAB_ERR = 0x3;
inline constexpr u32 EVENT_TYPE_PAGE_TAB_ERR = 0x4;
inline constexpr u32 EVENT_TYPE_ILL_CMD = 0x5;
inline constexpr u32 EVENT_TYPE_CMD_HARD_ERR = 0x6;
inline constexpr u32 EVENT_TYPE_IOTLB_INV_TO = 0x7;
inline constexpr u32 EVENT_TYPE_INV_DEV_REQ = 0x8;

// ---------------------------------------------------------------------
// PPR log entries: two 64-bit words.

struct iommu_ppr_entry {
	u64 data[2];
};
static_assert(sizeof(iommu_ppr_entry) == PPR_ENTRY_SIZE);

inline constexpr u64 PPR_REQ_FAULT = 0x01;

// ---------------------------------------------------------------------
// Interrupt-remapping table entry.

union irte {
	u32 val;
	struct {
		u32 valid : 1;
		u32 no_fault : 1;
		u32 int_type : 3;
		u32 rq_eoi : 1;
		u32 dm : 1;
		u32 rsvd_1 : 1;
		u32 destination : 8;
		u32 vector : 8;
		u32 rsvd_2 : 8;
	} fields;
};
static_assert(sizeof(irte) == 4);

// ---------------------------------------------------------------------
// I/O page-table entries (one 4 KiB page of 512 per table).

inline constexpr u64 IOMMU_PTE_P = 1ULL << 0;
inline constexpr unsigned int IOMMU_PTE_NEXT_LEVEL_SHIFT = 9; // bits 11:9
inline constexpr u64 IOMMU_PTE_NEXT_LEVEL_MASK = 7ULL << IOMMU_PTE_NEXT_LEVEL_SHIFT;
inline constexpr u64 IOMMU_PTE_ADDR_MASK = 0x000ffffffffff000ULL; // bits 51:12
inline constexpr u64 IOMMU_PTE_FC = 1ULL << 60;
inline constexpr u64 IOMMU_PTE_IR = 1ULL << 61;
inline constexpr u64 IOMMU_PTE_IW = 1ULL << 62;
inline constexpr u64 IOMMU_PTE_LARGE_PAGE_LEVEL = 7; // next level of a large-page copy
inline constexpr int PAGE_MODE_NONE = 0;
inline constexpr int PAGE_MODE_1_LEVEL = 1;
inline constexpr int PAGE_MODE_3_LEVEL = 3;
inline constexpr int PAGE_MODE_6_LEVEL = 6;
inline constexpr u64 PTES_PER_TABLE = 512;
// Every power of two from 4 KiB up except 512 GiB.
inline constexpr unsigned long AMD_IOMMU_PGSIZES = 0xffffff7ffffff000UL;
// Protection bits of the generic map flags and of unity maps.
inline constexpr int IOMMU_PROT_IR = 0x01;
inline constexpr int IOMMU_PROT_IW = 0x02;


// ---------------------------------------------------------------------
// The pure rules.

#include <varno/digit_value.h>
#include <varno/errno.h>

namespace amd_iommu_rules {

inline constexpr u64 PAGE_BYTES = 4096;

constexpr u8 devid_bus(u16 devid) { return static_cast<u8>(devid >> 8); }
constexpr u8 devid_slot(u16 devid) { return static_cast<u8>((devid >> 3) & 0x1f); }
constexpr u8 devid_func(u16 devid) { return static_cast<u8>(devid & 7); }
constexpr u16 make_devid(unsigned int bus, unsigned int dev, unsigned int fn)
{
	return static_cast<u16>(((bus & 0xff) << 8) | ((dev & 0x1f) << 3) | (fn & 7));
}

constexpr u64 page_align(u64 x) { return (x + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1); }

// ---- IVRS -------------------------------------------------------------

// Byte sum of the table modulo 256; a sound table sums to 0.
constexpr u8 ivrs_checksum(const u8 *table, u32 length)
{
	u8 sum = 0;
	for (u32 i = 0; i < length; i++)
		sum = static_cast<u8>(sum + table[i]);
	return sum;
}

constexpr u32 ivhd_entry_length(u8 type) { return 4u << (type >> 6); }

// The register window the IVHD asks for: the large one only when its EFR
// field announces both counters and banks.
constexpr u64 mmio_window_size(u32 efr)
{
	if (efr && ((efr >> IVHD_EFR_PN_SHIFT) & IVHD_EFR_PN_MASK) &&
	    ((efr >> IVHD_EFR_PC_BANKS_SHIFT) & IVHD_EFR_PC_BANKS_MASK))
		return MMIO_CNTR_REGION_LENGTH;
	return MMIO_REGION_LENGTH;
}

// Bytes of a table with one entry per device id 0..last_bdf: a
// power-of-two number of 4 KiB pages, at least one.
constexpr u32 tbl_size(u32 entry_size, u16 last_bdf)
{
	const u64 bytes = (static_cast<u64>(last_bdf) + 1) * entry_size;
	u64 size = PAGE_BYTES;
	while (size < bytes)
		size <<= 1;
	return static_cast<u32>(size);
}

// Walks the blocks from offset 48: visit(block, header) for each block that
// lies wholly inside the table; visit returns 0 to go on or an error that
// ends the walk. A block shorter than its own header or running past the
// table ends the walk too (firmware that would otherwise loop or be read
// beyond its end). The walk is sound when it ends exactly at the length;
// *exact says so.
template <typename Visit>
int for_each_ivrs_block(const u8 *table, u32 length, bool *exact, Visit visit)
{
	u32 off = IVRS_HEADER_LENGTH;
	*exact = true;
	while (off < length) {
		if (length - off < sizeof(ivrs_block_header)) {
			*exact = false;
			return 0;
		}
		ivrs_block_header h;
		__builtin_memcpy(&h, table + off, sizeof(h));
		if (h.length < sizeof(ivrs_block_header) || h.length > length - off) {
			*exact = false;
			return 0;
		}
		if (const int ret = visit(table + off, h))
			return ret;
		off += h.length;
	}
	*exact = off == length;
	return 0;
}

// Walks the IVHD blocks (type 0x10) in table order: visit(block, header)
// for each, 0 to go on or an error that ends the walk. The 33rd IVHD is
// one more than the driver's tables hold: too_many() is told and the walk
// ends with -ENOSYS.
template <typename Visit, typename TooMany>
int for_each_ivhd(const u8 *table, u32 length, bool *exact, Visit visit, TooMany too_many)
{
	int count = 0;
	return for_each_ivrs_block(table, length, exact, [&](const u8 *p, const ivrs_block_header &b) {
		if (b.type != ACPI_IVHD_TYPE || b.length < sizeof(ivhd_header))
			return 0;
		if (count == MAX_IOMMUS) {
			too_many();
			return -ENOSYS;
		}
		count++;
		ivhd_header h;
		__builtin_memcpy(&h, p, sizeof(h));
		return visit(p, h);
	});
}

// Walks an IVHD's device entries; an entry that runs past the block ends
// the walk.
template <typename Visit>
void for_each_ivhd_entry(const u8 *block, u16 block_length, Visit visit)
{
	u32 off = sizeof(ivhd_header);
	while (off < block_length) {
		ivhd_entry e = {};
		const u32 len = ivhd_entry_length(block[off]);
		if (len > block_length - off)
			return;
		__builtin_memcpy(&e, block + off, len < sizeof(e) ? len : sizeof(e));
		if (len < sizeof(e))
			e.ext = 0;
		if (!visit(e))
			return;
		off += len;
	}
}

// The highest device id the entries of one IVHD name: those of DEV_SELECT,
// DEV_RANGE_END, DEV_ALIAS and DEV_EXT_SELECT.
inline u16 ivhd_last_devid(const u8 *block, u16 block_length, u16 last)
{
	for_each_ivhd_entry(block, block_length, [&](const ivhd_entry &e) {
		switch (e.type) {
		case IVHD_DEV_SELECT:
		case IVHD_DEV_RANGE_END:
		case IVHD_DEV_ALIAS:
		case IVHD_DEV_EXT_SELECT:
			if (e.devid > last)
				last = e.devid;
			break;
		default:
			break;
		}
		return true;
	});
	return last;
}

// The highest device id of the table: for each IVHD the last device of its
// IOMMU's range register (range(header) reads it), then its entries.
template <typename ReadRange>
u16 find_last_devid(const u8 *table, u32 length, ReadRange range)
{
	u16 last = 0;
	bool exact;
	for_each_ivrs_block(table, length, &exact, [&](const u8 *p, const ivrs_block_header &b) {
		if (b.type != ACPI_IVHD_TYPE || b.length < sizeof(ivhd_header))
			return 0;
		ivhd_header h;
		__builtin_memcpy(&h, p, sizeof(h));
		const u32 r = range(h);
		const u16 dev = static_cast<u16>((MMIO_GET_BUS(r) << 8) | MMIO_GET_LD(r));
		if (dev > last)
			last = dev;
		last = ivhd_last_devid(p, b.length, last);
		return 0;
	});
	return last;
}

// What applying an IVHD's entries does, as calls on the sink:
//   dump(entry)                          every entry, before its effect
//   set_dev_entry_from_acpi(devid, flags) the entry flags for one device id
//   set_alias(devid, alias)              the alias table
//   add_special_device(variety, handle, devid) -> 0 or an error that ends
//                                         the parse
// DEV_ALL reaches every id from all_first to all_last.
template <typename Sink>
int apply_ivhd_entries(const u8 *block, u16 block_length, u32 all_first, u32 all_last, Sink &sink)
{
	u32 devid_start = 0, devid_to = 0;
	u8 range_flags = 0;
	bool alias = false;
	int ret = 0;
	for_each_ivhd_entry(block, block_length, [&](const ivhd_entry &e) {
		sink.dump(e);
		switch (e.type) {
		case IVHD_DEV_ALL:
			for (u32 dev = all_first; dev <= all_last; dev++)
				sink.set_dev_entry_from_acpi(static_cast<u16>(dev), e.flags);
			break;
		case IVHD_DEV_SELECT:
		case IVHD_DEV_EXT_SELECT:
			sink.set_dev_entry_from_acpi(e.devid, e.flags);
			break;
		case IVHD_DEV_SELECT_RANGE_START:
		case IVHD_DEV_EXT_SELECT_RANGE:
			devid_start = e.devid;
			range_flags = e.flags;
			alias = false;
			break;
		case IVHD_DEV_ALIAS: {
			const u16 to = static_cast<u16>(e.ext >> 8);
			sink.set_dev_entry_from_acpi(e.devid, e.flags);
			sink.set_dev_entry_from_acpi(to, e.flags);
			sink.set_alias(e.devid, to);
			break;
		}
		case IVHD_DEV_ALIAS_RANGE:
			devid_start = e.devid;
			range_flags = e.flags;
			devid_to = static_cast<u16>(e.ext >> 8);
			alias = true;
			break;
		case IVHD_DEV_RANGE_END:
			for (u32 dev = devid_start; dev <= e.devid; dev++) {
				if (alias) {
					sink.set_alias(static_cast<u16>(dev), static_cast<u16>(devid_to));
					sink.set_dev_entry_from_acpi(static_cast<u16>(devid_to), range_flags);
				}
				sink.set_dev_entry_from_acpi(static_cast<u16>(dev), range_flags);
			}
			break;
		case IVHD_DEV_SPECIAL: {
			const u8 handle = static_cast<u8>(e.ext & 0xff);
			const u16 devid = static_cast<u16>((e.ext >> 8) & 0xffff);
			const u8 variety = static_cast<u8>(e.ext >> 24);
			sink.set_dev_entry_from_acpi(devid, e.flags);
			ret = sink.add_special_device(variety, handle, devid);
			if (ret)
				return false;
			break;
		}
		default:
			break;
		}
		return true;
	});
	return ret;
}

// The device-table bits an IVHD entry flag sets.
inline constexpr struct {
	u8 flag;
	u32 bit;
} ivhd_flag_bits[] = {
	{ACPI_DEVFLAG_INITPASS, DEV_ENTRY_INIT_PASS}, {ACPI_DEVFLAG_EXTINT, DEV_ENTRY_EINT_PASS},
	{ACPI_DEVFLAG_NMI, DEV_ENTRY_NMI_PASS},       {ACPI_DEVFLAG_SYSMGT1, DEV_ENTRY_SYSMGT1},
	{ACPI_DEVFLAG_SYSMGT2, DEV_ENTRY_SYSMGT2},    {ACPI_DEVFLAG_LINT0, DEV_ENTRY_LINT0_PASS},
	{ACPI_DEVFLAG_LINT1, DEV_ENTRY_LINT1_PASS},
};

constexpr void set_dev_entry_bit(dev_table_entry &e, u32 bit) { e.data[bit / 64] |= 1ULL << (bit % 64); }
constexpr bool get_dev_entry_bit(const dev_table_entry &e, u32 bit) { return (e.data[bit / 64] >> (bit % 64)) & 1; }

// Erratum 63: a system-management field of 1 needs write permission.
constexpr void apply_erratum_63(dev_table_entry &e)
{
	const unsigned sysmgt = get_dev_entry_bit(e, DEV_ENTRY_SYSMGT1) | (get_dev_entry_bit(e, DEV_ENTRY_SYSMGT2) << 1);
	if (sysmgt == 1)
		set_dev_entry_bit(e, DEV_ENTRY_IW);
}

// Sets (never clears) the bits the entry flags ask for, then erratum 63.
constexpr void apply_ivhd_flags(dev_table_entry &e, u8 flags)
{
	for (const auto &f : ivhd_flag_bits)
		if (flags & f.flag)
			set_dev_entry_bit(e, f.bit);
	apply_erratum_63(e);
}

// One IVMD block, as the sink sees it: the device-id range it names
// (bounded by last_bdf) and the memory range.
struct ivmd_range {
	u8 type;
	u8 flags;
	u32 devid_start;
	u32 devid_end;
	u64 range_start;
	u64 range_length;
};

// A unity map's page-aligned bounds and protection; `valid` is false for
// a range that rounding or its length carries past the top of the address
// space (the bounds would wrap to low addresses nobody asked for).
struct unity_range {
	u64 address_start;
	u64 address_end;
	int prot;
	bool valid;
};

constexpr unity_range unity_map_bounds(u64 range_start, u64 range_length, u8 flags)
{
	const u64 start = page_align(range_start);
	const u64 length = page_align(range_length);
	const bool valid = start >= range_start && length >= range_length && start + length >= start;
	return {start, start + length, flags >> 1, valid};
}

// Walks the blocks for exclusion ranges and unity maps: the sink gets
// exclusion(r) for a block with the exclusion flag and unity(r) for one
// with the unity flag, for the three IVMD types only.
template <typename Sink>
void for_each_memory_definition(const u8 *table, u32 length, u16 last_bdf, Sink &sink)
{
	bool exact;
	for_each_ivrs_block(table, length, &exact, [&](const u8 *p, const ivrs_block_header &b) {
		if (b.type != ACPI_IVMD_TYPE_ALL && b.type != ACPI_IVMD_TYPE && b.type != ACPI_IVMD_TYPE_RANGE)
			return 0;
		if (b.length < sizeof(ivmd_header))
			return 0;
		ivmd_header m;
		__builtin_memcpy(&m, p, sizeof(m));
		ivmd_range r = {m.type, m.flags, m.devid, m.devid, m.range_start, m.range_length};
		if (m.type == ACPI_IVMD_TYPE_ALL) {
			r.devid_start = 0;
			r.devid_end = last_bdf;
		} else if (m.type == ACPI_IVMD_TYPE_RANGE) {
			r.devid_end = m.aux;
		}
		if (r.devid_end > last_bdf)
			r.devid_end = last_bdf;
		if (m.flags & IVMD_FLAG_EXCL_RANGE)
			sink.exclusion(r);
		else if (m.flags & IVMD_FLAG_UNITY_MAP)
			sink.unity(r);
		return 0;
	});
}

// The exclusion registers for a range: base (page-aligned start, enable
// bit) and limit (start plus length, rounded down to a page).
struct exclusion_regs {
	u64 base;
	u64 limit;
};
constexpr exclusion_regs exclusion_registers(u64 start, u64 length)
{
	const u64 s = start & ~(PAGE_BYTES - 1);
	return {s | 1, (s + length) & ~(PAGE_BYTES - 1)};
}

// Whether interrupt remapping may stay on, from the platform's IO-APICs:
// each must be in the IVRS map (devid_of(id) >= 0, else missing(id)) and
// the southbridge IO-APIC (00:14.0) must be among them (else no_sb()).
// A missing IO-APIC listed after the southbridge one disables remapping;
// one listed before it does not.
inline constexpr int IOAPIC_SB_DEVID = 0x00a0;
template <typename IdOf, typename DevidOf, typename Missing, typename NoSouthbridge>
bool check_ioapic_information(int nr_ioapics, IdOf id_of, DevidOf devid_of, Missing missing, NoSouthbridge no_sb)
{
	bool ret = false, has_sb_ioapic = false;
	for (int idx = 0; idx < nr_ioapics; idx++) {
		const int id = id_of(idx);
		const int devid = devid_of(id);
		if (devid < 0) {
			missing(id);
			ret = false;
		} else if (devid == IOAPIC_SB_DEVID) {
			has_sb_ioapic = true;
			ret = true;
		}
	}
	if (!has_sb_ioapic)
		no_sb();
	return ret && has_sb_ioapic;
}

// ---- Extended features ------------------------------------------------

// The PASID limit an IOMMU allows: 2^(PASmax + 1) - 1, capped to the
// 16 bits a PASID may have here.
constexpr u32 pasid_limit(u64 features)
{
	const u64 pasmax = (features & FEATURE_PASID_MASK) >> FEATURE_PASID_SHIFT;
	const u64 max = (1ULL << (pasmax + 1)) - 1;
	return max > 0xffff ? 0xffff : static_cast<u32>(max);
}

constexpr int glx_value(u64 features) { return static_cast<int>((features & FEATURE_GLXVAL_MASK) >> FEATURE_GLXVAL_SHIFT); }

// ---- Boot options -----------------------------------------------------

constexpr bool starts_with(const char *s, const char *word)
{
	for (; *word; s++, word++)
		if (*s != *word)
			return false;
	return true;
}

struct amd_iommu_words {
	bool fullflush;
	bool off;
	bool force_isolation;
};

// "amd_iommu=": each word is looked for, by prefix, at every position of
// the value.
constexpr amd_iommu_words parse_amd_iommu_option(const char *str)
{
	amd_iommu_words w = {};
	for (; *str; ++str) {
		if (starts_with(str, "fullflush"))
			w.fullflush = true;
		if (starts_with(str, "off"))
			w.off = true;
		if (starts_with(str, "force_isolation"))
			w.force_isolation = true;
	}
	return w;
}

// Reads a number at *p in base 10 or 16 (hexadecimal may carry "0x"; a
// decimal one may be signed); false when no digit stands there.
constexpr bool scan_number(const char *&p, int base, long long *out)
{
	bool neg = false;
	if (base == 10 && (*p == '-' || *p == '+'))
		neg = *p++ == '-';
	if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16)
		p += 2;
	long long v = 0;
	int digits = 0;
	for (int d; (d = digit_value(*p)) < base; p++, digits++)
		if (v < (1LL << 40))
			v = v * base + d;
	*out = neg ? -v : v;
	return digits > 0;
}

// "ivrs_ioapic" and "ivrs_hpet": "[id]=bus:device.function". False when
// fewer than the four fields parse.
struct ivrs_map_option {
	u8 id;
	u16 devid;
};
constexpr bool parse_ivrs_map_option(const char *p, ivrs_map_option *out)
{
	long long id = 0, bus = 0, dev = 0, fn = 0;
	if (*p++ != '[' || !scan_number(p, 10, &id) || *p++ != ']' || *p++ != '=' || !scan_number(p, 16, &bus) ||
	    *p++ != ':' || !scan_number(p, 16, &dev) || *p++ != '.' || !scan_number(p, 16, &fn))
		return false;
	out->id = static_cast<u8>(id);
	out->devid = make_devid(static_cast<unsigned>(bus), static_cast<unsigned>(dev), static_cast<unsigned>(fn));
	return true;
}

// ---- Commands ---------------------------------------------------------

constexpr u32 lower_32(u64 x) { return static_cast<u32>(x); }
constexpr u32 upper_32(u64 x) { return static_cast<u32>(x >> 32); }
constexpr void set_cmd_type(iommu_cmd &cmd, u32 type) { cmd.data[1] |= type << CMD_OPCODE_SHIFT; }

// Pages a range touches, counting the start's offset within its page; a
// size near the top of the address space counts every page rather than
// wrapping to none.
constexpr u64 iommu_num_pages(u64 address, u64 size)
{
	const u64 offset = address & (PAGE_BYTES - 1);
	if (size > ~0ULL - offset - (PAGE_BYTES - 1))
		return ~0ULL / PAGE_BYTES;
	return (offset + size + PAGE_BYTES - 1) / PAGE_BYTES;
}

// The address and S bit for an invalidation: one page as it is, anything
// longer as every page.
struct inv_range {
	u64 address;
	bool s;
};
constexpr inv_range invalidation_range(u64 address, u64 size)
{
	if (iommu_num_pages(address, size) > 1)
		return {CMD_INV_IOMMU_ALL_PAGES_ADDRESS, true};
	return {address & ~(PAGE_BYTES - 1), false};
}

constexpr iommu_cmd build_completion_wait(u64 address)
{
	iommu_cmd cmd = {};
	cmd.data[0] = lower_32(address) | CMD_COMPL_WAIT_STORE_MASK;
	cmd.data[1] = upper_32(address) & 0xfffff;
	cmd.data[2] = 1;
	set_cmd_type(cmd, CMD_COMPL_WAIT);
	return cmd;
}

constexpr iommu_cmd build_inv_dte(u16 devid)
{
	iommu_cmd cmd = {};
	cmd.data[0] = devid;
	set_cmd_type(cmd, CMD_INV_DEV_ENTRY);
	return cmd;
}

constexpr iommu_cmd build_inv_iommu_pages(u64 address, u64 size, u16 domid, bool pde)
{
	const inv_range r = invalidation_range(address, size);
	iommu_cmd cmd = {};
	cmd.data[1] = domid;
	cmd.data[2] = lower_32(r.address);
	cmd.data[3] = upper_32(r.address);
	if (r.s)
		cmd.data[2] |= CMD_INV_IOMMU_PAGES_SIZE_MASK;
	if (pde)
		cmd.data[2] |= CMD_INV_IOMMU_PAGES_PDE_MASK;
	set_cmd_type(cmd, CMD_INV_IOMMU_PAGES);
	return cmd;
}

constexpr iommu_cmd build_inv_iotlb_pages(u16 devid, int qdep, u64 address, u64 size)
{
	const inv_range r = invalidation_range(address, size);
	iommu_cmd cmd = {};
	cmd.data[0] = devid | ((static_cast<u32>(qdep) & 0xff) << 24);
	cmd.data[1] = devid;
	cmd.data[2] = lower_32(r.address);
	cmd.data[3] = upper_32(r.address);
	if (r.s)
		cmd.data[2] |= CMD_INV_IOMMU_PAGES_SIZE_MASK;
	set_cmd_type(cmd, CMD_INV_IOTLB_PAGES);
	return cmd;
}

// PASID-tagged forms: `all` asks for every page (the caller passes the
// every-page address).
constexpr iommu_cmd build_inv_iommu_pasid(u16 domid, int pasid, u64 address, bool all)
{
	address &= ~(PAGE_BYTES - 1);
	iommu_cmd cmd = {};
	cmd.data[0] = static_cast<u32>(pasid);
	cmd.data[1] = domid;
	cmd.data[2] = lower_32(address) | CMD_INV_IOMMU_PAGES_PDE_MASK | CMD_INV_IOMMU_PAGES_GN_MASK;
	cmd.data[3] = upper_32(address);
	if (all)
		cmd.data[2] |= CMD_INV_IOMMU_PAGES_SIZE_MASK;
	set_cmd_type(cmd, CMD_INV_IOMMU_PAGES);
	return cmd;
}

constexpr iommu_cmd build_inv_iotlb_pasid(u16 devid, int pasid, int qdep, u64 address, bool all)
{
	address &= ~(PAGE_BYTES - 1);
	const u32 p = static_cast<u32>(pasid);
	iommu_cmd cmd = {};
	cmd.data[0] = devid | (((p >> 8) & 0xff) << 16) | ((static_cast<u32>(qdep) & 0xff) << 24);
	cmd.data[1] = devid | ((p & 0xff) << 16);
	cmd.data[2] = lower_32(address) | CMD_INV_IOMMU_PAGES_GN_MASK;
	cmd.data[3] = upper_32(address);
	if (all)
		cmd.data[2] |= CMD_INV_IOMMU_PAGES_SIZE_MASK;
	set_cmd_type(cmd, CMD_INV_IOTLB_PAGES);
	return cmd;
}

constexpr iommu_cmd build_inv_irt(u16 devid)
{
	iommu_cmd cmd = {};
	cmd.data[0] = devid;
	set_cmd_type(cmd, CMD_INV_IRT);
	return cmd;
}

constexpr iommu_cmd build_complete_ppr(u16 devid, int pasid, int status, int tag, bool gn)
{
	iommu_cmd cmd = {};
	cmd.data[0] = devid;
	if (gn) {
		cmd.data[1] = static_cast<u32>(pasid) & 0xfffff;
		cmd.data[2] = CMD_INV_IOMMU_PAGES_GN_MASK;
	}
	cmd.data[3] = (static_cast<u32>(tag) & PPR_TAG_MASK) | ((static_cast<u32>(status) & PPR_STATUS_MASK) << PPR_STATUS_SHIFT);
	set_cmd_type(cmd, CMD_COMPLETE_PPR);
	return cmd;
}

constexpr iommu_cmd build_inv_all()
{
	iommu_cmd cmd = {};
	set_cmd_type(cmd, CMD_INV_ALL);
	return cmd;
}

// ---- Rings ------------------------------------------------------------

// The command buffer's next tail and the bytes free once a command went in
// at tail; a command is queued only while more than two entries stay free
// (room for the completion wait that drains a full buffer).
struct ring_room {
	u32 next;
	u32 free;
};
constexpr ring_room command_ring_room(u32 head, u32 tail, u32 size)
{
	const u32 next = (tail + CMD_ENTRY_SIZE) % size;
	return {next, (head + size - next) % size};
}

// What a queuer does with the room left: queue its command; queue a
// completion wait and wait for it (the buffer is nearly full); or, when
// the last slot is taken by other processors' waits, queue nothing and
// wait for the hardware to move its head, since one more entry would
// bring the tail onto the head and make the buffer look empty.
enum class ring_action { queue, drain, wait_for_head };
constexpr ring_action command_ring_action(const ring_room &r)
{
	if (r.free > 2 * CMD_ENTRY_SIZE)
		return ring_action::queue;
	return r.free ? ring_action::drain : ring_action::wait_for_head;
}

// ---- Logs -------------------------------------------------------------

struct decoded_event {
	u32 type;
	u16 devid;
	u16 domid;
	u16 flags;
	u64 address;
};
constexpr decoded_event decode_event(const iommu_event &e)
{
	return {e.data[1] >> 28, static_cast<u16>(e.data[0] & 0xffff), static_cast<u16>(e.data[1] & 0xffff),
		static_cast<u16>((e.data[1] >> 16) & 0xfff), (static_cast<u64>(e.data[3]) << 32) | e.data[2]};
}

struct decoded_ppr {
	u32 type;
	u16 devid;
	u32 pasid;
	u16 tag;
	u16 flags;
	u64 address;
};
constexpr u32 ppr_type(const iommu_ppr_entry &e) { return static_cast<u32>(e.data[0] >> 60); }
constexpr decoded_ppr decode_ppr(const iommu_ppr_entry &e)
{
	const u64 w = e.data[0];
	return {ppr_type(e), static_cast<u16>(w & 0xffff),
		static_cast<u32>(((w >> 16) & 0xffff) | (((w >> 42) & 0xf) << 16)), static_cast<u16>((w >> 32) & 0x3ff),
		static_cast<u16>((w >> 48) & 0xfff), e.data[1]};
}

// ---- Interrupt remapping ----------------------------------------------

// The first index of the first run of count free entries from min_index
// on, or -1.
constexpr int find_free_irte_run(const u32 *table, unsigned int min_index, unsigned int count)
{
	unsigned int c = 0;
	if (!count)
		return -1;
	for (unsigned int index = min_index; index < MAX_IRQS_PER_TABLE; index++) {
		if (table[index] == 0)
			c++;
		else
			c = 0;
		if (c == count)
			return static_cast<int>(index - count + 1);
	}
	return -1;
}

// Word 2 of a device-table entry bound to an interrupt table.
constexpr u64 dte_irq_table_word(u64 old, u64 table_phys)
{
	u64 dte = old & DTE_IRQ_KEEP_MASK;
	dte &= ~(3ULL << 60) & ~DTE_IRQ_TABLE_LEN_MASK & ~DTE_IRQ_REMAP_ENABLE;
	dte |= table_phys & DTE_IRQ_PHYS_ADDR_MASK;
	dte |= DTE_IRQ_REMAP_INTCTL | (DTE_IRQ_TABLE_LEN << 1) | DTE_IRQ_REMAP_ENABLE;
	return dte;
}

constexpr u32 make_irte(u8 vector, u8 destination, u32 delivery_mode, u32 dest_mode)
{
	irte e = {};
	e.fields.valid = 1;
	e.fields.int_type = delivery_mode & 7;
	e.fields.dm = dest_mode & 1;
	e.fields.destination = destination;
	e.fields.vector = vector;
	return e.val;
}

// ---- Performance counters ---------------------------------------------

enum class pc_reg_check { ok, bad_function, out_of_range };

constexpr u32 pc_reg_offset(u8 bank, u8 cntr, u8 fxn)
{
	return MMIO_CNTR_REG_OFFSET | (static_cast<u32>(bank) << 12) | (static_cast<u32>(cntr) << 8) | fxn;
}

// A function must be a multiple of 8 up to 0x28; the whole offset must
// not pass the last register of the last counter of the last bank.
constexpr pc_reg_check check_pc_reg(u8 max_banks, u8 max_counters, u8 bank, u8 cntr, u8 fxn)
{
	if (fxn > CNTR_FUNCTION_MAX || (fxn & 7))
		return pc_reg_check::bad_function;
	const u32 max = ((0x40u | max_banks) << 12) | (static_cast<u32>(max_counters) << 8) | CNTR_FUNCTION_MAX;
	return pc_reg_offset(bank, cntr, fxn) > max ? pc_reg_check::out_of_range : pc_reg_check::ok;
}

struct counter_config {
	u8 banks;
	u8 counters;
};
constexpr counter_config decode_counter_config(u64 val)
{
	return {static_cast<u8>((val >> CNTR_CONF_BANKS_SHIFT) & CNTR_CONF_BANKS_MASK),
		static_cast<u8>((val >> CNTR_CONF_COUNTERS_SHIFT) & CNTR_CONF_COUNTERS_MASK)};
}

} // namespace amd_iommu_rules
