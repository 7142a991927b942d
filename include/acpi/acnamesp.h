// The kit's namespace nodes. The interpreter builds one node for each
// named object of the firmware's definition blocks, below the root
// ACPI_ROOT_OBJECT; such a node has children, a type and the object the
// name stands for (<acpi/acobject.h>).
//
// A second kind of node is built by code (the in-kernel tests that stand
// in for firmware devices): it carries its parent and its objects, each a
// value (an integer, a resource template) or a method run by a function,
// and is findable by its absolute path once published. The interface
// functions tell the two apart by ANOBJ_NAMESPACE.
#pragma once

#include <acpi/acpixf.h>
#include <acpi/acrestyp.h>

struct acpi_namespace_node;
struct acpi_operand_object;

// Runs a method: args may be null; the result is left as ACPI_TYPE_ANY
// when the method returns nothing.
typedef acpi_status (*acpi_method_handler)(struct acpi_namespace_node *node, const struct acpi_object_list *args,
					   union acpi_object *result);

struct acpi_node_object {
	char name[ACPI_NAME_SIZE + 1]; // one name segment, "_STA"
	acpi_object_type type;	       // of a value: ACPI_TYPE_INTEGER or ACPI_TYPE_BUFFER (resources)
	u64 integer;
	const struct acpi_resource *resources; // a resource template ("_CRS")
	unsigned int resource_count;
	acpi_method_handler method; // non-null: the object is a method
};

// Flags of a node.
constexpr u8 ANOBJ_NAMESPACE = 0x01; // built by the interpreter, in the tree below the root
constexpr u8 ANOBJ_TEMPORARY = 0x02; // made by a running method, gone when it returns
constexpr u8 ANOBJ_DELETED = 0x04;   // unlinked, freed when the last walk lets go

struct acpi_namespace_node {
	char name[ACPI_NAME_SIZE];
	struct acpi_namespace_node *parent; // null for the root
	const struct acpi_node_object *objects;
	unsigned int object_count;
	// The interpreter's nodes only (zero in a built one); all guarded by
	// the namespace lock.
	acpi_object_type type;
	u8 flags;
	u16 owner_id; // the table (or method run) that made it; 0 for the predefined
	struct acpi_namespace_node *child; // first child
	struct acpi_namespace_node *peer;  // next sibling, in order of creation
	struct acpi_operand_object *object; // what the name stands for, one reference held
};

extern "C" {
// Makes a node code has built findable by its absolute path (and by
// nothing else). A node is withdrawn before it goes away.
void acpi_ns_publish_node(struct acpi_namespace_node *node);
void acpi_ns_withdraw_node(struct acpi_namespace_node *node);
// The published node at an absolute path, or null.
struct acpi_namespace_node *acpi_ns_find_published(const char *path);
}

// Whether a handle is a node of the interpreter's namespace.
inline bool acpi_ns_is_namespace_node(const struct acpi_namespace_node *node)
{
	return node && (node->flags & ANOBJ_NAMESPACE);
}
