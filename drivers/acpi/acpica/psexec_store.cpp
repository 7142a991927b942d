// Values and stores: what a name or a reference stands for, the places a
// result goes (locals, arguments, names, references, the debug object),
// and the stores into them with the conversions to the target's type.
#include "psexec.h"

#include <varno/printk.h>
#include <varno/string.h>

namespace acpi_interp::executor {

// The value a node stands for: a field is read, a method is not run (the
// caller does that), any other object is shared.
acpi_status node_value(struct acpi_namespace_node *node, acpi_operand_object **out)
{
	*out = nullptr;
	node = resolve_alias(node);
	switch (node->type) {
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
	case ACPI_TYPE_BUFFER_FIELD:
		return read_field(node, node->object, out);
	case ACPI_TYPE_INTEGER:
	case ACPI_TYPE_STRING:
	case ACPI_TYPE_BUFFER:
	case ACPI_TYPE_PACKAGE:
		if (!node->object)
			return AE_AML_UNINITIALIZED_ELEMENT;
		add_reference(node->object);
		*out = node->object;
		return AE_OK;
	default: {
		// A device, mutex, region and the like: a reference to its node.
		acpi_operand_object *ref = create_object(ACPI_TYPE_LOCAL_REFERENCE);
		if (!ref)
			return AE_NO_MEMORY;
		ref->reference.kind = acpi_reference_class::name;
		ref->reference.node = node;
		*out = ref;
		return AE_OK;
	}
	}
}

// What a reference refers to, as a value.
acpi_status dereference(acpi_operand_object *ref, acpi_operand_object **out)
{
	*out = nullptr;
	switch (ref->reference.kind) {
	case acpi_reference_class::name:
		return node_value(ref->reference.node, out);
	case acpi_reference_class::unresolved: {
		aml_rules::name_path path{};
		if (!aml_rules::name_string(ref->reference.aml, ref->reference.aml_length, &path))
			return AE_AML_BAD_NAME;
		struct acpi_namespace_node *node = lookup(ref->reference.node, path, true);
		if (!node)
			return AE_NOT_FOUND;
		return node_value(node, out);
	}
	case acpi_reference_class::index: {
		acpi_operand_object *target = ref->reference.target;
		const u32 i = ref->reference.index;
		if (target->type == ACPI_TYPE_PACKAGE) {
			if (i >= target->package.count)
				return AE_AML_PACKAGE_LIMIT;
			acpi_operand_object *element = target->package.elements[i];
			if (!element)
				return AE_AML_UNINITIALIZED_ELEMENT;
			if (element->type == ACPI_TYPE_LOCAL_REFERENCE &&
			    element->reference.kind == acpi_reference_class::unresolved)
				return dereference(element, out);
			add_reference(element);
			*out = element;
			return AE_OK;
		}
		if (target->type == ACPI_TYPE_BUFFER) {
			if (i >= target->buffer.length)
				return AE_AML_BUFFER_LIMIT;
			*out = create_integer(target->buffer.pointer[i]);
			return *out ? AE_OK : AE_NO_MEMORY;
		}
		if (target->type == ACPI_TYPE_STRING) {
			if (i >= target->string.length)
				return AE_AML_STRING_LIMIT;
			*out = create_integer(static_cast<u8>(target->string.pointer[i]));
			return *out ? AE_OK : AE_NO_MEMORY;
		}
		return AE_AML_OPERAND_TYPE;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

// An operand with references to elements and names resolved once, for
// the operators that compute with values.
acpi_status value_operand(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	Held object;
	if (acpi_status status = operand(w, p, end, object.out()); ACPI_FAILURE(status))
		return status;
	if (!object.get())
		return AE_AML_NO_OPERAND;
	if (object->type == ACPI_TYPE_LOCAL_REFERENCE && object->reference.kind != acpi_reference_class::name)
		return dereference(object.get(), out);
	*out = object.release();
	return AE_OK;
}

void debug_print(acpi_operand_object *value)
{
	if (!acpi_gbl_enable_aml_debug_object)
		return;
	if (!value) {
		printk(KERN_INFO "[ACPI Debug]  <null>\n");
		return;
	}
	switch (value->type) {
	case ACPI_TYPE_INTEGER:
		printk(KERN_INFO "[ACPI Debug]  Integer 0x%016llx\n", static_cast<unsigned long long>(value->integer.value));
		return;
	case ACPI_TYPE_STRING:
		printk(KERN_INFO "[ACPI Debug]  String [0x%02x] \"%s\"\n", value->string.length, value->string.pointer);
		return;
	case ACPI_TYPE_BUFFER:
		printk(KERN_INFO "[ACPI Debug]  Buffer [0x%02x]\n", value->buffer.length);
		return;
	case ACPI_TYPE_PACKAGE:
		printk(KERN_INFO "[ACPI Debug]  Package [0x%02x]\n", value->package.count);
		return;
	default:
		printk(KERN_INFO "[ACPI Debug]  Object type 0x%x\n", value->type);
		return;
	}
}

// Stores value into a named object, converting to the object's type.
acpi_status store_to_node(struct acpi_namespace_node *node, acpi_operand_object *value)
{
	node = resolve_alias(node);
	switch (node->type) {
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
	case ACPI_TYPE_BUFFER_FIELD:
		return write_field(node, node->object, value);
	case ACPI_TYPE_INTEGER: {
		u64 v = 0;
		if (acpi_status status = to_integer(value, &v, false); ACPI_FAILURE(status))
			return status;
		acpi_operand_object *integer = create_integer(v);
		if (!integer)
			return AE_NO_MEMORY;
		attach_object(node, integer, ACPI_TYPE_INTEGER);
		return AE_OK;
	}
	case ACPI_TYPE_BUFFER: {
		Held source;
		if (acpi_status status = to_buffer(value, source.out()); ACPI_FAILURE(status))
			return status;
		// The target keeps its length and its bytes' identity (buffer
		// fields over it see the change): the source is cut or
		// zero-filled.
		acpi_operand_object *buffer = node->object;
		if (source.get() == buffer)
			return AE_OK;
		const u32 n = min(buffer->buffer.length, source->buffer.length);
		memset(buffer->buffer.pointer, 0, buffer->buffer.length);
		memcpy(buffer->buffer.pointer, source->buffer.pointer, n);
		return AE_OK;
	}
	case ACPI_TYPE_STRING: {
		Held string;
		if (value->type == ACPI_TYPE_BUFFER) {
			// Bytes up to the first NUL.
			u32 n = 0;
			while (n < value->buffer.length && value->buffer.pointer[n])
				n++;
			*string.out() = create_string(reinterpret_cast<const char *>(value->buffer.pointer), n);
			if (!string.get())
				return AE_NO_MEMORY;
		} else if (acpi_status status = to_hex_string(value, string.out()); ACPI_FAILURE(status)) {
			return status;
		}
		acpi_operand_object *copy = nullptr;
		if (acpi_status status = copy_data_object(string.get(), &copy); ACPI_FAILURE(status))
			return status;
		attach_object(node, copy, ACPI_TYPE_STRING);
		return AE_OK;
	}
	case ACPI_TYPE_PACKAGE:
	case ACPI_TYPE_ANY: {
		acpi_operand_object *copy = nullptr;
		if (acpi_status status = copy_data_object(value, &copy); ACPI_FAILURE(status))
			return status;
		if (copy->type > ACPI_TYPE_PACKAGE) {
			remove_reference(copy);
			return AE_AML_OPERAND_TYPE;
		}
		attach_object(node, copy, copy->type);
		return AE_OK;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

acpi_status store_to_element(acpi_operand_object *ref, acpi_operand_object *value)
{
	acpi_operand_object *target = ref->reference.target;
	const u32 i = ref->reference.index;
	if (target->type == ACPI_TYPE_PACKAGE) {
		if (i >= target->package.count)
			return AE_AML_PACKAGE_LIMIT;
		acpi_operand_object *copy = nullptr;
		if (acpi_status status = copy_data_object(value, &copy); ACPI_FAILURE(status))
			return status;
		remove_reference(target->package.elements[i]);
		target->package.elements[i] = copy;
		return AE_OK;
	}
	u64 v = 0;
	if (acpi_status status = to_integer(value, &v, false); ACPI_FAILURE(status))
		return status;
	if (target->type == ACPI_TYPE_BUFFER) {
		if (i >= target->buffer.length)
			return AE_AML_BUFFER_LIMIT;
		target->buffer.pointer[i] = static_cast<u8>(v);
		return AE_OK;
	}
	if (target->type == ACPI_TYPE_STRING) {
		if (i >= target->string.length)
			return AE_AML_STRING_LIMIT;
		target->string.pointer[i] = static_cast<char>(v);
		return AE_OK;
	}
	return AE_AML_OPERAND_TYPE;
}

acpi_status store_through(acpi_operand_object *ref, acpi_operand_object *value)
{
	switch (ref->reference.kind) {
	case acpi_reference_class::name:
		return store_to_node(ref->reference.node, value);
	case acpi_reference_class::index:
		return store_to_element(ref, value);
	case acpi_reference_class::debug:
		debug_print(value);
		return AE_OK;
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

acpi_status set_slot(acpi_operand_object **slot, acpi_operand_object *value)
{
	acpi_operand_object *copy = nullptr;
	if (acpi_status status = copy_data_object(value, &copy); ACPI_FAILURE(status))
		return status;
	remove_reference(*slot);
	*slot = copy;
	return AE_OK;
}

acpi_status store_to(walk &w, target &t, acpi_operand_object *value)
{
	switch (t.k) {
	case target::kind::none:
		return AE_OK;
	case target::kind::debug:
		debug_print(value);
		return AE_OK;
	case target::kind::local:
		return set_slot(&w.f->locals[t.slot], value);
	case target::kind::arg: {
		// An argument holding a reference is stored through.
		acpi_operand_object *held = w.f->args[t.slot];
		if (held && held->type == ACPI_TYPE_LOCAL_REFERENCE)
			return store_through(held, value);
		return set_slot(&w.f->args[t.slot], value);
	}
	case target::kind::node:
		return store_to_node(t.node, value);
	case target::kind::reference:
		return store_through(t.ref.get(), value);
	case target::kind::value:
		return AE_AML_OPERAND_TYPE;
	}
	return AE_AML_INTERNAL;
}

acpi_status parse_target(walk &w, const u8 *&p, const u8 *end, target *t, bool super_name)
{
	if (p >= end)
		return AE_AML_NO_OPERAND;
	const u8 op = *p;
	if (op == 0x00 && !super_name) {
		p++;
		t->k = target::kind::none;
		return AE_OK;
	}
	if (op >= 0x60 && op <= 0x67) {
		p++;
		if (!w.f)
			return AE_AML_OPERAND_TYPE;
		t->k = target::kind::local;
		t->slot = op - 0x60;
		return AE_OK;
	}
	if (op >= 0x68 && op <= 0x6e) {
		p++;
		if (!w.f)
			return AE_AML_OPERAND_TYPE;
		t->k = target::kind::arg;
		t->slot = op - 0x68;
		return AE_OK;
	}
	if (op == 0x5b && end - p >= 2 && p[1] == 0x31) {
		p += 2;
		t->k = target::kind::debug;
		return AE_OK;
	}
	if (aml_rules::starts_name(op) || op == 0x00) {
		aml_rules::name_path path{};
		if (acpi_status status = name_at(p, end, &path); ACPI_FAILURE(status))
			return status;
		struct acpi_namespace_node *node = lookup(w.scope, path, true);
		if (!node) {
			print_path_error("Could not find target", path, AE_NOT_FOUND);
			return AE_NOT_FOUND;
		}
		node = resolve_alias(node);
		if (node->type == ACPI_TYPE_METHOD) {
			// A method whose result is where the store goes.
			Held result;
			if (acpi_status status = call_method(w, node, p, end, result.out()); ACPI_FAILURE(status))
				return status;
			if (!result.get() || result->type != ACPI_TYPE_LOCAL_REFERENCE)
				return AE_AML_OPERAND_TYPE;
			t->k = target::kind::reference;
			*t->ref.out() = result.release();
			return AE_OK;
		}
		t->k = target::kind::node;
		t->node = node;
		return AE_OK;
	}
	// Index, RefOf: a reference; DerefOf: the value it gives.
	Held result;
	if (acpi_status status = operand(w, p, end, result.out()); ACPI_FAILURE(status))
		return status;
	if (!result.get())
		return AE_AML_OPERAND_TYPE;
	t->k = result->type == ACPI_TYPE_LOCAL_REFERENCE ? target::kind::reference : target::kind::value;
	*t->ref.out() = result.release();
	return AE_OK;
}

// The value currently at a target, for Increment and the like.
acpi_status target_value(walk &w, target &t, acpi_operand_object **out)
{
	*out = nullptr;
	switch (t.k) {
	case target::kind::local:
	case target::kind::arg: {
		acpi_operand_object *held = t.k == target::kind::local ? w.f->locals[t.slot] : w.f->args[t.slot];
		if (!held)
			return t.k == target::kind::local ? AE_AML_UNINITIALIZED_LOCAL : AE_AML_UNINITIALIZED_ARG;
		if (held->type == ACPI_TYPE_LOCAL_REFERENCE)
			return dereference(held, out);
		add_reference(held);
		*out = held;
		return AE_OK;
	}
	case target::kind::node:
		return node_value(t.node, out);
	case target::kind::reference:
		return dereference(t.ref.get(), out);
	case target::kind::value:
		add_reference(t.ref.get());
		*out = t.ref.get();
		return AE_OK;
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

// The node a SuperName names, for Notify, Acquire and the like.
acpi_status target_node(walk &w, target &t, struct acpi_namespace_node **out)
{
	if (t.k == target::kind::node) {
		*out = t.node;
		return AE_OK;
	}
	acpi_operand_object *ref = nullptr;
	if (t.k == target::kind::reference)
		ref = t.ref.get();
	else if (t.k == target::kind::local)
		ref = w.f->locals[t.slot];
	else if (t.k == target::kind::arg)
		ref = w.f->args[t.slot];
	if (!ref || ref->type != ACPI_TYPE_LOCAL_REFERENCE || ref->reference.kind != acpi_reference_class::name)
		return AE_AML_OPERAND_TYPE;
	*out = ref->reference.node;
	return AE_OK;
}

acpi_status result_to(walk &w, const u8 *&p, const u8 *end, acpi_operand_object *result, acpi_operand_object **out)
{
	target t;
	if (acpi_status status = parse_target(w, p, end, &t, false); ACPI_FAILURE(status)) {
		remove_reference(result);
		return status;
	}
	if (acpi_status status = store_to(w, t, result); ACPI_FAILURE(status)) {
		remove_reference(result);
		return status;
	}
	*out = result;
	return AE_OK;
}

acpi_status integer_result(walk &w, const u8 *&p, const u8 *end, u64 value, acpi_operand_object **out, bool has_target)
{
	acpi_operand_object *result = create_integer(value & integer_mask());
	if (!result)
		return AE_NO_MEMORY;
	if (!has_target) {
		*out = result;
		return AE_OK;
	}
	return result_to(w, p, end, result, out);
}

// Store and CopyObject: as a term (out null) or as an operand, whose
// value is the value stored.
acpi_status give_value(Held &value, acpi_operand_object **out)
{
	if (out)
		*out = value.release();
	return AE_OK;
}

acpi_status store_or_copy(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	Held value;
	if (acpi_status status = operand(w, p, end, value.out()); ACPI_FAILURE(status))
		return status;
	if (!value.get())
		return AE_AML_NO_OPERAND;
	target t;
	if (acpi_status status = parse_target(w, p, end, &t, true); ACPI_FAILURE(status))
		return status;
	if (op == 0x9d && t.k == target::kind::node) {
		// CopyObject replaces the named object, type and all.
		struct acpi_namespace_node *node = resolve_alias(t.node);
		if (node->type > ACPI_TYPE_PACKAGE && node->type != ACPI_TYPE_ANY) {
			if (acpi_status status = store_to_node(node, value.get()); ACPI_FAILURE(status))
				return status;
			return give_value(value, out);
		}
		acpi_operand_object *copy = nullptr;
		if (acpi_status status = copy_data_object(value.get(), &copy); ACPI_FAILURE(status))
			return status;
		attach_object(node, copy, copy->type <= ACPI_TYPE_PACKAGE ? copy->type : ACPI_TYPE_ANY);
		return give_value(value, out);
	}
	if (t.k == target::kind::local && value->type == ACPI_TYPE_LOCAL_REFERENCE) {
		// A reference stored in a local stays a reference.
		remove_reference(w.f->locals[t.slot]);
		if (out)
			add_reference(value.get());
		w.f->locals[t.slot] = value.get();
		if (!out)
			value.release();
		return give_value(value, out);
	}
	if (acpi_status status = store_to(w, t, value.get()); ACPI_FAILURE(status))
		return status;
	return give_value(value, out);
}

} // namespace acpi_interp::executor
