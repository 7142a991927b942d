// The kit's operation-region handlers: one per node and address space. A
// region's access goes to the handler nearest above the region's device
// (the root holds the kit's own SystemMemory, SystemIO and PCI_Config
// handlers); installing a handler runs the _REG methods of the devices
// whose regions it now serves.
#include <acpi/acnamesp.h>
#include <acpi/acobject.h>
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "achware.h"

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
// its context may be freed. _REG methods run without it.
DEFINE_MUTEX(region_mutex);
LIST_HEAD(handler_list);

struct region_handler *find_handler_locked(acpi_handle device, u8 space_id)
{
	lockdep_assert_held(&region_mutex);
	struct region_handler *item;
	list_for_each_entry(item, &handler_list, node) if (item->device == device && item->space_id == space_id) return item;
	return nullptr;
}

// The nodes from device up to the top of its tree, found before
// region_mutex is taken (the namespace's lock comes first).
struct ancestry {
	static constexpr unsigned int max_depth = 64;
	acpi_handle nodes[max_depth];
	unsigned int count = 0;
	explicit ancestry(acpi_handle device)
	{
		for (acpi_handle n = device; n && count < max_depth;) {
			nodes[count++] = n;
			acpi_handle parent = nullptr;
			if (ACPI_FAILURE(acpi_get_parent(n, &parent)))
				break;
			n = parent;
		}
	}
};

// The handler nearest above the device, the root's last.
struct region_handler *nearest_handler_locked(const ancestry &up, u8 space_id)
{
	for (unsigned int i = 0; i < up.count; i++)
		if (struct region_handler *item = find_handler_locked(up.nodes[i], space_id))
			return item;
	return find_handler_locked(ACPI_ROOT_OBJECT, space_id);
}

// The kit's own handlers.
acpi_status memory_handler(u32 function, acpi_physical_address address, u32 bit_width, u64 *value, void *, void *)
{
	if (function == ACPI_READ) {
		*value = 0;
		return acpi_os_read_memory(address, value, bit_width);
	}
	return acpi_os_write_memory(address, *value, bit_width);
}

acpi_status io_handler(u32 function, acpi_physical_address address, u32 bit_width, u64 *value, void *, void *)
{
	struct acpi_generic_address gas = {};
	gas.space_id = ACPI_ADR_SPACE_SYSTEM_IO;
	gas.address = address;
	if (bit_width != 8 && bit_width != 16 && bit_width != 32 && bit_width != 64)
		return AE_BAD_PARAMETER;
	if (function == ACPI_READ)
		return acpi_hw::read_gas(gas, bit_width, 0, value);
	return acpi_hw::write_gas(gas, bit_width, 0, *value);
}

// The interpreter folds the function's place into the address (see
// acpi_pci_config_address).
acpi_status pci_config_handler(u32 function, acpi_physical_address address, u32 bit_width, u64 *value, void *,
			       void *)
{
	struct acpi_pci_id id = {};
	id.segment = static_cast<u16>(address >> 48);
	id.bus = static_cast<u16>((address >> 40) & 0xff);
	id.device = static_cast<u16>((address >> 32) & 0xff);
	id.function = static_cast<u16>((address >> 16) & 0xffff);
	const u32 reg = static_cast<u32>(address & 0xffff);
	if (function == ACPI_READ) {
		*value = 0;
		return acpi_os_read_pci_configuration(&id, reg, value, bit_width);
	}
	return acpi_os_write_pci_configuration(&id, reg, *value, bit_width);
}

acpi_adr_space_handler default_handler(u8 space_id)
{
	switch (space_id) {
	case ACPI_ADR_SPACE_SYSTEM_MEMORY:
		return memory_handler;
	case ACPI_ADR_SPACE_SYSTEM_IO:
		return io_handler;
	case ACPI_ADR_SPACE_PCI_CONFIG:
		return pci_config_handler;
	default:
		return nullptr;
	}
}

// _REG (space, connect) of each device below start with a region of the
// space that the handler at start serves, once per device.
struct reg_walk {
	acpi_handle start;
	u8 space_id;
	u32 connect;
	acpi_handle last_parent;
};

acpi_status run_reg(acpi_handle region, u32, void *context, void **)
{
	auto *walk = static_cast<reg_walk *>(context);
	const auto *node = static_cast<const acpi_namespace_node *>(region);
	if (!acpi_ns_is_namespace_node(node) || !node->object || node->object->region.space_id != walk->space_id)
		return AE_OK;
	acpi_handle parent = nullptr;
	if (ACPI_FAILURE(acpi_get_parent(region, &parent)) || parent == walk->last_parent)
		return AE_OK;
	// A handler nearer the region serves it instead.
	{
		const ancestry up(parent);
		MutexGuard guard(region_mutex);
		struct region_handler *nearest = nearest_handler_locked(up, walk->space_id);
		if (nearest && nearest->device != walk->start)
			return AE_OK;
	}
	walk->last_parent = parent;
	union acpi_object args[2];
	args[0].integer.type = ACPI_TYPE_INTEGER;
	args[0].integer.value = walk->space_id;
	args[1].integer.type = ACPI_TYPE_INTEGER;
	args[1].integer.value = walk->connect;
	struct acpi_object_list list = {2, args};
	acpi_evaluate_object(parent, "_REG", &list, nullptr);
	return AE_OK;
}

void execute_reg_methods(acpi_handle start, u8 space_id, u32 connect)
{
	// Nodes built by code have no regions.
	if (start != ACPI_ROOT_OBJECT && !acpi_ns_is_namespace_node(static_cast<const acpi_namespace_node *>(start)))
		return;
	reg_walk walk = {start, space_id, connect, nullptr};
	acpi_walk_namespace(ACPI_TYPE_REGION, start, ACPI_UINT32_MAX, run_reg, nullptr, &walk, nullptr);
}

acpi_status install_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler,
			    acpi_adr_space_setup setup, void *context)
{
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

} // namespace

extern "C" acpi_status acpi_ev_initialize_op_regions(void);

namespace acpi_ev {

acpi_status install_region_handlers()
{
	constexpr u8 defaults[] = {ACPI_ADR_SPACE_SYSTEM_MEMORY, ACPI_ADR_SPACE_SYSTEM_IO, ACPI_ADR_SPACE_PCI_CONFIG};
	for (u8 space : defaults)
		if (acpi_status status = install_handler(ACPI_ROOT_OBJECT, space, default_handler(space), nullptr, nullptr);
		    ACPI_FAILURE(status) && status != AE_ALREADY_EXISTS)
			return status;
	// The namespace is loaded by now at start-up: its regions learn that
	// PCI configuration space is there, before any _INI runs.
	return acpi_ev_initialize_op_regions();
}

} // namespace acpi_ev

extern "C" {

// Runs the _REG methods for the root's handlers once the namespace is
// loaded: PCI configuration space is then there for the firmware's
// regions (memory and I/O always are, and get no _REG).
acpi_status acpi_ev_initialize_op_regions(void)
{
	// Once: start-up may come here from the handlers' installation and
	// from the objects' initialisation.
	static bool done;
	if (done)
		return AE_OK;
	acpi_handle root_child = nullptr;
	if (ACPI_FAILURE(acpi_get_next_object(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, nullptr, &root_child)))
		return AE_OK; // nothing loaded yet
	done = true;
	execute_reg_methods(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_PCI_CONFIG, ACPI_REG_CONNECT);
	return AE_OK;
}

acpi_status acpi_install_address_space_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler,
					       acpi_adr_space_setup setup, void *context)
{
	if (!device)
		return AE_BAD_PARAMETER;
	if (!handler) {
		// ACPI_DEFAULT_HANDLER: the kit's own, for the spaces it has.
		handler = default_handler(space_id);
		if (!handler)
			return AE_BAD_PARAMETER;
	}
	if (acpi_status status = install_handler(device, space_id, handler, setup, context); ACPI_FAILURE(status))
		return status;
	execute_reg_methods(device, space_id, ACPI_REG_CONNECT);
	return AE_OK;
}

acpi_status acpi_remove_address_space_handler(acpi_handle device, u8 space_id, acpi_adr_space_handler handler)
{
	if (!device || !handler)
		return AE_BAD_PARAMETER;
	{
		MutexGuard guard(region_mutex);
		struct region_handler *item = find_handler_locked(device, space_id);
		if (!item || item->handler != handler)
			return AE_NOT_EXIST;
	}
	// The firmware is told first, while the handler still serves it.
	execute_reg_methods(device, space_id, ACPI_REG_DISCONNECT);
	MutexGuard guard(region_mutex);
	struct region_handler *item = find_handler_locked(device, space_id);
	if (!item || item->handler != handler)
		return AE_NOT_EXIST;
	list_del(&item->node);
	kfree(item);
	return AE_OK;
}

acpi_status acpi_ev_address_space_dispatch(acpi_handle device, u8 space_id, u32 function,
					   acpi_physical_address address, u32 bit_width, u64 *value,
					   u8 *connection, u16 connection_length)
{
	if (!device || !value || (function != ACPI_READ && function != ACPI_WRITE))
		return AE_BAD_PARAMETER;
	const ancestry up(device);
	MutexGuard guard(region_mutex);
	struct region_handler *item = nearest_handler_locked(up, space_id);
	if (!item)
		return AE_NOT_EXIST;
	// Without a setup routine, the region works in the handler's context.
	void *region_context = item->context;
	if (item->setup) {
		if (acpi_status status = item->setup(device, ACPI_REGION_ACTIVATE, item->context, &region_context);
		    ACPI_FAILURE(status))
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

} // extern "C"
