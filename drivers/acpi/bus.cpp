// ACPI core start-up.
//
// Present form: the interpreter is not built yet, so neither is the part
// of the start-up that needs it (loading the namespace, the SCI, the
// platform _OSC). What stands is the /sys/firmware/acpi directory, its
// hot-plug switches and the registration of the scan handlers.
#include <acpi/acpi_bus.h>
#include <asm/pci_x86.h>
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hexdump.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
extern struct kobject *acpi_kobj;
int acpi_sysfs_init(void);
}

extern "C" void __init acpi_early_init(void)
{
}

extern "C" acpi_status acpi_bus_get_status_handle(acpi_handle handle, unsigned long long *sta)
{
	const acpi_status status = acpi_evaluate_integer(handle, "_STA", nullptr, sta);
	if (status == AE_NOT_FOUND) {
		*sta = ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_UI |
		       ACPI_STA_DEVICE_FUNCTIONING;
		return AE_OK;
	}
	return status;
}

extern "C" int acpi_bus_get_status(struct acpi_device *device)
{
	unsigned long long sta = 0;
	if (ACPI_FAILURE(acpi_bus_get_status_handle(device->handle, &sta)))
		return -ENODEV;
	// The record is the register's low word, bit for bit.
	const u32 bits = static_cast<u32>(sta);
	static_assert(sizeof(device->status) == sizeof(bits));
	memcpy(&device->status, &bits, sizeof(bits));
	return 0;
}
EXPORT_SYMBOL(acpi_bus_get_status);

extern "C" acpi_status acpi_str_to_uuid(const char *str, u8 *uuid)
{
	// Byte i of the result is the hexadecimal pair at opc_map_to_uuid[i]:
	// the first three groups are stored least significant byte first.
	static constexpr u8 opc_map_to_uuid[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
	if (!str || !uuid || strlen(str) != 36)
		return AE_BAD_PARAMETER;
	for (int i = 0; i < 36; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (str[i] != '-')
				return AE_BAD_PARAMETER;
		} else if (hex_to_bin(str[i]) < 0) {
			return AE_BAD_PARAMETER;
		}
	}
	for (int i = 0; i < 16; i++)
		uuid[i] = static_cast<u8>(hex_to_bin(str[opc_map_to_uuid[i]]) << 4 | hex_to_bin(str[opc_map_to_uuid[i] + 1]));
	return AE_OK;
}
EXPORT_SYMBOL(acpi_str_to_uuid);

extern "C" void acpi_print_osc_error(acpi_handle handle, struct acpi_osc_context *context, const char *error)
{
	char path[128];
	struct acpi_buffer buffer = {sizeof(path), path};
	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer)))
		printk(KERN_DEBUG "%s\n", error);
	else
		printk(KERN_DEBUG "%s:%s\n", path, error);
	char data[128];
	size_t used = 0;
	const auto *words = static_cast<const u32 *>(context->cap.pointer);
	for (acpi_size i = 0; i < context->cap.length / sizeof(u32) && used < sizeof(data); i++)
		used += static_cast<size_t>(snprintf(data + used, sizeof(data) - used, "%x ", words[i]));
	data[used < sizeof(data) ? used : sizeof(data) - 1] = '\0';
	printk(KERN_DEBUG "_OSC request data:%s\n", data);
}

extern "C" acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context)
{
	u8 uuid[16];
	if (!context || ACPI_FAILURE(acpi_str_to_uuid(context->uuid_str, uuid)))
		return AE_ERROR;
	context->ret.length = 0;
	context->ret.pointer = nullptr;
	union acpi_object in_params[4];
	in_params[0].buffer.type = ACPI_TYPE_BUFFER;
	in_params[0].buffer.length = 16;
	in_params[0].buffer.pointer = uuid;
	in_params[1].integer.type = ACPI_TYPE_INTEGER;
	in_params[1].integer.value = static_cast<u64>(context->rev);
	in_params[2].integer.type = ACPI_TYPE_INTEGER;
	in_params[2].integer.value = context->cap.length / sizeof(u32);
	in_params[3].buffer.type = ACPI_TYPE_BUFFER;
	in_params[3].buffer.length = static_cast<u32>(context->cap.length);
	in_params[3].buffer.pointer = static_cast<u8 *>(context->cap.pointer);
	struct acpi_object_list input = {4, in_params};
	// The kit leaves the result in the caller's room; a buffer's bytes
	// stay the method's and are copied out below.
	union acpi_object out_obj;
	memset(&out_obj, 0, sizeof(out_obj));
	struct acpi_buffer output = {sizeof(out_obj), &out_obj};
	if (acpi_status status = acpi_evaluate_object(handle, "_OSC", &input, &output); ACPI_FAILURE(status))
		return status;
	if (out_obj.type == ACPI_TYPE_ANY)
		return AE_NULL_OBJECT;
	if (out_obj.type != ACPI_TYPE_BUFFER || out_obj.buffer.length != context->cap.length ||
	    out_obj.buffer.length < sizeof(u32)) {
		acpi_print_osc_error(handle, context, "_OSC evaluation returned wrong type");
		return AE_TYPE;
	}
	u32 first;
	memcpy(&first, out_obj.buffer.pointer, sizeof(first));
	if (const u32 errors = first & ~ACPI_OSC_QUERY) {
		if (errors & ACPI_OSC_REQUEST_FAILED)
			acpi_print_osc_error(handle, context, "_OSC request failed");
		if (errors & ACPI_OSC_INVALID_UUID)
			acpi_print_osc_error(handle, context, "_OSC invalid UUID");
		if (errors & ACPI_OSC_INVALID_REVISION)
			acpi_print_osc_error(handle, context, "_OSC invalid revision");
		// Only masked capabilities may pass: they answer a query, and
		// a real request with them failed.
		if (errors & ~ACPI_OSC_CAPABILITIES_MASKED)
			return AE_ERROR;
		u32 query;
		memcpy(&query, context->cap.pointer, sizeof(query));
		if (!(query & ACPI_OSC_QUERY))
			return AE_SUPPORT;
	}
	void *copy = kmalloc(out_obj.buffer.length, GFP_KERNEL);
	if (!copy)
		return AE_NO_MEMORY;
	memcpy(copy, out_obj.buffer.pointer, out_obj.buffer.length);
	context->ret.length = out_obj.buffer.length;
	context->ret.pointer = copy;
	return AE_OK;
}
EXPORT_SYMBOL(acpi_run_osc);

namespace {

int __init acpi_init(void)
{
	if (acpi_disabled) {
		printk(KERN_INFO "ACPI: Interpreter disabled.\n");
		return -ENODEV;
	}
	acpi_kobj = kobject_create_and_add("acpi", firmware_kobj);
	if (!acpi_kobj)
		printk(KERN_WARNING "%s: kset create error\n", "acpi_init");
	acpi_sysfs_init();
	// With ACPI running, MMCONFIG windows the early set-up could not
	// confirm are checked against the motherboard reservations.
	pci_mmcfg_late_init();
	acpi_scan_init();
	return 0;
}

} // namespace

subsys_initcall(acpi_init);
