// The interpreter's objects: what a namespace name stands for and what
// AML computes with. Each object counts its references; the namespace
// node, a package element, a method's argument or local and every
// reference object hold one each. Objects are only made, changed and let
// go under the namespace lock.
#pragma once

#include <acpi/acnamesp.h>
#include <acpi/acpixf.h>

// What a reference object refers to.
enum class acpi_reference_class : u8 {
	name,	    // a node (RefOf(name), a name in a package once resolved)
	index,	    // one element of a package or one byte of a buffer or string
	local,	    // a local variable of a running method (slot 0-7)
	arg,	    // an argument of a running method (slot 0-6)
	debug,	    // the Debug object
	unresolved, // a name in a package not yet looked up (path in aml, scope in node)
};

// A field's kind of access: through its region, through an index and a
// data field, or through a region after writing a bank selector.
enum class acpi_field_class : u8 { region, index, bank };

struct acpi_operand_object {
	acpi_object_type type;
	u32 reference_count;
	union {
		struct {
			u64 value;
		} integer;
		struct {
			u32 length; // without the NUL that always follows
			char *pointer;
		} string;
		struct {
			u32 length;
			u8 *pointer;
		} buffer;
		struct {
			u32 count;
			struct acpi_operand_object **elements; // null for an uninitialised element
		} package;
		struct {
			acpi_reference_class kind;
			u8 slot;			  // of a local or argument
			u32 index;			  // of an index reference
			struct acpi_namespace_node *node; // named, or the scope of an unresolved name
			struct acpi_operand_object *target; // the package, buffer or string indexed (held)
			struct acpi_operand_object **where; // the local or argument slot
			const u8 *aml;			    // an unresolved name's encoding
			u32 aml_length;
		} reference;
		struct {
			const u8 *aml; // the body
			u32 length;
			u8 arg_count;
			bool serialized;
			u8 sync_level;
			u16 owner_id;		      // of the table it came from
			struct task_struct *owner;    // running a serialized method
			u32 depth;		      // its nesting in owner
			bool wide;		      // integers of 64 bits in its table
			bool native_osi;	      // the root's _OSI, answered by the kit
		} method;
		struct {
			u8 space_id;
			u64 address;
			u64 length;
			struct acpi_namespace_node *node; // its own node
		} region;
		struct {
			acpi_field_class kind;
			u8 access_byte_width; // 1, 2, 4 or 8
			u8 lock;	      // the global lock is taken around an access
			u8 update_rule;	      // 0 preserve, 1 write as ones, 2 write as zeros
			u32 bit_offset;	      // from the region's start (or within the data field)
			u32 bit_length;
			struct acpi_namespace_node *region;	// region and bank fields
			struct acpi_namespace_node *selector;	// the index or bank field
			struct acpi_namespace_node *data;	// the data field of an index field
			u64 bank_value;
			const u8 *connection; // of a GPIO or serial-bus field
			u16 connection_length;
		} field;
		struct {
			struct acpi_operand_object *buffer; // held
			u32 bit_offset;
			u32 bit_length;
		} buffer_field;
		struct {
			u8 sync_level;
			struct task_struct *owner;
			u32 depth;
		} mutex;
		struct {
			u32 count;
		} event;
		struct {
			u32 proc_id;
			u64 pblk_address;
			u32 pblk_length;
		} processor;
		struct {
			u32 system_level;
			u32 resource_order;
		} power_resource;
		struct {
			struct acpi_namespace_node *target;
		} alias;
	};
};

// The region's "PCI_Config" accesses reach the handler with the function's
// place folded into the address: segment, bus, device and function above
// the register's offset.
constexpr u64 acpi_pci_config_address(u16 segment, u8 bus, u8 device, u8 function, u16 offset)
{
	return static_cast<u64>(segment) << 48 | static_cast<u64>(bus) << 40 | static_cast<u64>(device) << 32 |
	       static_cast<u64>(function) << 16 | offset;
}
