// The kit's resource interface: a device's resource templates ("_CRS",
// "_PRS", "_AEI") as records of struct acpi_resource, records back to a
// template for "_SRS", connection descriptors, and the _PRT as routing
// records.
//
// Two kinds of node hold templates. The interpreter's nodes hold AML
// buffers, converted by the rules of rsconvert_rules.h; the nodes code
// builds (tests standing in for firmware) hold arrays of records, handed
// out as they are and handed to their "_SRS" as records too.
#include <acpi/acnamesp.h>
#include <acpi/acpixf.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "rsconvert_rules.h"

namespace {

using acpi_rs_rules::record_size;

// The object `name` of a node code has built, or null (always null for
// the interpreter's nodes, which carry no object array).
const acpi_node_object *built_object(acpi_handle handle, const char *name)
{
	const auto *node = static_cast<const acpi_namespace_node *>(handle);
	if (!node || !node->objects)
		return nullptr;
	for (unsigned int i = 0; i < node->object_count; i++)
		if (!memcmp(node->objects[i].name, name, ACPI_NAME_SIZE))
			return &node->objects[i];
	return nullptr;
}

// Frees a result the kit allocated, however a conversion ends.
class KitResult {
public:
	KitResult() = default;
	~KitResult() { kfree(buffer_.pointer); }
	KitResult(const KitResult &) = delete;
	KitResult &operator=(const KitResult &) = delete;
	struct acpi_buffer *get() { return &buffer_; }
	const union acpi_object *object() const { return static_cast<const union acpi_object *>(buffer_.pointer); }

private:
	struct acpi_buffer buffer_ = {ACPI_ALLOCATE_BUFFER, nullptr};
};

// Gives the caller `needed` bytes in ret (allocated for
// ACPI_ALLOCATE_BUFFER; AE_BUFFER_OVERFLOW with the length needed when
// the caller's room is short) and fills them with fill(out).
template <typename Fill>
acpi_status give_result(struct acpi_buffer *ret, u32 needed, Fill &&fill)
{
	if (!ret)
		return AE_BAD_PARAMETER;
	if (ret->length == ACPI_ALLOCATE_BUFFER) {
		void *room = kzalloc(needed, GFP_KERNEL);
		if (!room)
			return AE_NO_MEMORY;
		if (acpi_status status = fill(static_cast<u8 *>(room)); ACPI_FAILURE(status)) {
			kfree(room);
			return status;
		}
		ret->pointer = room;
		ret->length = needed;
		return AE_OK;
	}
	if (!ret->pointer || ret->length < needed) {
		ret->length = needed;
		return AE_BUFFER_OVERFLOW;
	}
	memset(ret->pointer, 0, needed);
	ret->length = needed;
	return fill(static_cast<u8 *>(ret->pointer));
}

// A template as records into ret: from a built node's array, or its AML
// converted.
acpi_status get_method_data(acpi_handle device, const char *name, struct acpi_buffer *ret)
{
	if (!device || !name || !ret)
		return AE_BAD_PARAMETER;
	if (const acpi_node_object *object = built_object(device, name)) {
		if (object->method || object->type != ACPI_TYPE_BUFFER)
			return AE_TYPE;
		const u32 count = object->resource_count;
		return give_result(ret, (count + 1) * record_size, [&](u8 *out) {
			auto *records = reinterpret_cast<struct acpi_resource *>(out);
			// The array's records are whole records whatever their
			// length fields say.
			for (u32 i = 0; i < count; i++) {
				records[i] = object->resources[i];
				records[i].length = record_size;
			}
			records[count].type = ACPI_RESOURCE_TYPE_END_TAG;
			records[count].length = record_size;
			return AE_OK;
		});
	}
	KitResult result;
	if (acpi_status status = acpi_evaluate_object(device, name, nullptr, result.get()); ACPI_FAILURE(status))
		return status;
	const union acpi_object *object = result.object();
	if (!object || object->type != ACPI_TYPE_BUFFER || !object->buffer.pointer)
		return AE_TYPE;
	const u8 *aml = object->buffer.pointer;
	const u32 length = object->buffer.length;
	acpi_rs_rules::Size size;
	if (acpi_status status = acpi_rs_rules::measure(aml, length, &size); ACPI_FAILURE(status))
		return status;
	return give_result(ret, size.total(), [&](u8 *out) { return acpi_rs_rules::convert(aml, length, size, out); });
}

// Calls callback on a copy of each record up to the end tag.
acpi_status walk_records(const u8 *records, acpi_size length, acpi_walk_resource_callback callback, void *context)
{
	acpi_size at = 0;
	while (at + 8 <= length) {
		const auto *r = reinterpret_cast<const struct acpi_resource *>(records + at);
		if (r->type == ACPI_RESOURCE_TYPE_END_TAG)
			return AE_OK;
		if (r->length < 8 || r->length > length - at)
			return AE_AML_BAD_RESOURCE_LENGTH;
		// Each callback gets its own copy: it may not change the template.
		struct acpi_resource copy;
		memset(&copy, 0, sizeof(copy));
		memcpy(&copy, r, r->length < sizeof(copy) ? r->length : sizeof(copy));
		// AE_CTRL_TERMINATE ends the walk with success.
		if (acpi_status status = callback(&copy, context); ACPI_FAILURE(status))
			return status == AE_CTRL_TERMINATE ? AE_OK : status;
		at += r->length;
	}
	return AE_OK;
}

bool is_template_name(const char *name)
{
	return name && (!strcmp(name, "_CRS") || !strcmp(name, "_PRS") || !strcmp(name, "_AEI") || !strcmp(name, "_DMA"));
}

template <typename Word>
void widen(const acpi_resource_address_form<Word> &from, acpi_resource_address64 *out)
{
	out->resource_type = from.resource_type;
	out->producer_consumer = from.producer_consumer;
	out->decode = from.decode;
	out->min_address_fixed = from.min_address_fixed;
	out->max_address_fixed = from.max_address_fixed;
	out->info = from.info;
	out->granularity = from.granularity;
	out->minimum = from.minimum;
	out->maximum = from.maximum;
	out->translation_offset = from.translation_offset;
	out->address_length = from.address_length;
	out->resource_source = from.resource_source;
}

// One _PRT element: Package { address, pin, source, source index }.
// source is a name (a reference to the link), a string path, or 0 for a
// global interrupt. A name's path is written into path_room.
acpi_status read_prt_entry(const union acpi_object *element, acpi_rs_rules::PrtEntry *entry, char *path_room,
			   acpi_size path_size)
{
	if (element->type != ACPI_TYPE_PACKAGE)
		return AE_AML_OPERAND_TYPE;
	if (element->package.count < 4 || !element->package.elements)
		return AE_AML_OPERAND_VALUE;
	const union acpi_object *e = element->package.elements;
	if (e[0].type != ACPI_TYPE_INTEGER || e[1].type != ACPI_TYPE_INTEGER || e[3].type != ACPI_TYPE_INTEGER)
		return AE_AML_OPERAND_TYPE;
	if (e[1].integer.value > 3)
		return AE_AML_OPERAND_VALUE;
	entry->address = e[0].integer.value;
	entry->pin = static_cast<u32>(e[1].integer.value);
	entry->source_index = static_cast<u32>(e[3].integer.value);
	entry->source = "";
	switch (e[2].type) {
	case ACPI_TYPE_INTEGER:
		// Zero: a global interrupt numbered by the index.
		return AE_OK;
	case ACPI_TYPE_STRING:
		if (!e[2].string.pointer || e[2].string.length >= path_size)
			return AE_AML_OPERAND_VALUE;
		memcpy(path_room, e[2].string.pointer, e[2].string.length);
		path_room[e[2].string.length] = '\0';
		entry->source = path_room;
		return AE_OK;
	case ACPI_TYPE_LOCAL_REFERENCE: {
		struct acpi_buffer name = {path_size, path_room};
		if (acpi_status status = acpi_get_name(e[2].reference.handle, ACPI_FULL_PATHNAME, &name);
		    ACPI_FAILURE(status))
			return status;
		entry->source = path_room;
		return AE_OK;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

} // namespace

extern "C" {

acpi_status acpi_get_current_resources(acpi_handle device, struct acpi_buffer *ret_buffer)
{
	return get_method_data(device, "_CRS", ret_buffer);
}

acpi_status acpi_get_possible_resources(acpi_handle device, struct acpi_buffer *ret_buffer)
{
	return get_method_data(device, "_PRS", ret_buffer);
}

acpi_status acpi_get_event_resources(acpi_handle device, struct acpi_buffer *ret_buffer)
{
	return get_method_data(device, "_AEI", ret_buffer);
}

acpi_status acpi_walk_resource_buffer(struct acpi_buffer *buffer, acpi_walk_resource_callback callback, void *context)
{
	if (!buffer || !buffer->pointer || !callback || buffer->length == ACPI_ALLOCATE_BUFFER)
		return AE_BAD_PARAMETER;
	return walk_records(static_cast<const u8 *>(buffer->pointer), buffer->length, callback, context);
}

acpi_status acpi_walk_resources(acpi_handle device, const char *name, acpi_walk_resource_callback callback,
				void *context)
{
	if (!device || !callback || !is_template_name(name))
		return AE_BAD_PARAMETER;
	KitResult records;
	if (acpi_status status = get_method_data(device, name, records.get()); ACPI_FAILURE(status))
		return status;
	return acpi_walk_resource_buffer(records.get(), callback, context);
}

acpi_status acpi_set_current_resources(acpi_handle device, struct acpi_buffer *in_buffer)
{
	if (!device || !in_buffer || !in_buffer->pointer || !in_buffer->length ||
	    in_buffer->length == ACPI_ALLOCATE_BUFFER || in_buffer->length > 0xffffffffu)
		return AE_BAD_PARAMETER;
	union acpi_object arg;
	memset(&arg, 0, sizeof(arg));
	arg.buffer.type = ACPI_TYPE_BUFFER;
	struct acpi_object_list args = {1, &arg};
	// A built node's "_SRS" takes the records as they are.
	if (built_object(device, "_SRS")) {
		arg.buffer.length = static_cast<u32>(in_buffer->length);
		arg.buffer.pointer = static_cast<u8 *>(in_buffer->pointer);
		return acpi_evaluate_object(device, "_SRS", &args, nullptr);
	}
	const auto *records = static_cast<const u8 *>(in_buffer->pointer);
	const u32 length = static_cast<u32>(in_buffer->length);
	u32 needed = 0;
	acpi_status status = acpi_rs_rules::encode(records, length, nullptr, 0, &needed);
	if (status != AE_BUFFER_OVERFLOW)
		return status;
	u8 *aml = static_cast<u8 *>(kzalloc(needed, GFP_KERNEL));
	if (!aml)
		return AE_NO_MEMORY;
	status = acpi_rs_rules::encode(records, length, aml, needed, &needed);
	if (ACPI_SUCCESS(status)) {
		arg.buffer.length = needed;
		arg.buffer.pointer = aml;
		status = acpi_evaluate_object(device, "_SRS", &args, nullptr);
	}
	kfree(aml);
	return status;
}

acpi_status acpi_buffer_to_resource(u8 *aml_buffer, u16 aml_buffer_length, struct acpi_resource **resource_ptr)
{
	if (!aml_buffer || !resource_ptr || !aml_buffer_length)
		return AE_BAD_PARAMETER;
	// A record a built connection hands over as it is: its first byte is
	// a record type (below 0x20), which as a descriptor tag would be one
	// of the reserved small items, so the two cannot be taken for each
	// other.
	if (aml_buffer[0] < 0x20) {
		if (aml_buffer_length != sizeof(struct acpi_resource))
			return AE_AML_BAD_RESOURCE_LENGTH;
		auto *resource = static_cast<struct acpi_resource *>(kmemdup(aml_buffer, aml_buffer_length, GFP_KERNEL));
		if (!resource)
			return AE_NO_MEMORY;
		*resource_ptr = resource;
		return AE_OK;
	}
	// One descriptor, given without its end tag: the template is it and one.
	u8 *aml = static_cast<u8 *>(kmalloc(aml_buffer_length + 2u, GFP_KERNEL));
	if (!aml)
		return AE_NO_MEMORY;
	memcpy(aml, aml_buffer, aml_buffer_length);
	aml[aml_buffer_length] = 0x79;
	aml[aml_buffer_length + 1] = 0;
	const u32 length = aml_buffer_length + 2u;
	acpi_rs_rules::Size size;
	acpi_status status = acpi_rs_rules::measure(aml, length, &size);
	if (ACPI_SUCCESS(status) && size.records != 1)
		status = AE_AML_BAD_RESOURCE_LENGTH;
	u8 *out = nullptr;
	if (ACPI_SUCCESS(status)) {
		out = static_cast<u8 *>(kzalloc(size.total(), GFP_KERNEL));
		status = out ? acpi_rs_rules::convert(aml, length, size, out) : AE_NO_MEMORY;
	}
	kfree(aml);
	if (ACPI_FAILURE(status)) {
		kfree(out);
		return status;
	}
	// The record comes first, so the allocation is freed through it.
	*resource_ptr = reinterpret_cast<struct acpi_resource *>(out);
	return AE_OK;
}

acpi_status acpi_resource_to_address64(struct acpi_resource *resource, acpi_resource_address64 *out)
{
	if (!resource || !out)
		return AE_BAD_PARAMETER;
	switch (resource->type) {
	case ACPI_RESOURCE_TYPE_ADDRESS16:
		widen(resource->data.address16, out);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_ADDRESS32:
		widen(resource->data.address32, out);
		return AE_OK;
	case ACPI_RESOURCE_TYPE_ADDRESS64:
		*out = resource->data.address64;
		return AE_OK;
	default:
		return AE_BAD_PARAMETER;
	}
}

acpi_status acpi_get_irq_routing_table(acpi_handle device, struct acpi_buffer *ret_buffer)
{
	if (!device || !ret_buffer)
		return AE_BAD_PARAMETER;
	KitResult result;
	if (acpi_status status = acpi_evaluate_object(device, "_PRT", nullptr, result.get()); ACPI_FAILURE(status))
		return status;
	const union acpi_object *package = result.object();
	if (!package || package->type != ACPI_TYPE_PACKAGE)
		return AE_AML_OPERAND_TYPE;
	const u32 count = package->package.count;
	if (count && !package->package.elements)
		return AE_AML_OPERAND_VALUE;
	// The entries, and room for each one's path (a full path is at most
	// 255 segments, far more than any _PRT names).
	constexpr acpi_size path_size = 128;
	auto *entries = static_cast<acpi_rs_rules::PrtEntry *>(kcalloc(count ? count : 1, sizeof(acpi_rs_rules::PrtEntry), GFP_KERNEL));
	char *paths = static_cast<char *>(kcalloc(count ? count : 1, path_size, GFP_KERNEL));
	acpi_status status = entries && paths ? AE_OK : AE_NO_MEMORY;
	for (u32 i = 0; i < count && ACPI_SUCCESS(status); i++)
		status = read_prt_entry(&package->package.elements[i], &entries[i], paths + i * path_size, path_size);
	u32 needed = 0;
	if (ACPI_SUCCESS(status)) {
		status = acpi_rs_rules::write_prt(entries, count, nullptr, 0, &needed);
		if (status == AE_BUFFER_OVERFLOW)
			status = give_result(ret_buffer, needed, [&](u8 *out) {
				return acpi_rs_rules::write_prt(entries, count, out, needed, &needed);
			});
	}
	kfree(paths);
	kfree(entries);
	return status;
}

} // extern "C"
