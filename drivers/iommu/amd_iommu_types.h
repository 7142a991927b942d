// The AMD IOMMU driver's records: the hardware formats the IOMMU reads and
// writes (IVRS blocks and entries, the device-table entry, commands, event
// and PPR log entries, interrupt-remapping entries, I/O page-table entries,
// the register map) and the driver's own records (`amd_iommu`, the special
// device maps, unity maps, protection domains and per-device records),
// with the system-wide tables and the entry points the driver's files call
// of one another.
//
// Every hardware record is little-endian and pinned by static_asserts. A
// device id is a 16-bit PCI requester id: bus in bits 15:8, device in bits
// 7:3, function in bits 2:0.
//
// Who defines what: amd_iommu_init.cpp holds the system-wide tables, the
// feature summaries, `amd_iommu_devtable_lock` and the start-up;
// amd_iommu_cmd.cpp the command queue, invalidations and logs;
// amd_iommu_irq.cpp the interrupt-remapping tables; amd_iommu_pc.cpp the
// performance counters; amd_iommu.cpp the protection domains, per-device
// records, the IOMMU API and the DMA-mapping operations.
#pragma once

#include <varno/atomic.h>
#include <varno/irqreturn.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct pci_dev;
struct iommu_domain;
struct iommu_group;
struct iommu_ops;
struct irq_remap_ops;
struct kmem_cache;
struct notifier_block;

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
struct __attribute__((packed)) ivrs_block_header {
	u8 type;
	u8 flags;
	u16 length;
};
static_assert(sizeof(ivrs_block_header) == 4);

// One IOMMU (type 0x10), followed by its device entries.
struct __attribute__((packed)) ivhd_header {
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
struct __attribute__((packed)) ivhd_entry {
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
struct __attribute__((packed)) ivmd_header {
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
inline constexpr u64 DTE_GCR3_VAL_A(u64 x) { return (x >> 12) & 0x7; }
// Word 1.
inline constexpr u64 DTE_DOMID_MASK = 0xffff; // bits 79:64
inline constexpr u64 DTE_FLAG_IOTLB = 1ULL << 32;
inline constexpr unsigned int DTE_GCR3_SHIFT_B = 16; // bits 95:80 hold CR3 bits 30:15
inline constexpr u64 DTE_GCR3_VAL_B(u64 x) { return (x >> 15) & 0xffff; }
inline constexpr unsigned int DTE_GCR3_SHIFT_C = 43; // bits 126:107 hold CR3 bits 50:31
inline constexpr u64 DTE_GCR3_VAL_C(u64 x) { return (x >> 31) & 0xfffff; }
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
// The start-up states, advanced in this order; the last two are final.

enum class iommu_init_state : int {
	IOMMU_START_STATE = 0,
	IOMMU_IVRS_DETECTED,
	IOMMU_ACPI_FINISHED,
	IOMMU_ENABLED,
	IOMMU_PCI_INIT,
	IOMMU_INTERRUPTS_EN,
	IOMMU_DMA_OPS,
	IOMMU_INITIALIZED,
	IOMMU_NOT_FOUND,
	IOMMU_INIT_ERROR,
};
static_assert(static_cast<int>(iommu_init_state::IOMMU_INIT_ERROR) == 9);

// ---------------------------------------------------------------------
// The driver's records.

// One IOMMU, one per IVHD block, in IVRS order.
struct amd_iommu {
	struct list_head list; // in amd_iommu_list
	int index;             // position in amd_iommus, 0..31
	// Guards the command buffer, its tail and need_sync; taken with
	// interrupts saved.
	spinlock_t lock;
	struct pci_dev *dev;       // the IOMMU's own PCI function
	struct pci_dev *root_pdev; // function 00.0 on its bus, RD890 only
	u64 mmio_phys;
	u64 mmio_phys_end; // the size of the register window
	u8 *mmio_base; // the window, mapped uncached
	u32 cap;        // capability header
	u32 acpi_flags; // IVHD flags
	u64 features;   // extended feature register
	bool is_iommu_v2;
	u16 devid;
	u16 cap_ptr;
	u16 pci_seg;
	u16 first_device; // from the range register
	u16 last_device;
	u64 exclusion_start;
	u64 exclusion_length;
	u8 *cmd_buf;
	u32 cmd_buf_size; // 8192, | CMD_BUFFER_UNINITIALIZED until enabled
	u32 evt_buf_size;
	u8 *evt_buf;
	u8 *ppr_log; // only with the PPR feature
	bool int_enabled;
	bool need_sync; // a command since the last completion wait; under lock
	struct protection_domain *default_dom;
	// RD890 state restored at resume.
	u32 stored_addr_lo;
	u32 stored_addr_hi;
	u32 stored_l1[IOMMU_L1_GROUPS][IOMMU_L1_REGISTERS];
	u32 stored_l2[IOMMU_L2_REGISTERS];
	// Performance counters.
	u8 max_banks;
	u8 max_counters;
};

// An IO-APIC or HPET and the device id its interrupts carry.
struct devid_map {
	struct list_head list;
	u8 id;
	u16 devid;
	bool cmd_line; // from "ivrs_ioapic" or "ivrs_hpet"
};

// A range the firmware wants mapped one to one for a range of devices.
struct unity_map_entry {
	struct list_head list;
	u16 devid_start;
	u16 devid_end;
	u64 address_start; // 4 KiB aligned
	u64 address_end;   // 4 KiB aligned, exclusive
	int prot;          // IOMMU_PROT_IR | IOMMU_PROT_IW
};

// A device's interrupt-remapping table, shared with its alias.
struct irq_remap_table {
	spinlock_t lock; // guards table; taken with interrupts saved
	unsigned int min_index; // 0, or 32 for an IO-APIC's table
	u32 *table;             // 256 entries from "irq_remap_cache"
};

// Protection-domain flags.
inline constexpr unsigned long PD_DMA_OPS_MASK = 1UL << 0;  // the DMA-API domain
inline constexpr unsigned long PD_DEFAULT_MASK = 1UL << 1;  // an IOMMU's default domain
inline constexpr unsigned long PD_IOMMUV2_MASK = 1UL << 3;  // guest translation enabled

// An address space of the IOMMU: an I/O page table and a domain id.
struct protection_domain {
	struct list_head list;     // in amd_iommu_pd_list, under amd_iommu_pd_lock
	struct list_head dev_list; // attached iommu_dev_data, under lock
	spinlock_t lock;           // page table and attachments
	struct mutex api_lock;     // serialises the IOMMU-API map and unmap
	u16 id;                    // 1..65535
	int mode;                  // page-table levels, 0..6
	u64 *pt_root;
	int glx;       // guest CR3 table levels
	u64 *gcr3_tbl; // guest CR3 table root
	unsigned long flags;
	bool updated; // root or mode changed: device-table entries to rewrite
	unsigned int dev_cnt;
	unsigned int dev_iommu[MAX_IOMMUS]; // attached records per IOMMU index
	void *priv;                         // the owner (the DMA-API domain)
	struct iommu_domain *iommu_domain;  // when made through the IOMMU API
};

// One record per device id, created once and kept while the driver runs.
struct iommu_dev_data {
	struct list_head list;         // in the domain's dev_list
	struct list_head dev_data_list; // in dev_data_list, under dev_data_list_lock
	struct iommu_dev_data *alias_data;
	struct protection_domain *domain;
	atomic_t bind; // attachments through this record and its aliases
	struct iommu_group *group; // for an alias id without a PCI device
	u16 devid;
	bool iommu_v2;    // ATS, PRI and PASID on a v2 IOMMU
	bool passthrough; // bound to the pass-through domain
	struct {
		bool enabled;
		int qdep;
	} ats;
	bool pri_tlp; // the device wants a PASID in page-request responses
	u32 errata;
};

// ---------------------------------------------------------------------
// System-wide state (amd_iommu_init.cpp).

extern "C" {
extern u16 amd_iommu_last_bdf;
extern struct dev_table_entry *amd_iommu_dev_table;
extern u16 *amd_iommu_alias_table;
extern struct amd_iommu **amd_iommu_rlookup_table;
extern struct irq_remap_table **irq_lookup_table;
extern unsigned long *amd_iommu_pd_alloc_bitmap;
extern struct list_head amd_iommu_list;
extern struct amd_iommu *amd_iommus[MAX_IOMMUS];
extern int amd_iommus_present;
extern struct list_head amd_iommu_unity_map;
extern struct list_head ioapic_map;
extern struct list_head hpet_map;
extern struct kmem_cache *amd_iommu_irq_cache;
// Guards the attachment graph, domain ids and interrupt-table creation
// (reader-writer, interrupts saved). Lock order: this lock, then a
// domain's lock, then an IOMMU's command-queue lock.
extern rwlock_t amd_iommu_devtable_lock;

extern bool amd_iommu_iotlb_sup;
extern bool amd_iommu_np_cache;
extern bool amd_iommu_v2_present;
extern bool amd_iommu_pc_present;
extern u32 amd_iommu_max_pasid;
extern int amd_iommu_max_glx_val;
extern bool amd_iommu_irq_remap;
extern bool amd_iommu_dump;
extern bool amd_iommu_unmap_flush;
extern bool amd_iommu_force_isolation;
extern bool amd_iommu_disabled;
extern bool amd_iommu_detected;

// ---------------------------------------------------------------------
// Entry points of the driver's files.

// Start-up (amd_iommu_init.cpp).
int amd_iommu_detect(void);
int amd_iommu_init(void);
void amd_iommu_apply_erratum_63(u16 devid);
extern struct irq_remap_ops amd_iommu_irq_ops;

// Command queue, invalidations and logs (amd_iommu_cmd.cpp).
int iommu_queue_command(struct amd_iommu *iommu, struct iommu_cmd *cmd);
int iommu_queue_command_sync(struct amd_iommu *iommu, struct iommu_cmd *cmd, bool sync);
int iommu_completion_wait(struct amd_iommu *iommu);
int iommu_flush_dte(struct amd_iommu *iommu, u16 devid);
int iommu_flush_irt(struct amd_iommu *iommu, u16 devid);
void iommu_flush_all_caches(struct amd_iommu *iommu);
int device_flush_dte(struct iommu_dev_data *dev_data);
void __domain_flush_pages(struct protection_domain *domain, u64 address, size_t size, int pde);
void domain_flush_tlb_pde(struct protection_domain *domain);
void domain_flush_complete(struct protection_domain *domain);
int __flush_pasid(struct protection_domain *domain, int pasid, u64 address, bool size);
irqreturn_t amd_iommu_int_handler(int irq, void *data);
irqreturn_t amd_iommu_int_thread(int irq, void *data);

// Protection domains, per-device records and the IOMMU API (amd_iommu.cpp).
extern const struct iommu_ops amd_iommu_ops;
int amd_iommu_init_devices(void);
void amd_iommu_uninit_devices(void);
int amd_iommu_init_passthrough(void);
void amd_iommu_init_notifier(void);
// The DMA-mapping operations (amd_iommu.cpp).
int amd_iommu_init_dma_ops(void);
}
