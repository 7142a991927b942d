// Field access: the bits of a field are read and written in units of its
// access width through the region's handler (found on the region's node
// or the nearest node above it with one), an index/data pair or a bank
// selector; buffer fields are bits of a buffer object. Every unit lies
// within its region, and every bit within its buffer.
#include "acinterp.h"

#include <acpi/actbl.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace acpi_interp {
namespace {

constexpr u8 space_pci_config = 2;

u64 evaluate_integer_or(struct acpi_namespace_node *scope, const char *name, u64 otherwise)
{
	struct acpi_namespace_node *node = lookup_text(scope, name);
	if (!node)
		return otherwise;
	acpi_operand_object *result = nullptr;
	if (ACPI_FAILURE(evaluate_node(node, nullptr, 0, &result)) || !result)
		return otherwise;
	u64 value = otherwise;
	if (ACPI_FAILURE(to_integer(result, &value, false)))
		value = otherwise;
	remove_reference(result);
	return value;
}

// The place of a PCI_Config region's function: _ADR of the device that
// holds the region, the bus and segment of the host bridge above it.
u64 pci_config_base(struct acpi_namespace_node *region)
{
	struct acpi_namespace_node *device = region->parent;
	const u64 adr = device ? evaluate_integer_or(device, "_ADR", 0) : 0;
	u64 bus = 0, segment = 0;
	for (struct acpi_namespace_node *n = device; n; n = n->parent) {
		if (lookup_text(n, "_BBN")) {
			bus = evaluate_integer_or(n, "_BBN", 0);
			segment = evaluate_integer_or(n, "_SEG", 0);
			break;
		}
		if (n != device && lookup_text(n, "_HID")) {
			segment = evaluate_integer_or(n, "_SEG", 0);
			break;
		}
	}
	return acpi_pci_config_address(static_cast<u16>(segment), static_cast<u8>(bus),
				       static_cast<u8>(adr >> 16), static_cast<u8>(adr), 0);
}

acpi_status region_access(acpi_operand_object *field, u32 function, u64 byte_offset, u32 width, u64 *value)
{
	struct acpi_namespace_node *node = field->field.region;
	acpi_operand_object *region = node->object;
	if (!region || region->type != ACPI_TYPE_REGION)
		return AE_AML_OPERAND_TYPE;
	if (byte_offset + width > region->region.length) {
		char path[128];
		node_path(node, path, sizeof(path));
		printk(KERN_ERR "ACPI Error: Field access at 0x%llx width %u beyond region %s of length 0x%llx\n",
		       static_cast<unsigned long long>(byte_offset), width, path,
		       static_cast<unsigned long long>(region->region.length));
		return AE_AML_REGION_LIMIT;
	}
	u64 address = region->region.address + byte_offset;
	if (region->region.space_id == space_pci_config)
		address = pci_config_base(node) | ((region->region.address + byte_offset) & 0xffff);
	for (struct acpi_namespace_node *n = node; n; n = n->parent) {
		const acpi_status status = acpi_ev_address_space_dispatch(
			n, region->region.space_id, function, address, width * 8, value,
			const_cast<u8 *>(field->field.connection), field->field.connection_length);
		if (status != AE_NOT_EXIST)
			return status;
	}
	char path[128];
	node_path(node, path, sizeof(path));
	printk(KERN_ERR "ACPI Error: No handler for region %s space 0x%x\n", path, region->region.space_id);
	return AE_NOT_EXIST;
}

acpi_status unit_access(struct acpi_namespace_node *node, acpi_operand_object *field, u32 function, u64 byte_offset,
			u64 *value)
{
	const u32 width = field->field.access_byte_width;
	switch (field->field.kind) {
	case acpi_field_class::region:
		return region_access(field, function, byte_offset, width, value);
	case acpi_field_class::bank: {
		struct acpi_namespace_node *selector = field->field.selector;
		acpi_operand_object *bank = create_integer(field->field.bank_value);
		if (!bank)
			return AE_NO_MEMORY;
		const acpi_status status = write_field(selector, selector->object, bank);
		remove_reference(bank);
		if (ACPI_FAILURE(status))
			return status;
		return region_access(field, function, byte_offset, width, value);
	}
	case acpi_field_class::index: {
		struct acpi_namespace_node *index = field->field.selector;
		struct acpi_namespace_node *data = field->field.data;
		acpi_operand_object *where = create_integer(byte_offset);
		if (!where)
			return AE_NO_MEMORY;
		acpi_status status = write_field(index, index->object, where);
		remove_reference(where);
		if (ACPI_FAILURE(status))
			return status;
		if (function == ACPI_WRITE) {
			acpi_operand_object *v = create_integer(*value);
			if (!v)
				return AE_NO_MEMORY;
			status = write_field(data, data->object, v);
			remove_reference(v);
			return status;
		}
		acpi_operand_object *result = nullptr;
		status = read_field(data, data->object, &result);
		if (ACPI_SUCCESS(status))
			status = to_integer(result, value, false);
		remove_reference(result);
		(void)node;
		return status;
	}
	}
	return AE_AML_INTERNAL;
}

bool field_like(acpi_object_type type)
{
	return type == ACPI_TYPE_LOCAL_REGION_FIELD || type == ACPI_TYPE_LOCAL_BANK_FIELD ||
	       type == ACPI_TYPE_LOCAL_INDEX_FIELD;
}

// The most bits one field may move at once.
constexpr u32 max_field_bits = 0x10000 * 8;

bool get_bit(const u8 *bytes, u64 bit)
{
	return bytes[bit / 8] & (1u << (bit % 8));
}

void set_bit(u8 *bytes, u64 bit, bool on)
{
	if (on)
		bytes[bit / 8] |= static_cast<u8>(1u << (bit % 8));
	else
		bytes[bit / 8] &= static_cast<u8>(~(1u << (bit % 8)));
}

acpi_status result_of(const u8 *bytes, u32 bits, acpi_operand_object **out)
{
	const u32 integer_bits = integer_mask() == ~0ull ? 64 : 32;
	if (bits <= integer_bits) {
		u64 v = 0;
		for (u32 i = 0; i < (bits + 7) / 8; i++)
			v |= static_cast<u64>(bytes[i]) << (8 * i);
		*out = create_integer(v);
	} else {
		*out = create_buffer((bits + 7) / 8);
		if (*out)
			memcpy((*out)->buffer.pointer, bytes, (bits + 7) / 8);
	}
	return *out ? AE_OK : AE_NO_MEMORY;
}

// The value to write as bytes, cut or zero-filled to bits.
acpi_status value_bytes(acpi_operand_object *value, u32 bits, u8 *bytes)
{
	const u32 n = (bits + 7) / 8;
	memset(bytes, 0, n);
	switch (value->type) {
	case ACPI_TYPE_INTEGER:
		for (u32 i = 0; i < n && i < 8; i++)
			bytes[i] = static_cast<u8>(value->integer.value >> (8 * i));
		break;
	case ACPI_TYPE_BUFFER:
		memcpy(bytes, value->buffer.pointer, min(n, value->buffer.length));
		break;
	case ACPI_TYPE_STRING:
		memcpy(bytes, value->string.pointer, min(n, value->string.length));
		break;
	default:
		return AE_AML_OPERAND_TYPE;
	}
	if (bits % 8)
		bytes[n - 1] &= static_cast<u8>((1u << (bits % 8)) - 1);
	return AE_OK;
}

// Holds the firmware's global lock for a field whose lock rule says so,
// once however deeply fields nest (an index field's data field).
u32 global_lock_depth = 0; // namespace_mutex

class FieldLock {
public:
	explicit FieldLock(const acpi_operand_object *field) : take_(field->field.lock)
	{
		if (!take_)
			return;
		if (!global_lock_depth++)
			held_ = ACPI_SUCCESS(acpi_ev_acquire_global_lock(0xffff));
	}
	~FieldLock()
	{
		if (!take_)
			return;
		if (!--global_lock_depth && held_)
			acpi_ev_release_global_lock();
	}
	FieldLock(const FieldLock &) = delete;
	FieldLock &operator=(const FieldLock &) = delete;

private:
	bool take_;
	bool held_ = false;
};

} // namespace

acpi_status read_field(struct acpi_namespace_node *node, acpi_operand_object *field, acpi_operand_object **out)
{
	*out = nullptr;
	if (!field)
		return AE_AML_OPERAND_TYPE;
	if (field->type == ACPI_TYPE_BUFFER_FIELD) {
		acpi_operand_object *buffer = field->buffer_field.buffer;
		const u64 first = field->buffer_field.bit_offset, bits = field->buffer_field.bit_length;
		if (first + bits > static_cast<u64>(buffer->buffer.length) * 8 || bits > max_field_bits)
			return AE_AML_BUFFER_LIMIT;
		u8 *bytes = static_cast<u8 *>(kzalloc((bits + 7) / 8 + 1, GFP_KERNEL));
		if (!bytes)
			return AE_NO_MEMORY;
		for (u64 i = 0; i < bits; i++)
			set_bit(bytes, i, get_bit(buffer->buffer.pointer, first + i));
		const acpi_status status = result_of(bytes, static_cast<u32>(bits), out);
		kfree(bytes);
		return status;
	}
	if (!field_like(field->type))
		return AE_AML_OPERAND_TYPE;
	const u32 bits = field->field.bit_length;
	if (bits > max_field_bits)
		return AE_AML_REGION_LIMIT;
	u8 *bytes = static_cast<u8 *>(kzalloc((bits + 7) / 8 + 1, GFP_KERNEL));
	if (!bytes)
		return AE_NO_MEMORY;
	FieldLock lock(field);
	const u32 unit_bits = field->field.access_byte_width * 8u;
	const u64 first = field->field.bit_offset;
	u64 done = 0;
	acpi_status status = AE_OK;
	while (done < bits && ACPI_SUCCESS(status)) {
		const u64 bit = first + done;
		const u64 unit = bit / unit_bits;
		u64 value = 0;
		status = unit_access(node, field, ACPI_READ, unit * field->field.access_byte_width, &value);
		for (u64 b = bit % unit_bits; b < unit_bits && done < bits; b++, done++)
			set_bit(bytes, done, (value >> b) & 1);
	}
	if (ACPI_SUCCESS(status))
		status = result_of(bytes, bits, out);
	kfree(bytes);
	return status;
}

acpi_status write_field(struct acpi_namespace_node *node, acpi_operand_object *field, acpi_operand_object *value)
{
	if (!field || !value)
		return AE_AML_OPERAND_TYPE;
	if (field->type == ACPI_TYPE_BUFFER_FIELD) {
		acpi_operand_object *buffer = field->buffer_field.buffer;
		const u64 first = field->buffer_field.bit_offset, bits = field->buffer_field.bit_length;
		if (first + bits > static_cast<u64>(buffer->buffer.length) * 8 || bits > max_field_bits)
			return AE_AML_BUFFER_LIMIT;
		u8 *bytes = static_cast<u8 *>(kzalloc((bits + 7) / 8 + 1, GFP_KERNEL));
		if (!bytes)
			return AE_NO_MEMORY;
		acpi_status status = value_bytes(value, static_cast<u32>(bits), bytes);
		if (ACPI_SUCCESS(status))
			for (u64 i = 0; i < bits; i++)
				set_bit(buffer->buffer.pointer, first + i, get_bit(bytes, i));
		kfree(bytes);
		return status;
	}
	if (!field_like(field->type))
		return AE_AML_OPERAND_TYPE;
	const u32 bits = field->field.bit_length;
	if (bits > max_field_bits)
		return AE_AML_REGION_LIMIT;
	u8 *bytes = static_cast<u8 *>(kzalloc((bits + 7) / 8 + 1, GFP_KERNEL));
	if (!bytes)
		return AE_NO_MEMORY;
	acpi_status status = value_bytes(value, bits, bytes);
	FieldLock lock(field);
	const u32 unit_bits = field->field.access_byte_width * 8u;
	const u64 first = field->field.bit_offset;
	u64 done = 0;
	while (done < bits && ACPI_SUCCESS(status)) {
		const u64 bit = first + done;
		const u64 unit = bit / unit_bits;
		const u64 offset = unit * field->field.access_byte_width;
		const u64 low = bit % unit_bits;
		const u64 count = min<u64>(unit_bits - low, bits - done);
		u64 word = 0;
		if (count < unit_bits) {
			// Bits of the unit outside the field follow the update rule.
			if (field->field.update_rule == 0)
				status = unit_access(node, field, ACPI_READ, offset, &word);
			else if (field->field.update_rule == 1)
				word = ~0ull;
			if (ACPI_FAILURE(status))
				break;
		}
		for (u64 b = 0; b < count; b++) {
			const u64 mask = 1ull << (low + b);
			word = get_bit(bytes, done + b) ? (word | mask) : (word & ~mask);
		}
		if (unit_bits < 64)
			word &= (1ull << unit_bits) - 1;
		status = unit_access(node, field, ACPI_WRITE, offset, &word);
		done += count;
	}
	kfree(bytes);
	return status;
}

} // namespace acpi_interp
