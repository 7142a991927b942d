// ACPI bus start-up: the interpreter brought up in two stages (tables
// and ACPI mode early, objects, events and the namespace scan at the
// subsystem initcalls), the platform "_OSC", the handler of system
// notifications and the bus helpers (status, private data on nodes, the
// generic "_OSC" call). A failing stage turns ACPI off for the boot.
#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <asm/pci_x86.h>
#include <varno/acpi.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hexdump.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "bus_rules.h"

extern "C" {
extern u8 acpi_sci_flags;
extern int acpi_sci_override_gsi;
extern bool ghes_disable;
// /proc/acpi.
struct proc_dir_entry *acpi_root_dir;
EXPORT_SYMBOL(acpi_root_dir);
// Whether the platform "_OSC" granted APEI support.
bool osc_sb_apei_support_acked;
}

namespace {

// The kit release this core was written for.
constexpr u32 acpi_ca_version = 0x20140424;

int set_copy_dsdt(const struct dmi_system_id *id)
{
	printk(KERN_NOTICE "%s detected - force copy of DSDT to local memory\n", id->ident);
	acpi_gbl_copy_dsdt_locally = 1;
	return 0;
}

constinit struct dmi_system_id dsdt_dmi_table[] = {
	{
		.callback = set_copy_dsdt,
		.ident = "TOSHIBA Satellite",
		.matches = {dmi_match_entry(DMI_SYS_VENDOR, "TOSHIBA"), dmi_match_entry(DMI_PRODUCT_NAME, "Satellite")},
	},
	{},
};

// The SCI's GSI and trigger for the interrupt controller in use.
void acpi_bus_init_irq_sci(void)
{
	if (acpi_ioapic) {
		acpi_gbl_FADT.sci_interrupt = static_cast<u16>(acpi_sci_override_gsi);
		return;
	}
	// PIC mode: level-triggered unless the MADT said otherwise.
	constexpr u8 trigger_mask = 0x0c;
	if (!(acpi_sci_flags & trigger_mask))
		acpi_sci_flags = static_cast<u8>(acpi_sci_flags | trigger_mask);
	acpi_pic_sci_set_trigger(acpi_gbl_FADT.sci_interrupt, static_cast<u16>((acpi_sci_flags & trigger_mask) >> 2));
}

void acpi_early_init_failed(void)
{
	disable_acpi();
}

} // namespace

extern "C" void __init acpi_early_init(void)
{
	if (acpi_disabled)
		return;
	printk(KERN_INFO "ACPI: Core revision %08x\n", acpi_ca_version);
	// Checksums are checked from now on; slack unless "acpi=strict".
	acpi_gbl_verify_table_checksum = true;
	if (!acpi_strict)
		acpi_gbl_enable_interpreter_slack = 1;
	acpi_gbl_permanent_mmap = 1;
	dmi_check_system(dsdt_dmi_table);
	if (ACPI_FAILURE(acpi_reallocate_root_table())) {
		printk(KERN_ERR "ACPI: Unable to reallocate ACPI tables\n");
		acpi_early_init_failed();
		return;
	}
	if (ACPI_FAILURE(acpi_initialize_subsystem())) {
		printk(KERN_ERR "ACPI: Unable to initialize the ACPI Interpreter\n");
		acpi_early_init_failed();
		return;
	}
	if (ACPI_FAILURE(acpi_load_tables())) {
		printk(KERN_ERR "ACPI: Unable to load the System Description Tables\n");
		acpi_early_init_failed();
		return;
	}
	acpi_bus_init_irq_sci();
	// Only the switch into ACPI mode here; the rest at acpi_init.
	if (ACPI_FAILURE(acpi_enable_subsystem(~ACPI_NO_ACPI_ENABLE))) {
		printk(KERN_ERR "ACPI: Unable to enable ACPI\n");
		acpi_early_init_failed();
		return;
	}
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
	return acpi_bus_rules::str_to_uuid(str, uuid) ? AE_OK : AE_BAD_PARAMETER;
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
	context->ret.length = ACPI_ALLOCATE_BUFFER;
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
	struct acpi_buffer output = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status status = acpi_evaluate_object(handle, "_OSC", &input, &output);
	if (ACPI_FAILURE(status)) {
		context->ret.length = 0;
		return status;
	}
	auto *out_obj = static_cast<union acpi_object *>(output.pointer);
	do {
		if (!out_obj || !output.length) {
			status = AE_NULL_OBJECT;
			break;
		}
		if (out_obj->type != ACPI_TYPE_BUFFER || out_obj->buffer.length != context->cap.length ||
		    out_obj->buffer.length < sizeof(u32)) {
			acpi_print_osc_error(handle, context, "_OSC evaluation returned wrong type");
			status = AE_TYPE;
			break;
		}
		u32 returned, sent;
		memcpy(&returned, out_obj->buffer.pointer, sizeof(returned));
		memcpy(&sent, context->cap.pointer, sizeof(sent));
		const u32 errors = returned & ~ACPI_OSC_QUERY;
		if (errors & ACPI_OSC_REQUEST_FAILED)
			acpi_print_osc_error(handle, context, "_OSC request failed");
		if (errors & ACPI_OSC_INVALID_UUID)
			acpi_print_osc_error(handle, context, "_OSC invalid UUID");
		if (errors & ACPI_OSC_INVALID_REVISION)
			acpi_print_osc_error(handle, context, "_OSC invalid revision");
		const auto result = acpi_bus_rules::osc_result(returned, sent);
		if (result == acpi_bus_rules::OscResult::error) {
			status = AE_ERROR;
			break;
		}
		if (result == acpi_bus_rules::OscResult::support) {
			status = AE_SUPPORT;
			break;
		}
		void *copy = kmalloc(out_obj->buffer.length, GFP_KERNEL);
		if (!copy) {
			status = AE_NO_MEMORY;
			break;
		}
		memcpy(copy, out_obj->buffer.pointer, out_obj->buffer.length);
		context->ret.length = out_obj->buffer.length;
		context->ret.pointer = copy;
		status = AE_OK;
	} while (false);
	kfree(out_obj);
	if (ACPI_FAILURE(status)) {
		context->ret.length = 0;
		context->ret.pointer = nullptr;
	}
	return status;
}
EXPORT_SYMBOL(acpi_run_osc);

namespace {

void acpi_bus_osc_support(void)
{
	u32 capbuf[2];
	struct acpi_osc_context context = {
		.uuid_str = "0811B06E-4A27-44F9-8D60-3CBBC22E7B48",
		.rev = 1,
		.cap = {sizeof(capbuf), capbuf},
		.ret = {0, nullptr},
	};
	capbuf[0] = ACPI_OSC_QUERY;
	capbuf[1] = acpi_bus_rules::osc_sb_capabilities(ghes_disable);
	acpi_handle handle;
	if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB", &handle)))
		return;
	if (ACPI_SUCCESS(acpi_run_osc(handle, &context))) {
		u32 capbuf_ret[2] = {};
		memcpy(capbuf_ret, context.ret.pointer,
		       context.ret.length < sizeof(capbuf_ret) ? context.ret.length : sizeof(capbuf_ret));
		osc_sb_apei_support_acked = capbuf_ret[1] & acpi_bus_rules::osc_sb_apei_support;
		kfree(context.ret.pointer);
	}
}

} // namespace

extern "C" void acpi_bus_notify(acpi_handle handle, u32 type, void *)
{
	const acpi_bus_rules::NotifyRule rule = acpi_bus_rules::notify_rule(type);
	if (rule.error_level)
		acpi_handle_printk(KERN_ERR, handle, rule.text, type);
	else
		acpi_handle_debug(handle, rule.text, type);
	struct acpi_device *adev = acpi_bus_get_acpi_device(handle);
	if (!adev) {
		acpi_evaluate_ost(handle, type, ACPI_OST_SC_NON_SPECIFIC_FAILURE, nullptr);
		return;
	}
	struct acpi_driver *driver = adev->driver;
	if (driver && driver->ops.notify && (driver->flags & ACPI_DRIVER_ALL_NOTIFY_EVENTS))
		driver->ops.notify(adev, type);
	// The reference passes to the queued hot-plug work.
	if (rule.hotplug && ACPI_SUCCESS(acpi_hotplug_schedule(adev, type)))
		return;
	acpi_bus_put_acpi_device(adev);
}

extern "C" void acpi_bus_private_data_handler(acpi_handle, void *)
{
	// The key only.
}
EXPORT_SYMBOL(acpi_bus_private_data_handler);

extern "C" int acpi_bus_attach_private_data(acpi_handle handle, void *data)
{
	if (ACPI_FAILURE(acpi_attach_data(handle, acpi_bus_private_data_handler, data))) {
		acpi_handle_debug(handle, "Error attaching device data\n");
		return -ENODEV;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_bus_attach_private_data);

extern "C" int acpi_bus_get_private_data(acpi_handle handle, void **data)
{
	if (!data)
		return -EINVAL;
	if (ACPI_FAILURE(acpi_get_data(handle, acpi_bus_private_data_handler, data))) {
		acpi_handle_debug(handle, "No context for object\n");
		return -ENODEV;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(acpi_bus_get_private_data);

extern "C" void acpi_bus_detach_private_data(acpi_handle handle)
{
	acpi_detach_data(handle, acpi_bus_private_data_handler);
}
EXPORT_SYMBOL_GPL(acpi_bus_detach_private_data);

extern "C" void acpi_bus_no_hotplug(acpi_handle handle)
{
	struct acpi_device *adev = nullptr;
	if (!acpi_bus_get_device(handle, &adev) && adev)
		adev->flags.no_hotplug = true;
}
EXPORT_SYMBOL_GPL(acpi_bus_no_hotplug);

namespace {

// The interrupt model told to the firmware through "\_PIC".
int acpi_bus_init_irq(void)
{
	const char *message = acpi_bus_rules::irq_model_name(acpi_irq_model);
	if (!message) {
		printk(KERN_WARNING "ACPI: Unknown interrupt routing model\n");
		return -ENODEV;
	}
	printk(KERN_INFO "ACPI: Using %s for interrupt routing\n", message);
	const acpi_status status =
		acpi_execute_simple_method(ACPI_ROOT_OBJECT, "_PIC", static_cast<u64>(acpi_irq_model));
	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
		printk(KERN_ERR "ACPI Exception: %s, %s\n", acpi_format_exception(status), "Evaluating _PIC");
		return -ENODEV;
	}
	return 0;
}

// The second stage: a failure stops the interpreter and turns ACPI off.
int acpi_bus_init(void)
{
	acpi_os_initialize1();
	if (ACPI_FAILURE(acpi_enable_subsystem(ACPI_NO_ACPI_ENABLE))) {
		printk(KERN_ERR "ACPI: Unable to start the ACPI Interpreter\n");
		return -ENODEV;
	}
	// The ECDT's controller first: _REG and _INI may need its region.
	acpi_ec_ecdt_probe();
	if (ACPI_FAILURE(acpi_initialize_objects(ACPI_FULL_INITIALIZATION))) {
		printk(KERN_ERR "ACPI: Unable to initialize ACPI objects\n");
		return -ENODEV;
	}
	acpi_bus_osc_support();
	acpi_sysfs_init();
	acpi_early_processor_set_pdc();
	acpi_boot_ec_enable();
	printk(KERN_INFO "ACPI: Interpreter enabled\n");
	acpi_sleep_init();
	if (acpi_bus_init_irq())
		return -ENODEV;
	if (ACPI_FAILURE(acpi_install_notify_handler(ACPI_ROOT_OBJECT, ACPI_SYSTEM_NOTIFY, acpi_bus_notify, nullptr))) {
		printk(KERN_ERR "ACPI: Unable to register for device notifications\n");
		return -ENODEV;
	}
	acpi_root_dir = proc_mkdir("acpi", nullptr);
	return 0;
}

int __init acpi_init(void)
{
	if (acpi_disabled) {
		printk(KERN_INFO "ACPI: Interpreter disabled.\n");
		return -ENODEV;
	}
	acpi_kobj = kobject_create_and_add("acpi", firmware_kobj);
	if (!acpi_kobj)
		printk(KERN_WARNING "%s: kset create error\n", "acpi_init");
	init_acpi_device_notify();
	if (acpi_bus_init()) {
		acpi_terminate();
		disable_acpi();
		return -ENODEV;
	}
	// With ACPI running, MMCONFIG windows the early set-up could not
	// confirm are checked against the motherboard reservations.
	pci_mmcfg_late_init();
	acpi_scan_init();
	acpi_ec_init();
	acpi_debugfs_init();
	acpi_sleep_proc_init();
	acpi_wakeup_device_init();
	return 0;
}

} // namespace

subsys_initcall(acpi_init);
