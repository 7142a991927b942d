// The kit's namespace nodes. No interpreter loads the firmware's tables
// yet, so no node exists unless code makes one: every lookup from the
// root finds nothing. A node carries its parent and its objects, each a
// value (an integer, a resource template) or a method run by a function;
// the in-kernel tests build small nodes of their own this way.
#pragma once

#include <acpi/acpixf.h>
#include <acpi/acrestyp.h>

struct acpi_namespace_node;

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

struct acpi_namespace_node {
	char name[ACPI_NAME_SIZE];
	struct acpi_namespace_node *parent; // null for the root
	const struct acpi_node_object *objects;
	unsigned int object_count;
};

extern "C" {
// Makes a node code has built findable by its absolute path (and by
// nothing else): no interpreter loads the namespace, so the nodes that
// stand for firmware devices are published this way. A node is withdrawn
// before it goes away.
void acpi_ns_publish_node(struct acpi_namespace_node *node);
void acpi_ns_withdraw_node(struct acpi_namespace_node *node);
// The published node at an absolute path, or null.
struct acpi_namespace_node *acpi_ns_find_published(const char *path);
}
