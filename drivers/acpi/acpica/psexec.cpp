// The AML executor: runs definition blocks at load (creating their named
// objects and running their table-level code) and method bodies, reading
// the AML directly. Every read stays within the bytes of the block or
// method; every loop, call and nesting is bounded; a fault of the AML
// ends the method with an AE_AML_* status and a message.
//
// Called and returns with the namespace lock held.
#include "acinterp.h"

#include <acpi/acpiosxf.h>
#include <acpi/actbl.h>
#include <asm/page.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" u8 acpi_gbl_enable_aml_debug_object;
extern "C" u8 acpi_gbl_enable_interpreter_slack;

namespace acpi_interp {

// Method calls running now, in every task (one that sleeps in AML keeps
// its count while the lock is let go).
u32 call_depth_now = 0; // namespace_mutex

namespace {

// The flow of control out of a term, beside the failures.
constexpr acpi_status ctrl_return = 0x7f01;
constexpr acpi_status ctrl_break = 0x7f02;
constexpr acpi_status ctrl_continue = 0x7f03;

// The kit's release as Revision gives it.
constexpr u64 kit_revision = 0x20140424;
// Nesting of terms within one another (packages in packages, operands of
// operands): beyond it a block is refused rather than the stack used up.
constexpr u32 max_nesting = 96;

struct frame {
	acpi_operand_object *args[7];
	acpi_operand_object *locals[8];
	acpi_operand_object *return_value;
	u16 temporary_owner; // of names the method makes
};

struct walk {
	struct acpi_namespace_node *scope;
	frame *f;
	u16 owner_id;
	bool loading;
	u32 nesting;
	u32 call_depth;
};

// An object held for a scope.
class Held {
public:
	Held() = default;
	explicit Held(acpi_operand_object *o) : object_(o) {}
	~Held() { remove_reference(object_); }
	Held(const Held &) = delete;
	Held &operator=(const Held &) = delete;
	acpi_operand_object *get() const { return object_; }
	acpi_operand_object **out()
	{
		remove_reference(object_);
		object_ = nullptr;
		return &object_;
	}
	acpi_operand_object *release()
	{
		acpi_operand_object *o = object_;
		object_ = nullptr;
		return o;
	}
	acpi_operand_object *operator->() const { return object_; }

private:
	acpi_operand_object *object_ = nullptr;
};

// The bytes of the kernel stack still free below this frame. AML nests
// terms and calls as deeply as it likes; the executor recurses with it,
// so every level makes sure the rest of the kernel keeps its room.
constexpr unsigned long stack_reserve = 4 * 1024;

unsigned long stack_left()
{
	const auto here = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
	const auto base = reinterpret_cast<unsigned long>(current->stack);
	if (!base || here < base || here - base > THREAD_SIZE)
		return THREAD_SIZE; // not on a task stack we know: no view
	return here - base;
}

// Counts nesting for a scope.
class Nest {
public:
	explicit Nest(walk &w) : w_(w) { w_.nesting++; }
	~Nest() { w_.nesting--; }
	bool too_deep() const { return w_.nesting > max_nesting || stack_left() < stack_reserve; }

private:
	walk &w_;
};


u64 ones()
{
	return integer_mask();
}

acpi_status pkg_end(const u8 *&p, const u8 *end, const u8 **out)
{
	const u8 *start = p;
	u32 length = 0, used = 0;
	if (!aml_rules::pkg_length(p, static_cast<u32>(end - p), &length, &used))
		return AE_AML_BAD_OPCODE;
	if (length < used || length > static_cast<u32>(end - start))
		return AE_AML_PACKAGE_LIMIT;
	p += used;
	*out = start + length;
	return AE_OK;
}

acpi_status name_at(const u8 *&p, const u8 *end, aml_rules::name_path *path)
{
	if (!aml_rules::name_string(p, static_cast<u32>(end - p), path))
		return AE_AML_BAD_NAME;
	p += path->consumed;
	return AE_OK;
}

acpi_status byte_at(const u8 *&p, const u8 *end, u8 *out)
{
	if (p >= end)
		return AE_AML_NO_OPERAND;
	*out = *p++;
	return AE_OK;
}

acpi_status bytes_at(const u8 *&p, const u8 *end, u32 n, u64 *out)
{
	if (static_cast<u32>(end - p) < n)
		return AE_AML_NO_OPERAND;
	u64 v = 0;
	for (u32 i = 0; i < n; i++)
		v |= static_cast<u64>(p[i]) << (8 * i);
	p += n;
	*out = v;
	return AE_OK;
}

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

acpi_status term_list(walk &w, const u8 *&p, const u8 *end);
acpi_status term(walk &w, const u8 *&p, const u8 *end);
acpi_status operand(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status call_method(walk &w, struct acpi_namespace_node *node, const u8 *&p, const u8 *end,
			acpi_operand_object **out);

acpi_status integer_operand(walk &w, const u8 *&p, const u8 *end, u64 *value)
{
	Held object;
	if (acpi_status status = operand(w, p, end, object.out()); ACPI_FAILURE(status))
		return status;
	if (!object.get())
		return AE_AML_NO_OPERAND;
	return to_integer(object.get(), value, false);
}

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

// A place a result goes.
struct target {
	// value: what DerefOf and the like gave, readable but no place to store.
	enum class kind : u8 { none, local, arg, debug, node, reference, value } k = kind::none;
	u8 slot = 0;
	struct acpi_namespace_node *node = nullptr;
	Held ref;
};

acpi_status parse_target(walk &w, const u8 *&p, const u8 *end, target *t, bool super_name);

acpi_status store_to(walk &w, target &t, acpi_operand_object *value);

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
		} else if (c == 0x01) {
			u64 v = 0;
			p++;
			if (acpi_status status = bytes_at(p, end, 2, &v); ACPI_FAILURE(status))
				return status;
			width = access_width(static_cast<u8>(v));
		} else if (c == 0x03) {
			u64 v = 0;
			p++;
			if (acpi_status status = bytes_at(p, end, 3, &v); ACPI_FAILURE(status))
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

// The AML mutex's acquisition: again by its holder, or when free; waits
// up to timeout milliseconds (0xffff: for ever) with the namespace lock
// let go. True when the time ran out.
bool acquire_mutex(acpi_operand_object *mutex, u64 timeout)
{
	u64 waited = 0;
	while (mutex->mutex.owner && mutex->mutex.owner != current) {
		if (timeout != 0xffff && waited >= timeout)
			return true;
		WaitRelease release;
		acpi_os_sleep(1);
		waited++;
	}
	mutex->mutex.owner = current;
	mutex->mutex.depth++;
	return false;
}

bool wait_event(acpi_operand_object *event, u64 timeout)
{
	u64 waited = 0;
	while (!event->event.count) {
		if (timeout != 0xffff && waited >= timeout)
			return true;
		WaitRelease release;
		acpi_os_sleep(1);
		waited++;
	}
	event->event.count--;
	return false;
}

acpi_status object_of(walk &w, const u8 *&p, const u8 *end, acpi_object_type type, acpi_operand_object **out)
{
	target t;
	if (acpi_status status = parse_target(w, p, end, &t, true); ACPI_FAILURE(status))
		return status;
	struct acpi_namespace_node *node = nullptr;
	if (acpi_status status = target_node(w, t, &node); ACPI_FAILURE(status))
		return status;
	node = resolve_alias(node);
	if (node->type != type || !node->object)
		return AE_AML_OPERAND_TYPE;
	*out = node->object;
	return AE_OK;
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

acpi_status size_of(acpi_operand_object *o, u64 *out)
{
	switch (o->type) {
	case ACPI_TYPE_STRING: *out = o->string.length; return AE_OK;
	case ACPI_TYPE_BUFFER: *out = o->buffer.length; return AE_OK;
	case ACPI_TYPE_PACKAGE: *out = o->package.count; return AE_OK;
	default: return AE_AML_OPERAND_TYPE;
	}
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

// The operators that compute a value (Type 2 opcodes and the data
// objects), with op the first byte already taken; the arithmetic of
// integers, on the path of most recursion, is in expression() below.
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

noinline acpi_status other_expression(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out)
{
	*out = nullptr;
	switch (op) {
	case 0x00:
	case 0x01:
	case 0xff:
	case 0x0a:
	case 0x0b:
	case 0x0c:
	case 0x0e: {
		const u8 *at = p - 1;
		u64 v = 0;
		u32 used = 0;
		if (!aml_rules::integer_constant(at, static_cast<u32>(end - at), &v, &used))
			return AE_AML_NO_OPERAND;
		p = at + used;
		*out = create_integer(v & integer_mask());
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	case 0x0d: {
		const u8 *s = p;
		while (p < end && *p)
			p++;
		if (p >= end)
			return AE_AML_STRING_LIMIT;
		*out = create_string(reinterpret_cast<const char *>(s), static_cast<u32>(p - s));
		p++;
		return *out ? AE_OK : AE_NO_MEMORY;
	}
	case 0x11:
		return build_buffer(w, p, end, out);
	case 0x12:
	case 0x13:
		return build_package(w, p, end, op == 0x13, out);
	case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: case 0x66: case 0x67: {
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
	case 0x68: case 0x69: case 0x6a: case 0x6b: case 0x6c: case 0x6d: case 0x6e: {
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
	case 0x78: {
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
	case 0x80: case 0x81: case 0x82: {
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
	case 0x75:
	case 0x76: {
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
	case 0x90:
	case 0x91: {
		u64 a = 0, b = 0;
		if (acpi_status status = integer_operand(w, p, end, &a); ACPI_FAILURE(status))
			return status;
		if (acpi_status status = integer_operand(w, p, end, &b); ACPI_FAILURE(status))
			return status;
		const bool r = op == 0x90 ? (a && b) : (a || b);
		return integer_result(w, p, end, r ? ones() : 0, out, false);
	}
	case 0x92: {
		u64 a = 0;
		if (acpi_status status = integer_operand(w, p, end, &a); ACPI_FAILURE(status))
			return status;
		return integer_result(w, p, end, a ? 0 : ones(), out, false);
	}
	case 0x93: case 0x94: case 0x95: {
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
	case 0x73:
	case 0x84: {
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
	case 0x87: {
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
	case 0x88: {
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
	case 0x83: {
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
	case 0x71: {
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
	case 0x8e: {
		target t;
		if (acpi_status status = parse_target(w, p, end, &t, true); ACPI_FAILURE(status))
			return status;
		u64 type = 0;
		if (acpi_status status = type_of(w, t, &type); ACPI_FAILURE(status))
			return status;
		return integer_result(w, p, end, type, out, false);
	}
	case 0x89: {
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
	case 0x9e: {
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
	case 0x96: case 0x97: case 0x98: case 0x99: {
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
	case 0x9c: {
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
		case 0x12: {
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
		case 0x23: {
			acpi_operand_object *mutex = nullptr;
			if (acpi_status status = object_of(w, p, end, ACPI_TYPE_MUTEX, &mutex); ACPI_FAILURE(status))
				return status;
			u64 timeout = 0;
			if (acpi_status status = bytes_at(p, end, 2, &timeout); ACPI_FAILURE(status))
				return status;
			const bool timed_out = acquire_mutex(mutex, timeout);
			return integer_result(w, p, end, timed_out ? ones() : 0, out, false);
		}
		case 0x25: {
			acpi_operand_object *event = nullptr;
			if (acpi_status status = object_of(w, p, end, ACPI_TYPE_EVENT, &event); ACPI_FAILURE(status))
				return status;
			u64 timeout = 0;
			if (acpi_status status = integer_operand(w, p, end, &timeout); ACPI_FAILURE(status))
				return status;
			const bool timed_out = wait_event(event, timeout);
			return integer_result(w, p, end, timed_out ? ones() : 0, out, false);
		}
		case 0x28:
		case 0x29: {
			u64 v = 0, r = 0;
			if (acpi_status status = integer_operand(w, p, end, &v); ACPI_FAILURE(status))
				return status;
			if (acpi_status status = ext == 0x28 ? from_bcd(v, &r) : to_bcd(v, &r); ACPI_FAILURE(status))
				return status;
			return integer_result(w, p, end, r, out, true);
		}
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

acpi_status run_method(walk &caller, struct acpi_namespace_node *node, acpi_operand_object **args, u32 arg_count,
		       acpi_operand_object **out);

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
	case 0x08: {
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
	case 0x06: {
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
	case 0x15: {
		// External: a declaration only.
		aml_rules::name_path path{};
		if (acpi_status status = name_at(p, end, &path); ACPI_FAILURE(status))
			return status;
		u64 ignored = 0;
		return bytes_at(p, end, 2, &ignored);
	}
	case 0x8a: case 0x8b: case 0x8c: case 0x8d: case 0x8f:
		return create_buffer_field(w, p, end, op);
	case 0xa0: {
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
	case 0xa1: {
		const u8 *pend = nullptr;
		if (acpi_status status = pkg_end(p, end, &pend); ACPI_FAILURE(status))
			return status;
		p = pend;
		return AE_OK;
	}
	case 0xa2: {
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
	case 0x86: {
		target t;
		if (acpi_status status = parse_target(w, p, end, &t, true); ACPI_FAILURE(status))
			return status;
		u64 value = 0;
		if (acpi_status status = integer_operand(w, p, end, &value); ACPI_FAILURE(status))
			return status;
		struct acpi_namespace_node *node = nullptr;
		if (acpi_status status = target_node(w, t, &node); ACPI_FAILURE(status))
			return status;
		node = resolve_alias(node);
		if (node->type != ACPI_TYPE_DEVICE && node->type != ACPI_TYPE_PROCESSOR &&
		    node->type != ACPI_TYPE_THERMAL && node->type != ACPI_TYPE_POWER)
			return AE_AML_OPERAND_TYPE;
		// No handler on the node is no fault of the AML.
		acpi_ev_queue_notify_request(node, static_cast<u32>(value));
		return AE_OK;
	}
	case 0x5b: {
		if (p >= end)
			return AE_AML_BAD_OPCODE;
		const u8 ext = *p++;
		switch (ext) {
		case 0x82:
		case 0x83:
		case 0x84:
		case 0x85:
			return define_scope(w, p, end, op, ext);
		case 0x81:
		case 0x86:
		case 0x87:
			return define_field(w, p, end, ext);
		case 0x80: {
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
		case 0x88: {
			// DataRegion: a region over a table found by signature; no
			// table is mapped for AML here, so the region is empty.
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
		case 0x13:
			return create_buffer_field(w, p, end, 0x13);
		case 0x01:
		case 0x02: {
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
		case 0x21:
		case 0x22: {
			u64 time = 0;
			if (acpi_status status = integer_operand(w, p, end, &time); ACPI_FAILURE(status))
				return status;
			if (ext == 0x21) {
				if (time > 100)
					printk(KERN_WARNING "ACPI Warning: Time parameter is too large (%llu)\n",
					       static_cast<unsigned long long>(time));
				acpi_os_stall(static_cast<u32>(min<u64>(time, 255ull)));
			} else {
				WaitRelease release;
				acpi_os_sleep(min<u64>(time, 60000ull));
			}
			return AE_OK;
		}
		case 0x27: {
			acpi_operand_object *mutex = nullptr;
			if (acpi_status status = object_of(w, p, end, ACPI_TYPE_MUTEX, &mutex); ACPI_FAILURE(status))
				return status;
			if (mutex->mutex.owner != current || !mutex->mutex.depth)
				return AE_AML_MUTEX_NOT_ACQUIRED;
			if (!--mutex->mutex.depth)
				mutex->mutex.owner = nullptr;
			return AE_OK;
		}
		case 0x24:
		case 0x26: {
			acpi_operand_object *event = nullptr;
			if (acpi_status status = object_of(w, p, end, ACPI_TYPE_EVENT, &event); ACPI_FAILURE(status))
				return status;
			event->event.count = ext == 0x24 ? event->event.count + 1 : 0;
			return AE_OK;
		}
		case 0x32: {
			u64 type = 0, code = 0, arg = 0;
			if (acpi_status status = bytes_at(p, end, 1, &type); ACPI_FAILURE(status))
				return status;
			if (acpi_status status = bytes_at(p, end, 4, &code); ACPI_FAILURE(status))
				return status;
			if (acpi_status status = integer_operand(w, p, end, &arg); ACPI_FAILURE(status))
				return status;
			printk(KERN_ERR "ACPI Error: Fatal opcode executed: type 0x%llx code 0x%llx argument 0x%llx\n",
			       static_cast<unsigned long long>(type), static_cast<unsigned long long>(code),
			       static_cast<unsigned long long>(arg));
			return AE_OK;
		}
		default: {
			p -= 2;
			Held discard;
			return operand(w, p, end, discard.out());
		}
		}
	}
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
	if (caller.call_depth >= max_call_depth || stack_left() < stack_reserve) {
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

acpi_status evaluate_node(struct acpi_namespace_node *node, acpi_operand_object **args, u32 arg_count,
			  acpi_operand_object **result)
{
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
