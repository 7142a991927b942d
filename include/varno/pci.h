// PCI: the record of a bus and of a function, configuration-space access
// through the bus's operations, the device list the bus scan builds, the
// search by id and the binding of drivers by their id tables.
//
// This is the core's smallest form: buses are scanned once at start-up
// (bus 0 and the buses behind the bridges firmware numbered), every
// function found becomes a device of the "pci" bus, and drivers bind
// through their id tables. Nothing is assigned, enabled or routed.
#pragma once

#include <varno/device.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/list.h>
#include <varno/pm.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

// Registers of the configuration header.
inline constexpr int PCI_VENDOR_ID = 0x00;
inline constexpr int PCI_DEVICE_ID = 0x02;
inline constexpr int PCI_COMMAND = 0x04;
inline constexpr u16 PCI_COMMAND_IO = 0x1;
inline constexpr u16 PCI_COMMAND_MEMORY = 0x2;
inline constexpr u16 PCI_COMMAND_MASTER = 0x4;
inline constexpr int PCI_STATUS = 0x06;
inline constexpr u16 PCI_STATUS_CAP_LIST = 0x10;
inline constexpr int PCI_CLASS_REVISION = 0x08;
inline constexpr int PCI_CLASS_DEVICE = 0x0a;
inline constexpr int PCI_HEADER_TYPE = 0x0e;
inline constexpr u8 PCI_HEADER_TYPE_NORMAL = 0;
inline constexpr u8 PCI_HEADER_TYPE_BRIDGE = 1;
inline constexpr u8 PCI_HEADER_TYPE_MULTIFUNCTION = 0x80;
inline constexpr int PCI_BASE_ADDRESS_0 = 0x10;
inline constexpr int PCI_PRIMARY_BUS = 0x18;
inline constexpr int PCI_SECONDARY_BUS = 0x19;
inline constexpr int PCI_SUBSYSTEM_VENDOR_ID = 0x2c;
inline constexpr int PCI_SUBSYSTEM_ID = 0x2e;
inline constexpr int PCI_CAPABILITY_LIST = 0x34;
inline constexpr int PCI_INTERRUPT_LINE = 0x3c;
inline constexpr int PCI_INTERRUPT_PIN = 0x3d;
// A bridge's control register and its bit that forwards the legacy VGA
// addresses to the bus behind it.
inline constexpr int PCI_BRIDGE_CONTROL = 0x3e;
inline constexpr u16 PCI_BRIDGE_CTL_VGA = 0x08;
inline constexpr u32 PCI_BASE_ADDRESS_SPACE_IO = 0x1;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x4;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_PREFETCH = 0x8;
inline constexpr u32 PCI_BASE_ADDRESS_IO_MASK = ~0x3u;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_MASK = ~0xfu;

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
struct pci_ats;
struct attribute_group;

// MSI and MSI-X: the quirk flag of a function whose INTx disable bit also
// stops its MSI, and the bus flag below which no function may use MSI.
inline constexpr u32 PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG = 0x01;
inline constexpr unsigned short PCI_BUS_FLAGS_NO_MSI = 0x1;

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

struct pci_bus {
	struct list_head node;	   // in the parent's children, or in pci_root_buses
	struct pci_bus *parent;	   // null for a root bus
	struct list_head children; // buses behind this one's bridges
	struct list_head devices;  // functions on this bus
	struct pci_dev *self;	   // the bridge leading here; null for a root bus
	struct pci_ops *ops;	   // inherited from the parent
	void *sysdata;		   // struct pci_sysdata on x86
	u8 number;
	u8 primary;
	char name[48];
	struct device *bridge; // the device-model parent of the bus's functions
	unsigned short bus_flags; // PCI_BUS_FLAGS_*, inherited from the parent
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
inline constexpr pci_ers_result_t PCI_ERS_RESULT_NEED_RESET = 3;
inline constexpr pci_ers_result_t PCI_ERS_RESULT_DISCONNECT = 4;
inline constexpr pci_ers_result_t PCI_ERS_RESULT_RECOVERED = 5;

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

struct pci_dev {
	struct list_head bus_list; // in bus->devices
	struct pci_bus *bus;
	struct pci_bus *subordinate; // the bus behind a bridge
	void *sysdata;
	unsigned int devfn;
	u16 vendor, device;
	u16 subsystem_vendor, subsystem_device;
	u32 class_; // base class, subclass, programming interface
	u8 revision;
	u8 hdr_type; // without the multi-function bit
	u8 pin;
	struct pci_driver *driver; // bound driver
	u64 dma_mask;
	struct device dev;
	int cfg_size;
	unsigned int irq;
	struct resource resource[DEVICE_COUNT_RESOURCE];
	bool match_driver;
	int enable_cnt; // pci_enable_device calls not yet undone
	bool state_saved; // saved_config_space holds the header
	u32 saved_config_space[16];
	pci_power_t current_state; // PCI_D0 .. PCI_UNKNOWN, as last set or read
	bool d3cold_allowed;	   // user space lets run-time suspend use D3cold
	bool no_d3cold;		   // this run-time suspend must not use D3cold
	bool runtime_d3cold;	   // the last run-time suspend went to D3cold
	bool is_busmaster;	   // bus mastering was on before sleep
	// The only driver this device may bind to, when set (kmalloc'd,
	// freed with the device).
	char *driver_override;
	unsigned int multifunction : 1;
	unsigned int is_added : 1;
	// MSI and MSI-X, ATS: the fields those services keep on a function.
	u8 msi_cap;  // MSI capability offset, 0 when none
	u8 msix_cap; // MSI-X capability offset, 0 when none
	unsigned int no_msi : 1;
	unsigned int msi_enabled : 1;
	unsigned int msix_enabled : 1;
	unsigned int no_64bit_msi : 1;
	unsigned int is_physfn : 1;
	unsigned int is_virtfn : 1;
	u32 dev_flags; // PCI_DEV_FLAGS_* quirk flags
	struct list_head msi_list; // struct msi_desc, in allocation order
	const struct attribute_group **msi_irq_groups; // the "msi_irqs" directory
	struct pci_dev *physfn; // of a virtual function
	struct pci_ats *ats;	// while ATS is in use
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

// Creates a root bus with the given operations, scans it and the buses
// behind its bridges, and adds the functions found to the device model.
struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata);
// The bus with that number in that domain, or null; no reference.
struct pci_bus *pci_find_bus(int domain, int busnr);

// The next function after `from` (the first when null) that matches, with
// a reference taken; the reference on `from` is dropped.
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			       unsigned int ss_device, struct pci_dev *from);
struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);

// The function at devfn on bus `bus` of `domain`, with a reference; null
// if there is none.
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);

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

// Capability lists, INTx and pin swizzling (device enabling's basic
// services): the offset of a capability, 0 when absent.
inline constexpr int PCI_CFG_SPACE_SIZE = 256;
inline constexpr int PCI_CFG_SPACE_EXP_SIZE = 4096;
inline constexpr u16 PCI_COMMAND_INTX_DISABLE = 0x400;
inline constexpr int PCI_CAP_ID_HT = 0x08;
inline constexpr int HT_CAPTYPE_IRQ = 0x80;
extern "C" {
int pci_find_capability(struct pci_dev *dev, int cap);
int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap);
int pci_find_ext_capability(struct pci_dev *dev, int cap);
int pci_find_next_ext_capability(struct pci_dev *dev, int start, int cap);
int pci_find_ht_capability(struct pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap);
void pci_intx(struct pci_dev *dev, int enable);
void pci_set_master(struct pci_dev *dev);
u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin);
}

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
}

static inline int pci_register_driver(struct pci_driver *drv) { return __pci_register_driver(drv, nullptr, drv->name); }
