// The kit's operation-region handlers: one per node and address space,
// called for the region accesses the interpreter makes. With no
// interpreter, acpi_ev_address_space_dispatch is the access itself.
#include <acpi/acpixf.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

struct region_handler {
	struct list_head node; // in handler_list
	acpi_handle device;
	u8 space_id;
	acpi_adr_space_handler handler;
	acpi_adr_space_setup setup;
	void *context;
};

// Guards handler_list, and is held across every handler call, so that a
// removed handler has finished its last access when removal returns and
// its context may be freed.
DEFINE_MUTEX(region_mutex);
LIST_HEAD(handler_list);

struct region_handler *find_handler_locked(acpi_handle device, u8 space_id)
{
	lockdep_assert_held(&region_mutex);
	struct region_handler *item;
	list_for_each_entry(item, &handler_list, node) if (item->device == device && item->space_id == space_id) return item;
	return nullptr;
}

} // namespace

extern "C" acpi_status acpi_install_address_space_handler(acpi_handle device, u8 space_id,
							  acpi_adr_space_handler handler, acpi_adr_space_setup setup,
							  void *context)
{
	if (!device || !handler)
		return AE_BAD_PARAMETER;
	auto *item = static_cast<struct region_handler *>(kzalloc(sizeof(struct region_handler), GFP_KERNEL));
	if (!item)
		return AE_NO_MEMORY;
	item->device = device;
	item->space_id = space_id;
	item->handler = handler;
	item->setup = setup;
	item->context = context;
	MutexGuard guard(region_mutex);
	if (find_handler_locked(device, space_id)) {
		kfree(item);
		return AE_ALREADY_EXISTS;
	}
	list_add_tail(&item->node, &handler_list);
	return AE_OK;
}

extern "C" acpi_status acpi_remove_address_space_handler(acpi_handle device, u8 space_id,
							 acpi_adr_space_handler handler)
{
	if (!device || !handler)
		return AE_BAD_PARAMETER;
	MutexGuard guard(region_mutex);
	struct region_handler *item = find_handler_locked(device, space_id);
	if (!item || item->handler != handler)
		return AE_NOT_EXIST;
	list_del(&item->node);
	kfree(item);
	return AE_OK;
}

extern "C" acpi_status acpi_ev_address_space_dispatch(acpi_handle device, u8 space_id, u32 function,
						      acpi_physical_address address, u32 bit_width, u64 *value,
						      u8 *connection, u16 connection_length)
{
	if (!device || !value || (function != ACPI_READ && function != ACPI_WRITE))
		return AE_BAD_PARAMETER;
	MutexGuard guard(region_mutex);
	struct region_handler *item = find_handler_locked(device, space_id);
	if (!item)
		return AE_NOT_EXIST;
	// Without a setup routine, the region works in the handler's context.
	void *region_context = item->context;
	if (item->setup) {
		if (acpi_status status = item->setup(device, 1, item->context, &region_context); ACPI_FAILURE(status))
			return status;
	}
	// A GPIO handler's context starts with the connection record.
	if (space_id == ACPI_ADR_SPACE_GPIO && item->context) {
		auto *info = static_cast<struct acpi_connection_info *>(item->context);
		info->connection = connection;
		info->length = connection_length;
		info->access_length = static_cast<u8>(bit_width);
	}
	return item->handler(function, address, bit_width, value, item->context, region_context);
}

extern "C" acpi_status acpi_buffer_to_resource(u8 *aml_buffer, u16 aml_buffer_length,
					       struct acpi_resource **resource_ptr)
{
	if (!aml_buffer || !resource_ptr)
		return AE_BAD_PARAMETER;
	// A connection descriptor of this kit is one resource record.
	if (aml_buffer_length != sizeof(struct acpi_resource))
		return AE_AML_BAD_RESOURCE_LENGTH;
	auto *resource = static_cast<struct acpi_resource *>(kmemdup(aml_buffer, aml_buffer_length, GFP_KERNEL));
	if (!resource)
		return AE_NO_MEMORY;
	*resource_ptr = resource;
	return AE_OK;
}
