// ACPI device objects: the record of each namespace device (and of the
// fixed buttons), its identifiers, status, power and wake-up state, the
// ACPI drivers that bind to it, the scan handlers that claim it, hot-plug
// contexts, and the binding of ACPI companions to physical devices.
#pragma once

#include <acpi/acpixf.h>
#include <varno/ioport.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/device.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/types.h>

struct acpi_device;

struct acpi_device_id {
	char id[9];
	unsigned long driver_data;
};

// Notification values of hot-plug events, and the operating system's own
// eject request.
constexpr u32 ACPI_NOTIFY_BUS_CHECK = 0;
constexpr u32 ACPI_NOTIFY_DEVICE_CHECK = 1;
constexpr u32 ACPI_NOTIFY_EJECT_REQUEST = 3;
constexpr u32 ACPI_NOTIFY_DEVICE_CHECK_LIGHT = 4;
constexpr u32 ACPI_NOTIFY_FREQUENCY_MISMATCH = 5;
constexpr u32 ACPI_NOTIFY_BUS_MODE_MISMATCH = 6;
constexpr u32 ACPI_NOTIFY_POWER_FAULT = 7;
// Values from 0x80 are the device's own; a fixed button reports this one.
constexpr u32 ACPI_FIXED_HARDWARE_EVENT = 0x100;
constexpr u32 ACPI_OST_EC_OSPM_EJECT = 0x103;
// "_OST" status codes.
constexpr u32 ACPI_OST_SC_SUCCESS = 0;
constexpr u32 ACPI_OST_SC_NON_SPECIFIC_FAILURE = 1;
constexpr u32 ACPI_OST_SC_EJECT_NOT_SUPPORTED = 0x80;
constexpr u32 ACPI_OST_SC_EJECT_IN_PROGRESS = 0x84;


struct acpi_hotplug_profile {
	struct kobject kobj; // the profile's sysfs directory
	int (*scan_dependent)(struct acpi_device *adev);
	void (*notify_online)(struct acpi_device *adev);
	bool enabled : 1;	 // hot-plug, eject included, is allowed
	bool demand_offline : 1; // eject needs user space to offline first
};

// The hot-plug route of an object that no scan handler claims: the
// component that handles its notifications (ACPI PCI hot-plug) installs
// one as the object's `hp`, under acpi_hp_context_lock; the hot-plug
// event reads it under that lock and calls `notify` after letting go.
struct acpi_hotplug_context {
	struct acpi_device *self;
	int (*notify)(struct acpi_device *adev, u32 event);
	void (*uevent)(struct acpi_device *adev, u32 event);
	void (*fixup)(struct acpi_device *adev); // after a dock
};

struct acpi_scan_handler {
	const struct acpi_device_id *ids; // ended by an empty id
	struct list_head list_node;	  // in the handler list, under acpi_scan_lock
	bool (*match)(const char *idstr, const struct acpi_device_id **matchid);
	// > 0 attached, 0 not interested, < 0 an error.
	int (*attach)(struct acpi_device *dev, const struct acpi_device_id *id);
	void (*detach)(struct acpi_device *dev);
	void (*bind)(struct device *phys_dev);
	void (*unbind)(struct device *phys_dev);
	struct acpi_hotplug_profile hotplug;
};

// Kinds of device objects.
enum acpi_bus_device_type : int {
	ACPI_BUS_TYPE_DEVICE = 0,
	ACPI_BUS_TYPE_POWER = 1,	// a power resource
	ACPI_BUS_TYPE_PROCESSOR = 2,
	ACPI_BUS_TYPE_THERMAL = 3,
	ACPI_BUS_TYPE_POWER_BUTTON = 4, // the fixed power button
	ACPI_BUS_TYPE_SLEEP_BUTTON = 5, // the fixed sleep button
	ACPI_BUS_DEVICE_TYPE_COUNT = 6,
};

// The "_STA" value, bit for bit.
struct acpi_device_status {
	u32 present : 1;
	u32 enabled : 1;
	u32 show_in_ui : 1;
	u32 functional : 1;
	u32 battery_present : 1;
	u32 reserved : 27;
};
static_assert(sizeof(acpi_device_status) == 4);

struct acpi_device_flags {
	u32 dynamic_status : 1; // has "_STA"
	u32 removable : 1;	// has "_RMV"
	u32 ejectable : 1;	// has "_EJD" or "_EJ0"
	u32 power_manageable : 1;
	u32 match_driver : 1; // ACPI drivers may bind
	u32 initialized : 1;
	u32 visited : 1; // the last scan enumerated it
	u32 no_hotplug : 1;
	u32 hotplug_notify : 1; // a scan handler with hot-plug claims it
	u32 is_dock_station : 1;
	u32 reserved : 22;
};
static_assert(sizeof(acpi_device_flags) == 4);

// The node's four-character name, without trailing '_' ("_SB", "PCI0").
typedef char acpi_bus_id[8];

struct acpi_hardware_id {
	struct list_head list; // in acpi_device_pnp.ids
	char *id;
};

struct acpi_pnp_type {
	u32 hardware_id : 1; // at least one identifier
	u32 bus_address : 1; // has "_ADR"
	u32 platform_id : 1; // has "_HID"
	u32 reserved : 29;
};
static_assert(sizeof(acpi_pnp_type) == 4);

struct acpi_device_pnp {
	acpi_bus_id bus_id;
	struct acpi_pnp_type type;
	u64 bus_address;      // "_ADR"
	char *unique_id;      // "_UID", or null
	struct list_head ids; // of acpi_hardware_id, "_HID" first
	char device_name[40];
	char device_class[20];
	union acpi_object *str_obj; // "_STR" as evaluated at creation, or null
};

// Device power states of a device object.
constexpr int ACPI_STATE_D0 = 0;
constexpr int ACPI_STATE_D1 = 1;
constexpr int ACPI_STATE_D2 = 2;
constexpr int ACPI_STATE_D3_HOT = 3;
constexpr int ACPI_STATE_D3_COLD = 4;
constexpr int ACPI_STATE_D3 = ACPI_STATE_D3_COLD;
constexpr int ACPI_D_STATE_COUNT = 5;
constexpr int ACPI_STATE_UNKNOWN = 0xff;
// The notification value of a device wake event.
constexpr u32 ACPI_NOTIFY_DEVICE_WAKE = 2;

struct acpi_device_power_flags {
	u32 explicit_get : 1;	 // has "_PSC"
	u32 power_resources : 1; // some of "_PR0" to "_PR3" list resources
	u32 inrush_current : 1;	 // has "_IRC"
	u32 power_removed : 1;
	u32 ignore_parent : 1;	 // its power state does not follow its parent's
	u32 dsw_present : 1;	 // has "_DSW"
	u32 reserved : 26;
};
static_assert(sizeof(acpi_device_power_flags) == 4);

struct acpi_device_power_state {
	struct {
		u8 valid : 1;
		u8 os_accessible : 1;
		u8 explicit_set : 1; // has the state's "_PS0" to "_PS3"
		u8 reserved : 5;
	} flags;
	int power;   // -1: not known
	int latency; // -1: not known
	struct list_head resources; // power resources of "_PR0" to "_PR3"
};

struct acpi_device_power {
	int state; // ACPI_STATE_D0 .. ACPI_STATE_D3_COLD, or ACPI_STATE_UNKNOWN
	struct acpi_device_power_flags flags;
	struct acpi_device_power_state states[ACPI_D_STATE_COUNT]; // D0 .. D3cold
};

struct acpi_device_wakeup_flags {
	u8 valid : 1; // a usable "_PRW"
	u8 run_wake : 1; // can signal wake-up while the system runs
	u8 notifier_present : 1; // a run-time wake notifier is installed
	u8 reserved : 5;
};
static_assert(sizeof(acpi_device_wakeup_flags) == 1);

struct acpi_device_wakeup {
	acpi_handle gpe_device; // the GPE block device; null for the FADT blocks
	u64 gpe_number;
	u64 sleep_state; // the deepest sleep state "_PRW" can wake from
	struct list_head resources; // power resources needed for wake-up
	struct acpi_device_wakeup_flags flags;
	int prepare_count; // nesting of wake enabling
};

// Performance states, carried for drivers.
struct acpi_device_perf_flags {
	u8 reserved : 8;
};

struct acpi_device_perf_state {
	struct {
		u8 valid : 1;
		u8 reserved : 7;
	} flags;
	u8 power;
	u8 performance;
	int latency;
};

struct acpi_device_perf {
	int state;
	struct acpi_device_perf_flags flags;
	int state_count;
	struct acpi_device_perf_state *states;
};

// A proc entry some drivers keep.
struct acpi_device_dir {
	struct proc_dir_entry *entry;
};

// A physical device bound to an ACPI device object.
struct acpi_device_physical_node {
	unsigned int node_id; // smallest unused within the object
	struct list_head node; // in physical_node_list, in node_id order
	struct device *dev;
	bool put_online : 1; // taken offline by an eject attempt
};

struct acpi_driver;

struct acpi_device {
	int device_type; // enum acpi_bus_device_type
	acpi_handle handle; // null for the fixed buttons; ACPI_INVALID_HANDLE once the node is gone
	struct acpi_device *parent;
	struct list_head children;    // under acpi_device_lock
	struct list_head node;	      // in the parent's children
	struct list_head wakeup_list; // in acpi_wakeup_device_list
	struct list_head del_list;    // in the deferred-deletion list
	struct acpi_device_status status;
	struct acpi_device_flags flags;
	struct acpi_device_pnp pnp;
	struct acpi_device_power power;
	struct acpi_device_wakeup wakeup;
	struct acpi_device_perf performance;
	struct acpi_device_dir dir;
	struct acpi_scan_handler *handler;
	struct acpi_hotplug_context *hp; // under acpi_hp_context_lock
	struct acpi_driver *driver;	 // the bound ACPI driver
	void *driver_data;
	struct device dev; // its reference count is the object's lifetime
	unsigned int physical_node_count;    // under physical_node_lock
	struct list_head physical_node_list; // under physical_node_lock
	struct mutex physical_node_lock;
	void (*remove)(struct acpi_device *adev); // before deletion from the device model
};

// The handle of a device object whose node was deleted: the address of
// a byte no node can have (drivers/acpi/scan.cpp).
extern "C" char acpi_invalid_handle_mark;
inline acpi_handle const ACPI_INVALID_HANDLE = &acpi_invalid_handle_mark;

// One record per distinct first identifier: how many objects bear it.
struct acpi_device_bus_id {
	char bus_id[15];
	unsigned int instance_no;
	struct list_head node; // in acpi_bus_id_list
};

// ACPI drivers, bound on the bus "acpi".
typedef int (*acpi_op_add)(struct acpi_device *device);
typedef int (*acpi_op_remove)(struct acpi_device *device);
typedef void (*acpi_op_notify)(struct acpi_device *device, u32 event);

struct acpi_device_ops {
	acpi_op_add add;
	acpi_op_remove remove;
	acpi_op_notify notify;
};

// The driver also receives system notifications (values below 0x80).
constexpr unsigned int ACPI_DRIVER_ALL_NOTIFY_EVENTS = 0x1;

struct acpi_driver {
	char name[80];
	char class_[80];
	const struct acpi_device_id *ids; // ended by an empty id
	unsigned int flags;
	struct acpi_device_ops ops;
	struct device_driver drv;
	struct module *owner;
};

static inline struct acpi_driver *to_acpi_driver(struct device_driver *drv)
{
	return container_of(drv, struct acpi_driver, drv);
}

// The references a package lists (acpi_evaluate_reference).
constexpr u32 ACPI_MAX_HANDLES = 10;
struct acpi_handle_list {
	u32 count;
	acpi_handle handles[ACPI_MAX_HANDLES];
};

static inline struct acpi_device *to_acpi_device(struct device *dev)
{
	return container_of(dev, struct acpi_device, dev);
}

static inline void *acpi_driver_data(struct acpi_device *adev) { return adev->driver_data; }
static inline char *acpi_device_name(struct acpi_device *adev) { return adev->pnp.device_name; }
static inline char *acpi_device_class(struct acpi_device *adev) { return adev->pnp.device_class; }
static inline struct acpi_device *ACPI_COMPANION(struct device *dev)
{
	return static_cast<struct acpi_device *>(dev->acpi_node);
}

// One resource of a device's list (acpi_dev_get_resources).
struct resource_list_entry {
	struct list_head node;
	struct resource res;
};

extern "C" {
// Scan handlers and hot-plug (drivers/acpi/scan.cpp).
int acpi_scan_add_handler(struct acpi_scan_handler *handler);
int acpi_scan_add_handler_with_hotplug(struct acpi_scan_handler *handler, const char *hotplug_profile_name);
// The first handler that takes idstr, and through matchid its entry.
struct acpi_scan_handler *acpi_scan_match_handler(const char *idstr, const struct acpi_device_id **matchid);
void acpi_scan_hotplug_enabled(struct acpi_hotplug_profile *hotplug, bool val);
// Trims adev and the objects below it: handlers detached, each object
// switched off (D3cold) and left neither initialised nor visited.
void acpi_bus_trim(struct acpi_device *adev);
// A hot-plug event for adev (ACPI_NOTIFY_*), ended with its "_OST" report.
void acpi_device_hotplug(struct acpi_device *adev, u32 src);
int acpi_scan_init(void);
extern bool acpi_force_hot_remove;
// The status of a node from its "_STA" (0x0F without one), and the same
// stored in a device object (-ENODEV when "_STA" fails)
// (drivers/acpi/bus.cpp).
acpi_status acpi_bus_get_status_handle(acpi_handle handle, unsigned long long *sta);
int acpi_bus_get_status(struct acpi_device *device);
// Serialises scanning, trimming and hot-plug (acpi_scan_lock).
void acpi_scan_lock_acquire(void);
void acpi_scan_lock_release(void);
// Guards every object's `hp`; taken briefly, never around a scan.
extern struct mutex acpi_hp_context_lock;
void acpi_lock_hp_context(void);
void acpi_unlock_hp_context(void);
// Fills hp (`self`, `notify`, `uevent`, no `fixup`) and installs it as
// adev's `hp`, under acpi_hp_context_lock.
void acpi_initialize_hp_context(struct acpi_device *adev, struct acpi_hotplug_context *hp,
				int (*notify)(struct acpi_device *, u32), void (*uevent)(struct acpi_device *, u32));
// Attaches the device object of handle and those below it, with
// acpi_scan_lock held: each present object is initialised, offered to the
// scan handlers and marked visited; an absent one stops its branch.
// -ENODEV when no device object could be made for handle.
int acpi_bus_scan(acpi_handle handle);
// Docking stations (drivers/acpi/dock.cpp): whether adev is a station or
// depends on one.
bool is_dock_device(struct acpi_device *adev);

// Identifiers of device objects (drivers/acpi/scan.cpp).
// The first identifier, or "device" when the object has none.
const char *acpi_device_hid(struct acpi_device *device);
// Whether the object's status says present or functional; an object that
// is neither is no longer initialised.
bool acpi_device_is_present(struct acpi_device *adev);
// The entry of ids (ended by an empty id) matching one of the identifiers
// of dev's companion, when it has one and it is present; else null.
const struct acpi_device_id *acpi_match_device(const struct acpi_device_id *ids, const struct device *dev);
// The modalias "acpi:" followed by every identifier and ':' of dev's
// companion: its length, -ENODEV without a companion or identifiers,
// -ENOMEM when it does not fit. The uevent form adds "MODALIAS=".
int acpi_device_modalias(struct device *dev, char *buf, int size);
int acpi_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env);

// Companions (drivers/acpi/glue.cpp).
int acpi_bind_one(struct device *dev, struct acpi_device *adev);
int acpi_unbind_one(struct device *dev);

// Resources from "_CRS" records (drivers/acpi/resource.cpp): each fills
// res and returns true for a descriptor of its kind.
bool acpi_dev_resource_memory(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_io(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_address_space(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_ext_address_space(struct acpi_resource *ares, struct resource *res);
unsigned long acpi_dev_irq_flags(u8 triggering, u8 polarity, u8 shareable);
bool acpi_dev_resource_interrupt(struct acpi_resource *ares, int index, struct resource *res);
// The device's current resources appended to the empty list; preproc, when
// given, sees each descriptor first: negative ends the walk with that
// error, positive keeps it off the list. The number of entries or a
// negative errno (drivers/acpi/resource_list.cpp).
int acpi_dev_get_resources(struct acpi_device *adev, struct list_head *list,
			   int (*preproc)(struct acpi_resource *, void *), void *preproc_data);
void acpi_dev_free_resource_list(struct list_head *list);

// The device object attached to a node (drivers/acpi/bus_data.cpp): 0,
// -ENODEV when none, -EINVAL without an out pointer.
void acpi_bus_data_handler(acpi_handle handle, void *context);
int acpi_bus_get_device(acpi_handle handle, struct acpi_device **device);

// The ids the PnP layer handles (drivers/acpi/acpi_pnp.cpp).
void acpi_pnp_init(void);
bool acpi_is_pnp_device(struct acpi_device *adev);

// Evaluation helpers (drivers/acpi/utils.cpp).
// Whether name resolves below handle, whatever the object's type.
bool acpi_has_method(acpi_handle handle, const char *name);
acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname, struct acpi_object_list *arguments,
				  unsigned long long *data);
acpi_status acpi_evaluate_ej0(acpi_handle handle);
// Evaluates the method `method` of handle with one integer argument.
acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg);
acpi_status acpi_evaluate_lck(acpi_handle handle, int lock);
acpi_status acpi_evaluate_ost(acpi_handle handle, u32 source_event, u32 status_code,
			      struct acpi_buffer *status_buf);
// Evaluates "_DSM" with the 16-byte UUID, the revision, the function
// index and argv4 (an empty package when null): the result, which the
// caller frees with kfree, or null. A failure other than a missing method
// is logged.
union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const u8 *uuid, int rev, int func,
				     union acpi_object *argv4);
// Whether the "_DSM" query (function 0) reports every function of the
// mask supported at that revision; false for an empty mask.
bool acpi_check_dsm(acpi_handle handle, const u8 *uuid, int rev, u64 funcs);
// "ACPI: <path>: " and the text, at level (a KERN_* prefix).
void acpi_handle_printk(const char *level, acpi_handle handle, const char *fmt, ...) __printf(3, 4);

// The node of a device from its "_PXM" or an ancestor's (drivers/acpi/numa_node.cpp).
int acpi_get_node(acpi_handle handle);

// A PCI host bridge of the namespace, kept by the ACPI root bridge
// driver: its device, root bus once made, segment, the bus numbers it
// decodes, the _OSC bits granted, and the base of its MMCONFIG window
// ("_CBA"; 0 when not given).
struct pci_bus;
struct acpi_pci_root {
	struct acpi_device *device;
	struct pci_bus *bus;
	u16 segment;
	struct resource secondary; // the bus numbers behind it
	u32 osc_support_set;	   // what the system told the firmware it supports
	u32 osc_control_set;	   // what the firmware granted
	phys_addr_t mcfg_addr;
};

// PCI root bridges: the root bus of a bridge record, or null
// (arch/x86/pci/acpi.cpp).
struct pci_bus *pci_acpi_scan_root(struct acpi_pci_root *root);

// Memory devices (drivers/acpi/acpi_memhotplug.cpp).
void acpi_memory_hotplug_init(void);
}

// Device power states and wake-up (drivers/acpi/device_pm.cpp): the
// smallest forms, through "_PS0".."_PS3", "_S0W" and "_PRW" of the node.
extern "C" {
const char *acpi_power_state_string(int state);
int acpi_device_set_power(struct acpi_device *device, int state);
// The state the object is in now ("_PSC"; its parent's, or D0, when its
// power is not managed), and the first reading of it, which takes an
// unknown state for D0: -ENXIO for an object not present.
int acpi_device_get_power(struct acpi_device *device, int *state);
int acpi_bus_init_power(struct acpi_device *device);
int acpi_bus_set_power(acpi_handle handle, int state);
// A device's ACPI power domain: joined (powering it on) and left (off).
int acpi_dev_pm_attach(struct device *dev, bool power_on);
void acpi_dev_pm_detach(struct device *dev, bool power_off);
// The domain's ACPI steps alone, for domains that wrap them around their
// own: the companion's low-power state at late suspend and at run time,
// and D0 at early resume and run-time resume.
int acpi_dev_suspend_late(struct device *dev);
int acpi_dev_resume_early(struct device *dev);
int acpi_dev_runtime_suspend(struct device *dev);
int acpi_dev_runtime_resume(struct device *dev);
bool acpi_bus_power_manageable(acpi_handle handle);
bool acpi_bus_can_wakeup(acpi_handle handle);
int acpi_pm_device_sleep_state(struct device *dev, int *d_min_p, int d_max_in);
int acpi_pm_device_run_wake(struct device *dev, bool enable);
int acpi_pm_device_sleep_wake(struct device *dev, bool enable);
acpi_status acpi_add_pm_notifier(struct acpi_device *adev, acpi_notify_handler handler, void *context);
acpi_status acpi_remove_pm_notifier(struct acpi_device *adev, acpi_notify_handler handler);
}

// Bus types whose devices get ACPI companions (drivers/acpi/glue.cpp).
struct acpi_bus_type {
	struct list_head list;
	const char *name;
	bool (*match)(struct device *dev);
	struct acpi_device *(*find_companion)(struct device *dev);
	void (*setup)(struct device *dev);
	void (*cleanup)(struct device *dev);
};

extern "C" {
int register_acpi_bus_type(struct acpi_bus_type *type);
int unregister_acpi_bus_type(struct acpi_bus_type *type);
// The child of parent whose "_ADR" is address; with check_children, a
// child that has children of its own is preferred.
struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address, bool check_children);
}

static inline acpi_handle ACPI_HANDLE(struct device *dev)
{
	struct acpi_device *adev = ACPI_COMPANION(dev);
	return adev ? adev->handle : nullptr;
}

// PCI root bridges: the root record of the device behind `handle`, when
// that device is a PCI host bridge that was attached; else null.
extern "C" struct acpi_pci_root *acpi_pci_find_root(acpi_handle handle);
// Whether the device object of handle is a PCI host bridge.
extern "C" bool acpi_is_root_bridge(acpi_handle handle);

// The "_OSC" control bits of a PCI host bridge, in the order of their
// names in log lines.
constexpr u32 ACPI_OSC_PCIE_HOTPLUG_CONTROL = 0x01; // "PCIeHotplug"
constexpr u32 ACPI_OSC_SHPC_HOTPLUG_CONTROL = 0x02; // "SHPCHotplug"
constexpr u32 ACPI_OSC_PME_CONTROL = 0x04;	     // "PME"
constexpr u32 ACPI_OSC_AER_CONTROL = 0x08;	     // "AER"
constexpr u32 ACPI_OSC_PCIE_CAPABILITY_CONTROL = 0x10; // "PCIeCapability"
constexpr u32 ACPI_OSC_PCI_CONTROL_VALID = 0x1f;

// Asks the host bridge behind handle for the control bits in *mask, of
// which those in req are required; *mask is left holding what the
// platform granted or offered. AE_BAD_PARAMETER, AE_TYPE (req not within
// the mask), AE_NOT_EXIST (no attached bridge), AE_SUPPORT (a required
// bit refused) or the status of the "_OSC" evaluation.
extern "C" acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 *mask, u32 req);

// The generic "_OSC" call (drivers/acpi/bus.cpp): the UUID in its text
// form, the revision, the capability words sent and, on success, a copy
// of those returned in ret (the caller frees ret.pointer).
struct acpi_osc_context {
	const char *uuid_str;
	int rev;
	struct acpi_buffer cap;
	struct acpi_buffer ret;
};
// Bits of the first capability word.
constexpr u32 ACPI_OSC_QUERY = 0x1;	     // only ask: nothing is granted
constexpr u32 ACPI_OSC_REQUEST_FAILED = 0x2;
constexpr u32 ACPI_OSC_INVALID_UUID = 0x4;
constexpr u32 ACPI_OSC_INVALID_REVISION = 0x8;
constexpr u32 ACPI_OSC_CAPABILITIES_MASKED = 0x10;
extern "C" acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context);
// The 16 bytes of a UUID's 36-character text; AE_BAD_PARAMETER for text
// of another shape.
extern "C" acpi_status acpi_str_to_uuid(const char *str, u8 *uuid);

struct acpi_pld_info;
struct kobj_uevent_env;
struct bus_type;

extern "C" {
// Bus start-up (drivers/acpi/bus.cpp).
void acpi_early_init(void);
// /sys/firmware/acpi (null when it could not be made) and /proc/acpi.
extern struct kobject *acpi_kobj;
extern struct proc_dir_entry *acpi_root_dir;
// Whether the platform "_OSC" granted APEI support.
extern bool osc_sb_apei_support_acked;
void acpi_print_osc_error(acpi_handle handle, struct acpi_osc_context *context, const char *error);
// The system-notify handler of the namespace root.
void acpi_bus_notify(acpi_handle handle, u32 type, void *data);
// One pointer of private data on a node: 0, -ENODEV (attach: failed;
// get: nothing attached), -EINVAL (get: no result pointer).
void acpi_bus_private_data_handler(acpi_handle handle, void *context);
int acpi_bus_attach_private_data(acpi_handle handle, void *data);
int acpi_bus_get_private_data(acpi_handle handle, void **data);
void acpi_bus_detach_private_data(acpi_handle handle);
// Sets the no_hotplug flag of the node's device object, if it has one.
void acpi_bus_no_hotplug(acpi_handle handle);

// Device objects (drivers/acpi/scan.cpp, drivers/acpi/device_sysfs.cpp).
// The object of the namespace root, and every object with a valid "_PRW".
extern struct acpi_device *acpi_root;
extern struct list_head acpi_wakeup_device_list;
// Guards the child lists, the wake-up list and the bus-id list.
extern struct mutex acpi_device_lock;
// The bus "acpi".
extern struct bus_type acpi_device_bus;
// Fills a zeroed object for handle (null for a fixed button): type,
// parent, bus id, identifiers, method flags; the embedded device is
// initialised with uevents held back until acpi_device_add_finalize.
void acpi_init_device_object(struct acpi_device *device, acpi_handle handle, int type, unsigned long long sta);
// Registers an initialised object (attached to its node, named
// "<first id>:%02x", sysfs files made); 0 or a negative errno.
int acpi_device_add(struct acpi_device *device, void (*release)(struct device *));
// Lets the object's uevents go and sends "add".
void acpi_device_add_finalize(struct acpi_device *device);
// Takes the object off its lists, removes its files and deletes it from
// the device model.
void acpi_device_del(struct acpi_device *device);
// Frees the identifier strings and unique id of an object.
void acpi_free_pnp_ids(struct acpi_device_pnp *pnp);
// Creates and registers the object for a node (or a fixed button).
int acpi_add_single_object(struct acpi_device **child, acpi_handle handle, int type, unsigned long long sta);
// The object of a node with a reference taken under the namespace lock
// (null when none); released with acpi_bus_put_acpi_device.
struct acpi_device *acpi_bus_get_acpi_device(acpi_handle handle);
void acpi_bus_put_acpi_device(struct acpi_device *adev);
// The data tag of device objects on their nodes; queues the object's
// deletion when the node goes.
void acpi_scan_drop_device(acpi_handle handle, void *context);
// The entry of ids matching one of device's identifiers when it is
// present; 0 or -ENOENT.
const struct acpi_device_id *__acpi_match_device(struct acpi_device *device, const struct acpi_device_id *ids);
int acpi_match_device_ids(struct acpi_device *device, const struct acpi_device_id *ids);
// ACPI drivers: -ENODEV when ACPI is off.
int acpi_bus_register_driver(struct acpi_driver *driver);
void acpi_bus_unregister_driver(struct acpi_driver *driver);
// The sysfs files of an object and their removal.
int acpi_device_setup_files(struct acpi_device *dev);
void acpi_device_remove_files(struct acpi_device *dev);
// "_EJD" of handle resolved to the dock it depends on.
acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd);
// Whether every physical device of adev that can go offline is offline;
// with uevent a change uevent goes for the first one still online.
bool acpi_scan_is_offline(struct acpi_device *adev, bool uevent);

// Evaluation helpers (drivers/acpi/utils.cpp), further forms.
acpi_status acpi_evaluate_reference(acpi_handle handle, const char *pathname, struct acpi_object_list *arguments,
				    struct acpi_handle_list *list);
// Packs package into a record described by format ("N", "S", "B" per
// element) in buffer (ACPI_ALLOCATE_BUFFER: allocated here).
acpi_status acpi_extract_package(union acpi_object *package, struct acpi_buffer *format,
				 struct acpi_buffer *buffer);
acpi_status acpi_get_physical_device_location(acpi_handle handle, struct acpi_pld_info **pld);
// The node's full path, allocated (kfree), or null in interrupt context.
char *acpi_handle_path(acpi_handle handle);
// The debug form of acpi_handle_printk (dynamic debug, off by default).
void __acpi_handle_debug(const char *module_name, acpi_handle handle, const char *fmt, ...) __printf(3, 4);

// Power resources (drivers/acpi/power.cpp).
int acpi_add_power_resource(acpi_handle handle);
// Adds the resources referenced by package's elements from start on to
// list, sorted by resource order; on error the list is freed.
int acpi_extract_power_resources(union acpi_object *package, unsigned int start, struct list_head *list);
void acpi_power_resources_list_free(struct list_head *list);
int acpi_power_get_inferred_state(struct acpi_device *device, int *state);
int acpi_power_on_resources(struct acpi_device *device, int state);
int acpi_power_transition(struct acpi_device *device, int state);
// Counts wake-up resources already on; the lowest system level of list.
int acpi_power_wakeup_list_init(struct list_head *list, int *system_level);
int acpi_device_sleep_wake(struct acpi_device *dev, int enable, int sleep_state, int dev_state);
int acpi_enable_wakeup_device_power(struct acpi_device *dev, int state);
int acpi_disable_wakeup_device_power(struct acpi_device *dev);
void acpi_power_add_remove_device(struct acpi_device *adev, bool add);
void acpi_resume_power_resources(void);

// Device power (drivers/acpi/device_pm.cpp), further forms.
void acpi_device_fix_up_power(struct acpi_device *device);
int acpi_device_update_power(struct acpi_device *device, int *state_p);
int acpi_bus_update_power(acpi_handle handle, int *state_p);

// Companions (drivers/acpi/glue.cpp): the device model's platform hooks.
int acpi_platform_notify(struct device *dev);
int acpi_platform_notify_remove(struct device *dev);
int init_acpi_device_notify(void);

// Docking stations and containers (drivers/acpi/dock.cpp, container.cpp).
void acpi_dock_add(struct acpi_device *adev);
void register_dock_dependent_device(struct acpi_device *adev, acpi_handle dshandle);
int dock_notify(struct acpi_device *adev, u32 event);
void acpi_container_init(void);

// Built-in scan handlers registered at start-up, in this order
// (drivers/acpi/pci_root.cpp, pci_link.cpp, acpi_processor.cpp,
// acpi_lpss.cpp, acpi_cmos_rtc.cpp).
void acpi_pci_root_init(void);
void acpi_pci_link_init(void);
void acpi_processor_init(void);
void acpi_lpss_init(void);
void acpi_cmos_rtc_init(void);
// A platform device for an object with "_HID" and no scan handler
// (drivers/acpi/acpi_platform.cpp).
struct platform_device *acpi_create_platform_device(struct acpi_device *adev);
// Whether the object is a display adapter (drivers/acpi/video_detect.cpp).
long acpi_is_video_device(acpi_handle handle);

// Processors (drivers/acpi/processor_core.cpp): "_PDC" for every present
// processor at start-up.
void acpi_early_processor_set_pdc(void);

// Embedded controller, sleep and sysfs start-up steps (drivers/acpi/ec.cpp,
// sleep.cpp, wakeup.cpp, sysfs.cpp, proc.cpp).
int acpi_ec_ecdt_probe(void);
int acpi_boot_ec_enable(void);
int acpi_ec_init(void);
int acpi_sysfs_init(void);
void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name);
void acpi_debugfs_init(void);
int acpi_sleep_proc_init(void);
int acpi_wakeup_device_init(void);
// Sleep states from the namespace (drivers/acpi/sleep.cpp).
void acpi_sleep_init(void);
// The target of the system sleep transition in progress (0: working).
u32 acpi_target_system_state(void);

}

// The error, warning, info and debug forms of acpi_handle_printk.
template <typename... Args> inline void acpi_handle_err(acpi_handle handle, const char *fmt, Args... args)
{
	acpi_handle_printk(KERN_ERR, handle, fmt, args...);
}
template <typename... Args> inline void acpi_handle_warn(acpi_handle handle, const char *fmt, Args... args)
{
	acpi_handle_printk(KERN_WARNING, handle, fmt, args...);
}
template <typename... Args> inline void acpi_handle_info(acpi_handle handle, const char *fmt, Args... args)
{
	acpi_handle_printk(KERN_INFO, handle, fmt, args...);
}
template <typename... Args> inline void acpi_handle_debug(acpi_handle handle, const char *fmt, Args... args)
{
	__acpi_handle_debug("acpi", handle, fmt, args...);
}

// Whether the last scan enumerated the object.
static inline bool acpi_device_enumerated(const struct acpi_device *adev)
{
	return adev && adev->flags.initialized && adev->flags.visited;
}

// The device object's handle names a node that still exists.
static inline bool acpi_device_handle_valid(const struct acpi_device *adev)
{
	return adev->handle && adev->handle != ACPI_INVALID_HANDLE;
}

// Holds acpi_scan_lock for the rest of a scope.
class AcpiScanLockGuard {
public:
	[[nodiscard]] AcpiScanLockGuard() { acpi_scan_lock_acquire(); }
	~AcpiScanLockGuard() { acpi_scan_lock_release(); }
	AcpiScanLockGuard(const AcpiScanLockGuard &) = delete;
	AcpiScanLockGuard &operator=(const AcpiScanLockGuard &) = delete;
};
