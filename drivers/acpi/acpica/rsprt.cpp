// The PCI routing table of a bridge: its "_PRT" package of packages
// {address, pin, source, source index} turned into routing records, each
// with the source's full path (empty for a fixed GSI), ended by a record
// of length 0.
#include <acpi/acpixf.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "../pci_irq.h"

namespace {

// The fixed part of a record and the room for a path, rounded to 8 bytes.
constexpr size_t record_size(size_t path_length)
{
	const size_t size = __builtin_offsetof(struct acpi_pci_routing_table, source) + path_length + 1;
	return (size + 7) & ~static_cast<size_t>(7);
}

constexpr size_t MAX_PATH = 256;

// The source element: a name of the link device (as a string or a
// reference), or the integer 0 of a fixed GSI. false for anything else.
bool source_path(acpi_handle bridge, const union acpi_object *source, char *path)
{
	path[0] = '\0';
	switch (source->type) {
	case ACPI_TYPE_INTEGER:
		return true;
	case ACPI_TYPE_STRING: {
		if (!source->string.pointer || source->string.length >= MAX_PATH)
			return false;
		// A relative name is found from the bridge; the record holds
		// the full path.
		acpi_handle link = nullptr;
		if (ACPI_SUCCESS(acpi_get_handle(bridge, source->string.pointer, &link)) && link) {
			struct acpi_buffer name = {MAX_PATH, path};
			if (ACPI_SUCCESS(acpi_get_name(link, ACPI_FULL_PATHNAME, &name)))
				return true;
		}
		memcpy(path, source->string.pointer, source->string.length);
		path[source->string.length] = '\0';
		return true;
	}
	default:
		return false;
	}
}

} // namespace

extern "C" acpi_status acpi_get_irq_routing_table(acpi_handle handle, struct acpi_buffer *ret_buffer)
{
	if (!handle || !ret_buffer)
		return AE_BAD_PARAMETER;
	ret_buffer->pointer = nullptr;
	ret_buffer->length = 0;
	union acpi_object table;
	memset(&table, 0, sizeof(table));
	struct acpi_buffer out = {sizeof(table), &table};
	acpi_status status = acpi_evaluate_object(handle, "_PRT", nullptr, &out);
	if (ACPI_FAILURE(status))
		return status;
	if (table.type != ACPI_TYPE_PACKAGE || (table.package.count && !table.package.elements))
		return AE_BAD_DATA;
	// Two passes: the size of every record, then the records.
	char path[MAX_PATH];
	size_t total = record_size(0);
	for (u32 i = 0; i < table.package.count; i++) {
		const union acpi_object *entry = &table.package.elements[i];
		if (entry->type != ACPI_TYPE_PACKAGE || entry->package.count != 4 || !entry->package.elements)
			return AE_BAD_DATA;
		const union acpi_object *e = entry->package.elements;
		if (e[0].type != ACPI_TYPE_INTEGER || e[1].type != ACPI_TYPE_INTEGER || e[3].type != ACPI_TYPE_INTEGER)
			return AE_BAD_DATA;
		if (!source_path(handle, &e[2], path))
			return AE_BAD_DATA;
		total += record_size(strlen(path));
	}
	auto *base = static_cast<u8 *>(kzalloc(total, GFP_KERNEL));
	if (!base)
		return AE_NO_MEMORY;
	size_t offset = 0;
	for (u32 i = 0; i < table.package.count; i++) {
		const union acpi_object *e = table.package.elements[i].package.elements;
		source_path(handle, &e[2], path);
		const size_t size = record_size(strlen(path));
		auto *record = reinterpret_cast<struct acpi_pci_routing_table *>(base + offset);
		record->length = static_cast<u32>(size);
		record->address = e[0].integer.value;
		record->pin = static_cast<u32>(e[1].integer.value);
		record->source_index = static_cast<u32>(e[3].integer.value);
		strcpy(record->source, path);
		offset += size;
	}
	// The zeroed tail is the end record.
	ret_buffer->pointer = base;
	ret_buffer->length = total;
	return AE_OK;
}
