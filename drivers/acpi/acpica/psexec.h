// The executor's interface between its own files (psexec*.cpp): the
// walk through a block or method body, objects held for a scope, the
// places a result goes, the readers of AML bytes, and the routines of one
// file that another calls. Nothing outside the executor includes this.
//
// Every routine here is called and returns with the namespace lock held.
#pragma once

#include "acinterp.h"

#include <asm/page.h>
#include <varno/sched.h>

extern "C" u8 acpi_gbl_enable_aml_debug_object;
extern "C" u8 acpi_gbl_enable_interpreter_slack;

namespace acpi_interp::executor {

// The flow of control out of a term, beside the failures.
constexpr acpi_status ctrl_return = 0x7f01;
constexpr acpi_status ctrl_break = 0x7f02;
constexpr acpi_status ctrl_continue = 0x7f03;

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

// A call is refused while the stack still holds this much beyond the
// reserve: more than a level of calls and the terms between them take.
// So a recursion of calls ends at a call, with AE_AML_METHOD_LIMIT,
// before a nested term meets the reserve, wherever its frames fall.
constexpr unsigned long call_room = 2 * 1024;

inline unsigned long stack_left()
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

inline u64 ones()
{
	return integer_mask();
}

inline acpi_status pkg_end(const u8 *&p, const u8 *end, const u8 **out)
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

inline acpi_status name_at(const u8 *&p, const u8 *end, aml_rules::name_path *path)
{
	if (!aml_rules::name_string(p, static_cast<u32>(end - p), path))
		return AE_AML_BAD_NAME;
	p += path->consumed;
	return AE_OK;
}

inline acpi_status byte_at(const u8 *&p, const u8 *end, u8 *out)
{
	if (p >= end)
		return AE_AML_NO_OPERAND;
	*out = *p++;
	return AE_OK;
}

inline acpi_status bytes_at(const u8 *&p, const u8 *end, u32 n, u64 *out)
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

// A place a result goes.
struct target {
	// value: what DerefOf and the like gave, readable but no place to store.
	enum class kind : u8 { none, local, arg, debug, node, reference, value } k = kind::none;
	u8 slot = 0;
	struct acpi_namespace_node *node = nullptr;
	Held ref;
};

void print_path_error(const char *what, const aml_rules::name_path &path, acpi_status status);

// Terms, operands and method calls (psexec.cpp).
acpi_status term_list(walk &w, const u8 *&p, const u8 *end);
acpi_status operand(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status call_method(walk &w, struct acpi_namespace_node *node, const u8 *&p, const u8 *end,
			acpi_operand_object **out);
acpi_status integer_operand(walk &w, const u8 *&p, const u8 *end, u64 *value);

// Values, the places results go, and stores (psexec_store.cpp).
acpi_status node_value(struct acpi_namespace_node *node, acpi_operand_object **out);
acpi_status dereference(acpi_operand_object *ref, acpi_operand_object **out);
acpi_status value_operand(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status parse_target(walk &w, const u8 *&p, const u8 *end, target *t, bool super_name);

acpi_status store_to(walk &w, target &t, acpi_operand_object *value);
acpi_status store_to_node(struct acpi_namespace_node *node, acpi_operand_object *value);
acpi_status target_value(walk &w, target &t, acpi_operand_object **out);
acpi_status target_node(walk &w, target &t, struct acpi_namespace_node **out);
acpi_status result_to(walk &w, const u8 *&p, const u8 *end, acpi_operand_object *result, acpi_operand_object **out);
acpi_status integer_result(walk &w, const u8 *&p, const u8 *end, u64 value, acpi_operand_object **out, bool has_target);
acpi_status store_or_copy(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out);

// Data objects and the operators on data (psexec_data.cpp).
acpi_status integer_constant(const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status string_literal(const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status build_buffer(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status build_package(walk &w, const u8 *&p, const u8 *end, bool variable, acpi_operand_object **out);
acpi_status package_element(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status local_value(walk &w, u8 op, acpi_operand_object **out);
acpi_status arg_value(walk &w, u8 op, acpi_operand_object **out);
acpi_status size_of(acpi_operand_object *o, u64 *out);
acpi_status compare(acpi_operand_object *a, acpi_operand_object *b, int *out);
acpi_status concatenate_operator(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status size_of_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status match_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status mid_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status conversion_operator(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status to_string_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);

// Integer, logical and reference operators (psexec_operators.cpp).
acpi_status divide_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status bit_operator(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status increment_operator(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status logical_operator(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status logical_not_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status logical_compare_operator(walk &w, u8 op, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status bcd_operator(walk &w, u8 ext, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status index_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status deref_of_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status ref_of_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status cond_ref_of_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status object_type_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);

// Named objects and their definitions (psexec_define.cpp).
acpi_status create_buffer_field(walk &w, const u8 *&p, const u8 *end, u8 op);
acpi_status define_field(walk &w, const u8 *&p, const u8 *end, u8 ext);
acpi_status define_scope(walk &w, const u8 *&p, const u8 *end, u8 op, u8 ext);
acpi_status define_method(walk &w, const u8 *&p, const u8 *end);
acpi_status define_name(walk &w, const u8 *&p, const u8 *end);
acpi_status define_alias(walk &w, const u8 *&p, const u8 *end);
acpi_status declare_external(const u8 *&p, const u8 *end);
acpi_status define_region(walk &w, const u8 *&p, const u8 *end);
acpi_status define_data_region(walk &w, const u8 *&p, const u8 *end);
acpi_status define_mutex_or_event(walk &w, u8 ext, const u8 *&p, const u8 *end);

// Waits, time, notifications and Fatal: what reaches the OS layer
// (psexec_os.cpp).
acpi_status acquire_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status wait_operator(walk &w, const u8 *&p, const u8 *end, acpi_operand_object **out);
acpi_status release_term(walk &w, const u8 *&p, const u8 *end);
acpi_status signal_or_reset_term(walk &w, u8 ext, const u8 *&p, const u8 *end);
acpi_status stall_or_sleep_term(walk &w, u8 ext, const u8 *&p, const u8 *end);
acpi_status notify_term(walk &w, const u8 *&p, const u8 *end);
acpi_status fatal_term(walk &w, const u8 *&p, const u8 *end);

} // namespace acpi_interp::executor
