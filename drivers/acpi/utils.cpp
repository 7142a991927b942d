// Evaluation helpers: a method or object to an integer, to a list of
// references or to a packed record; the "_EJ0", "_LCK" and "_OST" calls
// of hot-plug, "_DSM" and its query, "_PLD"; and messages about a
// namespace node prefixed with its path.
#include <acpi/acbuffer.h>
#include <acpi/acpi_bus.h>
#include <varno/dynamic_debug.h>
#include <varno/export.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include "utils_rules.h"

extern "C" acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname,
					     struct acpi_object_list *arguments, unsigned long long *data)
{
	if (!data)
		return AE_BAD_PARAMETER;
	// Room for exactly one object: no allocation.
	union acpi_object element;
	struct acpi_buffer buffer = {sizeof(element), &element};
	if (acpi_status status = acpi_evaluate_object(handle, pathname, arguments, &buffer); ACPI_FAILURE(status))
		// A string or a package does not fit the room of one object:
		// it is no integer.
		return status == AE_BUFFER_OVERFLOW ? AE_BAD_DATA : status;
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

extern "C" char *acpi_handle_path(acpi_handle handle)
{
	// The name lookup may sleep: never from interrupt context.
	if (in_interrupt() || !handle || handle == ACPI_INVALID_HANDLE)
		return nullptr;
	constexpr size_t path_max = 256;
	auto *path = static_cast<char *>(kmalloc(path_max, GFP_KERNEL));
	if (!path)
		return nullptr;
	struct acpi_buffer buffer = {path_max, path};
	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer))) {
		kfree(path);
		return nullptr;
	}
	return path;
}

namespace {

void acpi_handle_vprintk(const char *level, acpi_handle handle, const char *fmt, va_list args)
{
	char text[256];
	vsnprintf(text, sizeof(text), fmt, args);
	char *path = acpi_handle_path(handle);
	printk("%sACPI: %s: %s", level, path ? path : "<n/a>", text);
	kfree(path);
}

} // namespace

extern "C" void acpi_handle_printk(const char *level, acpi_handle handle, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	acpi_handle_vprintk(level, handle, fmt, args);
	va_end(args);
}
EXPORT_SYMBOL(acpi_handle_printk);

extern "C" void __acpi_handle_debug(const char *, acpi_handle handle, const char *fmt, ...)
{
	// One dynamic-debug site for every node message: off unless enabled.
	DEFINE_DYNAMIC_DEBUG_METADATA(acpi_handle_debug_site, "ACPI: node debug messages");
	if (!(acpi_handle_debug_site.flags & _DPRINTK_FLAGS_PRINT))
		return;
	va_list args;
	va_start(args, fmt);
	acpi_handle_vprintk(KERN_DEBUG, handle, fmt, args);
	va_end(args);
}
EXPORT_SYMBOL(__acpi_handle_debug);

extern "C" acpi_status acpi_evaluate_reference(acpi_handle handle, const char *pathname,
					       struct acpi_object_list *arguments, struct acpi_handle_list *list)
{
	if (!list)
		return AE_BAD_PARAMETER;
	struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status status = acpi_evaluate_object(handle, pathname, arguments, &buffer);
	if (ACPI_FAILURE(status)) {
		list->count = 0;
		return status;
	}
	auto *package = static_cast<union acpi_object *>(buffer.pointer);
	do {
		if (!package || !buffer.length) {
			printk(KERN_ERR "ACPI: No return object (len %X ptr %p)\n", static_cast<unsigned int>(buffer.length),
			       package);
			status = AE_BAD_DATA;
			break;
		}
		if (package->type != ACPI_TYPE_PACKAGE) {
			printk(KERN_ERR "ACPI: Expecting a [Package], found type %X\n", package->type);
			status = AE_BAD_DATA;
			break;
		}
		if (!package->package.count) {
			printk(KERN_ERR "ACPI: [Package] has zero elements (%p)\n", package);
			status = AE_BAD_DATA;
			break;
		}
		if (package->package.count > ACPI_MAX_HANDLES) {
			status = AE_NO_MEMORY;
			break;
		}
		list->count = package->package.count;
		for (u32 i = 0; i < list->count; i++) {
			union acpi_object *element = &package->package.elements[i];
			if (element->type != ACPI_TYPE_LOCAL_REFERENCE) {
				printk(KERN_ERR "ACPI: Expecting a [Reference] package element, found type %X\n",
				       element->type);
				status = AE_BAD_DATA;
				break;
			}
			if (!element->reference.handle) {
				printk(KERN_WARNING "ACPI: Invalid reference in package %s\n", pathname);
				status = AE_NULL_ENTRY;
				break;
			}
			list->handles[i] = element->reference.handle;
		}
	} while (false);
	if (ACPI_FAILURE(status))
		list->count = 0;
	kfree(buffer.pointer);
	return status;
}
EXPORT_SYMBOL(acpi_evaluate_reference);

extern "C" acpi_status acpi_extract_package(union acpi_object *package, struct acpi_buffer *format,
					    struct acpi_buffer *buffer)
{
	using acpi_utils_rules::ElementKind;
	using acpi_utils_rules::SizeResult;
	if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count < 1) {
		printk(KERN_WARNING "ACPI: Invalid package argument\n");
		return AE_BAD_PARAMETER;
	}
	if (!format || !format->pointer || format->length < 1) {
		printk(KERN_WARNING "ACPI: Invalid format argument\n");
		return AE_BAD_PARAMETER;
	}
	if (!buffer) {
		printk(KERN_WARNING "ACPI: Invalid buffer argument\n");
		return AE_BAD_PARAMETER;
	}
	const char *format_string = static_cast<const char *>(format->pointer);
	// The format's characters, less its NUL (and never past it).
	u32 format_count = static_cast<u32>(format->length - 1);
	if (format_count > strnlen(format_string, format->length))
		format_count = static_cast<u32>(strnlen(format_string, format->length));
	if (format_count > package->package.count) {
		printk(KERN_WARNING "ACPI: Format specifies more objects [%d] than exist in package [%d].\n",
		       format_count, package->package.count);
		return AE_BAD_DATA;
	}
	auto kind_of = [](const union acpi_object *element, unsigned long *length) {
		switch (element->type) {
		case ACPI_TYPE_INTEGER:
			*length = 0;
			return ElementKind::integer;
		case ACPI_TYPE_STRING:
			*length = element->string.length;
			return ElementKind::string;
		case ACPI_TYPE_BUFFER:
			*length = element->buffer.length;
			return ElementKind::buffer;
		default:
			*length = 0;
			return ElementKind::other;
		}
	};
	unsigned long size_required = 0, tail_offset = 0;
	for (u32 i = 0; i < format_count; i++) {
		union acpi_object *element = &package->package.elements[i];
		unsigned long length;
		const ElementKind kind = kind_of(element, &length);
		switch (acpi_utils_rules::element_size(kind, length, format_string[i], size_required, tail_offset)) {
		case SizeResult::ok:
			break;
		case SizeResult::bad_number:
			printk(KERN_WARNING "ACPI: Invalid package element [%d]: got number, expecting [%c]\n", i,
			       format_string[i]);
			return AE_BAD_DATA;
		case SizeResult::bad_string:
			printk(KERN_WARNING "ACPI: Invalid package element [%d] got string/buffer, expecting [%c]\n", i,
			       format_string[i]);
			return AE_BAD_DATA;
		case SizeResult::unsupported:
			return AE_SUPPORT;
		}
	}
	if (buffer->length == ACPI_ALLOCATE_BUFFER) {
		buffer->pointer = kzalloc(size_required, irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL);
		if (!buffer->pointer)
			return AE_NO_MEMORY;
		buffer->length = size_required;
	} else {
		if (buffer->length < size_required) {
			buffer->length = size_required;
			return AE_BUFFER_OVERFLOW;
		}
		if (buffer->length != size_required || !buffer->pointer)
			return AE_BAD_PARAMETER;
	}
	u8 *head = static_cast<u8 *>(buffer->pointer);
	u8 *tail = head + tail_offset;
	for (u32 i = 0; i < format_count; i++) {
		union acpi_object *element = &package->package.elements[i];
		u8 *pointer = nullptr;
		switch (element->type) {
		case ACPI_TYPE_INTEGER:
			if (format_string[i] == 'N') {
				memcpy(head, &element->integer.value, sizeof(u64));
			} else {
				pointer = tail;
				memcpy(tail, &element->integer.value, sizeof(u64));
				tail[8] = 0;
				tail += 8 + 1;
			}
			break;
		case ACPI_TYPE_STRING:
		case ACPI_TYPE_BUFFER: {
			const bool is_string = element->type == ACPI_TYPE_STRING;
			const u32 length = is_string ? element->string.length : element->buffer.length;
			const void *source = is_string ? static_cast<const void *>(element->string.pointer)
						       : static_cast<const void *>(element->buffer.pointer);
			pointer = tail;
			if (length)
				memcpy(tail, source, length);
			tail += length;
			if (format_string[i] == 'S')
				*tail++ = 0;
			break;
		}
		default:
			break;
		}
		if (pointer)
			memcpy(head, &pointer, sizeof(pointer));
		head += acpi_utils_rules::slot_size;
	}
	return AE_OK;
}
EXPORT_SYMBOL(acpi_extract_package);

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
	struct acpi_buffer output = {ACPI_ALLOCATE_BUFFER, nullptr};
	const acpi_status status = acpi_evaluate_object(handle, "_DSM", &input, &output);
	if (ACPI_FAILURE(status)) {
		if (status != AE_NOT_FOUND)
			acpi_handle_printk(KERN_WARNING, handle, "failed to evaluate _DSM (0x%x)\n", status);
		return nullptr;
	}
	return static_cast<union acpi_object *>(output.pointer);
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
	if (obj->type == ACPI_TYPE_INTEGER)
		mask = obj->integer.value;
	else if (obj->type == ACPI_TYPE_BUFFER)
		mask = acpi_utils_rules::dsm_mask_from_buffer(obj->buffer.pointer, obj->buffer.length);
	kfree(obj);
	return acpi_utils_rules::dsm_supports(mask, funcs);
}
EXPORT_SYMBOL(acpi_check_dsm);

extern "C" acpi_status acpi_get_physical_device_location(acpi_handle handle, struct acpi_pld_info **pld)
{
	struct acpi_buffer output = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status status = acpi_evaluate_object(handle, "_PLD", nullptr, &output);
	if (ACPI_FAILURE(status))
		return status;
	auto *package = static_cast<union acpi_object *>(output.pointer);
	union acpi_object *element = package && package->type == ACPI_TYPE_PACKAGE && package->package.count
					     ? &package->package.elements[0]
					     : nullptr;
	if (!element || element->type != ACPI_TYPE_BUFFER || element->buffer.length < ACPI_PLD_REV1_BUFFER_SIZE)
		status = AE_TYPE;
	else
		status = acpi_decode_pld_buffer(element->buffer.pointer, element->buffer.length, pld);
	kfree(package);
	return status;
}
EXPORT_SYMBOL(acpi_get_physical_device_location);
