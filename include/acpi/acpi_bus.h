// ACPI device objects, scan handlers and the binding of ACPI companions
// to physical devices.
//
// Present form: no interpreter builds the namespace, so no device object
// is made from it yet. The records hold what the services built so far
// use (scan handlers, hot-plug profiles, companions and the memory-device
// driver); the device-object code adds the identifier, power and wake-up
// state when it lands.
#pragma once

#include <acpi/acpixf.h>
#include <varno/ioport.h>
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
	u32 dynamic_status : 1;
	u32 removable : 1;
	u32 ejectable : 1;
	u32 power_manageable : 1;
	u32 match_driver : 1;
	u32 initialized : 1;
	u32 visited : 1;
	u32 no_hotplug : 1;
	u32 hotplug_notify : 1;
	u32 is_dock_station : 1;
	u32 reserved : 22;
};

struct acpi_hardware_id {
	struct list_head list; // in acpi_device_pnp.ids
	char *id;
};

struct acpi_device_pnp {
	char bus_id[8];
	struct list_head ids; // of acpi_hardware_id, "_HID" first
	char device_name[40];
	char device_class[20];
};

// Power flags of a device object (only what is used so far: the rest of
// the power state comes with the device-object code).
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

struct acpi_device_power {
	struct acpi_device_power_flags flags;
	int state; // ACPI_STATE_D0 .. ACPI_STATE_D3_COLD, or ACPI_STATE_UNKNOWN
};

// Device power states of a device object.
constexpr int ACPI_STATE_D0 = 0;
constexpr int ACPI_STATE_D1 = 1;
constexpr int ACPI_STATE_D2 = 2;
constexpr int ACPI_STATE_D3_HOT = 3;
constexpr int ACPI_STATE_D3_COLD = 4;
constexpr int ACPI_STATE_UNKNOWN = 0xff;
// The notification value of a device wake event.
constexpr u32 ACPI_NOTIFY_DEVICE_WAKE = 2;

struct acpi_device_wakeup_flags {
	u8 valid : 1; // a usable "_PRW"
	u8 run_wake : 1;
	u8 notifier_present : 1;
};

struct acpi_device_wakeup {
	struct acpi_device_wakeup_flags flags;
	u64 sleep_state; // the deepest sleep state "_PRW" can wake from
};

// A physical device bound to an ACPI device object.
struct acpi_device_physical_node {
	unsigned int node_id; // smallest unused within the object
	struct list_head node; // in physical_node_list, in node_id order
	struct device *dev;
	bool put_online : 1; // taken offline by an eject attempt
};

struct acpi_device {
	int device_type;
	acpi_handle handle;
	struct acpi_device *parent;
	struct list_head children;
	struct list_head node;
	struct acpi_device_status status;
	struct acpi_device_flags flags;
	struct acpi_device_pnp pnp;
	struct acpi_device_power power;
	struct acpi_device_wakeup wakeup;
	struct acpi_scan_handler *handler;
	struct acpi_hotplug_context *hp; // under acpi_hp_context_lock
	void *driver_data;
	struct device dev; // its reference count is the object's lifetime
	unsigned int physical_node_count;    // under physical_node_lock
	struct list_head physical_node_list; // under physical_node_lock
	struct mutex physical_node_lock;
	void (*remove)(struct acpi_device *adev);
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
void acpi_scan_init(void);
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
// -ENODEV when handle has no object (no interpreter makes objects from the
// namespace: their makers attach them to their nodes first).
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

// Holds acpi_scan_lock for the rest of a scope.
class AcpiScanLockGuard {
public:
	[[nodiscard]] AcpiScanLockGuard() { acpi_scan_lock_acquire(); }
	~AcpiScanLockGuard() { acpi_scan_lock_release(); }
	AcpiScanLockGuard(const AcpiScanLockGuard &) = delete;
	AcpiScanLockGuard &operator=(const AcpiScanLockGuard &) = delete;
};
