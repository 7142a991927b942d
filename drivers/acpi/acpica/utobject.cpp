// The interpreter's objects: creation, references, copies and the
// conversions between integers, strings and buffers, and the external
// form callers see (union acpi_object).
#include "acinterp.h"

#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace acpi_interp {

bool wide_integers = true;

u64 integer_mask()
{
	return wide_integers ? ~0ull : 0xffffffffull;
}

acpi_operand_object *create_object(acpi_object_type type)
{
	auto *object = static_cast<acpi_operand_object *>(kzalloc(sizeof(acpi_operand_object), GFP_KERNEL));
	if (!object)
		return nullptr;
	object->type = type;
	object->reference_count = 1;
	return object;
}

acpi_operand_object *create_integer(u64 value)
{
	acpi_operand_object *object = create_object(ACPI_TYPE_INTEGER);
	if (object)
		object->integer.value = value;
	return object;
}

acpi_operand_object *create_string(const char *text, u32 length)
{
	acpi_operand_object *object = create_object(ACPI_TYPE_STRING);
	if (!object)
		return nullptr;
	object->string.pointer = static_cast<char *>(kzalloc(length + 1, GFP_KERNEL));
	if (!object->string.pointer) {
		kfree(object);
		return nullptr;
	}
	if (length && text)
		memcpy(object->string.pointer, text, length);
	object->string.length = length;
	return object;
}

acpi_operand_object *create_buffer(u32 length)
{
	acpi_operand_object *object = create_object(ACPI_TYPE_BUFFER);
	if (!object)
		return nullptr;
	// Room for at least one byte, so that an empty buffer still has a
	// pointer that callers may hold.
	object->buffer.pointer = static_cast<u8 *>(kzalloc(length ? length : 1, GFP_KERNEL));
	if (!object->buffer.pointer) {
		kfree(object);
		return nullptr;
	}
	object->buffer.length = length;
	return object;
}

acpi_operand_object *create_package(u32 count)
{
	acpi_operand_object *object = create_object(ACPI_TYPE_PACKAGE);
	if (!object)
		return nullptr;
	object->package.elements =
		static_cast<acpi_operand_object **>(kcalloc(count ? count : 1, sizeof(acpi_operand_object *), GFP_KERNEL));
	if (!object->package.elements) {
		kfree(object);
		return nullptr;
	}
	object->package.count = count;
	return object;
}

void add_reference(acpi_operand_object *object)
{
	if (object)
		object->reference_count++;
}

void remove_reference(acpi_operand_object *object)
{
	// Packages nest: let go iteratively through the elements' own counts
	// would need a stack; the depth of AML packages is bounded by the
	// parser's nesting bound, so recursion is bounded too.
	if (!object || --object->reference_count)
		return;
	switch (object->type) {
	case ACPI_TYPE_STRING:
		kfree(object->string.pointer);
		break;
	case ACPI_TYPE_BUFFER:
		kfree(object->buffer.pointer);
		break;
	case ACPI_TYPE_PACKAGE:
		for (u32 i = 0; i < object->package.count; i++)
			remove_reference(object->package.elements[i]);
		kfree(object->package.elements);
		break;
	case ACPI_TYPE_LOCAL_REFERENCE:
		remove_reference(object->reference.target);
		break;
	case ACPI_TYPE_BUFFER_FIELD:
		remove_reference(object->buffer_field.buffer);
		break;
	default:
		break;
	}
	kfree(object);
}

acpi_status copy_data_object(acpi_operand_object *source, acpi_operand_object **out)
{
	*out = nullptr;
	acpi_operand_object *copy = nullptr;
	switch (source->type) {
	case ACPI_TYPE_INTEGER:
		copy = create_integer(source->integer.value);
		break;
	case ACPI_TYPE_STRING:
		copy = create_string(source->string.pointer, source->string.length);
		break;
	case ACPI_TYPE_BUFFER:
		copy = create_buffer(source->buffer.length);
		if (copy)
			memcpy(copy->buffer.pointer, source->buffer.pointer, source->buffer.length);
		break;
	case ACPI_TYPE_PACKAGE:
		copy = create_package(source->package.count);
		if (!copy)
			return AE_NO_MEMORY;
		for (u32 i = 0; i < source->package.count; i++) {
			acpi_operand_object *element = source->package.elements[i];
			if (!element)
				continue;
			if (acpi_status status = copy_data_object(element, &copy->package.elements[i]);
			    ACPI_FAILURE(status)) {
				remove_reference(copy);
				return status;
			}
		}
		break;
	default:
		// References and the rest are shared, not copied.
		add_reference(source);
		*out = source;
		return AE_OK;
	}
	if (!copy)
		return AE_NO_MEMORY;
	*out = copy;
	return AE_OK;
}

namespace {

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// A string's integer: hexadecimal digits (an optional 0x) implicitly;
// with an explicit ToInteger a leading 0x is hexadecimal and otherwise
// decimal. Conversion stops at the first character that is no digit.
u64 string_to_integer(const char *text, u32 length, bool explicit_conversion)
{
	u32 at = 0;
	while (at < length && (text[at] == ' ' || text[at] == '\t'))
		at++;
	bool hex = !explicit_conversion;
	if (at + 1 < length && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
		hex = true;
		at += 2;
	}
	u64 value = 0;
	for (; at < length; at++) {
		const int digit = hex ? hex_digit(text[at]) : (text[at] >= '0' && text[at] <= '9' ? text[at] - '0' : -1);
		if (digit < 0)
			break;
		value = value * (hex ? 16 : 10) + static_cast<u64>(digit);
	}
	return value;
}

} // namespace

acpi_status to_integer(acpi_operand_object *object, u64 *value, bool explicit_conversion)
{
	switch (object->type) {
	case ACPI_TYPE_INTEGER:
		*value = object->integer.value & integer_mask();
		return AE_OK;
	case ACPI_TYPE_STRING:
		*value = string_to_integer(object->string.pointer, object->string.length, explicit_conversion) &
			 integer_mask();
		return AE_OK;
	case ACPI_TYPE_BUFFER: {
		// The first bytes, little-endian, as many as an integer holds.
		const u32 width = wide_integers ? 8 : 4;
		u64 v = 0;
		for (u32 i = 0; i < object->buffer.length && i < width; i++)
			v |= static_cast<u64>(object->buffer.pointer[i]) << (8 * i);
		*value = v;
		return AE_OK;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

acpi_status to_buffer(acpi_operand_object *object, acpi_operand_object **out)
{
	*out = nullptr;
	acpi_operand_object *buffer = nullptr;
	switch (object->type) {
	case ACPI_TYPE_INTEGER: {
		const u32 width = wide_integers ? 8 : 4;
		buffer = create_buffer(width);
		if (!buffer)
			return AE_NO_MEMORY;
		for (u32 i = 0; i < width; i++)
			buffer->buffer.pointer[i] = static_cast<u8>(object->integer.value >> (8 * i));
		break;
	}
	case ACPI_TYPE_STRING:
		// The characters with the NUL (none for an empty string).
		buffer = create_buffer(object->string.length ? object->string.length + 1 : 0);
		if (!buffer)
			return AE_NO_MEMORY;
		memcpy(buffer->buffer.pointer, object->string.pointer, object->string.length);
		break;
	case ACPI_TYPE_BUFFER:
		add_reference(object);
		*out = object;
		return AE_OK;
	default:
		return AE_AML_OPERAND_TYPE;
	}
	*out = buffer;
	return AE_OK;
}

namespace {

// Text into a new string object.
acpi_status string_from(const char *text, u32 length, acpi_operand_object **out)
{
	*out = create_string(text, length);
	return *out ? AE_OK : AE_NO_MEMORY;
}

} // namespace

acpi_status to_hex_string(acpi_operand_object *object, acpi_operand_object **out)
{
	*out = nullptr;
	constexpr char hex[] = "0123456789ABCDEF";
	switch (object->type) {
	case ACPI_TYPE_INTEGER: {
		char text[17];
		const u32 digits = wide_integers ? 16 : 8;
		for (u32 i = 0; i < digits; i++)
			text[i] = hex[(object->integer.value >> (4 * (digits - 1 - i))) & 0xf];
		return string_from(text, digits, out);
	}
	case ACPI_TYPE_STRING:
		add_reference(object);
		*out = object;
		return AE_OK;
	case ACPI_TYPE_BUFFER: {
		// "0x12,0x34": five characters a byte less the last comma.
		const u32 length = object->buffer.length ? object->buffer.length * 5 - 1 : 0;
		acpi_operand_object *string = create_string(nullptr, length);
		if (!string)
			return AE_NO_MEMORY;
		for (u32 i = 0; i < object->buffer.length; i++) {
			char *at = string->string.pointer + i * 5;
			at[0] = '0';
			at[1] = 'x';
			at[2] = hex[object->buffer.pointer[i] >> 4];
			at[3] = hex[object->buffer.pointer[i] & 0xf];
			if (i + 1 < object->buffer.length)
				at[4] = ',';
		}
		*out = string;
		return AE_OK;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

namespace {

u32 decimal(u64 value, char *out)
{
	char digits[21];
	u32 n = 0;
	do {
		digits[n++] = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value);
	for (u32 i = 0; i < n; i++)
		out[i] = digits[n - 1 - i];
	return n;
}

} // namespace

acpi_status to_decimal_string(acpi_operand_object *object, acpi_operand_object **out)
{
	*out = nullptr;
	switch (object->type) {
	case ACPI_TYPE_INTEGER: {
		char text[21];
		return string_from(text, decimal(object->integer.value, text), out);
	}
	case ACPI_TYPE_STRING:
		add_reference(object);
		*out = object;
		return AE_OK;
	case ACPI_TYPE_BUFFER: {
		// "1,2,3": at most three digits and a comma a byte.
		acpi_operand_object *string = create_string(nullptr, object->buffer.length * 4);
		if (!string)
			return AE_NO_MEMORY;
		u32 used = 0;
		for (u32 i = 0; i < object->buffer.length; i++) {
			used += decimal(object->buffer.pointer[i], string->string.pointer + used);
			if (i + 1 < object->buffer.length)
				string->string.pointer[used++] = ',';
		}
		string->string.pointer[used] = '\0';
		string->string.length = used;
		*out = string;
		return AE_OK;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

namespace {

constexpr acpi_size round_up8(acpi_size n)
{
	return (n + 7) & ~static_cast<acpi_size>(7);
}

// Bytes after the union itself that object's external form needs.
acpi_size data_size(acpi_operand_object *object, u32 depth)
{
	if (!object)
		return 0;
	switch (object->type) {
	case ACPI_TYPE_STRING:
		return round_up8(object->string.length + 1);
	case ACPI_TYPE_BUFFER:
		return round_up8(object->buffer.length);
	case ACPI_TYPE_PACKAGE: {
		if (depth > max_call_depth)
			return 0;
		acpi_size size = object->package.count * sizeof(union acpi_object);
		for (u32 i = 0; i < object->package.count; i++)
			size += data_size(object->package.elements[i], depth + 1);
		return size;
	}
	default:
		return 0;
	}
}

// The node a reference in a package names: an unresolved name is looked
// up now, from the scope where the package was written.
struct acpi_namespace_node *reference_node(acpi_operand_object *object)
{
	if (object->reference.kind == acpi_reference_class::name)
		return object->reference.node;
	if (object->reference.kind != acpi_reference_class::unresolved)
		return nullptr;
	aml_rules::name_path path{};
	if (!aml_rules::name_string(object->reference.aml, object->reference.aml_length, &path))
		return nullptr;
	struct acpi_namespace_node *node =
		lookup(object->reference.node, path, aml_rules::searches_upward(path));
	if (node) {
		object->reference.kind = acpi_reference_class::name;
		object->reference.node = node;
	}
	return node;
}

void fill(acpi_operand_object *object, union acpi_object *out, u8 **data, u32 depth)
{
	memset(out, 0, sizeof(*out));
	if (!object) {
		out->type = ACPI_TYPE_ANY;
		return;
	}
	switch (object->type) {
	case ACPI_TYPE_INTEGER:
		out->integer.type = ACPI_TYPE_INTEGER;
		out->integer.value = object->integer.value;
		return;
	case ACPI_TYPE_STRING:
		out->string.type = ACPI_TYPE_STRING;
		out->string.length = object->string.length;
		out->string.pointer = reinterpret_cast<char *>(*data);
		memcpy(*data, object->string.pointer, object->string.length + 1);
		*data += round_up8(object->string.length + 1);
		return;
	case ACPI_TYPE_BUFFER:
		out->buffer.type = ACPI_TYPE_BUFFER;
		out->buffer.length = object->buffer.length;
		out->buffer.pointer = *data;
		memcpy(*data, object->buffer.pointer, object->buffer.length);
		*data += round_up8(object->buffer.length);
		return;
	case ACPI_TYPE_PACKAGE: {
		out->package.type = ACPI_TYPE_PACKAGE;
		if (depth > max_call_depth)
			return;
		out->package.count = object->package.count;
		auto *elements = reinterpret_cast<union acpi_object *>(*data);
		out->package.elements = elements;
		*data += object->package.count * sizeof(union acpi_object);
		for (u32 i = 0; i < object->package.count; i++)
			fill(object->package.elements[i], &elements[i], data, depth + 1);
		return;
	}
	case ACPI_TYPE_LOCAL_REFERENCE: {
		struct acpi_namespace_node *node = reference_node(object);
		out->reference.type = ACPI_TYPE_LOCAL_REFERENCE;
		out->reference.actual_type = node ? node_type(node) : ACPI_TYPE_ANY;
		out->reference.handle = node;
		return;
	}
	case ACPI_TYPE_PROCESSOR:
		out->processor.type = ACPI_TYPE_PROCESSOR;
		out->processor.proc_id = object->processor.proc_id;
		out->processor.pblk_address = object->processor.pblk_address;
		out->processor.pblk_length = object->processor.pblk_length;
		return;
	case ACPI_TYPE_POWER:
		out->power_resource.type = ACPI_TYPE_POWER;
		out->power_resource.system_level = object->power_resource.system_level;
		out->power_resource.resource_order = object->power_resource.resource_order;
		return;
	default:
		out->type = object->type;
		return;
	}
}

} // namespace

acpi_status external_size(acpi_operand_object *object, acpi_size *size)
{
	*size = sizeof(union acpi_object) + data_size(object, 0);
	return AE_OK;
}

void to_external(acpi_operand_object *object, union acpi_object *out, u8 **data)
{
	fill(object, out, data, 0);
}

acpi_status from_external(const union acpi_object *in, acpi_operand_object **out)
{
	*out = nullptr;
	switch (in->type) {
	case ACPI_TYPE_INTEGER:
		*out = create_integer(in->integer.value);
		break;
	case ACPI_TYPE_STRING:
		if (!in->string.pointer && in->string.length)
			return AE_BAD_PARAMETER;
		*out = create_string(in->string.pointer, in->string.length);
		break;
	case ACPI_TYPE_BUFFER:
		if (!in->buffer.pointer && in->buffer.length)
			return AE_BAD_PARAMETER;
		*out = create_buffer(in->buffer.length);
		if (*out && in->buffer.length)
			memcpy((*out)->buffer.pointer, in->buffer.pointer, in->buffer.length);
		break;
	case ACPI_TYPE_PACKAGE: {
		if (!in->package.elements && in->package.count)
			return AE_BAD_PARAMETER;
		acpi_operand_object *package = create_package(in->package.count);
		if (!package)
			return AE_NO_MEMORY;
		for (u32 i = 0; i < in->package.count; i++) {
			// Callers' packages are flat: elements are not packages.
			if (in->package.elements[i].type == ACPI_TYPE_PACKAGE) {
				remove_reference(package);
				return AE_BAD_PARAMETER;
			}
			if (acpi_status status = from_external(&in->package.elements[i], &package->package.elements[i]);
			    ACPI_FAILURE(status)) {
				remove_reference(package);
				return status;
			}
		}
		*out = package;
		break;
	}
	case ACPI_TYPE_LOCAL_REFERENCE: {
		auto *node = static_cast<struct acpi_namespace_node *>(in->reference.handle);
		if (!acpi_ns_is_namespace_node(node))
			return AE_BAD_PARAMETER;
		*out = create_object(ACPI_TYPE_LOCAL_REFERENCE);
		if (*out) {
			(*out)->reference.kind = acpi_reference_class::name;
			(*out)->reference.node = node;
		}
		break;
	}
	default:
		return AE_TYPE;
	}
	return *out ? AE_OK : AE_NO_MEMORY;
}

} // namespace acpi_interp
