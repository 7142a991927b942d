// Evaluation helpers: a method or object to an integer, the "_EJ0",
// "_LCK" and "_OST" calls of hot-plug, and messages about a namespace
// node prefixed with its path.
#include <acpi/acpi_bus.h>
#include <varno/export.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>

extern "C" acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname,
					     struct acpi_object_list *arguments, unsigned long long *data)
{
	if (!data)
		return AE_BAD_PARAMETER;
	// Room for exactly one object: no allocation.
	union acpi_object element;
	struct acpi_buffer buffer = {sizeof(element), &element};
	if (acpi_status status = acpi_evaluate_object(handle, pathname, arguments, &buffer); ACPI_FAILURE(status))
		return status;
	if (element.type != ACPI_TYPE_INTEGER)
		return AE_BAD_DATA;
	*data = element.integer.value;
	return AE_OK;
}

extern "C" bool acpi_has_method(acpi_handle handle, const char *name)
{
	acpi_handle tmp;
	return ACPI_SUCCESS(acpi_get_handle(handle, name, &tmp));
}

extern "C" void acpi_handle_printk(const char *level, acpi_handle handle, const char *fmt, ...)
{
	// The path is only looked up where that may take its time.
	char path[128] = "<n/a>";
	struct acpi_buffer buffer = {sizeof(path), path};
	if (in_interrupt() || !handle || ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer)))
		__builtin_strcpy(path, "<n/a>");
	char text[256];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	printk("%sACPI: %s: %s", level, path, text);
}

namespace {

acpi_status evaluate_with_integer(acpi_handle handle, const char *method, u64 value)
{
	union acpi_object arg;
	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = value;
	struct acpi_object_list args = {1, &arg};
	return acpi_evaluate_object(handle, method, &args, nullptr);
}

} // namespace

extern "C" acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg)
{
	return evaluate_with_integer(handle, method, arg);
}
EXPORT_SYMBOL_GPL(acpi_execute_simple_method);

extern "C" acpi_status acpi_evaluate_ej0(acpi_handle handle)
{
	const acpi_status status = evaluate_with_integer(handle, "_EJ0", 1);
	if (status == AE_NOT_FOUND)
		acpi_handle_printk(KERN_WARNING, handle, "No _EJ0 support for device\n");
	else if (ACPI_FAILURE(status))
		acpi_handle_printk(KERN_WARNING, handle, "Eject failed (0x%x)\n", status);
	return status;
}

extern "C" acpi_status acpi_evaluate_lck(acpi_handle handle, int lock)
{
	const acpi_status status = evaluate_with_integer(handle, "_LCK", lock ? 1 : 0);
	if (ACPI_FAILURE(status) && status != AE_NOT_FOUND)
		acpi_handle_printk(KERN_WARNING, handle, lock ? "Locking device failed (0x%x)\n"
							      : "Unlocking device failed (0x%x)\n",
				   status);
	return status;
}

extern "C" acpi_status acpi_evaluate_ost(acpi_handle handle, u32 source_event, u32 status_code,
					 struct acpi_buffer *status_buf)
{
	union acpi_object params[3];
	params[0].integer.type = ACPI_TYPE_INTEGER;
	params[0].integer.value = source_event;
	params[1].integer.type = ACPI_TYPE_INTEGER;
	params[1].integer.value = status_code;
	params[2].buffer.type = ACPI_TYPE_BUFFER;
	params[2].buffer.length = status_buf ? static_cast<u32>(status_buf->length) : 0;
	params[2].buffer.pointer = status_buf ? static_cast<u8 *>(status_buf->pointer) : nullptr;
	struct acpi_object_list args = {3, params};
	return acpi_evaluate_object(handle, "_OST", &args, nullptr);
}

extern "C" union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const u8 *uuid, int rev, int func,
						 union acpi_object *argv4)
{
	union acpi_object params[4];
	params[0].buffer.type = ACPI_TYPE_BUFFER;
	params[0].buffer.length = 16;
	params[0].buffer.pointer = const_cast<u8 *>(uuid);
	params[1].integer.type = ACPI_TYPE_INTEGER;
	params[1].integer.value = static_cast<u64>(rev);
	params[2].integer.type = ACPI_TYPE_INTEGER;
	params[2].integer.value = static_cast<u64>(func);
	if (argv4) {
		params[3] = *argv4;
	} else {
		params[3].package.type = ACPI_TYPE_PACKAGE;
		params[3].package.count = 0;
		params[3].package.elements = nullptr;
	}
	struct acpi_object_list input = {4, params};
	auto *result = static_cast<union acpi_object *>(kzalloc(sizeof(union acpi_object), GFP_KERNEL));
	if (!result)
		return nullptr;
	struct acpi_buffer output = {sizeof(union acpi_object), result};
	const acpi_status status = acpi_evaluate_object(handle, "_DSM", &input, &output);
	if (ACPI_FAILURE(status)) {
		if (status != AE_NOT_FOUND)
			acpi_handle_printk(KERN_WARNING, handle, "failed to evaluate _DSM (0x%x)\n", status);
		kfree(result);
		return nullptr;
	}
	return result;
}
EXPORT_SYMBOL(acpi_evaluate_dsm);

extern "C" bool acpi_check_dsm(acpi_handle handle, const u8 *uuid, int rev, u64 funcs)
{
	if (!funcs)
		return false;
	union acpi_object *obj = acpi_evaluate_dsm(handle, uuid, rev, 0, nullptr);
	if (!obj)
		return false;
	u64 mask = 0;
	if (obj->type == ACPI_TYPE_INTEGER) {
		mask = obj->integer.value;
	} else if (obj->type == ACPI_TYPE_BUFFER) {
		for (u32 i = 0; i < obj->buffer.length && i < sizeof(u64); i++)
			mask |= static_cast<u64>(obj->buffer.pointer[i]) << (8 * i);
	}
	kfree(obj);
	// Bit 0: the method supports functions besides the query.
	return (mask & 1) && (mask & funcs) == funcs;
}
EXPORT_SYMBOL(acpi_check_dsm);
