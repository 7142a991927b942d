// PCI: the record of a bus and of a function, configuration-space access
// through the bus's operations, the device list the bus scan builds, the
// search by id and the binding of drivers by their id tables.
//
// This is the core's smallest form: buses are scanned once at start-up
// (bus 0 and the buses behind the bridges firmware numbered), every
// function found becomes a device of the "pci" bus, and drivers bind
// through their id tables. Nothing is assigned, enabled or routed.
#pragma once

#include <varno/atomic.h>
#include <varno/device.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/pci_regs.h>
#include <varno/pci_scan_rules.h>
#include <varno/pm.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>
#include <uapi/varno/pci.h>

// The standard BARs and the expansion ROM; DEVICE_COUNT_RESOURCE
// (varno/iomap.h) adds the SR-IOV BARs and the bridge windows.
inline constexpr int PCI_STD_RESOURCE_END = 5;
inline constexpr int PCI_ROM_RESOURCE = 6;
// Flag of the expansion-ROM resource: the image is the video BIOS shadow
// at 0xC0000 (set for the primary display device).
inline constexpr unsigned long RESF_ROM_SHADOW = 0x2;

// Result codes of the configuration operations (the PCI BIOS codes).
inline constexpr int PCIBIOS_SUCCESSFUL = 0x00;
inline constexpr int PCIBIOS_FUNC_NOT_SUPPORTED = 0x81;
inline constexpr int PCIBIOS_BAD_VENDOR_ID = 0x83;
inline constexpr int PCIBIOS_DEVICE_NOT_FOUND = 0x86;
inline constexpr int PCIBIOS_BAD_REGISTER_NUMBER = 0x87;
inline constexpr int PCIBIOS_SET_FAILED = 0x88;
inline constexpr int PCIBIOS_BUFFER_TOO_SMALL = 0x89;

// The wildcard of an id row.
inline constexpr u32 PCI_ANY_ID = 0xffffffffu;
inline constexpr u16 PCI_VENDOR_ID_INTEL = 0x8086;

constexpr unsigned int PCI_DEVFN(unsigned int slot, unsigned int func) { return ((slot & 0x1f) << 3) | (func & 0x07); }
constexpr unsigned int PCI_SLOT(unsigned int devfn) { return (devfn >> 3) & 0x1f; }
constexpr unsigned int PCI_FUNC(unsigned int devfn) { return devfn & 0x07; }

struct pci_bus;
struct pci_dev;

// The configuration operations of a bus: `size` bytes (1, 2 or 4) at
// register `where` of function `devfn`; a result code above.
struct pci_ops {
	int (*read)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
	int (*write)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

// The platform data every x86 root bus carries, shared by its children.
struct pci_sysdata {
	int domain;
	int node;
	void *companion;
	void *iommu;
};

// Speeds of a bus (enum pci_bus_speed) come with the scan's rules.

// Flags of a bus, inherited by the buses behind it.
inline constexpr unsigned short PCI_BUS_FLAGS_NO_MSI = 1;
inline constexpr unsigned short PCI_BUS_FLAGS_NO_MMRBC = 2;

// The four windows a bridge forwards (I/O, memory, prefetchable memory
// and, on CardBus, a second I/O window) sit at these resource numbers of
// the bridge; a child bus's `resource` pointers point at them.
inline constexpr int PCI_BRIDGE_RESOURCES = 13;
inline constexpr int PCI_BRIDGE_RESOURCE_NUM = 4;
inline constexpr int PCI_BRIDGE_RESOURCE_END = PCI_BRIDGE_RESOURCES + PCI_BRIDGE_RESOURCE_NUM - 1;
inline constexpr int PCI_IOV_RESOURCES = 7;
inline constexpr int PCI_IOV_RESOURCE_END = 12;
inline constexpr int PCI_BUS_NUM_RESOURCES = 4;

struct pci_slot;
struct proc_dir_entry;
struct msi_controller;

struct pci_bus {
	struct list_head node;	   // in the parent's children, or in pci_root_buses (pci_bus_sem)
	struct pci_bus *parent;	   // null for a root bus
	struct list_head children; // buses behind this one's bridges (pci_bus_sem)
	struct list_head devices;  // functions on this bus (pci_bus_sem)
	struct pci_dev *self;	   // the bridge leading here; null for a root bus
	struct list_head slots;	   // registered physical slots
	// The first four windows; on a child bus the bridge's resources
	// 13..16. Entries may be null.
	struct resource *resource[PCI_BUS_NUM_RESOURCES];
	struct list_head resources; // further windows, struct pci_bus_resource
	struct resource busn_res;   // this bus's range of bus numbers
	struct pci_ops *ops;	    // inherited from the parent
	struct msi_controller *msi; // inherited from the parent
	void *sysdata;		    // struct pci_sysdata on x86, shared by the hierarchy
	struct proc_dir_entry *procdir;
	u8 number;
	u8 primary; // the number of the bus above
	unsigned char max_bus_speed; // enum pci_bus_speed
	unsigned char cur_bus_speed; // enum pci_bus_speed
	char name[48];
	unsigned short bridge_ctl; // the bridge's control register as found before scanning
	unsigned short bus_flags;  // PCI_BUS_FLAGS_*, inherited
	// The device-model parent of the bus device and of the bus's
	// functions: the bridge function's or the host bridge's device. A
	// reference is held until the bus is released.
	struct device *bridge;
	struct device dev; // class pcibus_class, named "%04x:%02x"
	struct bin_attribute *legacy_io;
	struct bin_attribute *legacy_mem;
	unsigned int is_added : 1; // the platform's bus fix-up has run
};

static inline struct pci_bus *to_pci_bus(struct device *dev) { return container_of(dev, struct pci_bus, dev); }

// A window of a host bridge: the processor's range and the offset of
// processor addresses over bus addresses.
struct pci_host_bridge_window {
	struct list_head list;
	struct resource *res;
	resource_size_t offset;
};

struct pci_host_bridge {
	struct device dev; // "pci%04x:%02x", child of the platform device that made it
	struct pci_bus *bus; // its root bus
	struct list_head windows; // struct pci_host_bridge_window
	// Run when the device is released, before the window list is freed.
	void (*release_fn)(struct pci_host_bridge *bridge);
	void *release_data;
};

static inline struct pci_host_bridge *to_pci_host_bridge(struct device *dev)
{
	return container_of(dev, struct pci_host_bridge, dev);
}

// An extra window of a bus, owned elsewhere (by the host bridge or the
// parent bus).
inline constexpr unsigned int PCI_SUBTRACTIVE_DECODE = 0x1;
struct pci_bus_resource {
	struct list_head list;
	struct resource *res;
	unsigned int flags; // PCI_SUBTRACTIVE_DECODE for a window seen through a transparent bridge
};

// A range of bus addresses.
typedef u64 pci_bus_addr_t;
struct pci_bus_region {
	pci_bus_addr_t start;
	pci_bus_addr_t end;
};

// The Max Payload Size policy.
enum pcie_bus_config_types {
	PCIE_BUS_TUNE_OFF = 0,
	PCIE_BUS_SAFE = 1,
	PCIE_BUS_PERFORMANCE = 2,
	PCIE_BUS_PEER2PEER = 3,
};

// Bits of pci_flags.
inline constexpr int PCI_REASSIGN_ALL_RSRC = 0x00000001;
inline constexpr int PCI_REASSIGN_ALL_BUS = 0x00000002;
inline constexpr int PCI_PROBE_ONLY = 0x00000004;
inline constexpr int PCI_CAN_SKIP_ISA_ALIGN = 0x00000008;
inline constexpr int PCI_ENABLE_PROC_DOMAINS = 0x00000010;
inline constexpr int PCI_COMPAT_DOMAIN_0 = 0x00000020;
inline constexpr int PCI_SCAN_ALL_PCIE_DEVS = 0x00000040;

// How to decode a BAR being sized.
enum pci_bar_type {
	pci_bar_unknown = 0, // the BAR's own type bits say
	pci_bar_io = 1,
	pci_bar_mem32 = 2, // also expansion ROM BARs
	pci_bar_mem64 = 3,
};


// One row of a driver's id table; rows end with vendor, subvendor and
// class_mask all 0.
struct pci_device_id {
	u32 vendor, device;
	u32 subvendor, subdevice;
	u32 class_, class_mask;
	unsigned long driver_data;
};
static_assert(sizeof(struct pci_device_id) == 32);
static_assert(__builtin_offsetof(struct pci_device_id, subvendor) == 8);
static_assert(__builtin_offsetof(struct pci_device_id, class_) == 16);
static_assert(__builtin_offsetof(struct pci_device_id, class_mask) == 20);
static_assert(__builtin_offsetof(struct pci_device_id, driver_data) == 24);

// A row matching one vendor and device, any subsystem.
constexpr pci_device_id PCI_DEVICE_DATA(u32 vendor, u32 device, unsigned long data)
{
	return pci_device_id{vendor, device, PCI_ANY_ID, PCI_ANY_ID, 0, 0, data};
}
constexpr pci_device_id PCI_DEVICE_ID_END() { return pci_device_id{0, 0, 0, 0, 0, 0, 0}; }

// The power-management capability: its id, and the control register with
// the power state in its low two bits.
inline constexpr u8 PCI_CAP_ID_PM = 0x01;
inline constexpr int PCI_PM_CTRL = 4;
inline constexpr u16 PCI_PM_CTRL_STATE_MASK = 0x3;
// The wait after a move to or from D3hot, in milliseconds (a device's
// default), and the busy wait after one to or from D2, in microseconds.
inline constexpr unsigned int PCI_PM_D3_WAIT = 10;
inline constexpr unsigned int PCI_PM_D2_DELAY = 200;

// Power states.
typedef int pci_power_t;
inline constexpr pci_power_t PCI_D0 = 0;
inline constexpr pci_power_t PCI_D1 = 1;
inline constexpr pci_power_t PCI_D2 = 2;
inline constexpr pci_power_t PCI_D3hot = 3;
inline constexpr pci_power_t PCI_D3cold = 4;
inline constexpr pci_power_t PCI_UNKNOWN = 5;
// Wake-up signalling bits of the power-management control register.
inline constexpr u16 PCI_PM_CTRL_PME_ENABLE = 0x0100;
inline constexpr u16 PCI_PM_CTRL_PME_STATUS = 0x8000;

// What a bus error left of a device's channel.
enum pci_channel_state_t : unsigned int {
	pci_channel_io_normal = 1,
	pci_channel_io_frozen = 2,
	pci_channel_io_perm_failure = 3,
};

// A driver's answer to the steps of bus-error recovery.
typedef unsigned int pci_ers_result_t;
inline constexpr pci_ers_result_t PCI_ERS_RESULT_NONE = 1;	     // no opinion
inline constexpr pci_ers_result_t PCI_ERS_RESULT_CAN_RECOVER = 2;   // may go on without a reset
inline constexpr pci_ers_result_t PCI_ERS_RESULT_NEED_RESET = 3;
inline constexpr pci_ers_result_t PCI_ERS_RESULT_DISCONNECT = 4;
inline constexpr pci_ers_result_t PCI_ERS_RESULT_RECOVERED = 5;
inline constexpr pci_ers_result_t PCI_ERS_RESULT_NO_AER_DRIVER = 6; // no driver takes part in recovery

struct pci_dev;

// The steps of bus-error recovery a driver takes part in, in their order.
struct pci_error_handlers {
	pci_ers_result_t (*error_detected)(struct pci_dev *dev, pci_channel_state_t state);
	pci_ers_result_t (*mmio_enabled)(struct pci_dev *dev);
	pci_ers_result_t (*link_reset)(struct pci_dev *dev);
	pci_ers_result_t (*slot_reset)(struct pci_dev *dev);
	void (*reset_notify)(struct pci_dev *dev, bool prepare);
	void (*resume)(struct pci_dev *dev);
};

struct pci_driver;

// Resource flag of the PCI core: a range that must not move (legacy IDE
// ports, a bus-number range of a domain).
inline constexpr unsigned long RESF_PCI_FIXED = 0x10;

// Quirk flags of a function (dev_flags).
inline constexpr unsigned int PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG = 0x01;
inline constexpr unsigned int PCI_DEV_FLAGS_NO_D3 = 0x02;
inline constexpr unsigned int PCI_DEV_FLAGS_ASSIGNED = 0x04;
inline constexpr unsigned int PCI_DEV_FLAGS_ACS_ENABLED_QUIRK = 0x08;
inline constexpr unsigned int PCI_DEV_FLAGS_DMA_ALIAS_DEVFN = 0x10;
inline constexpr unsigned int PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS = 0x20;
inline constexpr unsigned int PCI_DEV_FLAGS_NO_BUS_RESET = 0x40;

// The limits of DMA segments a device's driver may set.
struct device_dma_parameters {
	unsigned int max_segment_size;
	unsigned long segment_boundary_mask;
};

struct pci_vpd;
struct pci_sriov;
struct pci_ats;
struct pcie_link_state;
struct bin_attribute;
struct attribute_group;

struct pci_dev {
	struct list_head bus_list;   // in bus->devices (pci_bus_sem)
	struct pci_bus *bus;	     // a reference on it is held for the device's lifetime
	struct pci_bus *subordinate; // the bus behind a bridge
	void *sysdata;		     // the bus's platform data
	struct proc_dir_entry *procent;
	struct pci_slot *slot; // the physical slot with the same device number, if registered
	unsigned int devfn;    // device in bits 7:3, function in bits 2:0
	u16 vendor, device;
	u16 subsystem_vendor, subsystem_device;
	u32 class_;   // bits 23:0: base class, subclass, programming interface
	u8 revision;
	u8 hdr_type;  // without the multi-function bit
	u8 pcie_cap;  // offset of the PCI Express capability, 0 if none
	u8 msi_cap;   // offset of the MSI capability
	u8 msix_cap;  // offset of the MSI-X capability
	u8 pcie_mpss : 3; // Max_Payload_Size Supported: 128 << value bytes
	u8 rom_base_reg;  // 0x30, or 0x38 for bridges
	u8 pin;		  // interrupt pin: 0 none, 1..4 INTA..INTD
	u16 pcie_flags_reg; // the PCI Express Capabilities register
	u8 dma_alias_devfn; // with PCI_DEV_FLAGS_DMA_ALIAS_DEVFN
	struct pci_driver *driver; // bound driver
	u64 dma_mask;
	struct device_dma_parameters dma_parms;
	pci_power_t current_state; // PCI_D0 .. PCI_UNKNOWN, as last set or read
	u8 pm_cap; // offset of the power-management capability
	unsigned int pme_support : 5; // states from which PME# can be signalled
	unsigned int pme_interrupt : 1;
	unsigned int pme_poll : 1;
	unsigned int d1_support : 1;
	unsigned int d2_support : 1;
	unsigned int no_d1d2 : 1;
	unsigned int no_d3cold : 1; // this run-time suspend must not use D3cold
	unsigned int d3cold_allowed : 1; // user space lets run-time suspend use D3cold
	unsigned int mmio_always_on : 1; // decoding is never turned off, not even to size BARs
	unsigned int wakeup_prepared : 1;
	unsigned int runtime_d3cold : 1; // the last run-time suspend went to D3cold
	unsigned int ignore_hotplug : 1;
	unsigned int d3_delay;	   // milliseconds after a move to or from D3hot
	unsigned int d3cold_delay; // milliseconds after a move out of D3cold
	struct pcie_link_state *link_state; // ASPM state of the link below a port
	pci_channel_state_t error_state;
	struct device dev; // "%04x:%02x:%02x.%d"
	int cfg_size;	   // 256 or 4096
	unsigned int irq;
	struct resource resource[DEVICE_COUNT_RESOURCE];
	bool match_driver; // false until drivers may bind
	unsigned int transparent : 1; // subtractive-decode bridge
	unsigned int multifunction : 1;
	unsigned int is_added : 1; // added to the device model and offered to drivers
	unsigned int is_busmaster : 1; // bus mastering was on before sleep
	unsigned int no_msi : 1;
	unsigned int block_cfg_access : 1;
	unsigned int broken_parity_status : 1;
	unsigned int irq_reroute_variant : 2;
	unsigned int msi_enabled : 1;
	unsigned int msix_enabled : 1;
	unsigned int ari_enabled : 1; // ARI forwarding is enabled on this port
	unsigned int is_managed : 1;
	unsigned int needs_freset : 1;
	unsigned int state_saved : 1; // saved_config_space holds the header
	unsigned int is_physfn : 1;
	unsigned int is_virtfn : 1;
	unsigned int reset_fn : 1;
	unsigned int is_hotplug_bridge : 1;
	unsigned int __aer_firmware_first_valid : 1;
	unsigned int __aer_firmware_first : 1;
	unsigned int broken_intx_masking : 1;
	unsigned int io_window_1k : 1; // the bridge's I/O window has 1 KiB granularity
	unsigned int no_64bit_msi : 1;
	unsigned int dev_flags; // PCI_DEV_FLAGS_*
	atomic_t enable_cnt; // pci_enable_device calls not yet undone
	u32 saved_config_space[16];
	struct hlist_head saved_cap_space;
	struct bin_attribute *rom_attr;
	int rom_attr_enabled;
	struct bin_attribute *res_attr[DEVICE_COUNT_RESOURCE];
	struct bin_attribute *res_attr_wc[DEVICE_COUNT_RESOURCE];
	struct list_head msi_list;
	const struct attribute_group **msi_irq_groups;
	struct pci_vpd *vpd;
	union {
		struct pci_sriov *sriov; // on a physical function
		struct pci_dev *physfn;	 // on a virtual function
	};
	struct pci_ats *ats;
	phys_addr_t rom; // a copy of the ROM image from the boot loader
	size_t romlen;
	// The only driver this device may bind to, when set (kmalloc'd,
	// freed with the device).
	char *driver_override;
};


// Fix-ups: corrections a device or chipset needs that no generic code can
// infer, each an entry for a vendor, a device and optionally a class. The
// entries of each phase are collected at build time into one run of the
// table, and the phases' runs lie in the order of the start markers below.
// The fixed type makes any int a caller passes a value of the enum, so the
// runner's range check cannot be assumed away.
enum pci_fixup_pass : int {
	pci_fixup_early,	// after the header type and class are read, before BAR sizing
	pci_fixup_header,	// when the device is added, before its capabilities are set up
	pci_fixup_final,	// before drivers may bind
	pci_fixup_enable,	// when the device is enabled
	pci_fixup_resume,	// after resume, once the device is in D0
	pci_fixup_suspend,	// after the driver's suspend
	pci_fixup_resume_early, // early resume, interrupts off
	pci_fixup_suspend_late, // late suspend and power-off, interrupts off
};

// 0xffff in vendor or device and 0xffffffff in class_ match any; the
// device's class is shifted right by class_shift before comparing.
struct pci_fixup {
	u16 vendor;
	u16 device;
	u32 class_;
	unsigned int class_shift;
	void (*hook)(struct pci_dev *dev);
};
static_assert(sizeof(struct pci_fixup) == 24 && alignof(struct pci_fixup) == 8);

// The runs of the table, bounded by the linker script.
extern "C" {
extern const struct pci_fixup __start_pci_fixups_early[], __end_pci_fixups_early[];
extern const struct pci_fixup __start_pci_fixups_header[], __end_pci_fixups_header[];
extern const struct pci_fixup __start_pci_fixups_final[], __end_pci_fixups_final[];
extern const struct pci_fixup __start_pci_fixups_enable[], __end_pci_fixups_enable[];
extern const struct pci_fixup __start_pci_fixups_resume[], __end_pci_fixups_resume[];
extern const struct pci_fixup __start_pci_fixups_resume_early[], __end_pci_fixups_resume_early[];
extern const struct pci_fixup __start_pci_fixups_suspend[], __end_pci_fixups_suspend[];
extern const struct pci_fixup __start_pci_fixups_suspend_late[], __end_pci_fixups_suspend_late[];
}

// Puts an entry into a phase's run. A section needs one object per entry,
// which only a macro can name; the counter keeps the names apart, and the
// entries of a file keep the order they are written in.
#define __PCI_FIXUP_ENTRY(counter, section, vendor, device, class_, class_shift, hook)                         \
	static const struct pci_fixup __pci_fixup_##counter __used __attribute__((no_reorder))                 \
		__section(section) __aligned(8) = {                                                             \
		vendor, device, class_, class_shift, hook}
#define __PCI_FIXUP_COUNTED(counter, section, vendor, device, class_, class_shift, hook)                       \
	__PCI_FIXUP_ENTRY(counter, section, vendor, device, class_, class_shift, hook)
#define DECLARE_PCI_FIXUP_SECTION(section, vendor, device, class_, class_shift, hook)                          \
	__PCI_FIXUP_COUNTED(__COUNTER__, section, vendor, device, class_, class_shift, hook)

#define DECLARE_PCI_FIXUP_CLASS_EARLY(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_early", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_HEADER(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_header", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_final", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_ENABLE(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_enable", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_RESUME(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_resume", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_resume_early", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_SUSPEND(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_suspend", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_SUSPEND_LATE(vendor, device, class_, shift, hook) \
	DECLARE_PCI_FIXUP_SECTION(".pci_fixup_suspend_late", vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_EARLY(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_EARLY(vendor, device, 0xffffffffu, 0, hook)
#define DECLARE_PCI_FIXUP_HEADER(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_HEADER(vendor, device, 0xffffffffu, 0, hook)
#define DECLARE_PCI_FIXUP_FINAL(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, 0xffffffffu, 0, hook)
#define DECLARE_PCI_FIXUP_ENABLE(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_ENABLE(vendor, device, 0xffffffffu, 0, hook)
#define DECLARE_PCI_FIXUP_RESUME(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_RESUME(vendor, device, 0xffffffffu, 0, hook)
#define DECLARE_PCI_FIXUP_RESUME_EARLY(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(vendor, device, 0xffffffffu, 0, hook)
#define DECLARE_PCI_FIXUP_SUSPEND(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_SUSPEND(vendor, device, 0xffffffffu, 0, hook)
#define DECLARE_PCI_FIXUP_SUSPEND_LATE(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_SUSPEND_LATE(vendor, device, 0xffffffffu, 0, hook)

extern "C" {
// Runs every entry of the phase that matches the device, in table order;
// a pass of 8 or more does nothing.
void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev);
// False until the start-up pass of the final fix-ups has begun; until then
// a device added to its bus gets no final fix-ups (the pass gives them).
extern bool pci_apply_fixup_final_quirks;
// The system cache line size in 32-bit words (0: not set by the
// architecture) and its default, 16 words.
extern u8 pci_cache_line_size;
extern u8 pci_dfl_cache_line_size;
}

// Ids added to a driver at run time through its "new_id" file, tried
// before its static table.
struct pci_dynids {
	spinlock_t lock;	// guards list; never taken from interrupts
	struct list_head list;	// of struct pci_dynid
};

struct pci_dynid {
	struct list_head node;
	struct pci_device_id id;
};

struct pci_driver {
	struct list_head node; // the driver's own
	const char *name;
	const struct pci_device_id *id_table; // may be null
	int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
	void (*remove)(struct pci_dev *dev);
	// The legacy sleep callbacks; `state` carries PMEV_FREEZE, PMEV_SUSPEND
	// or PMEV_HIBERNATE.
	int (*suspend)(struct pci_dev *dev, pm_message_t state);
	int (*suspend_late)(struct pci_dev *dev, pm_message_t state);
	int (*resume_early)(struct pci_dev *dev);
	int (*resume)(struct pci_dev *dev);
	void (*shutdown)(struct pci_dev *dev);
	int (*sriov_configure)(struct pci_dev *dev, int num_vfs);
	const struct pci_error_handlers *err_handler;
	struct device_driver driver;
	struct pci_dynids dynids;
};

static inline struct pci_dev *to_pci_dev(struct device *dev) { return container_of(dev, struct pci_dev, dev); }
static inline struct pci_driver *to_pci_driver(struct device_driver *drv)
{
	return container_of(drv, struct pci_driver, driver);
}
static inline void *pci_get_drvdata(struct pci_dev *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void pci_set_drvdata(struct pci_dev *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }
static inline int pci_domain_nr(const struct pci_bus *bus)
{
	return bus->sysdata ? static_cast<const struct pci_sysdata *>(bus->sysdata)->domain : 0;
}
// The port type of a PCI Express function (PCI_EXP_TYPE_*), from the
// cached capabilities register; meaningful only when pcie_cap is set.
static inline int pcie_port_type(const struct pci_dev *dev) { return (dev->pcie_flags_reg & PCI_EXP_FLAGS_TYPE) >> 4; }
static inline bool pci_bus_is_root(const struct pci_bus *bus) { return !bus->parent; }
// Header types 1 and 2 have a bus behind them.
static inline bool pci_dev_is_bridge(const struct pci_dev *dev)
{
	return dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
}
static inline resource_size_t pci_resource_start(const struct pci_dev *dev, int bar) { return dev->resource[bar].start; }
static inline resource_size_t pci_resource_len(const struct pci_dev *dev, int bar)
{
	const struct resource &r = dev->resource[bar];
	return r.end > r.start || r.flags ? r.end - r.start + 1 : 0;
}
static inline unsigned long pci_resource_flags(const struct pci_dev *dev, int bar) { return dev->resource[bar].flags; }

extern "C" {
extern struct bus_type pci_bus_type;
extern struct list_head pci_root_buses;

// Configuration access through the bus's operations, serialised under
// pci_lock; an unaligned register gives PCIBIOS_BAD_REGISTER_NUMBER.
int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 *value);
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 *value);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 *value);
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 value);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 value);
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 value);
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val);
// A PCI access result as an errno: 0 and negative values as they are.
int pcibios_err_to_errno(int err);

struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);
}

struct rw_semaphore;

// Discovery of functions, the bus scan, adding and removing devices and
// buses, and the searches over them.
extern "C" {
// Guards every bus's devices and children lists and pci_root_buses.
extern struct rw_semaphore pci_bus_sem;
extern const struct device_type pci_dev_type;
extern struct class_ pcibus_class;
// PCI_* flags of the core (PCI_SCAN_ALL_PCIE_DEVS and the others).
extern int pci_flags;
extern enum pcie_bus_config_types pcie_bus_config;
// The default range of bus numbers a root bus without one gets.
extern struct resource busn_resource;
extern const struct pci_bus_region pci_32_bit, pci_64_bit, pci_high;

// One function: allocation, the presence test (a retry-status answer is
// waited for up to crs_timeout milliseconds), the header read, the BAR
// sizing, registration, and the scan of one devfn.
struct pci_dev *pci_alloc_dev(struct pci_bus *bus);
bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int crs_timeout);
int pci_setup_device(struct pci_dev *dev);
void pci_device_add(struct pci_dev *dev, struct pci_bus *bus);
struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn);
int pci_cfg_space_size(struct pci_dev *dev);
int __pci_read_base(struct pci_dev *dev, enum pci_bar_type type, struct resource *res, unsigned int reg);
bool no_pci_devices(void);

// Buses: root-bus creation and scan, the scan of a bus and its bridges,
// bus-number ranges, bridge windows and the rescan-and-remove lock.
struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				    struct list_head *resources);
struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
				  struct list_head *resources);
struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata);
struct pci_bus *pci_scan_bus_parented(struct device *parent, int bus, struct pci_ops *ops, void *sysdata);
unsigned int pci_scan_child_bus(struct pci_bus *bus);
int pci_scan_slot(struct pci_bus *bus, int devfn);
int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass);
struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr);
int pci_bus_insert_busn_res(struct pci_bus *b, int bus, int bus_max);
int pci_bus_update_busn_res_end(struct pci_bus *b, int bus_max);
void pci_bus_release_busn_res(struct pci_bus *b);
void pci_read_bridge_bases(struct pci_bus *child);
unsigned int pci_rescan_bus(struct pci_bus *bus);
unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge);
// Run-time scans and removals hold it (MutexGuard, or the two calls).
extern struct mutex pci_rescan_remove_lock;
void pci_lock_rescan_remove(void);
void pci_unlock_rescan_remove(void);
void pcie_update_link_speed(struct pci_bus *bus, u16 linksta);
void pcie_bus_configure_settings(struct pci_bus *bus);
void pci_sort_breadthfirst(void);
int pci_sort_bf_cmp(const struct device *d_a, const struct device *d_b);

// Adding devices to drivers, windows of buses and host bridges, address
// conversion, walking, and removal.
void pci_bus_add_device(struct pci_dev *dev);
void pci_bus_add_devices(struct pci_bus *bus);
struct pci_bus *pci_bus_get(struct pci_bus *bus);
void pci_bus_put(struct pci_bus *bus);
void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata);
void pci_add_resource(struct list_head *resources, struct resource *res);
void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset);
void pci_free_resource_list(struct list_head *resources);
void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags);
void pci_bus_remove_resources(struct pci_bus *bus);
struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n);
int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
			   resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data);
bool pci_bus_clip_resource(struct pci_dev *dev, int idx);
void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res);
void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region);
void pci_set_host_bridge_release(struct pci_host_bridge *bridge, void (*release_fn)(struct pci_host_bridge *),
				 void *release_data);
// The host bridge of the bus's root, whose windows convert addresses;
// null for a root bus made without one.
struct pci_host_bridge *pci_root_host_bridge(struct pci_bus *bus);
void pci_stop_and_remove_bus_device(struct pci_dev *dev);
void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev);
void pci_remove_bus(struct pci_bus *bus);
void pci_stop_root_bus(struct pci_bus *bus);
void pci_remove_root_bus(struct pci_bus *bus);

// Searches; every function returned carries a reference for the caller.
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			       unsigned int ss_device, struct pci_dev *from);
struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from);
int pci_dev_present(const struct pci_device_id *ids);
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn);
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
// Buses found are not reference counted: the caller prevents removal.
struct pci_bus *pci_find_bus(int domain, int busnr);
struct pci_bus *pci_find_next_bus(const struct pci_bus *from);
int pci_for_each_dma_alias(struct pci_dev *pdev, int (*fn)(struct pci_dev *pdev, u16 alias, void *data),
			   void *data);
struct pci_dev *pci_find_upstream_pcie_bridge(struct pci_dev *pdev);

// Legacy VGA routing: with PCI_VGA_STATE_CHANGE_DECODES the command bits
// (PCI_COMMAND_IO, PCI_COMMAND_MEMORY) are set (decode true) or cleared
// in the function's command register; with PCI_VGA_STATE_CHANGE_BRIDGES
// every bridge from its bus to the root forwards VGA or stops. The
// platform's hook, when one is registered, runs first and its non-zero
// result is returned. Called with the arbiter's spin lock held: neither
// it nor the hook sleeps.
inline constexpr unsigned int PCI_VGA_STATE_CHANGE_BRIDGES = 1u << 0;
inline constexpr unsigned int PCI_VGA_STATE_CHANGE_DECODES = 1u << 1;
typedef int (*arch_set_vga_state_t)(struct pci_dev *pdev, bool decode, unsigned int command_bits,
				    unsigned int flags);
int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, unsigned int flags);
void pci_register_set_vga_state(arch_set_vga_state_t func);

// Enabling counts: the first enable turns on the decoding of the BARs the
// device has, the last disable turns off bus mastering.
int pci_enable_device(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
// Redoes the enable of an enabled function (after sleep) without counting.
int pci_reenable_device(struct pci_dev *dev);
// The standard header, saved and written back (after a reset or sleep).
int pci_save_state(struct pci_dev *dev);
void pci_restore_state(struct pci_dev *dev);
// The power state for a legacy sleep message, and the move to a state:
// a device without the power-management capability stays in D0 and gives
// -EIO for any other state.
pci_power_t pci_choose_state(struct pci_dev *dev, pm_message_t state);
int pci_set_power_state(struct pci_dev *dev, pci_power_t state);
// An uncached mapping of a whole memory BAR; null for any other BAR.
void __iomem *pci_ioremap_bar(struct pci_dev *dev, int bar);

// Driver binding by id table and by ids added at run time.
int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name);
void pci_unregister_driver(struct pci_driver *drv);
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev);
// Appends a dynamic id and attaches the driver to the devices it now
// matches: -ENOMEM, or driver_attach's result (the id stays either way).
int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
		  unsigned int subdevice, unsigned int class_, unsigned int class_mask, unsigned long driver_data);
// The bound driver; else pci_compat_driver for an unbound device one of
// whose BARs or ROM is claimed busy; else null.
struct pci_driver *pci_dev_driver(const struct pci_dev *dev);
extern struct pci_driver pci_compat_driver;
// The row a device bound through its driver_override gets.
extern const struct pci_device_id pci_device_id_any;
// The bus's sleep callbacks, and the platform's for hibernation (empty on
// x86; platform code may fill it).
extern const struct dev_pm_ops pci_dev_pm_ops;
extern struct dev_pm_ops pcibios_pm_ops;

// Power steps the sleep callbacks use.
void pci_update_current_state(struct pci_dev *dev, pci_power_t state);
int pci_power_up(struct pci_dev *dev);
void pci_disable_enabled_device(struct pci_dev *dev);
// Clears the command register's bus-master bit, writing only when it is
// set; whether it was. The callers keep is_busmaster as each needs.
bool pci_command_master_off(struct pci_dev *dev);
int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool runtime, bool enable);
int pci_prepare_to_sleep(struct pci_dev *dev);
int pci_finish_runtime_suspend(struct pci_dev *dev);
void pci_restore_standard_config(struct pci_dev *dev);
}

// Configuration access: the bus's operations swapped, the user accessors
// that wait while a device's access is blocked, the block itself, the PCI
// Express capability registers, and Vital Product Data.
struct mutex;
struct pci_vpd_ops {
	ssize_t (*read)(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
	ssize_t (*write)(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
	void (*release)(struct pci_dev *dev);
};

struct pci_vpd {
	unsigned int len; // bytes of the VPD address space
	const struct pci_vpd_ops *ops;
	struct bin_attribute *attr; // the sysfs file showing it
};

extern "C" {
// Replaces the bus's operations under pci_lock; the previous ones.
struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops);
// 0 or a negative errno: -EINVAL for a misaligned register; a failed read
// yields all ones.
int pci_user_read_config_byte(struct pci_dev *dev, int pos, u8 *val);
int pci_user_read_config_word(struct pci_dev *dev, int pos, u16 *val);
int pci_user_read_config_dword(struct pci_dev *dev, int pos, u32 *val);
int pci_user_write_config_byte(struct pci_dev *dev, int pos, u8 val);
int pci_user_write_config_word(struct pci_dev *dev, int pos, u16 val);
int pci_user_write_config_dword(struct pci_dev *dev, int pos, u32 val);
// `count` bytes of configuration space at `pos` through the user
// accessors in naturally aligned pieces, little-endian in `buf`, the
// function kept awake (the sysfs and /proc files); failed reads give all
// ones.
void pci_user_config_read(struct pci_dev *dev, unsigned int pos, unsigned int count, u8 *buf);
void pci_user_config_write(struct pci_dev *dev, unsigned int pos, unsigned int count, const u8 *buf);
// Blocks the user accessors of a device (lock may sleep); the holder
// unlocks.
void pci_cfg_access_lock(struct pci_dev *dev);
bool pci_cfg_access_trylock(struct pci_dev *dev);
void pci_cfg_access_unlock(struct pci_dev *dev);
// Registers at `pos` inside the PCI Express capability; a register the
// function does not implement reads as 0 and ignores writes.
int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val);
int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set);
// Through the device's VPD operations: -ENODEV without them.
ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
extern const struct pci_vpd_ops pci_vpd_pci22_ops;
}

// Expansion ROM: flags of the ROM resource (decoding was on when sized
// and stays on; the legacy video shadow; `start` is a kernel copy the
// device owns; `start` is a copy firmware made), and its access.
inline constexpr unsigned long RESF_ROM_ENABLE = 0x1;
inline constexpr unsigned long RESF_ROM_COPY = 0x4;
inline constexpr unsigned long RESF_ROM_BIOS_COPY = 0x8;
extern "C" {
// -1 without a ROM resource; else decoding on at its bus address.
int pci_enable_rom(struct pci_dev *pdev);
void pci_disable_rom(struct pci_dev *pdev);
// A mapping of the ROM and in *size the bytes its images occupy; null.
void __iomem *pci_map_rom(struct pci_dev *pdev, size_t *size);
void pci_unmap_rom(struct pci_dev *pdev, void __iomem *rom);
// The bytes the images of a mapped window occupy, at most `size`.
size_t pci_get_rom_size(struct pci_dev *pdev, void __iomem *rom, size_t size);
// The boot loader's image of the function; null without one.
void __iomem *pci_platform_rom(struct pci_dev *pdev, size_t *size);
}

// /proc/bus/pci: what a mapping of a device file maps, and the files of
// devices and buses.
enum pci_mmap_state { pci_mmap_io, pci_mmap_mem };
static_assert(PCIIOC_CONTROLLER == 0x50434900 && PCIIOC_WRITE_COMBINE == 0x50434903);


// HyperTransport capabilities, INTx and pin swizzling (device enabling's
// basic services): the offset of a capability, 0 when absent.
// The HyperTransport capability type of interrupt definitions.
inline constexpr int HT_CAPTYPE_IRQ = 0x80;

// ATS, PRI and PASID: the extended capability ids and their registers
// (offsets from the capability), and the record of a function using ATS.
inline constexpr int PCI_EXT_CAP_ID_ATS = 0x0f;
inline constexpr int PCI_EXT_CAP_ID_PRI = 0x13;
inline constexpr int PCI_EXT_CAP_ID_PASID = 0x1b;
inline constexpr int PCI_ATS_CAP = 0x04;
inline constexpr u16 PCI_ATS_CAP_QDEP_MASK = 0x1f;
inline constexpr int PCI_ATS_MAX_QDEP = 32;
inline constexpr int PCI_ATS_CTRL = 0x06;
inline constexpr u16 PCI_ATS_CTRL_ENABLE = 0x8000;
inline constexpr int PCI_ATS_MIN_STU = 12;
inline constexpr int PCI_PRI_CTRL = 0x04;
inline constexpr u16 PCI_PRI_CTRL_ENABLE = 0x01;
inline constexpr u16 PCI_PRI_CTRL_RESET = 0x02;
inline constexpr int PCI_PRI_STATUS = 0x06;
inline constexpr u16 PCI_PRI_STATUS_STOPPED = 0x100;
inline constexpr int PCI_PRI_MAX_REQ = 0x08;
inline constexpr int PCI_PRI_ALLOC_REQ = 0x0c;
inline constexpr int PCI_PASID_CAP = 0x04;
inline constexpr int PCI_PASID_CTRL = 0x06;
inline constexpr u16 PCI_PASID_CTRL_ENABLE = 0x01;
inline constexpr u16 PCI_PASID_CAP_EXEC = 0x02;
inline constexpr u16 PCI_PASID_CAP_PRIV = 0x04;
inline constexpr u16 PCI_PASID_CTRL_EXEC = 0x02;
inline constexpr u16 PCI_PASID_CTRL_PRIV = 0x04;

struct pci_ats {
	int pos;     // ATS capability offset
	int stu;     // smallest translation unit, log2 of bytes
	int qdep;    // invalidate queue depth
	int ref_cnt; // physical function: users of the record among it and its virtual functions
	unsigned int is_enabled : 1;
};

// The lost-interrupt hints of pci_lost_interrupt.
enum {
	PCI_LOST_IRQ_NO_INFORMATION = 0,
	PCI_LOST_IRQ_DISABLE_MSI = 1,
	PCI_LOST_IRQ_DISABLE_MSIX = 2,
	PCI_LOST_IRQ_DISABLE_ACPI = 3,
};

extern "C" {
int pci_enable_ats(struct pci_dev *dev, int ps);
void pci_disable_ats(struct pci_dev *dev);
void pci_restore_ats_state(struct pci_dev *dev);
int pci_ats_queue_depth(struct pci_dev *dev);
int pci_enable_pri(struct pci_dev *pdev, u32 reqs);
void pci_disable_pri(struct pci_dev *pdev);
int pci_reset_pri(struct pci_dev *pdev);
int pci_enable_pasid(struct pci_dev *pdev, int features);
void pci_disable_pasid(struct pci_dev *pdev);
int pci_pasid_features(struct pci_dev *pdev);
int pci_max_pasids(struct pci_dev *pdev);
// VPD parsing over a buffer already read.
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt);
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw);
// Reports a suspected lost interrupt; returns one of the hints above.
int pci_lost_interrupt(struct pci_dev *dev);
// IO-APICs that appear as PCI functions, handed to the platform.
extern struct pci_driver ioapic_driver;
}

static inline int pci_register_driver(struct pci_driver *drv) { return __pci_register_driver(drv, nullptr, drv->name); }

// Services of the other parts of the core and of the platform that the
// scan and removal call.
extern "C" {
// Capability set-up when a function is added, and its undoing at release.
void pci_msi_init_pci_dev(struct pci_dev *dev);
int pci_vpd_pci22_init(struct pci_dev *dev);
int pci_iov_init(struct pci_dev *dev);
void pci_iov_release(struct pci_dev *dev);
int pci_iov_bus_range(struct pci_bus *bus);
void pci_enable_acs(struct pci_dev *dev);
void pci_reassigndev_resource_alignment(struct pci_dev *dev);
void pci_cleanup_rom(struct pci_dev *dev);
// sysfs and /proc/bus/pci files.
int pci_create_sysfs_dev_files(struct pci_dev *dev);
void pci_remove_sysfs_dev_files(struct pci_dev *dev);
int pci_proc_attach_device(struct pci_dev *dev);
int pci_proc_detach_device(struct pci_dev *dev);
int pci_proc_detach_bus(struct pci_bus *bus);
// Link power management of the link below a port.
void pcie_aspm_init_link_state(struct pci_dev *pdev);
void pcie_aspm_exit_link_state(struct pci_dev *pdev);
// Resource assignment after a rescan.
void pci_assign_unassigned_bus_resources(struct pci_bus *bus);
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge);
// Platform hooks.
int pcibios_add_device(struct pci_dev *dev);
void pcibios_add_bus(struct pci_bus *bus);
void pcibios_remove_bus(struct pci_bus *bus);
void pcibios_fixup_bus(struct pci_bus *bus);
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge);
int pcibios_assign_all_busses(void);
}

// Device quirks: the flags and records the fix-ups set, and the
// device-specific reset, DMA-source and ACS dispatchers.
#include <varno/pci_acs.h>

// Bits of pci_pci_problems, read by video-capture and AGP drivers.
inline constexpr int PCIPCI_FAIL = 0x01;     // direct PCI-to-PCI transfers fail
inline constexpr int PCIPCI_TRITON = 0x02;
inline constexpr int PCIPCI_NATOMA = 0x04;
inline constexpr int PCIPCI_VIAETBF = 0x08;
inline constexpr int PCIPCI_VSFX = 0x10;
inline constexpr int PCIPCI_ALIMAGIK = 0x20;
inline constexpr int PCIAGP_FAIL = 0x40;     // direct PCI-to-AGP transfers fail

// irq_reroute_variant: the chipset's boot interrupts go through Intel's
// rerouting.
inline constexpr unsigned int INTEL_IRQ_REROUTE_VARIANT = 1;

// Class codes (class >> 8) the quirks match or set, and the one full
// class code they set.
inline constexpr unsigned int PCI_CLASS_NOT_DEFINED = 0x0000;
inline constexpr unsigned int PCI_CLASS_STORAGE_SCSI = 0x0100;
inline constexpr unsigned int PCI_CLASS_NETWORK_ETHERNET = 0x0200;
inline constexpr unsigned int PCI_CLASS_DISPLAY_VGA = 0x0300;
inline constexpr unsigned int PCI_CLASS_MULTIMEDIA_VIDEO = 0x0400;
inline constexpr unsigned int PCI_CLASS_BRIDGE_EISA = 0x0602;
inline constexpr unsigned int PCI_CLASS_COMMUNICATION_SERIAL = 0x0700;
inline constexpr unsigned int PCI_CLASS_COMMUNICATION_OTHER = 0x0780;
inline constexpr unsigned int PCI_CLASS_STORAGE_SATA_AHCI = 0x010601;

// HyperTransport capability types (the byte at capability + 3).
inline constexpr int HT_CAPTYPE_SLAVE = 0x00;
inline constexpr int HT_CAPTYPE_HOST = 0x20;
inline constexpr int HT_CAPTYPE_MSI_MAPPING = 0xa8;

static inline bool pci_is_pcie(const struct pci_dev *dev) { return dev->pcie_cap != 0; }
static inline int pci_pcie_type(const struct pci_dev *dev) { return (dev->pcie_flags_reg & PCI_EXP_FLAGS_TYPE) >> 4; }

extern "C" {
extern int pci_pci_problems;
extern int isa_dma_bridge_buggy;
extern int asus_hides_smbus;

// The first matching reset row's result (-ENOTTY when none matches); with
// probe set, whether the device could be reset, without resetting it.
int pci_dev_specific_reset(struct pci_dev *dev, int probe);
// The device whose requester id the device's DMA carries, with a
// reference taken (the device itself when no row says otherwise).
struct pci_dev *pci_get_dma_source(struct pci_dev *dev);
// 1 if the device provides the requested ACS isolation by other means than
// the capability, 0 if not, -ENOTTY when no row answers.
int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags);
void pci_dev_specific_enable_acs(struct pci_dev *dev);
}

// Resource assignment, bridge windows and the "pci=" keywords of the core
// and of the x86 platform.
inline constexpr int PCI_NUM_RESOURCES = DEVICE_COUNT_RESOURCE;
inline constexpr unsigned int PCI_CLASS_SYSTEM_PIC = 0x0800;
inline constexpr u16 PCI_VENDOR_ID_DEC = 0x1011;
inline constexpr u16 PCI_DEVICE_ID_DEC_21050 = 0x0001;
// CardBus Bridge Control: memory windows 0 and 1 prefetchable.
inline constexpr u16 PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 = 0x100;
inline constexpr u16 PCI_CB_BRIDGE_CTL_PREFETCH_MEM1 = 0x200;

// Calls fn(n, window) for each window of the bus in iteration order (the
// null entries among the first four skipped) until fn returns true; the
// window it stopped at, or null.
template <typename Fn> struct resource *pci_bus_find_resource(const struct pci_bus *bus, Fn fn)
{
	for (int i = 0;; i++) {
		struct resource *r = pci_bus_resource_n(bus, i);
		if (!r) {
			if (i < PCI_BUS_NUM_RESOURCES)
				continue;
			return nullptr;
		}
		if (fn(i, r))
			return r;
	}
}

// An entry of the assignment work lists: the resource, its owner, the
// range and flags it had when the entry was made, and the optional extra
// size with the alignment that extra needs.
struct pci_dev_resource {
	struct list_head list;
	struct resource *res;
	struct pci_dev *dev;
	resource_size_t start;
	resource_size_t end;
	resource_size_t add_size;
	resource_size_t min_align;
	unsigned long flags;
};

extern "C" {
// Tunables of the "pci=" keywords: the CardBus windows, the reserves of
// hot-plug bridges, the reallocation state (-1 undefined, 0 user-disabled,
// 1 automatically disabled, 2 user-enabled, 3 automatically enabled), and
// whether domains other than 0 are used.
extern unsigned long pci_cardbus_io_size;
extern unsigned long pci_cardbus_mem_size;
extern unsigned long pci_hotplug_io_size;
extern unsigned long pci_hotplug_mem_size;
extern int pci_realloc_enable;
extern int pci_domains_supported;

int pci_claim_resource(struct pci_dev *dev, int resource);
int pci_claim_bridge_resource(struct pci_dev *bridge, int i);
int pci_assign_resource(struct pci_dev *dev, int resno);
int pci_reassign_resource(struct pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align);
void pci_update_resource(struct pci_dev *dev, int resno);
void pci_disable_bridge_window(struct pci_dev *dev);
int pci_enable_resources(struct pci_dev *dev, int mask);
// The alignment a resource of the device is placed with.
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res);
resource_size_t pci_cardbus_resource_alignment(struct resource *res);
resource_size_t pcibios_window_alignment(struct pci_bus *bus, unsigned long type);
void pci_bus_size_bridges(struct pci_bus *bus);
void pci_bus_assign_resources(const struct pci_bus *bus);
// The same with the optional sizes collected in, and taken from, a list
// of struct pci_dev_resource (the hot-plug drivers' enable); fail_head
// may be null.
void __pci_bus_size_bridges(struct pci_bus *bus, struct list_head *realloc_head);
void __pci_bus_assign_resources(const struct pci_bus *bus, struct list_head *realloc_head,
				struct list_head *fail_head);
void pci_setup_bridge(struct pci_bus *bus);
void pci_setup_cardbus(struct pci_bus *bus);
void pci_setup_bridge_io(struct pci_dev *bridge);
void pci_setup_bridge_mmio(struct pci_dev *bridge);
void pci_setup_bridge_mmio_pref(struct pci_dev *bridge);
void pci_assign_unassigned_resources(void);
void pci_assign_unassigned_root_bus_resources(struct pci_bus *bus);
void pci_realloc_get_opt(const char *str);
// The "resource_alignment" list: stores min(count, 2047) bytes; the
// stored length.
ssize_t pci_set_resource_alignment_param(const char *buf, size_t count);
// Platform set-up the assignment calls.
resource_size_t pcibios_align_resource(void *data, const struct resource *res, resource_size_t size,
				       resource_size_t align);
resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *dev, int idx);
int pcibios_enable_device(struct pci_dev *dev, int mask);
void pcibios_disable_device(struct pci_dev *dev);
char *pcibios_setup(char *str);
// The handler of the early option "pci": each comma-separated keyword.
int pci_setup(char *str);

}


// Device enabling and basic services
struct pci_bus_region;
extern "C" {
// Capability search: the configuration offset, 0 when absent.
int pci_find_capability(struct pci_dev *dev, int cap);
int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap);
int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap);
int pci_find_ext_capability(struct pci_dev *dev, int cap);
int pci_find_next_ext_capability(struct pci_dev *dev, int start, int cap);
int pci_find_ht_capability(struct pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap);
struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res);
int pci_select_bars(struct pci_dev *dev, unsigned long flags);

int pci_enable_device_io(struct pci_dev *dev);
int pci_enable_device_mem(struct pci_dev *dev);
int pcim_enable_device(struct pci_dev *dev);
void pcim_pin_device(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
int pci_set_cacheline_size(struct pci_dev *dev);
int pci_set_mwi(struct pci_dev *dev);
int pci_try_set_mwi(struct pci_dev *dev);
void pci_clear_mwi(struct pci_dev *dev);
void pci_intx(struct pci_dev *dev, int enable);
bool pci_intx_mask_supported(struct pci_dev *dev);
bool pci_check_and_mask_intx(struct pci_dev *dev);
bool pci_check_and_unmask_intx(struct pci_dev *dev);
void pci_msi_off(struct pci_dev *dev);

int pci_request_region(struct pci_dev *dev, int bar, const char *res_name);
int pci_request_region_exclusive(struct pci_dev *dev, int bar, const char *res_name);
void pci_release_region(struct pci_dev *dev, int bar);
int pci_request_selected_regions(struct pci_dev *dev, int bars, const char *res_name);
int pci_request_selected_regions_exclusive(struct pci_dev *dev, int bars, const char *res_name);
void pci_release_selected_regions(struct pci_dev *dev, int bars);
int pci_request_regions(struct pci_dev *dev, const char *res_name);
int pci_request_regions_exclusive(struct pci_dev *dev, const char *res_name);
void pci_release_regions(struct pci_dev *dev);

int pcie_get_mps(struct pci_dev *dev);
int pcie_set_mps(struct pci_dev *dev, int mps);
int pcie_get_readrq(struct pci_dev *dev);
int pcie_set_readrq(struct pci_dev *dev, int rq);
int pcie_get_minimum_link(struct pci_dev *dev, unsigned char *speed, unsigned char *width);
int pcix_get_max_mmrbc(struct pci_dev *dev);
int pcix_get_mmrbc(struct pci_dev *dev);
int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc);

void pci_configure_ari(struct pci_dev *dev);
// Access control services: requested once by an IOMMU driver, enabled on
// each port at set-up; whether a device, or every device on the path up
// from start to end (to the root when end is null), isolates as asked.
void pci_request_acs(void);
bool pci_acs_enabled(struct pci_dev *pdev, u16 acs_flags);
bool pci_acs_path_enabled(struct pci_dev *start, struct pci_dev *end, u16 acs_flags);
u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin);
int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge);
u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp);
int pci_set_dma_max_seg_size(struct pci_dev *dev, unsigned int size);
int pci_set_dma_seg_boundary(struct pci_dev *dev, unsigned long mask);
bool pci_device_is_present(struct pci_dev *pdev);
unsigned char pci_bus_max_busnr(struct pci_bus *bus);
int pci_set_pcie_reset_state(struct pci_dev *dev, int state);
int pcibios_set_pcie_reset_state(struct pci_dev *dev, int state);
void pcibios_release_device(struct pci_dev *dev);
void pci_fixup_cardbus(struct pci_bus *bus);

extern unsigned int pcibios_max_latency;
extern bool pcie_ari_disabled;
}

// The managed record of a device enabled through pcim_enable_device.
struct pci_devres {
	unsigned int enabled : 1;
	unsigned int pinned : 1;
	unsigned int orig_intx : 1;
	unsigned int restore_intx : 1;
	u32 region_mask; // bit i: BAR i was requested
};

// Power states, PME and wake-up
inline constexpr pci_power_t PCI_POWER_ERROR = -1;
// Registers of the power-management capability.
inline constexpr int PCI_PM_PMC = 2;
inline constexpr u16 PCI_PM_CAP_VER_MASK = 0x0007;
inline constexpr u16 PCI_PM_CAP_D1 = 0x0200;
inline constexpr u16 PCI_PM_CAP_D2 = 0x0400;
inline constexpr u16 PCI_PM_CAP_PME_MASK = 0xF800;
inline constexpr int PCI_PM_CAP_PME_SHIFT = 11;
inline constexpr u16 PCI_PM_CTRL_NO_SOFT_RESET = 0x0008;
inline constexpr unsigned int PCI_PM_D3COLD_WAIT = 100;

// The platform's power interface (one instance, installed by the platform).
struct pci_platform_pm_ops {
	bool (*is_manageable)(struct pci_dev *dev);
	int (*set_state)(struct pci_dev *dev, pci_power_t state);
	pci_power_t (*choose_state)(struct pci_dev *dev);
	int (*sleep_wake)(struct pci_dev *dev, bool enable);
	int (*run_wake)(struct pci_dev *dev, bool enable);
};

extern "C" {
// Indexed by state + 1: "error", "D0" .. "D3cold", "unknown".
extern const char *const pci_power_names[];
extern unsigned int pci_pm_d3_delay;
int pci_set_platform_pm(const struct pci_platform_pm_ops *ops);
void pci_pm_init(struct pci_dev *dev);
int __pci_complete_power_transition(struct pci_dev *dev, pci_power_t state);
pci_power_t pci_target_state(struct pci_dev *dev);
int pci_back_from_sleep(struct pci_dev *dev);
int pci_wake_from_d3(struct pci_dev *dev, bool enable);
bool pci_pme_capable(struct pci_dev *dev, pci_power_t state);
void pci_pme_active(struct pci_dev *dev, bool enable);
bool pci_check_pme_status(struct pci_dev *dev);
void pci_pme_wakeup_bus(struct pci_bus *bus);
bool pci_dev_run_wake(struct pci_dev *dev);
void pci_config_pm_runtime_get(struct pci_dev *dev);
void pci_config_pm_runtime_put(struct pci_dev *dev);
}

static inline int pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool enable)
{
	return __pci_enable_wake(dev, state, false, enable);
}

// Saved configuration state and function resets
struct pci_cap_saved_data {
	u16 cap_nr;
	bool cap_extended;
	unsigned int size; // bytes of data
	u32 data[];
};

struct pci_cap_saved_state {
	struct hlist_node next; // in the device's saved_cap_space, newest first
	struct pci_cap_saved_data cap;
};

// A detached copy: the header, then records each followed by its data,
// ended by a record of size 0.
struct pci_saved_state {
	u32 config_space[16];
	struct pci_cap_saved_data cap[];
};

// Capability ids of the virtual-channel capabilities and the advanced
// features capability's registers.
inline constexpr int PCI_EXT_CAP_ID_VC = 0x02;
inline constexpr int PCI_EXT_CAP_ID_MFVC = 0x08;
inline constexpr int PCI_EXT_CAP_ID_VC9 = 0x09;
inline constexpr int PCI_AF_CAP = 3;
inline constexpr u8 PCI_AF_CAP_TP = 0x01;
inline constexpr u8 PCI_AF_CAP_FLR = 0x02;
inline constexpr int PCI_AF_CTRL = 4;
inline constexpr u8 PCI_AF_CTRL_FLR = 0x01;
inline constexpr int PCI_AF_STATUS = 5;
inline constexpr u16 PCI_AF_STATUS_TP_WORD = 0x100; // pending bit, read as the word at PCI_AF_CTRL

extern "C" {
int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size);
int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size);
void pci_allocate_cap_save_buffers(struct pci_dev *dev);
void pci_free_cap_save_buffers(struct pci_dev *dev);
struct pci_cap_saved_state *pci_find_saved_cap(struct pci_dev *dev, char cap);
struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap);
struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev);
int pci_load_saved_state(struct pci_dev *dev, struct pci_saved_state *state);
int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state);
void pci_save_vc_state(struct pci_dev *dev);
void pci_restore_vc_state(struct pci_dev *dev);
void pci_allocate_vc_save_buffers(struct pci_dev *dev);
int pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask);
int pci_wait_for_pending_transaction(struct pci_dev *dev);

int pci_reset_function(struct pci_dev *dev);
int pci_try_reset_function(struct pci_dev *dev);
int __pci_reset_function(struct pci_dev *dev);
int __pci_reset_function_locked(struct pci_dev *dev);
int pci_probe_reset_function(struct pci_dev *dev);
int pci_reset_slot(struct pci_slot *slot);
int pci_try_reset_slot(struct pci_slot *slot);
int pci_probe_reset_slot(struct pci_slot *slot);
int pci_reset_bus(struct pci_bus *bus);
int pci_try_reset_bus(struct pci_bus *bus);
int pci_probe_reset_bus(struct pci_bus *bus);
void pci_reset_bridge_secondary_bus(struct pci_dev *dev);
void pcibios_reset_secondary_bus(struct pci_dev *dev);
void pci_dev_lock(struct pci_dev *dev);
void pci_dev_unlock(struct pci_dev *dev);
int pci_dev_trylock(struct pci_dev *dev);
void pci_bus_lock(struct pci_bus *bus);
void pci_bus_unlock(struct pci_bus *bus);
int pci_bus_trylock(struct pci_bus *bus);
void pci_dev_save_and_disable(struct pci_dev *dev);
void pci_dev_restore(struct pci_dev *dev);
void pci_bus_save_and_disable(struct pci_bus *bus);
void pci_bus_restore(struct pci_bus *bus);
void pci_slot_lock(struct pci_slot *slot);
void pci_slot_unlock(struct pci_slot *slot);
int pci_slot_trylock(struct pci_slot *slot);
void pci_slot_save_and_disable(struct pci_slot *slot);
void pci_slot_restore(struct pci_slot *slot);
}

// Services of other parts of the core that enabling, power management and
// resets call (declared here with their owners' signatures).
struct hotplug_slot;
extern "C" {
// Serialises every configuration access (drivers/pci/access.cpp).
extern raw_spinlock_t pci_lock;
int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val);
int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set);
void pci_cfg_access_lock(struct pci_dev *dev);
bool pci_cfg_access_trylock(struct pci_dev *dev);
void pci_cfg_access_unlock(struct pci_dev *dev);
int pci_enable_resources(struct pci_dev *dev, int mask);
void pci_update_resource(struct pci_dev *dev, int resno);
int pcibios_enable_device(struct pci_dev *dev, int mask);
void pcibios_disable_device(struct pci_dev *dev);
int pci_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type);
int pci_iov_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type);
void pci_restore_iov_state(struct pci_dev *dev);
void pcie_aspm_powersave_config_link(struct pci_dev *pdev);
void pcie_aspm_pm_state_change(struct pci_dev *pdev);
void pcie_no_aspm(void);
int pci_dev_specific_reset(struct pci_dev *dev, int probe);
int pci_reset_hotplug_slot(struct pci_slot *slot, int probe);
void pci_restore_ats_state(struct pci_dev *dev);
}

// Slots, sysfs files, firmware labels and SR-IOV.
struct hotplug_slot;
struct kset;
struct vm_area_struct;

// A named place on a bus a device plugs into.
struct pci_slot {
	struct pci_bus *bus;	      // the bus the slot sits on
	struct list_head list;	      // in bus->slots (pci_bus_sem)
	struct hotplug_slot *hotplug; // the controller that claimed it; null for naming only
	unsigned char number;	      // device number on the bus; 0xff for a placeholder
	struct kobject kobj;	      // the slot's directory, named after the slot
};

static inline const char *pci_slot_name(const struct pci_slot *slot) { return kobject_name(&slot->kobj); }

// A file of a slot's directory; a missing operation answers -EIO. The
// hotplug core adds its control files with these.
struct pci_slot_attribute {
	struct attribute attr;
	ssize_t (*show)(struct pci_slot *slot, char *buf);
	ssize_t (*store)(struct pci_slot *slot, const char *buf, size_t count);
};

// Registers of the SR-IOV extended capability, as offsets from it.
inline constexpr int PCI_EXT_CAP_ID_SRIOV = 0x10;
struct pci_sriov_reg {
	static constexpr int capabilities = 0x04;
	static constexpr int control = 0x08; // 16-bit
	static constexpr int status = 0x0a;
	static constexpr int initial_vfs = 0x0c;
	static constexpr int total_vfs = 0x0e;
	static constexpr int num_vfs = 0x10;
	static constexpr int function_link = 0x12; // 8-bit
	static constexpr int vf_offset = 0x14;
	static constexpr int vf_stride = 0x16;
	static constexpr int vf_device = 0x1a;
	static constexpr int supported_page_sizes = 0x1c;
	static constexpr int system_page_size = 0x20;
	static constexpr int bar = 0x24; // six VF BARs, to 0x38
};
inline constexpr u32 PCI_SRIOV_CAP_VF_MIGRATION = 0x01;
inline constexpr u16 PCI_SRIOV_CTRL_VF_ENABLE = 0x01;
inline constexpr u16 PCI_SRIOV_CTRL_VF_MIGRATION = 0x02;
inline constexpr u16 PCI_SRIOV_CTRL_MIGRATION_INTERRUPT = 0x04;
inline constexpr u16 PCI_SRIOV_CTRL_VF_MEMORY = 0x08;
inline constexpr u16 PCI_SRIOV_CTRL_ARI = 0x10;
inline constexpr int PCI_SRIOV_NUM_BARS = 6;

// The SR-IOV state of a physical function.
struct pci_sriov {
	int pos;	// the capability's offset
	int nres;	// VF BARs that exist
	u32 cap;	// the capabilities register
	u16 ctrl;	// the control value the system keeps
	u16 total_VFs;
	u16 initial_VFs;
	u16 num_VFs;	// enabled
	u16 offset;	// first VF's routing-ID offset
	u16 stride;	// between VFs
	u32 pgsz;	// system page size written
	u8 link;	// devfn of the PF this one depends on
	u16 driver_max_VFs; // a driver's limit, 0 for none
	struct pci_dev *dev;  // the bus's first PF, whose lock serialises VF changes (referenced when not self)
	struct pci_dev *self; // this PF
	struct mutex lock;    // of dev: VF addition and removal on the bus
};

extern "C" {
// The slot directories, under /sys/bus/pci/slots.
extern struct kset *pci_slots_kset;
// The slot on `parent` with that number (or a new placeholder for -1),
// claimed by `hotplug` when given: the slot or an error pointer (-EBUSY
// when another hotplug slot holds it, -ENOMEM).
struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name,
				 struct hotplug_slot *hotplug);
void pci_destroy_slot(struct pci_slot *slot);
void pci_hp_create_module_link(struct pci_slot *pci_slot);
void pci_hp_remove_module_link(struct pci_slot *pci_slot);
void pci_create_firmware_label_files(struct pci_dev *pdev);
void pci_remove_firmware_label_files(struct pci_dev *pdev);

// Guards every function's driver_override string (replaced by its sysfs
// file, read by matching); never taken from interrupts.
extern spinlock_t pci_driver_override_lock;

// False until the late initcall that makes the files of the functions
// present then; pci_create_sysfs_dev_files fails with -EACCES before it.
extern bool sysfs_initialized;
// Attribute groups of the bus type, of every function, of the PCI device
// type and of each bus's class device.
extern const struct attribute_group *pci_bus_groups[];
extern const struct attribute_group *pci_dev_groups[];
extern const struct attribute_group *pci_dev_attr_groups[];
extern const struct attribute_group *pcibus_groups[];

// SR-IOV.
int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn);
void pci_disable_sriov(struct pci_dev *dev);
int pci_num_vf(struct pci_dev *dev);
int pci_vfs_assigned(struct pci_dev *dev);
int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs);
int pci_sriov_get_totalvfs(struct pci_dev *dev);
int pci_iov_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type);
resource_size_t pci_sriov_resource_alignment(struct pci_dev *dev, int resno);
void pci_restore_iov_state(struct pci_dev *dev);

}

// A function held in a state for a scope: Enter on construction, Leave on
// destruction (user configuration access blocked, the function kept
// awake).
template <void (*Enter)(struct pci_dev *), void (*Leave)(struct pci_dev *)>
class [[nodiscard]] PciDevScope {
public:
	explicit PciDevScope(struct pci_dev *dev) : dev_(dev) { Enter(dev_); }
	~PciDevScope() { Leave(dev_); }
	PciDevScope(const PciDevScope &) = delete;
	PciDevScope &operator=(const PciDevScope &) = delete;

private:
	struct pci_dev *dev_;
};
using PciCfgAccessBlock = PciDevScope<pci_cfg_access_lock, pci_cfg_access_unlock>;
using PciConfigAwake = PciDevScope<pci_config_pm_runtime_get, pci_config_pm_runtime_put>;

extern "C" {
// Services of the configuration, power, reset and resource code that the
// sysfs files and SR-IOV call.
int pci_mmap_page_range(struct pci_dev *dev, struct vm_area_struct *vma, enum pci_mmap_state mmap_state,
			int write_combine);
void pci_msi_shutdown(struct pci_dev *dev);
void pci_msix_shutdown(struct pci_dev *dev);
}
