// The integer, logical and reference operators: Divide, the bit
// operators, Increment and Decrement, the logical operators, the BCD
// conversions, and Index, DerefOf, RefOf, CondRefOf and ObjectType. The
// two-operand arithmetic, on the path of most recursion, is in psexec.cpp.
#include "psexec.h"

namespace acpi_interp::executor {

acpi_status divide_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	u64 a = 0, b = 0;
	if (acpi_status status = integer_operand(w, p, end, &a); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = integer_operand(w, p, end, &b); ACPI_FAILURE(status))
		return status;
	if (!b)
		return AE_AML_DIVIDE_BY_ZERO;
	Held remainder;
	if (acpi_status status = integer_result(w, p, end, a % b, remainder.out(), true); ACPI_FAILURE(status))
		return status;
	return integer_result(w, p, end, a / b, out, true);
}

// Not, FindSetLeftBit and FindSetRightBit.
acpi_status bit_operator(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	u64 a = 0;
	if (acpi_status status = integer_operand(w, p, end, &a); ACPI_FAILURE(status))
		return status;
	u64 r = 0;
	if (op == 0x80) {
		r = ~a;
	} else if (a) {
		r = op == 0x81 ? 64 - static_cast<u64>(__builtin_clzll(a)) : static_cast<u64>(__builtin_ctzll(a)) + 1;
	}
	return integer_result(w, p, end, r, out, true);
}

// Increment and Decrement.
acpi_status increment_operator(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	target t;
	if (acpi_status status = parse_target(w, p, end, &t, true); ACPI_FAILURE(status))
		return status;
	Held value;
	if (acpi_status status = target_value(w, t, value.out()); ACPI_FAILURE(status))
		return status;
	u64 v = 0;
	if (acpi_status status = to_integer(value.get(), &v, false); ACPI_FAILURE(status))
		return status;
	Held result(create_integer((op == 0x75 ? v + 1 : v - 1) & integer_mask()));
	if (!result.get())
		return AE_NO_MEMORY;
	if (acpi_status status = store_to(w, t, result.get()); ACPI_FAILURE(status))
		return status;
	*out = result.release();
	return AE_OK;
}

// LAnd and LOr.
acpi_status logical_operator(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	u64 a = 0, b = 0;
	if (acpi_status status = integer_operand(w, p, end, &a); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = integer_operand(w, p, end, &b); ACPI_FAILURE(status))
		return status;
	const bool r = op == 0x90 ? (a && b) : (a || b);
	return integer_result(w, p, end, r ? ones() : 0, out, false);
}

acpi_status logical_not_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	u64 a = 0;
	if (acpi_status status = integer_operand(w, p, end, &a); ACPI_FAILURE(status))
		return status;
	return integer_result(w, p, end, a ? 0 : ones(), out, false);
}

// LEqual, LGreater and LLess.
acpi_status logical_compare_operator(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	Held a, b;
	if (acpi_status status = value_operand(w, p, end, a.out()); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = value_operand(w, p, end, b.out()); ACPI_FAILURE(status))
		return status;
	int c = 0;
	if (acpi_status status = compare(a.get(), b.get(), &c); ACPI_FAILURE(status))
		return status;
	const bool r = op == 0x93 ? c == 0 : op == 0x94 ? c > 0 : c < 0;
	return integer_result(w, p, end, r ? ones() : 0, out, false);
}

acpi_status to_bcd(u64 v, u64 *out)
{
	u64 r = 0;
	for (u32 shift = 0; v && shift < 64; shift += 4) {
		r |= (v % 10) << shift;
		v /= 10;
	}
	if (v)
		return AE_AML_NUMERIC_OVERFLOW;
	*out = r;
	return AE_OK;
}

acpi_status from_bcd(u64 v, u64 *out)
{
	u64 r = 0, scale = 1;
	for (u32 shift = 0; shift < 64; shift += 4) {
		const u64 digit = (v >> shift) & 0xf;
		if (digit > 9)
			return AE_AML_NUMERIC_OVERFLOW;
		r += digit * scale;
		scale *= 10;
	}
	*out = r;
	return AE_OK;
}

// FromBCD and ToBCD.
acpi_status bcd_operator(walk &w, u8 ext, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	u64 v = 0, r = 0;
	if (acpi_status status = integer_operand(w, p, end, &v); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = ext == 0x28 ? from_bcd(v, &r) : to_bcd(v, &r); ACPI_FAILURE(status))
		return status;
	return integer_result(w, p, end, r, out, true);
}

acpi_status index_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	Held source;
	if (acpi_status status = value_operand(w, p, end, source.out()); ACPI_FAILURE(status))
		return status;
	u64 index = 0;
	if (acpi_status status = integer_operand(w, p, end, &index); ACPI_FAILURE(status))
		return status;
	u64 size = 0;
	if (acpi_status status = size_of(source.get(), &size); ACPI_FAILURE(status))
		return status;
	if (index >= size)
		return source->type == ACPI_TYPE_PACKAGE ? AE_AML_PACKAGE_LIMIT : AE_AML_BUFFER_LIMIT;
	acpi_operand_object *ref = create_object(ACPI_TYPE_LOCAL_REFERENCE);
	if (!ref)
		return AE_NO_MEMORY;
	ref->reference.kind = acpi_reference_class::index;
	ref->reference.target = source.release();
	ref->reference.index = static_cast<u32>(index);
	return result_to(w, p, end, ref, out);
}

acpi_status deref_of_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	Held ref;
	if (acpi_status status = operand(w, p, end, ref.out()); ACPI_FAILURE(status))
		return status;
	if (!ref.get())
		return AE_AML_NO_OPERAND;
	if (ref->type == ACPI_TYPE_STRING) {
		struct acpi_namespace_node *node = lookup_text(w.scope, ref->string.pointer);
		if (!node)
			return AE_NOT_FOUND;
		return node_value(node, out);
	}
	if (ref->type != ACPI_TYPE_LOCAL_REFERENCE)
		return AE_AML_OPERAND_TYPE;
	return dereference(ref.get(), out);
}

acpi_status ref_of_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	target t;
	if (acpi_status status = parse_target(w, p, end, &t, true); ACPI_FAILURE(status))
		return status;
	if (t.k == target::kind::reference) {
		*out = t.ref.release();
		return AE_OK;
	}
	if (t.k == target::kind::local || t.k == target::kind::arg) {
		acpi_operand_object *held = t.k == target::kind::local ? w.f->locals[t.slot] : w.f->args[t.slot];
		if (!held || held->type != ACPI_TYPE_LOCAL_REFERENCE)
			return AE_AML_OPERAND_TYPE;
		add_reference(held);
		*out = held;
		return AE_OK;
	}
	// A value (a constant, what an expression gave) has no reference.
	if (t.k != target::kind::debug && t.k != target::kind::node)
		return AE_AML_OPERAND_TYPE;
	acpi_operand_object *ref = create_object(ACPI_TYPE_LOCAL_REFERENCE);
	if (!ref)
		return AE_NO_MEMORY;
	if (t.k == target::kind::debug) {
		ref->reference.kind = acpi_reference_class::debug;
	} else {
		ref->reference.kind = acpi_reference_class::name;
		ref->reference.node = t.node;
	}
	*out = ref;
	return AE_OK;
}

acpi_status cond_ref_of_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	// CondRefOf: a missing name is no fault here.
	if (p < end && aml_rules::starts_name(*p)) {
		const u8 *save = p;
		aml_rules::name_path path{};
		if (acpi_status status = name_at(p, end, &path); ACPI_FAILURE(status))
			return status;
		if (!lookup(w.scope, path, true)) {
			target sink;
			if (acpi_status status = parse_target(w, p, end, &sink, false); ACPI_FAILURE(status))
				return status;
			return integer_result(w, p, end, 0, out, false);
		}
		p = save;
	}
	target t;
	if (acpi_status status = parse_target(w, p, end, &t, true); ACPI_FAILURE(status))
		return status;
	Held ref(create_object(ACPI_TYPE_LOCAL_REFERENCE));
	if (!ref.get())
		return AE_NO_MEMORY;
	if (t.k == target::kind::node) {
		ref->reference.kind = acpi_reference_class::name;
		ref->reference.node = t.node;
	} else if (t.k == target::kind::reference) {
		*ref.out() = t.ref.release();
	} else {
		target sink;
		if (acpi_status status = parse_target(w, p, end, &sink, false); ACPI_FAILURE(status))
			return status;
		return integer_result(w, p, end, 0, out, false);
	}
	target dest;
	if (acpi_status status = parse_target(w, p, end, &dest, false); ACPI_FAILURE(status))
		return status;
	if (dest.k == target::kind::local || dest.k == target::kind::arg) {
		acpi_operand_object **slot = dest.k == target::kind::local ? &w.f->locals[dest.slot]
									   : &w.f->args[dest.slot];
		remove_reference(*slot);
		*slot = ref.release();
	} else if (dest.k != target::kind::none) {
		if (acpi_status status = store_to(w, dest, ref.get()); ACPI_FAILURE(status))
			return status;
	}
	return integer_result(w, p, end, ones(), out, false);
}

acpi_object_type object_type_code(acpi_object_type t)
{
	switch (t) {
	case ACPI_TYPE_LOCAL_REGION_FIELD:
	case ACPI_TYPE_LOCAL_BANK_FIELD:
	case ACPI_TYPE_LOCAL_INDEX_FIELD:
		return ACPI_TYPE_FIELD_UNIT;
	default:
		return t <= ACPI_TYPE_EXTERNAL_MAX ? t : ACPI_TYPE_ANY;
	}
}

// The type of what a SuperName names (ObjectType).
acpi_status type_of(walk &w, target &t, u64 *out)
{
	switch (t.k) {
	case target::kind::debug:
		*out = ACPI_TYPE_DEBUG_OBJECT;
		return AE_OK;
	case target::kind::node:
		*out = object_type_code(resolve_alias(t.node)->type);
		return AE_OK;
	case target::kind::local:
	case target::kind::arg: {
		acpi_operand_object *held = t.k == target::kind::local ? w.f->locals[t.slot] : w.f->args[t.slot];
		if (!held) {
			*out = ACPI_TYPE_ANY;
			return AE_OK;
		}
		if (held->type == ACPI_TYPE_LOCAL_REFERENCE && held->reference.kind == acpi_reference_class::name) {
			*out = object_type_code(resolve_alias(held->reference.node)->type);
			return AE_OK;
		}
		if (held->type == ACPI_TYPE_LOCAL_REFERENCE) {
			Held value;
			if (acpi_status status = dereference(held, value.out()); ACPI_FAILURE(status))
				return status;
			*out = object_type_code(value->type);
			return AE_OK;
		}
		*out = object_type_code(held->type);
		return AE_OK;
	}
	case target::kind::value:
		*out = object_type_code(t.ref->type);
		return AE_OK;
	case target::kind::reference: {
		if (t.ref->reference.kind == acpi_reference_class::name) {
			*out = object_type_code(resolve_alias(t.ref->reference.node)->type);
			return AE_OK;
		}
		Held value;
		if (acpi_status status = dereference(t.ref.get(), value.out()); ACPI_FAILURE(status))
			return status;
		*out = object_type_code(value->type);
		return AE_OK;
	}
	default:
		return AE_AML_OPERAND_TYPE;
	}
}

acpi_status object_type_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	target t;
	if (acpi_status status = parse_target(w, p, end, &t, true); ACPI_FAILURE(status))
		return status;
	u64 type = 0;
	if (acpi_status status = type_of(w, t, &type); ACPI_FAILURE(status))
		return status;
	return integer_result(w, p, end, type, out, false);
}

} // namespace acpi_interp::executor
