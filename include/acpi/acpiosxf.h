// The operating-system services beneath the ACPI kit (drivers/acpi/osl.cpp
// and osl_*.cpp): mapping firmware memory, memory, port and PCI
// configuration access, the SCI, time, output, allocation and caches,
// locks and semaphores, deferred work, and the hooks of sleep entry.
// Every service returns a kit status code unless it says otherwise.
//
// The kit's own state that these services set from boot options and the
// kit's _OSI interface list and operation-region address ranges
// (drivers/acpi/acpica/utosi.cpp, utaddress.cpp) are declared here too,
// since the OS layer is what drives them.
#pragma once

#include <acpi/actbl.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct kmem_cache;
struct semaphore;
struct work_struct;
struct acpi_device;
struct resource;

typedef void *acpi_handle;
typedef unsigned long acpi_cpu_flags;
typedef spinlock_t *acpi_spinlock;
typedef struct semaphore *acpi_semaphore;
typedef struct kmem_cache acpi_cache_t;

// The kinds of deferred call the kit makes; the values are the kit's.
enum acpi_execute_type : u32 {
	OSL_GLOBAL_LOCK_HANDLER = 0,
	OSL_NOTIFY_HANDLER = 1,
	OSL_GPE_HANDLER = 2,
	OSL_DEBUGGER_THREAD = 3,
	OSL_EC_POLL_HANDLER = 4,
	OSL_EC_BURST_HANDLER = 5,
};

// A deferred call of the kit, and its SCI handler (non-zero: handled).
typedef void (*acpi_osd_exec_callback)(void *context);
typedef u32 (*acpi_osd_handler)(void *context);

// A PCI function as the interpreter names it for configuration access.
struct acpi_pci_id {
	u16 segment;
	u16 bus;
	u16 device;
	u16 function;
};

// One predefined object of the kit ("_OS_" and the others): its name,
// type and initial value, offered to acpi_os_predefined_override.
struct acpi_predefined_names {
	const char *name;
	u8 type;
	char *val;
};

// The kit's semaphore wait without a limit.
constexpr u16 ACPI_WAIT_FOREVER = 0xffff;

// Signals of acpi_os_signal.
constexpr u32 ACPI_SIGNAL_FATAL = 0;
constexpr u32 ACPI_SIGNAL_BREAKPOINT = 1;

// Actions of acpi_update_interfaces: bit 0 disables (clear: enables),
// bits 1 and 2 select the feature and the vendor strings.
constexpr u8 ACPI_ENABLE_INTERFACES = 0x0;
constexpr u8 ACPI_DISABLE_INTERFACES = 0x1;
constexpr u8 ACPI_FEATURE_STRINGS = 0x2;
constexpr u8 ACPI_VENDOR_STRINGS = 0x4;
constexpr u8 ACPI_DISABLE_ALL_VENDOR_STRINGS = ACPI_DISABLE_INTERFACES | ACPI_VENDOR_STRINGS;
constexpr u8 ACPI_DISABLE_ALL_STRINGS = ACPI_DISABLE_INTERFACES | ACPI_FEATURE_STRINGS | ACPI_VENDOR_STRINGS;
static_assert(ACPI_DISABLE_ALL_VENDOR_STRINGS == 5 && ACPI_DISABLE_ALL_STRINGS == 7);

// The operating-system level the firmware's _OSI queries reached
// (acpi_gbl_osi_data): the highest vendor string answered as supported.
constexpr u8 ACPI_OSI_WIN_2000 = 0x01;
constexpr u8 ACPI_OSI_WIN_XP = 0x02;
constexpr u8 ACPI_OSI_WIN_XP_SP1 = 0x03;
constexpr u8 ACPI_OSI_WINSRV_2003 = 0x04;
constexpr u8 ACPI_OSI_WIN_XP_SP2 = 0x05;
constexpr u8 ACPI_OSI_WINSRV_2003_SP1 = 0x06;
constexpr u8 ACPI_OSI_WIN_VISTA = 0x07;
constexpr u8 ACPI_OSI_WINSRV_2008 = 0x08;
constexpr u8 ACPI_OSI_WIN_VISTA_SP1 = 0x09;
constexpr u8 ACPI_OSI_WIN_VISTA_SP2 = 0x0A;
constexpr u8 ACPI_OSI_WIN_7 = 0x0B;
constexpr u8 ACPI_OSI_WIN_8 = 0x0C;

// Called for every _OSI query with the kit's own answer (non-zero:
// supported); its result is the answer the firmware gets.
typedef u32 (*acpi_interface_handler)(const char *interface_name, u32 supported);

extern "C" {

// ---- State of the kit the OS layer drives (drivers/acpi/acpica/utosi.cpp).
// Set by the bus start-up once ioremap works: mappings are shared and
// reference-counted from then on.
extern u8 acpi_gbl_permanent_mmap;
// The namespace gets an _OSI method (cleared by "acpi_osi=").
extern u8 acpi_gbl_create_osi_method;
// Return values of predefined methods are not repaired.
extern u8 acpi_gbl_disable_auto_repair;
// SSDTs listed in the root table are not installed.
extern u8 acpi_gbl_disable_ssdt_table_install;
// Methods that create named objects are marked serialized on load.
extern u8 acpi_gbl_auto_serialize_methods;
// The highest ACPI_OSI_WIN_* level a firmware _OSI query was answered for.
extern u8 acpi_gbl_osi_data;

// ---- The kit's _OSI interface list (drivers/acpi/acpica/utosi.cpp).
// AE_ALREADY_EXISTS when the string is already answered as supported;
// a known but disabled string is enabled again.
acpi_status acpi_install_interface(const char *interface_name);
// AE_NOT_EXIST when the kit does not know the string.
acpi_status acpi_remove_interface(const char *interface_name);
// Enables or disables the feature and/or vendor strings (ACPI_*_STRINGS);
// AE_NOT_EXIST when no string was selected.
acpi_status acpi_update_interfaces(u8 action);
// One handler; AE_ALREADY_EXISTS for a second, null removes it.
acpi_status acpi_install_interface_handler(acpi_interface_handler handler);
// The interpreter's _OSI method: non-zero when the firmware is to be
// told the string is supported (the handler has had its say). Records
// the Windows level in acpi_gbl_osi_data.
u32 acpi_ut_osi_query(const char *interface_name);
// Forgets the strings installed at run time and restores the kit's own
// list (tests).
void acpi_ut_interfaces_reset(void);

// ---- Address ranges of operation regions (drivers/acpi/acpica/utaddress.cpp).
// The interpreter records each SystemMemory or SystemIO region when it
// is created and forgets it when the region is deleted.
acpi_status acpi_ut_add_address_range(u8 space_id, acpi_physical_address address, u32 length,
				      acpi_handle region_node);
void acpi_ut_remove_address_range(u8 space_id, acpi_handle region_node);
// The number of recorded regions of space_id that overlap
// [address, address + length); with warn, each is reported.
u32 acpi_check_address_range(u8 space_id, acpi_physical_address address, acpi_size length, bool warn);

// ---- Mapping (drivers/acpi/osl.cpp). See also include/varno/acpi.h.
void *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size);
void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size);
void acpi_os_unmap_iomem(void *virt, acpi_size size);
void acpi_os_unmap_memory(void *virt, acpi_size size);
void early_acpi_os_unmap_memory(void *virt, acpi_size size);
void *acpi_os_get_iomem(acpi_physical_address phys, unsigned int size);
// 0, -EINVAL (no address or width) or -EIO; other spaces than System
// Memory are left alone (0).
int acpi_os_map_generic_address(struct acpi_generic_address *gas);
void acpi_os_unmap_generic_address(struct acpi_generic_address *gas);
acpi_physical_address acpi_os_get_root_pointer(void);

// ---- Memory, port and configuration access for the interpreter.
// value may be null (the read still happens); width in bits.
acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width);
acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width);
acpi_status acpi_os_read_port(u64 port, u32 *value, u32 width);
acpi_status acpi_os_write_port(u64 port, u32 value, u32 width);
acpi_status acpi_os_read_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 *value, u32 width);
acpi_status acpi_os_write_pci_configuration(struct acpi_pci_id *pci_id, u32 reg, u64 value, u32 width);

// ---- The SCI, time and output.
// Only the FADT's SCI is accepted (AE_BAD_PARAMETER), once
// (AE_ALREADY_ACQUIRED).
acpi_status acpi_os_install_interrupt_handler(u32 gsi, acpi_osd_handler handler, void *context);
acpi_status acpi_os_remove_interrupt_handler(u32 gsi, acpi_osd_handler handler);
// SCIs the kit's handler took and refused (shown in sysfs).
extern u32 acpi_irq_handled;
extern u32 acpi_irq_not_handled;
// Makes sure the interrupt counters of sysfs exist (drivers/acpi/sysfs.cpp).
void acpi_irq_stats_init(void);
// The monotonic clock in 100 ns units.
u64 acpi_os_get_timer(void);
// Busy-waits; never sleeps.
void acpi_os_stall(u32 us);
// Sleeps at least ms; process context only.
void acpi_os_sleep(u64 ms);
__attribute__((format(printf, 1, 2))) void acpi_os_printf(const char *format, ...);
void acpi_os_vprintf(const char *format, __builtin_va_list args);
acpi_status acpi_os_signal(u32 function, void *info);
acpi_status acpi_os_prepare_sleep(u8 sleep_state, u32 pm1a_control, u32 pm1b_control);
acpi_status acpi_os_prepare_extended_sleep(u8 sleep_state, u32 val_a, u32 val_b);
void acpi_os_set_prepare_sleep(int (*func)(u8 sleep_state, u32 pm1a_ctrl, u32 pm1b_ctrl));
void acpi_os_set_prepare_extended_sleep(int (*func)(u8 sleep_state, u32 val_a, u32 val_b));
// Early in the bus start-up: pre-maps the FADT's event and GPE blocks.
acpi_status acpi_os_initialize(void);
// Once the interpreter is up: the work queues and the _OSI choices.
acpi_status acpi_os_initialize1(void);
acpi_status acpi_os_terminate(void);

// ---- Allocation and caches: atomic when interrupts are off.
void *acpi_os_allocate(acpi_size size);
void *acpi_os_allocate_zeroed(acpi_size size);
void acpi_os_free(void *memory);
acpi_status acpi_os_create_cache(const char *name, u16 size, u16 depth, acpi_cache_t **cache);
void *acpi_os_acquire_object(acpi_cache_t *cache);
acpi_status acpi_os_release_object(acpi_cache_t *cache, void *object);
acpi_status acpi_os_purge_cache(acpi_cache_t *cache);
acpi_status acpi_os_delete_cache(acpi_cache_t *cache);

// ---- Locks and semaphores. acpi_os_acquire_lock disables interrupts
// and returns their previous state for acpi_os_release_lock.
acpi_status acpi_os_create_lock(acpi_spinlock *out_handle);
void acpi_os_delete_lock(acpi_spinlock handle);
acpi_cpu_flags acpi_os_acquire_lock(acpi_spinlock lockp);
void acpi_os_release_lock(acpi_spinlock lockp, acpi_cpu_flags flags);
acpi_status acpi_os_create_semaphore(u32 max_units, u32 initial_units, acpi_semaphore *handle);
acpi_status acpi_os_delete_semaphore(acpi_semaphore handle);
// timeout in ms, ACPI_WAIT_FOREVER without limit; AE_TIME on expiry.
acpi_status acpi_os_wait_semaphore(acpi_semaphore handle, u32 units, u16 timeout);
acpi_status acpi_os_signal_semaphore(acpi_semaphore handle, u32 units);

// ---- Deferred work: OSL_NOTIFY_HANDLER on "kacpi_notify", all else on
// "kacpid", one item at a time each, on CPU 0. Callable from the SCI.
acpi_status acpi_os_execute(enum acpi_execute_type type, acpi_osd_exec_callback function, void *context);
// Flushes "kacpid", then "kacpi_notify".
void acpi_os_wait_events_complete(void);
// Queues acpi_device_hotplug(adev, src) on "kacpi_hotplug".
acpi_status acpi_hotplug_schedule(struct acpi_device *adev, u32 src);
bool acpi_queue_hotplug_work(struct work_struct *work);

// ---- Predefined names and table overrides.
acpi_status acpi_os_predefined_override(const struct acpi_predefined_names *init_val, char **new_val);
acpi_status acpi_os_table_override(struct acpi_table_header *existing_table,
				   struct acpi_table_header **new_table);
acpi_status acpi_os_physical_table_override(struct acpi_table_header *existing_table,
					    acpi_physical_address *address, u32 *table_length);
// Called by the platform set-up with the initial RAM disk image.
void acpi_initrd_override(void *data, size_t size);

// ---- _OSI choices (boot option "acpi_osi=", DMI quirks).
void acpi_osi_setup(const char *str);
// enable: 1 answer "Varno", 0 refuse it, -1 only report the machine.
void acpi_dmi_osi_varno(int enable, const char *dmi_ident);

// ---- Resource conflicts with operation regions; 0 or -EBUSY.
int acpi_check_resource_conflict(const struct resource *res);
int acpi_check_region(resource_size_t start, resource_size_t n, const char *name);
bool acpi_resources_are_enforced(void);
}
