// The kit's _OSI interface strings: which operating-system interfaces the
// firmware's _OSI queries are answered as supported for, the strings the
// OS layer installs and removes, and the handler that has the last word.
// Also the kit flags the OS layer's boot options set.
//
// interfaces_lock guards the string list and the handler; queries come
// from the interpreter in process context.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {
u8 acpi_gbl_permanent_mmap;
u8 acpi_gbl_create_osi_method = 1;
u8 acpi_gbl_disable_auto_repair;
u8 acpi_gbl_disable_ssdt_table_install;
u8 acpi_gbl_auto_serialize_methods = 1;
u8 acpi_gbl_osi_data;
}

namespace {

enum class OsiKind : u8 { Vendor, Feature };

struct osi_interface {
	const char *name;
	u8 level;  // the Windows level of a vendor string, 0 for others
	OsiKind kind;
	bool valid; // answered as supported
};

// The kit's own strings. The feature strings that depend on drivers start
// disabled: the OS layer installs the ones it supports.
constexpr osi_interface default_interfaces[] = {
	{"Windows 2000", ACPI_OSI_WIN_2000, OsiKind::Vendor, true},
	{"Windows 2001", ACPI_OSI_WIN_XP, OsiKind::Vendor, true},
	{"Windows 2001 SP1", ACPI_OSI_WIN_XP_SP1, OsiKind::Vendor, true},
	{"Windows 2001.1", ACPI_OSI_WINSRV_2003, OsiKind::Vendor, true},
	{"Windows 2001 SP2", ACPI_OSI_WIN_XP_SP2, OsiKind::Vendor, true},
	{"Windows 2001.1 SP1", ACPI_OSI_WINSRV_2003_SP1, OsiKind::Vendor, true},
	{"Windows 2006", ACPI_OSI_WIN_VISTA, OsiKind::Vendor, true},
	{"Windows 2006.1", ACPI_OSI_WINSRV_2008, OsiKind::Vendor, true},
	{"Windows 2006 SP1", ACPI_OSI_WIN_VISTA_SP1, OsiKind::Vendor, true},
	{"Windows 2006 SP2", ACPI_OSI_WIN_VISTA_SP2, OsiKind::Vendor, true},
	{"Windows 2009", ACPI_OSI_WIN_7, OsiKind::Vendor, true},
	{"Windows 2012", ACPI_OSI_WIN_8, OsiKind::Vendor, true},
	{"Extended Address Space Descriptor", 0, OsiKind::Feature, true},
	{"Module Device", 0, OsiKind::Feature, false},
	{"Processor Device", 0, OsiKind::Feature, false},
	{"3.0 Thermal Model", 0, OsiKind::Feature, false},
	{"3.0 _SCP Extensions", 0, OsiKind::Feature, false},
	{"Processor Aggregator Device", 0, OsiKind::Feature, false},
};
constexpr size_t DEFAULT_COUNT = sizeof(default_interfaces) / sizeof(default_interfaces[0]);

// Strings installed at run time beyond the kit's own.
struct added_interface {
	struct list_head node; // in added_interfaces
	bool valid;
	char name[];
};

DEFINE_MUTEX(interfaces_lock);
constinit bool default_valid[DEFAULT_COUNT] = {true, true, true, true, true, true, true, true, true,
					       true, true, true, true, false, false, false, false, false};
static_assert(sizeof(default_valid) / sizeof(default_valid[0]) == DEFAULT_COUNT);
LIST_HEAD(added_interfaces);              // interfaces_lock
acpi_interface_handler interface_handler; // interfaces_lock

int find_default(const char *name)
{
	for (size_t i = 0; i < DEFAULT_COUNT; i++)
		if (!strcmp(default_interfaces[i].name, name))
			return static_cast<int>(i);
	return -1;
}

struct added_interface *find_added_locked(const char *name)
{
	lockdep_assert_held(&interfaces_lock);
	struct added_interface *item;
	list_for_each_entry(item, &added_interfaces, node) if (!strcmp(item->name, name)) return item;
	return nullptr;
}

} // namespace

extern "C" {

acpi_status acpi_install_interface(const char *interface_name)
{
	if (!interface_name || !*interface_name)
		return AE_BAD_PARAMETER;
	MutexGuard guard(interfaces_lock);
	if (int i = find_default(interface_name); i >= 0) {
		if (default_valid[i])
			return AE_ALREADY_EXISTS;
		default_valid[i] = true;
		return AE_OK;
	}
	if (struct added_interface *item = find_added_locked(interface_name)) {
		if (item->valid)
			return AE_ALREADY_EXISTS;
		item->valid = true;
		return AE_OK;
	}
	const size_t len = strlen(interface_name);
	auto *item = static_cast<struct added_interface *>(kzalloc(sizeof(struct added_interface) + len + 1, GFP_KERNEL));
	if (!item)
		return AE_NO_MEMORY;
	memcpy(item->name, interface_name, len + 1);
	item->valid = true;
	list_add_tail(&item->node, &added_interfaces);
	return AE_OK;
}

acpi_status acpi_remove_interface(const char *interface_name)
{
	if (!interface_name || !*interface_name)
		return AE_BAD_PARAMETER;
	MutexGuard guard(interfaces_lock);
	if (int i = find_default(interface_name); i >= 0) {
		default_valid[i] = false;
		return AE_OK;
	}
	if (struct added_interface *item = find_added_locked(interface_name)) {
		list_del(&item->node);
		kfree(item);
		return AE_OK;
	}
	return AE_NOT_EXIST;
}

acpi_status acpi_update_interfaces(u8 action)
{
	const bool enable = !(action & ACPI_DISABLE_INTERFACES);
	bool any = false;
	MutexGuard guard(interfaces_lock);
	for (size_t i = 0; i < DEFAULT_COUNT; i++) {
		const bool selected = default_interfaces[i].kind == OsiKind::Vendor ? (action & ACPI_VENDOR_STRINGS)
										    : (action & ACPI_FEATURE_STRINGS);
		if (selected) {
			default_valid[i] = enable;
			any = true;
		}
	}
	// Strings installed at run time count as features.
	if (action & ACPI_FEATURE_STRINGS) {
		struct added_interface *item;
		list_for_each_entry(item, &added_interfaces, node) item->valid = enable;
	}
	return any ? AE_OK : AE_NOT_EXIST;
}

acpi_status acpi_install_interface_handler(acpi_interface_handler handler)
{
	MutexGuard guard(interfaces_lock);
	if (handler && interface_handler)
		return AE_ALREADY_EXISTS;
	interface_handler = handler;
	return AE_OK;
}

u32 acpi_ut_osi_query(const char *interface_name)
{
	if (!interface_name)
		return 0;
	acpi_interface_handler handler;
	u32 supported = 0;
	{
		MutexGuard guard(interfaces_lock);
		if (int i = find_default(interface_name); i >= 0) {
			supported = default_valid[i];
			if (supported && default_interfaces[i].level > acpi_gbl_osi_data)
				acpi_gbl_osi_data = default_interfaces[i].level;
		} else if (struct added_interface *item = find_added_locked(interface_name)) {
			supported = item->valid;
		}
		handler = interface_handler;
	}
	// The handler may print and look at state of its own: it runs
	// without the list's lock.
	if (handler)
		supported = handler(interface_name, supported);
	return supported ? ACPI_UINT32_MAX : 0;
}

void acpi_ut_interfaces_reset(void)
{
	MutexGuard guard(interfaces_lock);
	for (size_t i = 0; i < DEFAULT_COUNT; i++)
		default_valid[i] = default_interfaces[i].valid;
	struct added_interface *item, *next;
	list_for_each_entry_safe(item, next, &added_interfaces, node) {
		list_del(&item->node);
		kfree(item);
	}
	acpi_gbl_osi_data = 0;
}

} // extern "C"
