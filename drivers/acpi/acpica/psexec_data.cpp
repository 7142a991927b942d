// Data objects and the operators on data: integer and string constants,
// buffers and packages as the AML lists them, locals and arguments read as
// values, and the operators that compare, join, cut, search and convert
// strings, buffers and packages.
#include "psexec.h"

#include <varno/kernel.h>
#include <varno/string.h>

namespace acpi_interp::executor {

// Zero, One, Ones and the prefixed integers; the opcode is read again.
acpi_status integer_constant(const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	const u8 *at = p - 1;
	u64 v = 0;
	u32 used = 0;
	if (!aml_rules::integer_constant(at, static_cast<u32>(end - at), &v, &used))
		return AE_AML_NO_OPERAND;
	p = at + used;
	*out = create_integer(v & integer_mask());
	return *out ? AE_OK : AE_NO_MEMORY;
}

acpi_status string_literal(const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	const u8 *s = p;
	while (p < end && *p)
		p++;
	if (p >= end)
		return AE_AML_STRING_LIMIT;
	*out = create_string(reinterpret_cast<const char *>(s), static_cast<u32>(p - s));
	p++;
	return *out ? AE_OK : AE_NO_MEMORY;
}

acpi_status package_element(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	if (p < end && aml_rules::starts_name(*p)) {
		// A name: looked up when the package is read, not now.
		const u8 *start = p;
		aml_rules::name_path path{};
		if (acpi_status status = name_at(p, end, &path); ACPI_FAILURE(status))
			return status;
		acpi_operand_object *ref = create_object(ACPI_TYPE_LOCAL_REFERENCE);
		if (!ref)
			return AE_NO_MEMORY;
		ref->reference.kind = acpi_reference_class::unresolved;
		ref->reference.node = w.scope;
		ref->reference.aml = start;
		ref->reference.aml_length = static_cast<u32>(p - start);
		*out = ref;
		return AE_OK;
	}
	return operand(w, p, end, out);
}

acpi_status build_package(walk &w, const u8 *&p, const u8 *end, bool variable, acpi_operand_object **out)
{
	const u8 *pend = nullptr;
	if (acpi_status status = pkg_end(p, end, &pend); ACPI_FAILURE(status))
		return status;
	u64 count = 0;
	if (variable) {
		if (acpi_status status = integer_operand(w, p, pend, &count); ACPI_FAILURE(status))
			return status;
	} else {
		u8 n = 0;
		if (acpi_status status = byte_at(p, pend, &n); ACPI_FAILURE(status))
			return status;
		count = n;
	}
	// Elements listed beyond the count are dropped; a count beyond what
	// the block could hold is refused.
	if (count > 0x10000)
		return AE_AML_PACKAGE_LIMIT;
	Held package(create_package(static_cast<u32>(count)));
	if (!package.get())
		return AE_NO_MEMORY;
	u32 i = 0;
	while (p < pend) {
		acpi_operand_object *element = nullptr;
		if (acpi_status status = package_element(w, p, pend, &element); ACPI_FAILURE(status))
			return status;
		if (i < count)
			package->package.elements[i] = element;
		else
			remove_reference(element);
		i++;
	}
	p = pend;
	*out = package.release();
	return AE_OK;
}

acpi_status build_buffer(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	const u8 *pend = nullptr;
	if (acpi_status status = pkg_end(p, end, &pend); ACPI_FAILURE(status))
		return status;
	u64 size = 0;
	if (acpi_status status = integer_operand(w, p, pend, &size); ACPI_FAILURE(status))
		return status;
	const u32 listed = static_cast<u32>(pend - p);
	if (size > 0x100000)
		return AE_AML_BUFFER_LIMIT;
	// A buffer is as long as its size says, or as its initialiser.
	const u32 length = max(static_cast<u32>(size), listed);
	acpi_operand_object *buffer = create_buffer(length);
	if (!buffer)
		return AE_NO_MEMORY;
	memcpy(buffer->buffer.pointer, p, listed);
	p = pend;
	*out = buffer;
	return AE_OK;
}

acpi_status local_value(walk &w, u8 op, acpi_operand_object **out)
{
	if (!w.f)
		return AE_AML_OPERAND_TYPE;
	acpi_operand_object *held = w.f->locals[op - 0x60];
	if (!held) {
		if (acpi_gbl_enable_interpreter_slack) {
			*out = create_integer(0);
			return *out ? AE_OK : AE_NO_MEMORY;
		}
		return AE_AML_UNINITIALIZED_LOCAL;
	}
	add_reference(held);
	*out = held;
	return AE_OK;
}

acpi_status arg_value(walk &w, u8 op, acpi_operand_object **out)
{
	if (!w.f)
		return AE_AML_OPERAND_TYPE;
	acpi_operand_object *held = w.f->args[op - 0x68];
	if (!held)
		return AE_AML_UNINITIALIZED_ARG;
	// An argument passed by reference reads as what it refers to.
	if (held->type == ACPI_TYPE_LOCAL_REFERENCE && held->reference.kind == acpi_reference_class::name &&
	    resolve_alias(held->reference.node)->type <= ACPI_TYPE_PACKAGE)
		return dereference(held, out);
	add_reference(held);
	*out = held;
	return AE_OK;
}

acpi_status size_of(acpi_operand_object *o, u64 *out)
{
	switch (o->type) {
	case ACPI_TYPE_STRING: *out = o->string.length; return AE_OK;
	case ACPI_TYPE_BUFFER: *out = o->buffer.length; return AE_OK;
	case ACPI_TYPE_PACKAGE: *out = o->package.count; return AE_OK;
	default: return AE_AML_OPERAND_TYPE;
	}
}

// Compares a with b converted to a's type: <0, 0, >0.
acpi_status compare(acpi_operand_object *a, acpi_operand_object *b, int *out)
{
	if (a->type == ACPI_TYPE_INTEGER) {
		u64 y = 0;
		if (acpi_status status = to_integer(b, &y, false); ACPI_FAILURE(status))
			return status;
		const u64 x = a->integer.value & integer_mask();
		*out = x < y ? -1 : x > y ? 1 : 0;
		return AE_OK;
	}
	const u8 *x = nullptr;
	u32 xl = 0;
	Held converted;
	if (a->type == ACPI_TYPE_STRING) {
		x = reinterpret_cast<const u8 *>(a->string.pointer);
		xl = a->string.length;
		if (acpi_status status = b->type == ACPI_TYPE_STRING ? (add_reference(b), *converted.out() = b, AE_OK)
								     : to_hex_string(b, converted.out());
		    ACPI_FAILURE(status))
			return status;
	} else if (a->type == ACPI_TYPE_BUFFER) {
		x = a->buffer.pointer;
		xl = a->buffer.length;
		if (acpi_status status = to_buffer(b, converted.out()); ACPI_FAILURE(status))
			return status;
	} else {
		return AE_AML_OPERAND_TYPE;
	}
	const u8 *y = converted->type == ACPI_TYPE_STRING ? reinterpret_cast<const u8 *>(converted->string.pointer)
							  : converted->buffer.pointer;
	const u32 yl = converted->type == ACPI_TYPE_STRING ? converted->string.length : converted->buffer.length;
	const int c = memcmp(x, y, min(xl, yl));
	*out = c ? c : (xl < yl ? -1 : xl > yl ? 1 : 0);
	return AE_OK;
}

acpi_status concatenate(acpi_operand_object *a, acpi_operand_object *b, acpi_operand_object **out)
{
	*out = nullptr;
	if (a->type == ACPI_TYPE_STRING) {
		Held bs;
		if (b->type == ACPI_TYPE_STRING) {
			add_reference(b);
			*bs.out() = b;
		} else if (acpi_status status = to_hex_string(b, bs.out()); ACPI_FAILURE(status)) {
			return status;
		}
		acpi_operand_object *r = create_string(nullptr, a->string.length + bs->string.length);
		if (!r)
			return AE_NO_MEMORY;
		memcpy(r->string.pointer, a->string.pointer, a->string.length);
		memcpy(r->string.pointer + a->string.length, bs->string.pointer, bs->string.length);
		*out = r;
		return AE_OK;
	}
	Held ab, bb;
	if (acpi_status status = to_buffer(a, ab.out()); ACPI_FAILURE(status))
		return status;
	if (a->type == ACPI_TYPE_INTEGER) {
		u64 v = 0;
		if (acpi_status status = to_integer(b, &v, false); ACPI_FAILURE(status))
			return status;
		acpi_operand_object tmp{};
		tmp.type = ACPI_TYPE_INTEGER;
		tmp.reference_count = 2;
		tmp.integer.value = v;
		if (acpi_status status = to_buffer(&tmp, bb.out()); ACPI_FAILURE(status))
			return status;
	} else if (acpi_status status = to_buffer(b, bb.out()); ACPI_FAILURE(status)) {
		return status;
	}
	acpi_operand_object *r = create_buffer(ab->buffer.length + bb->buffer.length);
	if (!r)
		return AE_NO_MEMORY;
	memcpy(r->buffer.pointer, ab->buffer.pointer, ab->buffer.length);
	memcpy(r->buffer.pointer + ab->buffer.length, bb->buffer.pointer, bb->buffer.length);
	*out = r;
	return AE_OK;
}

// The length of a resource template without its end tag (two bytes,
// 0x79 and the checksum); AE_AML_OPERAND_TYPE for one without.
acpi_status template_body(acpi_operand_object *b, u32 *length)
{
	if (b->type != ACPI_TYPE_BUFFER)
		return AE_AML_OPERAND_TYPE;
	if (b->buffer.length < 2 || b->buffer.pointer[b->buffer.length - 2] != 0x79)
		return AE_AML_OPERAND_TYPE;
	*length = b->buffer.length - 2;
	return AE_OK;
}

acpi_status match_one(u8 op, acpi_operand_object *element, acpi_operand_object *value, bool *out)
{
	if (op == 0) {
		*out = true;
		return AE_OK;
	}
	if (!element || element->type > ACPI_TYPE_BUFFER) {
		*out = false;
		return AE_OK;
	}
	int c = 0;
	if (acpi_status status = compare(element, value, &c); ACPI_FAILURE(status)) {
		*out = false;
		return AE_OK;
	}
	switch (op) {
	case 1: *out = c == 0; break;
	case 2: *out = c <= 0; break;
	case 3: *out = c < 0; break;
	case 4: *out = c >= 0; break;
	case 5: *out = c > 0; break;
	default: return AE_AML_OPERAND_VALUE;
	}
	return AE_OK;
}

// Concatenate and ConcatenateResTemplate.
acpi_status concatenate_operator(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	Held a, b;
	if (acpi_status status = value_operand(w, p, end, a.out()); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = value_operand(w, p, end, b.out()); ACPI_FAILURE(status))
		return status;
	Held r;
	if (op == 0x73) {
		if (acpi_status status = concatenate(a.get(), b.get(), r.out()); ACPI_FAILURE(status))
			return status;
	} else {
		u32 al = 0, bl = 0;
		if (acpi_status status = template_body(a.get(), &al); ACPI_FAILURE(status))
			return status;
		if (acpi_status status = template_body(b.get(), &bl); ACPI_FAILURE(status))
			return status;
		*r.out() = create_buffer(al + bl + 2);
		if (!r.get())
			return AE_NO_MEMORY;
		memcpy(r->buffer.pointer, a->buffer.pointer, al);
		memcpy(r->buffer.pointer + al, b->buffer.pointer, bl);
		r->buffer.pointer[al + bl] = 0x79;
		r->buffer.pointer[al + bl + 1] = 0;
	}
	return result_to(w, p, end, r.release(), out);
}

acpi_status size_of_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	target t;
	if (acpi_status status = parse_target(w, p, end, &t, true); ACPI_FAILURE(status))
		return status;
	Held value;
	if (acpi_status status = target_value(w, t, value.out()); ACPI_FAILURE(status))
		return status;
	u64 n = 0;
	if (acpi_status status = size_of(value.get(), &n); ACPI_FAILURE(status))
		return status;
	return integer_result(w, p, end, n, out, false);
}

acpi_status match_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	Held package;
	if (acpi_status status = value_operand(w, p, end, package.out()); ACPI_FAILURE(status))
		return status;
	u8 op1 = 0, op2 = 0;
	Held v1, v2;
	if (acpi_status status = byte_at(p, end, &op1); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = value_operand(w, p, end, v1.out()); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = byte_at(p, end, &op2); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = value_operand(w, p, end, v2.out()); ACPI_FAILURE(status))
		return status;
	u64 start = 0;
	if (acpi_status status = integer_operand(w, p, end, &start); ACPI_FAILURE(status))
		return status;
	if (package->type != ACPI_TYPE_PACKAGE)
		return AE_AML_OPERAND_TYPE;
	if (start >= package->package.count)
		return AE_AML_PACKAGE_LIMIT;
	for (u64 i = start; i < package->package.count; i++) {
		acpi_operand_object *element = package->package.elements[i];
		bool m1 = false, m2 = false;
		if (acpi_status status = match_one(op1, element, v1.get(), &m1); ACPI_FAILURE(status))
			return status;
		if (acpi_status status = match_one(op2, element, v2.get(), &m2); ACPI_FAILURE(status))
			return status;
		if (m1 && m2)
			return integer_result(w, p, end, i, out, false);
	}
	return integer_result(w, p, end, ones(), out, false);
}

acpi_status mid_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	Held source;
	if (acpi_status status = value_operand(w, p, end, source.out()); ACPI_FAILURE(status))
		return status;
	u64 index = 0, length = 0;
	if (acpi_status status = integer_operand(w, p, end, &index); ACPI_FAILURE(status))
		return status;
	if (acpi_status status = integer_operand(w, p, end, &length); ACPI_FAILURE(status))
		return status;
	Held r;
	if (source->type == ACPI_TYPE_STRING) {
		const u64 n = index >= source->string.length ? 0 : min(length, source->string.length - index);
		*r.out() = create_string(source->string.pointer + (n ? index : 0), static_cast<u32>(n));
	} else {
		Held b;
		if (acpi_status status = to_buffer(source.get(), b.out()); ACPI_FAILURE(status))
			return status;
		const u64 n = index >= b->buffer.length ? 0 : min(length, b->buffer.length - index);
		*r.out() = create_buffer(static_cast<u32>(n));
		if (r.get() && n)
			memcpy(r->buffer.pointer, b->buffer.pointer + index, n);
	}
	if (!r.get())
		return AE_NO_MEMORY;
	return result_to(w, p, end, r.release(), out);
}

// ToBuffer, ToDecimalString, ToHexString and ToInteger.
acpi_status conversion_operator(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	Held source;
	if (acpi_status status = value_operand(w, p, end, source.out()); ACPI_FAILURE(status))
		return status;
	Held r;
	acpi_status status = AE_OK;
	if (op == 0x96) {
		status = to_buffer(source.get(), r.out());
	} else if (op == 0x97) {
		status = to_decimal_string(source.get(), r.out());
	} else if (op == 0x98) {
		status = to_hex_string(source.get(), r.out());
	} else {
		u64 v = 0;
		status = to_integer(source.get(), &v, true);
		if (ACPI_SUCCESS(status)) {
			*r.out() = create_integer(v);
			status = r.get() ? AE_OK : AE_NO_MEMORY;
		}
	}
	if (ACPI_FAILURE(status))
		return status;
	return result_to(w, p, end, r.release(), out);
}

acpi_status to_string_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	Held source;
	if (acpi_status status = value_operand(w, p, end, source.out()); ACPI_FAILURE(status))
		return status;
	u64 limit = 0;
	if (acpi_status status = integer_operand(w, p, end, &limit); ACPI_FAILURE(status))
		return status;
	Held b;
	if (acpi_status status = to_buffer(source.get(), b.out()); ACPI_FAILURE(status))
		return status;
	u32 n = 0;
	while (n < b->buffer.length && n < limit && b->buffer.pointer[n])
		n++;
	acpi_operand_object *r = create_string(reinterpret_cast<const char *>(b->buffer.pointer), n);
	if (!r)
		return AE_NO_MEMORY;
	return result_to(w, p, end, r, out);
}

} // namespace acpi_interp::executor
