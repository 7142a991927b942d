// ACPI memory devices ("PNP0C80"): the ranges of a device's "_CRS" are
// handed to the memory hot-plug core when the device is present, their
// memory blocks get the device as their ACPI companion, and detaching the
// device (after its blocks went offline) removes the memory again. Memory
// known at boot answers "exists" and is only bound.
#include "acpi_memhotplug.h"

#include <asm/numa.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/memory_hotplug.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {
// "acpi_no_memhotplug": memory devices are claimed but never acted on.
bool acpi_no_memhotplug;
}

namespace {

constexpr struct acpi_device_id memory_device_ids[] = {
	{"PNP0C80", 0},
	{"", 0},
};

int acpi_memory_device_add(struct acpi_device *device, const struct acpi_device_id *not_used);
void acpi_memory_device_remove(struct acpi_device *device);

// Adds one "_CRS" descriptor to the device's ranges, merging it into the
// last range that ends where it starts with the same attributes.
acpi_status acpi_memory_get_resource(struct acpi_resource *resource, void *context)
{
	auto *mem_device = static_cast<struct acpi_memory_device *>(context);
	acpi_resource_address64 address64;
	if (ACPI_FAILURE(acpi_resource_to_address64(resource, &address64)) ||
	    address64.resource_type != ACPI_MEMORY_RANGE)
		return AE_OK;

	struct acpi_memory_info *info;
	list_for_each_entry(info, &mem_device->res_list, list) {
		if (info->caching == address64.info.mem.caching &&
		    info->write_protect == address64.info.mem.write_protect &&
		    info->start_addr + info->length == address64.minimum) {
			info->length += address64.address_length;
			return AE_OK;
		}
	}

	auto *new_info = static_cast<struct acpi_memory_info *>(kzalloc(sizeof(struct acpi_memory_info), GFP_KERNEL));
	if (!new_info)
		return AE_ERROR;
	INIT_LIST_HEAD(&new_info->list);
	new_info->caching = address64.info.mem.caching;
	new_info->write_protect = address64.info.mem.write_protect;
	new_info->start_addr = address64.minimum;
	new_info->length = address64.address_length;
	list_add_tail(&new_info->list, &mem_device->res_list);
	return AE_OK;
}

void acpi_memory_free_device_resources(struct acpi_memory_device *mem_device)
{
	struct acpi_memory_info *info, *n;
	list_for_each_entry_safe(info, n, &mem_device->res_list, list) {
		list_del(&info->list);
		kfree(info);
	}
}

// The ranges of "_CRS", collected once while the list is empty.
int acpi_memory_get_device_resources(struct acpi_memory_device *mem_device)
{
	if (!list_empty(&mem_device->res_list))
		return 0;
	const acpi_status status =
		acpi_walk_resources(mem_device->device->handle, "_CRS", acpi_memory_get_resource, mem_device);
	if (ACPI_FAILURE(status)) {
		acpi_memory_free_device_resources(mem_device);
		return -EINVAL;
	}
	return 0;
}

// Present, enabled and functioning, from "_STA".
bool acpi_memory_check_device(struct acpi_memory_device *mem_device)
{
	unsigned long long current_status;
	constexpr unsigned long long wanted =
		ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_FUNCTIONING;
	if (ACPI_FAILURE(acpi_evaluate_integer(mem_device->device->handle, "_STA", nullptr, &current_status)))
		return false;
	return (current_status & wanted) == wanted;
}

// The first and the last page of a range, for walking its blocks.
unsigned long first_pfn(const struct acpi_memory_info *info)
{
	return static_cast<unsigned long>(info->start_addr >> PAGE_SHIFT);
}

unsigned long last_pfn(const struct acpi_memory_info *info)
{
	return static_cast<unsigned long>((info->start_addr + info->length - 1) >> PAGE_SHIFT);
}

int acpi_bind_memblk(struct memory_block *mem, void *arg)
{
	return acpi_bind_one(&mem->dev, static_cast<struct acpi_device *>(arg));
}

int acpi_unbind_memblk(struct memory_block *mem, void *)
{
	acpi_unbind_one(&mem->dev);
	return 0;
}

int acpi_bind_memory_blocks(struct acpi_memory_info *info, struct acpi_device *adev)
{
	return walk_memory_range(first_pfn(info), last_pfn(info), adev, acpi_bind_memblk);
}

void acpi_unbind_memory_blocks(struct acpi_memory_info *info)
{
	walk_memory_range(first_pfn(info), last_pfn(info), nullptr, acpi_unbind_memblk);
}

int acpi_memory_enable_device(struct acpi_memory_device *mem_device)
{
	acpi_handle handle = mem_device->device->handle;
	int node = acpi_get_node(handle);
	int num_enabled = 0;
	struct acpi_memory_info *info;
	list_for_each_entry(info, &mem_device->res_list, list) {
		// Enabled by an earlier attach of the same record.
		if (info->enabled) {
			num_enabled++;
			continue;
		}
		// A range of length 0 adds nothing.
		if (!info->length)
			continue;
		if (node < 0)
			node = memory_add_physaddr_to_nid(info->start_addr);
		const int result = add_memory(node, info->start_addr, info->length);
		// -EEXIST: the memory is known already (boot memory); the
		// device is still bound to it.
		if (result && result != -EEXIST)
			continue;
		if (acpi_bind_memory_blocks(info, mem_device->device)) {
			acpi_unbind_memory_blocks(info);
			return -ENODEV;
		}
		info->enabled = 1;
		num_enabled++;
	}
	if (!num_enabled) {
		acpi_handle_printk(KERN_ERR, handle, "add_memory failed\n");
		mem_device->state = MEMORY_INVALID_STATE;
		return -EINVAL;
	}
	return 0;
}

void acpi_memory_remove_memory(struct acpi_memory_device *mem_device)
{
	acpi_handle handle = mem_device->device->handle;
	int nid = acpi_get_node(handle);
	struct acpi_memory_info *info, *n;
	list_for_each_entry_safe(info, n, &mem_device->res_list, list) {
		if (!info->enabled)
			continue;
		if (nid < 0)
			nid = memory_add_physaddr_to_nid(info->start_addr);
		acpi_unbind_memory_blocks(info);
		remove_memory(nid, info->start_addr, info->length);
		list_del(&info->list);
		kfree(info);
	}
}

void acpi_memory_device_free(struct acpi_memory_device *mem_device)
{
	if (!mem_device)
		return;
	acpi_memory_free_device_resources(mem_device);
	mem_device->device->driver_data = nullptr;
	kfree(mem_device);
}

int acpi_memory_device_add(struct acpi_device *device, const struct acpi_device_id *)
{
	if (!device)
		return -EINVAL;
	auto *mem_device =
		static_cast<struct acpi_memory_device *>(kzalloc(sizeof(struct acpi_memory_device), GFP_KERNEL));
	if (!mem_device)
		return -ENOMEM;
	INIT_LIST_HEAD(&mem_device->res_list);
	mem_device->device = device;
	strcpy(acpi_device_name(device), "Hotplug Mem Device");
	strcpy(acpi_device_class(device), "memory");
	device->driver_data = mem_device;

	if (acpi_memory_get_device_resources(mem_device)) {
		device->driver_data = nullptr;
		kfree(mem_device);
		return -EINVAL;
	}
	mem_device->state = MEMORY_POWER_ON_STATE;

	// An absent device is not ours to act on.
	if (!acpi_memory_check_device(mem_device)) {
		acpi_memory_device_free(mem_device);
		return 0;
	}
	if (int result = acpi_memory_enable_device(mem_device)) {
		acpi_handle_printk(KERN_ERR, device->handle, "acpi_memory_enable_device() error\n");
		acpi_memory_device_free(mem_device);
		return result;
	}
	acpi_handle_printk(KERN_DEBUG, device->handle, "Memory device configured by ACPI\n");
	return 1;
}

void acpi_memory_device_remove(struct acpi_device *device)
{
	if (!device || !acpi_driver_data(device))
		return;
	auto *mem_device = static_cast<struct acpi_memory_device *>(acpi_driver_data(device));
	acpi_memory_remove_memory(mem_device);
	acpi_memory_device_free(mem_device);
}

int __init disable_acpi_memory_hotplug(char *)
{
	acpi_no_memhotplug = true;
	return 1;
}

} // namespace

extern "C" {
constinit struct acpi_scan_handler memory_device_handler = {
	.ids = memory_device_ids,
	.list_node = LIST_HEAD_INIT(memory_device_handler.list_node),
	.match = nullptr,
	.attach = acpi_memory_device_add,
	.detach = acpi_memory_device_remove,
	.bind = nullptr,
	.unbind = nullptr,
	.hotplug = {},
};
}

extern "C" void __init acpi_memory_hotplug_init(void)
{
	if (acpi_no_memhotplug) {
		// Claimed, so nothing else binds, but never acted on.
		memory_device_handler.attach = nullptr;
		acpi_scan_add_handler(&memory_device_handler);
		return;
	}
	memory_device_handler.hotplug.enabled = true;
	acpi_scan_add_handler_with_hotplug(&memory_device_handler, "memory");
}

__setup("acpi_no_memhotplug", disable_acpi_memory_hotplug);
