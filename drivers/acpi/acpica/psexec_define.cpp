// Named objects: Name, Alias, External, the buffer fields, Field,
// IndexField and BankField with their field lists, Device, Processor,
// PowerResource, ThermalZone and Scope with their term lists, Method,
// OperationRegion, DataRegion, Mutex and Event.
#include "psexec.h"

#include <acpi/acpiosxf.h>
#include <acpi/actbl.h>
#include <varno/kernel.h>

namespace acpi_interp::executor {

acpi_status create_named(walk &w, const aml_rules::name_path &path, acpi_object_type type, acpi_operand_object *object,
			 struct acpi_namespace_node **out)
{
	struct acpi_namespace_node *node = nullptr;
	const u16 owner = w.f && !w.loading ? w.f->temporary_owner : w.owner_id;
	acpi_status status = create_node(w.scope, path, type, owner, &node);
	if (status == AE_ALREADY_EXISTS) {
		print_path_error("Failure creating named object", path, status);
		remove_reference(object);
		return status;
	}
	if (ACPI_FAILURE(status)) {
		print_path_error("Failure creating named object", path, status);
		remove_reference(object);
		return status;
	}
	node->object = object;
	if (out)
		*out = node;
	return AE_OK;
}

acpi_status create_buffer_field(walk &w, const u8 *&p, const u8 *end, u8 op)
{
	Held source;
	if (acpi_status status = operand(w, p, end, source.out()); ACPI_FAILURE(status))
		return status;
	u64 index = 0, bits = 0;
	if (acpi_status status = integer_operand(w, p, end, &index); ACPI_FAILURE(status))
		return status;
	// The byte forms give a byte index; an index whose bit offset would
	// not fit 64 bits lies beyond any buffer.
	bool beyond = false;
	u64 bit_offset = 0;
	switch (op) {
	case 0x8a: beyond = index > ~0ull / 8; bit_offset = index * 8; bits = 32; break;
	case 0x8b: beyond = index > ~0ull / 8; bit_offset = index * 8; bits = 16; break;
	case 0x8c: beyond = index > ~0ull / 8; bit_offset = index * 8; bits = 8; break;
	case 0x8d: bit_offset = index; bits = 1; break;
	case 0x8f: beyond = index > ~0ull / 8; bit_offset = index * 8; bits = 64; break;
	default: // CreateField
		bit_offset = index;
		if (acpi_status status = integer_operand(w, p, end, &bits); ACPI_FAILURE(status))
			return status;
		break;
	}
	aml_rules::name_path path{};
	if (acpi_status status = name_at(p, end, &path); ACPI_FAILURE(status))
		return status;
	if (!source.get() || source->type != ACPI_TYPE_BUFFER)
		return AE_AML_OPERAND_TYPE;
	// Compared without a sum that could wrap.
	const u64 buffer_bits = static_cast<u64>(source->buffer.length) * 8;
	if (beyond || !bits || bits > buffer_bits || bit_offset > buffer_bits - bits)
		return AE_AML_BUFFER_LIMIT;
	acpi_operand_object *field = create_object(ACPI_TYPE_BUFFER_FIELD);
	if (!field)
		return AE_NO_MEMORY;
	field->buffer_field.buffer = source.release();
	field->buffer_field.bit_offset = static_cast<u32>(bit_offset);
	field->buffer_field.bit_length = static_cast<u32>(bits);
	return create_named(w, path, ACPI_TYPE_BUFFER_FIELD, field, nullptr);
}

constexpr u8 access_width(u8 access_type)
{
	switch (access_type & 0x0f) {
	case 2: return 2;
	case 3: return 4;
	case 4: return 8;
	default: return 1;
	}
}

// Field, IndexField and BankField: the list of named bit ranges.
acpi_status field_list(walk &w, const u8 *&p, const u8 *end, const acpi_operand_object &pattern, acpi_object_type type)
{
	u8 flags = 0;
	if (acpi_status status = byte_at(p, end, &flags); ACPI_FAILURE(status))
		return status;
	u8 width = access_width(flags);
	const u8 *connection = nullptr;
	u16 connection_length = 0;
	u64 bit_offset = 0;
	while (p < end) {
		const u8 c = *p;
		if (c == 0x00) {
			p++;
			u32 bits = 0, used = 0;
			if (!aml_rules::pkg_length(p, static_cast<u32>(end - p), &bits, &used))
				return AE_AML_BAD_OPCODE;
			p += used;
			bit_offset += bits;
		} else if (c == 0x01 || c == 0x03) {
			// AccessAs (type and attribute) and ExtendedAccessAs (a
			// length besides): the type sets the width.
			u64 v = 0;
			p++;
			if (acpi_status status = bytes_at(p, end, c == 0x01 ? 2 : 3, &v); ACPI_FAILURE(status))
				return status;
			width = access_width(static_cast<u8>(v));
		} else if (c == 0x02) {
			p++;
			if (p < end && *p == 0x11) {
				// An inline descriptor: its bytes stay in the table.
				p++;
				const u8 *pend = nullptr;
				if (acpi_status status = pkg_end(p, end, &pend); ACPI_FAILURE(status))
					return status;
				u64 size = 0;
				if (acpi_status status = integer_operand(w, p, pend, &size); ACPI_FAILURE(status))
					return status;
				connection = p;
				connection_length = static_cast<u16>(pend - p);
				p = pend;
			} else {
				aml_rules::name_path path{};
				if (acpi_status status = name_at(p, end, &path); ACPI_FAILURE(status))
					return status;
				struct acpi_namespace_node *node = lookup(w.scope, path, true);
				if (node && node->type == ACPI_TYPE_BUFFER && node->object) {
					connection = node->object->buffer.pointer;
					connection_length = static_cast<u16>(min<u32>(node->object->buffer.length, 0xffffu));
				}
			}
		} else {
			if (end - p < 4)
				return AE_AML_NO_OPERAND;
			u8 name[6] = {p[0], p[1], p[2], p[3], 0, 0};
			if (!aml_rules::valid_segment(name))
				return AE_AML_BAD_NAME;
			p += 4;
			u32 bits = 0, used = 0;
			if (!aml_rules::pkg_length(p, static_cast<u32>(end - p), &bits, &used))
				return AE_AML_BAD_OPCODE;
			p += used;
			if (bit_offset + bits > 0xffffffffull)
				return AE_AML_REGION_LIMIT;
			acpi_operand_object *field = create_object(type);
			if (!field)
				return AE_NO_MEMORY;
			field->field = pattern.field;
			field->field.access_byte_width = width;
			field->field.lock = (flags >> 4) & 1;
			field->field.update_rule = (flags >> 5) & 3;
			field->field.bit_offset = static_cast<u32>(bit_offset);
			field->field.bit_length = bits;
			field->field.connection = connection;
			field->field.connection_length = connection_length;
			aml_rules::name_path path{};
			path.segment_count = 1;
			path.segments = name;
			if (bits) {
				if (acpi_status status = create_named(w, path, type, field, nullptr); ACPI_FAILURE(status))
					return status;
			} else {
				remove_reference(field);
			}
			bit_offset += bits;
		}
	}
	return AE_OK;
}

// The region (or index, data or bank field) a field list is over; a
// missing one passes over the whole list.
acpi_status field_object(walk &w, const u8 *&p, const u8 *pend, struct acpi_namespace_node **out)
{
	aml_rules::name_path path{};
	if (acpi_status status = name_at(p, pend, &path); ACPI_FAILURE(status))
		return status;
	struct acpi_namespace_node *node = lookup(w.scope, path, true);
	if (!node) {
		print_path_error("Could not find field's object", path, AE_NOT_FOUND);
		p = pend;
		return AE_NOT_FOUND;
	}
	*out = resolve_alias(node);
	return AE_OK;
}

acpi_status define_field(walk &w, const u8 *&p, const u8 *end, u8 ext)
{
	const u8 *pend = nullptr;
	if (acpi_status status = pkg_end(p, end, &pend); ACPI_FAILURE(status))
		return status;
	acpi_operand_object pattern{};
	acpi_object_type type = ACPI_TYPE_LOCAL_REGION_FIELD;
	struct acpi_namespace_node *first_node = nullptr;
	if (acpi_status status = field_object(w, p, pend, &first_node); ACPI_FAILURE(status))
		return status;
	if (ext == 0x81) {
		if (first_node->type != ACPI_TYPE_REGION)
			return AE_AML_OPERAND_TYPE;
		pattern.field.kind = acpi_field_class::region;
		pattern.field.region = first_node;
	} else {
		struct acpi_namespace_node *second_node = nullptr;
		if (acpi_status status = field_object(w, p, pend, &second_node); ACPI_FAILURE(status))
			return status;
		if (ext == 0x86) {
			type = ACPI_TYPE_LOCAL_INDEX_FIELD;
			pattern.field.kind = acpi_field_class::index;
			pattern.field.selector = first_node;
			pattern.field.data = second_node;
		} else {
			type = ACPI_TYPE_LOCAL_BANK_FIELD;
			if (first_node->type != ACPI_TYPE_REGION)
				return AE_AML_OPERAND_TYPE;
			pattern.field.kind = acpi_field_class::bank;
			pattern.field.region = first_node;
			pattern.field.selector = second_node;
			if (acpi_status status = integer_operand(w, p, pend, &pattern.field.bank_value); ACPI_FAILURE(status))
				return status;
		}
	}
	acpi_status status = field_list(w, p, pend, pattern, type);
	p = pend;
	return status;
}

// Device, ThermalZone, Processor, PowerResource and Scope: a node whose
// term list runs with it as the scope.
acpi_status define_scope(walk &w, const u8 *&p, const u8 *end, u8 op, u8 ext)
{
	const u8 *pend = nullptr;
	if (acpi_status status = pkg_end(p, end, &pend); ACPI_FAILURE(status))
		return status;
	aml_rules::name_path path{};
	if (acpi_status status = name_at(p, pend, &path); ACPI_FAILURE(status))
		return status;
	struct acpi_namespace_node *node = nullptr;
	if (op == 0x10) {
		node = lookup(w.scope, path, true);
		if (!node) {
			print_path_error("Could not find scope", path, AE_NOT_FOUND);
			p = pend;
			return AE_NOT_FOUND;
		}
		node = resolve_alias(node);
	} else {
		acpi_object_type type = ACPI_TYPE_DEVICE;
		acpi_operand_object *object = nullptr;
		if (ext == 0x83) {
			type = ACPI_TYPE_PROCESSOR;
			u8 id = 0;
			u64 address = 0;
			u8 length = 0;
			if (acpi_status status = byte_at(p, pend, &id); ACPI_FAILURE(status))
				return status;
			if (acpi_status status = bytes_at(p, pend, 4, &address); ACPI_FAILURE(status))
				return status;
			if (acpi_status status = byte_at(p, pend, &length); ACPI_FAILURE(status))
				return status;
			object = create_object(ACPI_TYPE_PROCESSOR);
			if (!object)
				return AE_NO_MEMORY;
			object->processor.proc_id = id;
			object->processor.pblk_address = address;
			object->processor.pblk_length = length;
		} else if (ext == 0x84) {
			type = ACPI_TYPE_POWER;
			u8 level = 0;
			u64 order = 0;
			if (acpi_status status = byte_at(p, pend, &level); ACPI_FAILURE(status))
				return status;
			if (acpi_status status = bytes_at(p, pend, 2, &order); ACPI_FAILURE(status))
				return status;
			object = create_object(ACPI_TYPE_POWER);
			if (!object)
				return AE_NO_MEMORY;
			object->power_resource.system_level = level;
			object->power_resource.resource_order = static_cast<u32>(order);
		} else if (ext == 0x85) {
			type = ACPI_TYPE_THERMAL;
		}
		const u16 owner = w.f && !w.loading ? w.f->temporary_owner : w.owner_id;
		acpi_status status = create_node(w.scope, path, type, owner, &node);
		if (status == AE_ALREADY_EXISTS && (node->type == ACPI_TYPE_ANY || node->type == ACPI_TYPE_LOCAL_SCOPE ||
						    node->type == type)) {
			// Declared before (External) or a second definition
			// of one that adds to it.
			if (!node->object || node->type != type)
				attach_object(node, object, type);
			else
				remove_reference(object);
			status = AE_OK;
		} else if (ACPI_FAILURE(status)) {
			remove_reference(object);
			print_path_error("Failure creating named object", path, status);
			p = pend;
			return status;
		} else {
			node->object = object;
		}
	}
	struct acpi_namespace_node *saved = w.scope;
	w.scope = node;
	const acpi_status status = term_list(w, p, pend);
	w.scope = saved;
	p = pend;
	return status;
}

acpi_status define_method(walk &w, const u8 *&p, const u8 *end)
{
	const u8 *pend = nullptr;
	if (acpi_status status = pkg_end(p, end, &pend); ACPI_FAILURE(status))
		return status;
	aml_rules::name_path path{};
	if (acpi_status status = name_at(p, pend, &path); ACPI_FAILURE(status))
		return status;
	u8 flags = 0;
	if (acpi_status status = byte_at(p, pend, &flags); ACPI_FAILURE(status))
		return status;
	acpi_operand_object *method = create_object(ACPI_TYPE_METHOD);
	if (!method)
		return AE_NO_MEMORY;
	method->method.aml = p;
	method->method.length = static_cast<u32>(pend - p);
	method->method.arg_count = flags & 7;
	method->method.serialized = flags & 8;
	method->method.sync_level = flags >> 4;
	method->method.owner_id = w.owner_id;
	method->method.wide = wide_integers;
	p = pend;
	return create_named(w, path, ACPI_TYPE_METHOD, method, nullptr);
}

acpi_status define_name(walk &w, const u8 *&p, const u8 *end)
{
	aml_rules::name_path path{};
	if (acpi_status status = name_at(p, end, &path); ACPI_FAILURE(status))
		return status;
	Held value;
	if (p < end && aml_rules::starts_name(*p)) {
		if (acpi_status status = package_element(w, p, end, value.out()); ACPI_FAILURE(status))
			return status;
	} else if (acpi_status status = operand(w, p, end, value.out()); ACPI_FAILURE(status)) {
		return status;
	}
	acpi_operand_object *object = nullptr;
	if (acpi_status status = copy_data_object(value.get(), &object); ACPI_FAILURE(status))
		return status;
	const acpi_object_type type = object->type <= ACPI_TYPE_PACKAGE ? object->type : ACPI_TYPE_ANY;
	return create_named(w, path, type, object, nullptr);
}

acpi_status define_alias(walk &w, const u8 *&p, const u8 *end)
{
	aml_rules::name_path source{}, alias{};
	if (acpi_status status = name_at(p, end, &source); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = name_at(p, end, &alias); ACPI_FAILURE(status))
		return status;
	struct acpi_namespace_node *target_node = lookup(w.scope, source, true);
	if (!target_node) {
		print_path_error("Could not find alias target", source, AE_NOT_FOUND);
		return AE_NOT_FOUND;
	}
	acpi_operand_object *object = create_object(ACPI_TYPE_LOCAL_ALIAS);
	if (!object)
		return AE_NO_MEMORY;
	object->alias.target = resolve_alias(target_node);
	return create_named(w, alias, ACPI_TYPE_LOCAL_ALIAS, object, nullptr);
}

// External: a declaration only.
acpi_status declare_external(const u8 *&p, const u8 *end)
{
	aml_rules::name_path path{};
	if (acpi_status status = name_at(p, end, &path); ACPI_FAILURE(status))
		return status;
	u64 ignored = 0;
	return bytes_at(p, end, 2, &ignored);
}

acpi_status define_region(walk &w, const u8 *&p, const u8 *end)
{
	aml_rules::name_path path{};
	if (acpi_status status = name_at(p, end, &path); ACPI_FAILURE(status))
		return status;
	u8 space = 0;
	if (acpi_status status = byte_at(p, end, &space); ACPI_FAILURE(status))
		return status;
	u64 address = 0, length = 0;
	if (acpi_status status = integer_operand(w, p, end, &address); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = integer_operand(w, p, end, &length); ACPI_FAILURE(status))
		return status;
	acpi_operand_object *region = create_object(ACPI_TYPE_REGION);
	if (!region)
		return AE_NO_MEMORY;
	region->region.space_id = space;
	region->region.address = address;
	region->region.length = length;
	struct acpi_namespace_node *node = nullptr;
	if (acpi_status status = create_named(w, path, ACPI_TYPE_REGION, region, &node); ACPI_FAILURE(status))
		return status;
	node->object->region.node = node;
	// Memory and port ranges are known to the resource checks.
	if (space <= 1 && length && length <= 0xffffffffull)
		acpi_ut_add_address_range(space, address, static_cast<u32>(length), node);
	return AE_OK;
}

// DataRegion: a region over a table found by signature; no table is
// mapped for AML here, so the region is empty.
acpi_status define_data_region(walk &w, const u8 *&p, const u8 *end)
{
	aml_rules::name_path path{};
	if (acpi_status status = name_at(p, end, &path); ACPI_FAILURE(status))
		return status;
	for (int i = 0; i < 3; i++) {
		Held ignored;
		if (acpi_status status = operand(w, p, end, ignored.out()); ACPI_FAILURE(status))
			return status;
	}
	acpi_operand_object *region = create_object(ACPI_TYPE_REGION);
	if (!region)
		return AE_NO_MEMORY;
	struct acpi_namespace_node *node = nullptr;
	if (acpi_status status = create_named(w, path, ACPI_TYPE_REGION, region, &node); ACPI_FAILURE(status))
		return status;
	node->object->region.node = node;
	return AE_OK;
}

acpi_status define_mutex_or_event(walk &w, u8 ext, const u8 *&p, const u8 *end)
{
	aml_rules::name_path path{};
	if (acpi_status status = name_at(p, end, &path); ACPI_FAILURE(status))
		return status;
	u8 sync = 0;
	if (ext == 0x01)
		if (acpi_status status = byte_at(p, end, &sync); ACPI_FAILURE(status))
			return status;
	acpi_operand_object *object = create_object(ext == 0x01 ? ACPI_TYPE_MUTEX : ACPI_TYPE_EVENT);
	if (!object)
		return AE_NO_MEMORY;
	object->mutex.sync_level = sync & 0x0f;
	return create_named(w, path, object->type, object, nullptr);
}

} // namespace acpi_interp::executor
