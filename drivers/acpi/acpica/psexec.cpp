// The AML executor: runs definition blocks at load (creating their named
// objects and running their table-level code) and method bodies, reading
// the AML directly. Every read stays within the bytes of the block or
// method; every loop, call and nesting is bounded; a fault of the AML
// ends the method with an AE_AML_* status and a message.
//
// Called and returns with the namespace lock held.
//
// Its files: this one reads terms and operands, runs the control flow,
// calls and runs methods and loads blocks; psexec_store.cpp holds values
// and stores, psexec_data.cpp the data objects and their operators,
// psexec_operators.cpp the integer, logical and reference operators,
// psexec_define.cpp the named objects, psexec_os.cpp what reaches the OS
// layer. psexec.h is their shared interface.
#include "psexec.h"

#include <acpi/acpiosxf.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace acpi_interp {

// Method calls running now, in every task (one that sleeps in AML keeps
// its count while the lock is let go).
u32 call_depth_now = 0; // namespace_mutex

namespace executor {
namespace {

// The kit's release as Revision gives it.
constexpr u64 kit_revision = 0x20140424;

} // namespace

void print_path_error(const char *what, const aml_rules::name_path &path, acpi_status status)
{
	char text[aml_rules::name_size * 8 + 8];
	u32 used = 0;
	for (u32 i = 0; i < path.segment_count && i < 8; i++) {
		if (i)
			text[used++] = '.';
		memcpy(text + used, path.segments + i * aml_rules::name_size, aml_rules::name_size);
		used += aml_rules::name_size;
	}
	text[used] = '\0';
	printk(KERN_ERR "ACPI Error: %s [%s%s] (%s)\n", what, path.root ? "\\" : "", text,
	       acpi_format_exception(status));
}

acpi_status integer_operand(walk &w, const u8 *&p, const u8 *end, u64 *value)
{
	Held object;
	if (acpi_status status = operand(w, p, end, object.out()); ACPI_FAILURE(status))
		return status;
	if (!object.get())
		return AE_AML_NO_OPERAND;
	return to_integer(object.get(), value, false);
}

namespace {

// The operators that compute a value (Type 2 opcodes and the data
// objects) besides the two-operand arithmetic, with op the first byte
// already taken.
noinline acpi_status other_expression(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	*out = nullptr;
	switch (op) {
	case 0x00: case 0x01: case 0xff: case 0x0a: case 0x0b: case 0x0c: case 0x0e:
		return integer_constant(p, end, out);
	case 0x0d:
		return string_literal(p, end, out);
	case 0x11:
		return build_buffer(w, p, end, out);
	case 0x12:
	case 0x13:
		return build_package(w, p, end, op == 0x13, out);
	case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: case 0x66: case 0x67:
		return local_value(w, op, out);
	case 0x68: case 0x69: case 0x6a: case 0x6b: case 0x6c: case 0x6d: case 0x6e:
		return arg_value(w, op, out);
	case 0x78:
		return divide_operator(w, p, end, out);
	case 0x80: case 0x81: case 0x82:
		return bit_operator(w, op, p, end, out);
	case 0x75: case 0x76:
		return increment_operator(w, op, p, end, out);
	case 0x90: case 0x91:
		return logical_operator(w, op, p, end, out);
	case 0x92:
		return logical_not_operator(w, p, end, out);
	case 0x93: case 0x94: case 0x95:
		return logical_compare_operator(w, op, p, end, out);
	case 0x73: case 0x84:
		return concatenate_operator(w, op, p, end, out);
	case 0x87:
		return size_of_operator(w, p, end, out);
	case 0x88:
		return index_operator(w, p, end, out);
	case 0x83:
		return deref_of_operator(w, p, end, out);
	case 0x71:
		return ref_of_operator(w, p, end, out);
	case 0x8e:
		return object_type_operator(w, p, end, out);
	case 0x89:
		return match_operator(w, p, end, out);
	case 0x9e:
		return mid_operator(w, p, end, out);
	case 0x96: case 0x97: case 0x98: case 0x99:
		return conversion_operator(w, op, p, end, out);
	case 0x9c:
		return to_string_operator(w, p, end, out);
	case 0x5b: {
		u8 ext = 0;
		if (acpi_status status = byte_at(p, end, &ext); ACPI_FAILURE(status))
			return status;
		switch (ext) {
		case 0x30:
			*out = create_integer(kit_revision);
			return *out ? AE_OK : AE_NO_MEMORY;
		case 0x33: {
			// 100-nanosecond ticks.
			*out = create_integer(acpi_os_get_timer() & integer_mask());
			return *out ? AE_OK : AE_NO_MEMORY;
		}
		case 0x12:
			return cond_ref_of_operator(w, p, end, out);
		case 0x23:
			return acquire_operator(w, p, end, out);
		case 0x25:
			return wait_operator(w, p, end, out);
		case 0x28: case 0x29:
			return bcd_operator(w, ext, p, end, out);
		case 0x1f:
		case 0x20:
		case 0x2a:
			printk(KERN_ERR "ACPI Error: Load and Unload from AML are not supported\n");
			return AE_SUPPORT;
		default:
			printk(KERN_ERR "ACPI Error: Unknown extended opcode 0x5b 0x%02x\n", ext);
			return AE_AML_BAD_OPCODE;
		}
	}
	case 0x70:
	case 0x9d:
		return store_or_copy(w, op, p, end, out);
	default:
		printk(KERN_ERR "ACPI Error: Unknown opcode 0x%02x as an operand\n", op);
		return AE_AML_BAD_OPCODE;
	}
}

acpi_status expression(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	*out = nullptr;
	switch (op) {
	case 0x72: case 0x74: case 0x77: case 0x79: case 0x7a: case 0x7b: case 0x7c: case 0x7d: case 0x7e:
	case 0x7f: case 0x85: {
		u64 a = 0, b = 0;
		if (acpi_status status = integer_operand(w, p, end, &a); ACPI_FAILURE(status))
			return status;
		if (acpi_status status = integer_operand(w, p, end, &b); ACPI_FAILURE(status))
			return status;
		u64 r = 0;
		switch (op) {
		case 0x72: r = a + b; break;
		case 0x74: r = a - b; break;
		case 0x77: r = a * b; break;
		case 0x79: r = b >= 64 ? 0 : a << b; break;
		case 0x7a: r = b >= 64 ? 0 : a >> b; break;
		case 0x7b: r = a & b; break;
		case 0x7c: r = ~(a & b); break;
		case 0x7d: r = a | b; break;
		case 0x7e: r = ~(a | b); break;
		case 0x7f: r = a ^ b; break;
		case 0x85:
			if (!b)
				return AE_AML_DIVIDE_BY_ZERO;
			r = a % b;
			break;
		}
		return integer_result(w, p, end, r, out, true);
	}
	default:
		return other_expression(w, op, p, end, out);
	}
}

} // namespace

acpi_status operand(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	*out = nullptr;
	Nest nest(w);
	if (nest.too_deep())
		return AE_AML_CIRCULAR_REFERENCE;
	if (p >= end)
		return AE_AML_NO_OPERAND;
	const u8 op = *p;
	if (aml_rules::starts_name(op)) {
		aml_rules::name_path path{};
		if (acpi_status status = name_at(p, end, &path); ACPI_FAILURE(status))
			return status;
		struct acpi_namespace_node *node = lookup(w.scope, path, true);
		if (!node) {
			print_path_error("Namespace lookup failure", path, AE_NOT_FOUND);
			return AE_NOT_FOUND;
		}
		node = resolve_alias(node);
		if (node->type == ACPI_TYPE_METHOD)
			return call_method(w, node, p, end, out);
		return node_value(node, out);
	}
	p++;
	return expression(w, op, p, end, out);
}

namespace {

acpi_status run_method(walk &caller, struct acpi_namespace_node *node, acpi_operand_object **args, u32 arg_count,
		       acpi_operand_object **out);

} // namespace

acpi_status call_method(walk &w, struct acpi_namespace_node *node, const u8 *&p, const u8 *end,
			acpi_operand_object **out)
{
	acpi_operand_object *method = node->object;
	acpi_operand_object *args[7] = {};
	const u32 count = method->method.arg_count;
	acpi_status status = AE_OK;
	for (u32 i = 0; i < count && ACPI_SUCCESS(status); i++) {
		// A name of a device or the like passes a reference; data
		// objects pass their value.
		status = operand(w, p, end, &args[i]);
	}
	if (ACPI_SUCCESS(status))
		status = run_method(w, node, args, count, out);
	for (u32 i = 0; i < count; i++)
		remove_reference(args[i]);
	return status;
}

namespace {

// If, with the Else that follows it.
acpi_status if_term(walk &w, const u8 *&p, const u8 *end)
{
	const u8 *pend = nullptr;
	if (acpi_status status = pkg_end(p, end, &pend); ACPI_FAILURE(status))
		return status;
	u64 predicate = 0;
	if (acpi_status status = integer_operand(w, p, pend, &predicate); ACPI_FAILURE(status))
		return status;
	acpi_status status = AE_OK;
	if (predicate)
		status = term_list(w, p, pend);
	p = pend;
	if (p < end && *p == 0xa1) {
		p++;
		const u8 *eend = nullptr;
		if (acpi_status s = pkg_end(p, end, &eend); ACPI_FAILURE(s))
			return s;
		if (!predicate && status == AE_OK)
			status = term_list(w, p, eend);
		p = eend;
	}
	return status;
}

// An Else with no If before it: passed over.
acpi_status else_term(const u8 *&p, const u8 *end)
{
	const u8 *pend = nullptr;
	if (acpi_status status = pkg_end(p, end, &pend); ACPI_FAILURE(status))
		return status;
	p = pend;
	return AE_OK;
}

acpi_status while_term(walk &w, const u8 *&p, const u8 *end)
{
	const u8 *pend = nullptr;
	if (acpi_status status = pkg_end(p, end, &pend); ACPI_FAILURE(status))
		return status;
	const u8 *body = p;
	for (u32 iterations = 0;; iterations++) {
		if (iterations > max_loop_iterations) {
			printk(KERN_ERR "ACPI Error: Infinite loop in AML: While beyond %u iterations\n",
			       max_loop_iterations);
			return AE_AML_INFINITE_LOOP;
		}
		p = body;
		u64 predicate = 0;
		if (acpi_status status = integer_operand(w, p, pend, &predicate); ACPI_FAILURE(status))
			return status;
		if (!predicate)
			break;
		const acpi_status status = term_list(w, p, pend);
		if (status == ctrl_break)
			break;
		if (status != AE_OK && status != ctrl_continue)
			return status;
	}
	p = pend;
	return AE_OK;
}

// The terms with the extended prefix, the prefix taken.
acpi_status extended_term(walk &w, const u8 *&p, const u8 *end)
{
	if (p >= end)
		return AE_AML_BAD_OPCODE;
	const u8 ext = *p++;
	switch (ext) {
	case 0x82:
	case 0x83:
	case 0x84:
	case 0x85:
		return define_scope(w, p, end, 0x5b, ext);
	case 0x81:
	case 0x86:
	case 0x87:
		return define_field(w, p, end, ext);
	case 0x80:
		return define_region(w, p, end);
	case 0x88:
		return define_data_region(w, p, end);
	case 0x13:
		return create_buffer_field(w, p, end, 0x13);
	case 0x01:
	case 0x02:
		return define_mutex_or_event(w, ext, p, end);
	case 0x21: case 0x22:
		return stall_or_sleep_term(w, ext, p, end);
	case 0x27:
		return release_term(w, p, end);
	case 0x24: case 0x26:
		return signal_or_reset_term(w, ext, p, end);
	case 0x32:
		return fatal_term(w, p, end);
	default: {
		p -= 2;
		Held discard;
		return operand(w, p, end, discard.out());
	}
	}
}

// The terms other than calls and Return, kept out of line so that the
// frames of the recursion through method calls stay small.
noinline acpi_status other_term(walk &w, const u8 *&p, const u8 *end)
{
	const u8 op = *p;
	p++;
	switch (op) {
	case 0x10:
		return define_scope(w, p, end, op, 0);
	case 0x14:
		return define_method(w, p, end);
	case 0x08:
		return define_name(w, p, end);
	case 0x06:
		return define_alias(w, p, end);
	case 0x15:
		return declare_external(p, end);
	case 0x8a: case 0x8b: case 0x8c: case 0x8d: case 0x8f:
		return create_buffer_field(w, p, end, op);
	case 0xa0:
		return if_term(w, p, end);
	case 0xa1:
		return else_term(p, end);
	case 0xa2:
		return while_term(w, p, end);
	case 0xa3:
	case 0xcc:
		return AE_OK;
	case 0xa5:
		return ctrl_break;
	case 0x9f:
		return ctrl_continue;
	case 0x70:
	case 0x9d:
		return store_or_copy(w, op, p, end, nullptr);
	case 0x86:
		return notify_term(w, p, end);
	case 0x5b:
		return extended_term(w, p, end);
	default: {
		p--;
		Held discard;
		return operand(w, p, end, discard.out());
	}
	}
}

// One term of a term list.
acpi_status term(walk &w, const u8 *&p, const u8 *end)
{
	Nest nest(w);
	if (nest.too_deep())
		return AE_AML_CIRCULAR_REFERENCE;
	const u8 op = *p;
	if (aml_rules::starts_name(op)) {
		acpi_operand_object *discard = nullptr;
		const acpi_status status = operand(w, p, end, &discard);
		remove_reference(discard);
		return status;
	}
	if (op != 0xa4)
		return other_term(w, p, end);
	p++;
	acpi_operand_object *value = nullptr;
	if (acpi_status status = operand(w, p, end, &value); ACPI_FAILURE(status))
		return status;
	if (!w.f || w.loading) {
		remove_reference(value);
		return AE_AML_NO_RETURN_VALUE;
	}
	remove_reference(w.f->return_value);
	w.f->return_value = value;
	return ctrl_return;
}

// A term of a block being loaded that fails is reported and skipped when
// its end is known (a term with a package length); otherwise the rest of
// the block cannot be read.
bool skippable(const u8 *p, const u8 *end, const u8 **next)
{
	u32 at = 0;
	if (p[0] == 0x5b) {
		if (end - p < 2)
			return false;
		switch (p[1]) {
		case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87:
			at = 2;
			break;
		default:
			return false;
		}
	} else {
		switch (p[0]) {
		case 0x10: case 0x14: case 0xa0: case 0xa1: case 0xa2:
			at = 1;
			break;
		default:
			return false;
		}
	}
	u32 length = 0, used = 0;
	if (!aml_rules::pkg_length(p + at, static_cast<u32>(end - p - at), &length, &used))
		return false;
	if (length < used || length > static_cast<u32>(end - p - at))
		return false;
	*next = p + at + length;
	return true;
}

} // namespace

acpi_status term_list(walk &w, const u8 *&p, const u8 *end)
{
	while (p < end) {
		const u8 *start = p;
		const acpi_status status = term(w, p, end);
		if (status == AE_OK)
			continue;
		if (!w.loading || status == ctrl_return || status == ctrl_break || status == ctrl_continue)
			return status;
		const u8 *next = nullptr;
		if (status == AE_NO_MEMORY || !skippable(start, end, &next))
			return status;
		// Table-level code and definitions that fail are passed over.
		p = next;
	}
	return AE_OK;
}

namespace {

// Kept out of line: its path buffer stays off the recursion's frames.
noinline __cold void report_method(struct acpi_namespace_node *node, const char *what,
						   acpi_status status)
{
	char path[128];
	node_path(node, path, sizeof(path));
	printk(KERN_ERR "ACPI Error: Method %s %s (%s)\n", path, what, acpi_format_exception(status));
}

acpi_status run_method(walk &caller, struct acpi_namespace_node *node, acpi_operand_object **args, u32 arg_count,
		       acpi_operand_object **out)
{
	*out = nullptr;
	acpi_operand_object *method = node->object;
	if (caller.call_depth >= max_call_depth || stack_left() < stack_reserve + call_room) {
		report_method(node, "nested too deeply", AE_AML_METHOD_LIMIT);
		return AE_AML_METHOD_LIMIT;
	}
	if (method->method.native_osi) {
		if (arg_count < 1 || !args[0] || args[0]->type != ACPI_TYPE_STRING)
			return AE_AML_OPERAND_TYPE;
		*out = create_integer(osi_supported(args[0]->string.pointer, args[0]->string.length) ? ones() : 0);
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	if (method->method.serialized) {
		while (method->method.owner && method->method.owner != current) {
			WaitRelease release;
			acpi_os_sleep(1);
		}
		method->method.owner = current;
		method->method.depth++;
	}
	// On the heap: the recursion through calls keeps its stack frames small.
	auto *fp = static_cast<frame *>(kzalloc(sizeof(frame), GFP_KERNEL));
	if (!fp)
		return AE_NO_MEMORY;
	frame &f = *fp;
	for (u32 i = 0; i < arg_count && i < 7; i++) {
		add_reference(args[i]);
		f.args[i] = args[i];
	}
	f.temporary_owner = allocate_owner_id();
	walk w{};
	w.scope = node;
	w.f = &f;
	w.owner_id = method->method.owner_id;
	w.loading = false;
	// Nesting counts within one body; calls are bounded by their depth
	// and by the stack.
	w.nesting = 0;
	w.call_depth = caller.call_depth + 1;
	const bool saved_wide = wide_integers;
	wide_integers = method->method.wide;
	call_depth_now++;
	// Kept alive for the run, in case the method's own table goes.
	add_reference(method);
	const u8 *p = method->method.aml;
	acpi_status status = term_list(w, p, method->method.aml + method->method.length);
	call_depth_now--;
	wide_integers = saved_wide;
	if (status == ctrl_return || status == AE_OK) {
		*out = f.return_value;
		f.return_value = nullptr;
		if (!*out && acpi_gbl_enable_interpreter_slack)
			*out = create_integer(0);
		status = AE_OK;
	} else if (status == ctrl_break || status == ctrl_continue) {
		status = AE_AML_NO_WHILE;
	}
	if (ACPI_FAILURE(status) && status != AE_AML_METHOD_LIMIT)
		report_method(node, "parse/execution failed", status);
	remove_reference(f.return_value);
	for (auto *&a : f.args)
		remove_reference(a);
	for (auto *&l : f.locals)
		remove_reference(l);
	if (f.temporary_owner) {
		delete_owned_nodes(f.temporary_owner);
		free_owner_id(f.temporary_owner);
	}
	kfree(fp);
	if (method->method.serialized && !--method->method.depth)
		method->method.owner = nullptr;
	remove_reference(method);
	return status;
}

} // namespace

} // namespace executor

acpi_status evaluate_node(struct acpi_namespace_node *node, acpi_operand_object **args, u32 arg_count,
			  acpi_operand_object **result)
{
	using namespace executor;
	*result = nullptr;
	node = resolve_alias(node);
	if (node->type == ACPI_TYPE_METHOD) {
		walk w{};
		return run_method(w, node, args, arg_count, result);
	}
	const bool saved_wide = wide_integers;
	const acpi_status status = node_value(node, result);
	wide_integers = saved_wide;
	return status;
}

acpi_status load_definition_block(const u8 *aml, u32 length, u16 owner_id, bool wide)
{
	using namespace executor;
	frame f{};
	walk w{};
	w.scope = root_node;
	w.f = &f;
	w.owner_id = owner_id;
	w.loading = true;
	const bool saved_wide = wide_integers;
	wide_integers = wide;
	const u8 *p = aml;
	acpi_status status = term_list(w, p, aml + length);
	// Break or Continue outside any While stops the block as a fault.
	if (status == ctrl_break || status == ctrl_continue)
		status = AE_AML_NO_WHILE;
	wide_integers = saved_wide;
	remove_reference(f.return_value);
	for (auto *&l : f.locals)
		remove_reference(l);
	return status;
}

} // namespace acpi_interp
