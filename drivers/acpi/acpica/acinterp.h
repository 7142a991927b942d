// The interpreter's own interface between its files: the namespace lock,
// nodes, objects and the executor. Nothing outside drivers/acpi/acpica
// includes this.
#pragma once

#include <acpi/acobject.h>
#include <acpi/aml_rules.h>
#include <varno/mutex.h>

struct task_struct;

namespace acpi_interp {

// The namespace lock: one mutex held by whoever reads or changes the
// namespace or runs AML. It may be taken again by its holder (a region
// or notify handler that evaluates another object), and a wait in AML
// (Sleep, Acquire, Wait) lets it go for the wait through WaitRelease.
extern struct mutex namespace_mutex;
extern struct task_struct *namespace_owner; // namespace_mutex
bool namespace_held();

class NamespaceGuard {
public:
	[[nodiscard]] NamespaceGuard();
	~NamespaceGuard();
	NamespaceGuard(const NamespaceGuard &) = delete;
	NamespaceGuard &operator=(const NamespaceGuard &) = delete;
	// Lets the lock go for a wait and takes it back (only on the guard
	// that took it first).
	void release_for_wait();
	void reacquire_after_wait();

private:
	MutexGuard guard_;
	bool outer_;
	NamespaceGuard *previous_outer_;
};

// Lets the current outermost hold go for the length of a scope.
class WaitRelease {
public:
	[[nodiscard]] WaitRelease();
	~WaitRelease();
	WaitRelease(const WaitRelease &) = delete;
	WaitRelease &operator=(const WaitRelease &) = delete;

private:
	NamespaceGuard *outer_;
};

// Objects (utobject.cpp). create returns an object with one reference.
acpi_operand_object *create_object(acpi_object_type type);
acpi_operand_object *create_integer(u64 value);
acpi_operand_object *create_string(const char *text, u32 length);
acpi_operand_object *create_buffer(u32 length); // zeroed
acpi_operand_object *create_package(u32 count);
void add_reference(acpi_operand_object *object);
void remove_reference(acpi_operand_object *object);
// A copy of a data object (integer, string, buffer, package deep).
acpi_status copy_data_object(acpi_operand_object *source, acpi_operand_object **out);
// Whether the code running now has 64-bit integers (its table's revision
// is 2 or more), and the mask of its integers.
extern bool wide_integers; // namespace_mutex
u64 integer_mask();
// Implicit and explicit conversions: integer from integer, string (hex
// digits, or decimal with explicit) or buffer; buffer from any; string
// from any.
acpi_status to_integer(acpi_operand_object *object, u64 *value, bool explicit_conversion);
acpi_status to_buffer(acpi_operand_object *object, acpi_operand_object **out);
acpi_status to_hex_string(acpi_operand_object *object, acpi_operand_object **out);
acpi_status to_decimal_string(acpi_operand_object *object, acpi_operand_object **out);
// The size of the external form of object (with its data), and the
// conversion into room of that size.
acpi_status external_size(acpi_operand_object *object, acpi_size *size);
void to_external(acpi_operand_object *object, union acpi_object *out, u8 **data);
// An object from a caller's argument.
acpi_status from_external(const union acpi_object *in, acpi_operand_object **out);

// Nodes (nsaccess.cpp).
extern struct acpi_namespace_node *const root_node;
// The node named by path below scope, searching upward when the rules
// say so; null when there is none.
struct acpi_namespace_node *lookup(struct acpi_namespace_node *scope, const aml_rules::name_path &path,
				   bool search_upward);
struct acpi_namespace_node *lookup_text(struct acpi_namespace_node *scope, const char *path);
// The node for a new name: its scope must exist; AE_ALREADY_EXISTS with
// *out the existing node when the name is taken.
acpi_status create_node(struct acpi_namespace_node *scope, const aml_rules::name_path &path,
			acpi_object_type type, u16 owner_id, struct acpi_namespace_node **out);
// Replaces the node's object (the node takes the reference given).
void attach_object(struct acpi_namespace_node *node, acpi_operand_object *object, acpi_object_type type);
// Removes every node owned by owner_id (and each one's subtree).
void delete_owned_nodes(u16 owner_id);
// The node an alias leads to (the node itself otherwise).
struct acpi_namespace_node *resolve_alias(struct acpi_namespace_node *node);
u16 allocate_owner_id();
void free_owner_id(u16 id);
// The external type of a node (what acpi_get_type and ObjectType say).
acpi_object_type node_type(const struct acpi_namespace_node *node);
// The full path of node into out ("\\_SB_.PCI0"), for messages.
void node_path(const struct acpi_namespace_node *node, char *out, u32 size);

// The executor (psexec.cpp). Runs a method node or gives a data node's
// value: *result is null or an object the caller lets go.
acpi_status evaluate_node(struct acpi_namespace_node *node, acpi_operand_object **args, u32 arg_count,
			  acpi_operand_object **result);
// Loads a definition block's term list into the namespace.
acpi_status load_definition_block(const u8 *aml, u32 length, u16 owner_id, bool wide);
// A field's or buffer field's value, and stores into one (exfield.cpp).
acpi_status read_field(struct acpi_namespace_node *node, acpi_operand_object *field, acpi_operand_object **out);
acpi_status write_field(struct acpi_namespace_node *node, acpi_operand_object *field, acpi_operand_object *value);
// The text of a compressed EISA id ("PNP0C02") (nsxfname.cpp).
void eisa_id_text(u64 value, char out[8]);
// Whether _OSI answers true for the text (nsxfeval.cpp).
bool osi_supported(const char *text, u32 length);

// Method calls running now, in all tasks together.
extern u32 call_depth_now; // namespace_mutex

// The most nested method calls, and the most While iterations of one loop.
constexpr u32 max_call_depth = 64;
constexpr u32 max_loop_iterations = 0xffff;

} // namespace acpi_interp
