// The interpreter's interface to the rest of the kernel: start-up and
// table loading, evaluation of the loaded namespace's objects, object
// information, and the interfaces _OSI answers for.
#include "acinterp.h"

#include <acpi/acpiosxf.h>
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
		case ACPI_TYPE_STRING: {
			// The OS layer may name another system.
			const struct acpi_predefined_names init = {"_OS_", ACPI_TYPE_STRING,
								   const_cast<char *>("Microsoft Windows NT")};
			char *value = nullptr;
			if (ACPI_FAILURE(acpi_os_predefined_override(&init, &value)) || !value)
				value = init.val;
			object = create_string(value, static_cast<u32>(strlen(value)));
			break;
		}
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

// A table of the firmware's directory, or the one the OS layer puts in
// its place (a replacement in memory, or one at another physical place
// from the initial RAM disk).
acpi_status load_firmware_table_locked(struct acpi_table_header *table, u32 length)
{
	struct acpi_table_header *replacement = nullptr;
	if (ACPI_SUCCESS(acpi_os_table_override(table, &replacement)) && replacement)
		return load_block_locked(replacement, replacement->length);
	acpi_physical_address address = 0;
	u32 replacement_length = 0;
	if (ACPI_SUCCESS(acpi_os_physical_table_override(table, &address, &replacement_length)) && address &&
	    replacement_length >= sizeof(struct acpi_table_header)) {
		auto *mapped = static_cast<struct acpi_table_header *>(acpi_os_map_memory(address, replacement_length));
		if (mapped) {
			const acpi_status status = load_block_locked(mapped, replacement_length);
			acpi_os_unmap_memory(mapped, replacement_length);
			return status;
		}
	}
	return load_block_locked(table, length);
}

} // namespace

bool osi_supported(const char *text, u32 length)
{
	constexpr u32 max_interface_length = 128;
	if (length >= max_interface_length)
		return false;
	char name[max_interface_length];
	memcpy(name, text, length);
	name[length] = '\0';
	return acpi_ut_osi_query(name) != 0;
}

} // namespace acpi_interp

using namespace acpi_interp;

extern "C" {

acpi_status acpi_initialize_subsystem(void)
{
	// The OS layer maps the fixed registers the event code will read.
	if (acpi_status status = acpi_os_initialize(); ACPI_FAILURE(status))
		return status;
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
	acpi_status status = load_firmware_table_locked(table, static_cast<u32>(size));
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
		if (acpi_status s = load_firmware_table_locked(table, static_cast<u32>(size)); ACPI_FAILURE(s))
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
	const acpi_status status = load_block_locked(table, table->length);
	if (ACPI_SUCCESS(status))
		acpi_tb_notify_table(ACPI_TABLE_EVENT_LOAD, table);
	return status;
}

acpi_status acpi_unload_parent_table(acpi_handle object)
{
	auto *node = static_cast<struct acpi_namespace_node *>(object);
	if (!acpi_ns_is_namespace_node(node))
		return AE_BAD_PARAMETER;
	// Called from within AML (a handler), the running methods are the
	// caller's own: no waiting for them.
	const bool nested = namespace_held();
	NamespaceGuard guard;
	const u16 owner_id = node->owner_id;
	// A method of the table may be asleep in AML with the lock let go:
	// its body must outlive it.
	while (!nested && call_depth_now) {
		WaitRelease release;
		acpi_os_sleep(1);
	}
	loaded_table *slot = table_slot_locked(owner_id);
	if (!slot)
		return AE_TYPE;
	delete_owned_nodes(slot->owner_id);
	free_owner_id(slot->owner_id);
	acpi_tb_notify_table(ACPI_TABLE_EVENT_UNLOAD, reinterpret_cast<struct acpi_table_header *>(slot->copy));
	kfree(slot->copy);
	slot->copy = nullptr;
	slot->owner_id = 0;
	return AE_OK;
}

acpi_status acpi_terminate(void)
{
	// The events first: no SCI may run a method of a table going away.
	acpi_ev_terminate();
	NamespaceGuard guard;
	for (loaded_table &t : loaded_tables) {
		if (!t.copy)
			continue;
		delete_owned_nodes(t.owner_id);
		free_owner_id(t.owner_id);
		kfree(t.copy);
		t.copy = nullptr;
		t.owner_id = 0;
	}
	return AE_OK;
}

acpi_status acpi_initialize_objects(u32 flags)
{
	// _REG first: the firmware learns its configuration space regions
	// can be used before any _INI runs.
	if (!(flags & ACPI_NO_OBJECT_INIT))
		acpi_ev_initialize_op_regions();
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
