// The interpreter's interface to the rest of the kernel: start-up and
// table loading, evaluation of the loaded namespace's objects, object
// information, and the interfaces _OSI answers for.
#include "acinterp.h"

#include <acpi/actbl.h>
#include <varno/acpi.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {
u8 acpi_gbl_enable_aml_debug_object;
u8 acpi_gbl_enable_interpreter_slack;
u8 acpi_gbl_create_osi_method = 1;
u8 acpi_gbl_disable_ssdt_table_install;
u8 acpi_gbl_auto_serialize_methods = 1;
u8 acpi_gbl_disable_auto_repair;
u8 acpi_gbl_copy_dsdt_locally;
u8 acpi_gbl_integer_bit_width = 64;
}

namespace acpi_interp {
namespace {

// A loaded definition block: the kit's own copy, which methods' bodies
// point into. namespace_mutex.
struct loaded_table {
	u16 owner_id;
	u8 *copy;
};
constexpr u32 max_loaded_tables = 64;
constinit loaded_table loaded_tables[max_loaded_tables] = {};
constinit bool subsystem_ready = false;

// The interfaces _OSI knows. The predefined ones may be disabled; those
// installed by name are added and removed. namespace_mutex.
struct osi_interface {
	const char *name;
	bool vendor; // a vendor string (an OS release) rather than a feature
	bool disabled;
};
constinit osi_interface predefined_interfaces[] = {
	{"Windows 2000", true, false},	       {"Windows 2001", true, false},
	{"Windows 2001 SP1", true, false},     {"Windows 2001.1", true, false},
	{"Windows 2001 SP2", true, false},     {"Windows 2001.1 SP1", true, false},
	{"Windows 2006", true, false},	       {"Windows 2006.1", true, false},
	{"Windows 2006 SP1", true, false},     {"Windows 2006 SP2", true, false},
	{"Windows 2009", true, false},	       {"Windows 2012", true, false},
	{"Windows 2013", true, false},	       {"Module Device", false, false},
	{"Processor Device", false, false},    {"3.0 Thermal Model", false, false},
	{"3.0 _SCP Extensions", false, false}, {"Processor Aggregator Device", false, false},
};
constexpr u32 max_installed_interfaces = 16;
constexpr u32 max_interface_length = 64;
constinit char installed_interfaces[max_installed_interfaces][max_interface_length] = {};
constinit acpi_interface_handler interface_handler = nullptr;

bool same_text(const char *a, const char *b, u32 b_length)
{
	return strlen(a) == b_length && !memcmp(a, b, b_length);
}

osi_interface *find_predefined(const char *text, u32 length)
{
	for (osi_interface &i : predefined_interfaces)
		if (same_text(i.name, text, length))
			return &i;
	return nullptr;
}

char *find_installed(const char *text, u32 length)
{
	for (auto &slot : installed_interfaces)
		if (slot[0] && same_text(slot, text, length))
			return slot;
	return nullptr;
}

struct predefined_name {
	const char *name;
	acpi_object_type type;
};
constexpr predefined_name predefined_names[] = {
	{"_GPE", ACPI_TYPE_LOCAL_SCOPE}, {"_PR_", ACPI_TYPE_LOCAL_SCOPE}, {"_SB_", ACPI_TYPE_DEVICE},
	{"_SI_", ACPI_TYPE_LOCAL_SCOPE}, {"_TZ_", ACPI_TYPE_DEVICE},	  {"_OSI", ACPI_TYPE_METHOD},
	{"_REV", ACPI_TYPE_INTEGER},	 {"_OS_", ACPI_TYPE_STRING},	  {"_GL_", ACPI_TYPE_MUTEX},
};

acpi_status create_predefined_locked()
{
	for (const predefined_name &p : predefined_names) {
		if (!strcmp(p.name, "_OSI") && !acpi_gbl_create_osi_method)
			continue;
		aml_rules::name_path path{};
		path.segment_count = 1;
		path.segments = reinterpret_cast<const u8 *>(p.name);
		struct acpi_namespace_node *node = nullptr;
		acpi_status status = create_node(root_node, path, p.type, 0, &node);
		if (status == AE_ALREADY_EXISTS)
			continue;
		if (ACPI_FAILURE(status))
			return status;
		acpi_operand_object *object = nullptr;
		switch (p.type) {
		case ACPI_TYPE_METHOD:
			object = create_object(ACPI_TYPE_METHOD);
			if (object) {
				object->method.arg_count = 1;
				object->method.native_osi = true;
				object->method.wide = true;
			}
			break;
		case ACPI_TYPE_INTEGER:
			object = create_integer(2);
			break;
		case ACPI_TYPE_STRING:
			object = create_string("Microsoft Windows NT", 20);
			break;
		case ACPI_TYPE_MUTEX:
			object = create_object(ACPI_TYPE_MUTEX);
			break;
		default:
			break;
		}
		node->object = object;
	}
	return AE_OK;
}

loaded_table *table_slot_locked(u16 owner_id)
{
	for (loaded_table &t : loaded_tables)
		if (t.copy && t.owner_id == owner_id)
			return &t;
	return nullptr;
}

// Copies and loads one definition block; the copy stays with the
// namespace until the block is unloaded.
acpi_status load_block_locked(const struct acpi_table_header *table, u32 length)
{
	if (length < sizeof(struct acpi_table_header) || table->length != length)
		return AE_INVALID_TABLE_LENGTH;
	if (memcmp(table->signature, ACPI_SIG_DSDT, 4) && memcmp(table->signature, "SSDT", 4) &&
	    memcmp(table->signature, "PSDT", 4))
		return AE_BAD_SIGNATURE;
	if (acpi_tb_checksum(reinterpret_cast<const u8 *>(table), length))
		return AE_BAD_CHECKSUM;
	loaded_table *slot = nullptr;
	for (loaded_table &t : loaded_tables)
		if (!t.copy) {
			slot = &t;
			break;
		}
	if (!slot)
		return AE_LIMIT;
	auto *copy = static_cast<u8 *>(kmemdup(table, length, GFP_KERNEL));
	if (!copy)
		return AE_NO_MEMORY;
	const u16 owner_id = allocate_owner_id();
	if (!owner_id) {
		kfree(copy);
		return AE_OWNER_ID_LIMIT;
	}
	slot->copy = copy;
	slot->owner_id = owner_id;
	const bool wide = table->revision >= 2;
	const u32 header = sizeof(struct acpi_table_header);
	const acpi_status status = load_definition_block(copy + header, length - header, owner_id, wide);
	if (ACPI_FAILURE(status)) {
		char sig[5] = {};
		memcpy(sig, table->signature, 4);
		printk(KERN_ERR "ACPI Error: %s load stopped (%s); objects before the fault stay\n", sig,
		       acpi_format_exception(status));
	}
	return AE_OK;
}

} // namespace

bool osi_supported(const char *text, u32 length)
{
	u32 supported = 0;
	if (osi_interface *i = find_predefined(text, length))
		supported = !i->disabled;
	else if (find_installed(text, length))
		supported = 1;
	if (interface_handler) {
		char name[max_interface_length];
		const u32 n = min(length, max_interface_length - 1);
		memcpy(name, text, n);
		name[n] = '\0';
		supported = interface_handler(name, supported);
	}
	return supported;
}

} // namespace acpi_interp

using namespace acpi_interp;

extern "C" {

acpi_status acpi_initialize_subsystem(void)
{
	NamespaceGuard guard;
	if (acpi_status status = create_predefined_locked(); ACPI_FAILURE(status))
		return status;
	subsystem_ready = true;
	return AE_OK;
}

acpi_status __init acpi_load_tables(void)
{
	NamespaceGuard guard;
	if (!subsystem_ready)
		if (acpi_status status = create_predefined_locked(); ACPI_FAILURE(status))
			return status;
	subsystem_ready = true;
	struct acpi_table_header *table = nullptr;
	acpi_size size = 0;
	if (acpi_status status = acpi_get_table_with_size(ACPI_SIG_DSDT, 1, &table, &size); ACPI_FAILURE(status)) {
		printk(KERN_ERR "ACPI Error: No DSDT (%s)\n", acpi_format_exception(status));
		return status;
	}
	// Integers are 32 bits for all code while the DSDT is of revision 1.
	acpi_gbl_integer_bit_width = table->revision >= 2 ? 64 : 32;
	acpi_status status = load_block_locked(table, static_cast<u32>(size));
	early_acpi_os_unmap_memory(table, size);
	if (ACPI_FAILURE(status)) {
		printk(KERN_ERR "ACPI Error: DSDT not loaded (%s)\n", acpi_format_exception(status));
		return status;
	}
	if (acpi_gbl_disable_ssdt_table_install)
		return AE_OK;
	for (u32 instance = 1;; instance++) {
		if (ACPI_FAILURE(acpi_get_table_with_size("SSDT", instance, &table, &size)))
			break;
		if (acpi_status s = load_block_locked(table, static_cast<u32>(size)); ACPI_FAILURE(s))
			printk(KERN_ERR "ACPI Error: SSDT %u not loaded (%s)\n", instance, acpi_format_exception(s));
		early_acpi_os_unmap_memory(table, size);
	}
	return AE_OK;
}

acpi_status acpi_load_table(struct acpi_table_header *table)
{
	if (!table)
		return AE_BAD_PARAMETER;
	NamespaceGuard guard;
	if (!subsystem_ready)
		if (acpi_status status = create_predefined_locked(); ACPI_FAILURE(status))
			return status;
	subsystem_ready = true;
	return load_block_locked(table, table->length);
}

acpi_status acpi_unload_parent_table(acpi_handle object)
{
	auto *node = static_cast<struct acpi_namespace_node *>(object);
	if (!acpi_ns_is_namespace_node(node))
		return AE_BAD_PARAMETER;
	NamespaceGuard guard;
	loaded_table *slot = table_slot_locked(node->owner_id);
	if (!slot)
		return AE_TYPE;
	delete_owned_nodes(slot->owner_id);
	free_owner_id(slot->owner_id);
	kfree(slot->copy);
	slot->copy = nullptr;
	slot->owner_id = 0;
	return AE_OK;
}

acpi_status acpi_install_interface(const char *interface_name)
{
	if (!interface_name || !interface_name[0] || strlen(interface_name) >= max_interface_length)
		return AE_BAD_PARAMETER;
	NamespaceGuard guard;
	const u32 length = static_cast<u32>(strlen(interface_name));
	if (osi_interface *i = find_predefined(interface_name, length)) {
		if (!i->disabled)
			return AE_ALREADY_EXISTS;
		i->disabled = false;
		return AE_OK;
	}
	if (find_installed(interface_name, length))
		return AE_ALREADY_EXISTS;
	for (auto &slot : installed_interfaces)
		if (!slot[0]) {
			memcpy(slot, interface_name, length + 1);
			return AE_OK;
		}
	return AE_NO_MEMORY;
}

acpi_status acpi_remove_interface(const char *interface_name)
{
	if (!interface_name || !interface_name[0])
		return AE_BAD_PARAMETER;
	NamespaceGuard guard;
	const u32 length = static_cast<u32>(strlen(interface_name));
	if (osi_interface *i = find_predefined(interface_name, length)) {
		if (i->disabled)
			return AE_NOT_EXIST;
		i->disabled = true;
		return AE_OK;
	}
	if (char *slot = find_installed(interface_name, length)) {
		slot[0] = '\0';
		return AE_OK;
	}
	return AE_NOT_EXIST;
}

acpi_status acpi_install_interface_handler(acpi_interface_handler handler)
{
	NamespaceGuard guard;
	if (handler && interface_handler)
		return AE_ALREADY_EXISTS;
	interface_handler = handler;
	return AE_OK;
}

acpi_status acpi_update_interfaces(u8 action)
{
	const bool disable = action & ACPI_DISABLE_INTERFACES;
	const bool vendor = action & ACPI_VENDOR_STRINGS, feature = action & ACPI_FEATURE_STRINGS;
	if (!vendor && !feature)
		return AE_BAD_PARAMETER;
	NamespaceGuard guard;
	for (osi_interface &i : predefined_interfaces)
		if ((i.vendor && vendor) || (!i.vendor && feature))
			i.disabled = disable;
	return AE_OK;
}

acpi_status acpi_initialize_objects(u32 flags)
{
	if (flags & ACPI_NO_DEVICE_INIT)
		return AE_OK;
	// \_SB._INI first, then each present device's _INI, parents before
	// children; a device neither present nor functioning hides its
	// children.
	struct acpi_namespace_node *sb = nullptr;
	{
		NamespaceGuard guard;
		sb = lookup_text(root_node, "\\_SB_");
		if (sb)
			if (struct acpi_namespace_node *ini = lookup_text(sb, "_INI")) {
				acpi_operand_object *result = nullptr;
				evaluate_node(ini, nullptr, 0, &result);
				remove_reference(result);
			}
	}
	return acpi_walk_namespace(
		ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX,
		[](acpi_handle object, u32, void *, void **) -> acpi_status {
			auto *node = static_cast<struct acpi_namespace_node *>(object);
			if (node->type != ACPI_TYPE_DEVICE && node->type != ACPI_TYPE_PROCESSOR &&
			    node->type != ACPI_TYPE_THERMAL)
				return node->type == ACPI_TYPE_METHOD ? AE_CTRL_DEPTH : AE_OK;
			NamespaceGuard guard;
			u64 sta = ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_UI |
				  ACPI_STA_DEVICE_FUNCTIONING;
			if (struct acpi_namespace_node *method = lookup_text(node, "_STA")) {
				acpi_operand_object *result = nullptr;
				if (ACPI_SUCCESS(evaluate_node(method, nullptr, 0, &result)) && result)
					to_integer(result, &sta, false);
				remove_reference(result);
			}
			if (!(sta & ACPI_STA_DEVICE_PRESENT))
				return (sta & ACPI_STA_DEVICE_FUNCTIONING) ? AE_OK : AE_CTRL_DEPTH;
			if (node->parent != root_node || memcmp(node->name, "_SB_", 4))
				if (struct acpi_namespace_node *ini = lookup_text(node, "_INI")) {
					acpi_operand_object *result = nullptr;
					evaluate_node(ini, nullptr, 0, &result);
					remove_reference(result);
				}
			return AE_OK;
		},
		nullptr, nullptr, nullptr);
}

} // extern "C"
