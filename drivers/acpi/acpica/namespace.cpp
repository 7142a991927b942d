// The kit's namespace services: evaluation of a node's objects, the walk
// up to the root, names and paths.
// Nodes are those of <acpi/acnamesp.h>: the interpreter's, found from the
// root, and the ones code builds and publishes, each served its own way.
#include "acinterp.h"

#include <acpi/acnamesp.h>
#include <acpi/acpixf.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

acpi_namespace_node *to_node(acpi_handle handle)
{
	return static_cast<acpi_namespace_node *>(handle);
}

// The object named by one name segment below node, or null.
const acpi_node_object *find_object(const acpi_namespace_node *node, const char *name)
{
	if (!node || !name || strlen(name) != ACPI_NAME_SIZE)
		return nullptr;
	for (unsigned int i = 0; i < node->object_count; i++)
		if (!memcmp(node->objects[i].name, name, ACPI_NAME_SIZE))
			return &node->objects[i];
	return nullptr;
}

// Appends len bytes of text to out at *used, keeping room for the NUL.
bool append(char *out, acpi_size size, acpi_size *used, const char *text, acpi_size len)
{
	if (*used + len + 1 > size)
		return false;
	memcpy(out + *used, text, len);
	*used += len;
	out[*used] = '\0';
	return true;
}

// The path of node from the root, each segment after a '.' except the
// first, which follows the root's backslash.
bool append_path(const acpi_namespace_node *node, char *out, acpi_size size, acpi_size *used)
{
	if (!node->parent)
		return append(out, size, used, "\\", 1);
	if (!append_path(node->parent, out, size, used))
		return false;
	if (node->parent->parent && !append(out, size, used, ".", 1))
		return false;
	return append(out, size, used, node->name, ACPI_NAME_SIZE);
}

} // namespace

namespace {

// The node a caller's path names from handle (absolute paths from the
// root); relative paths are not searched for upward.
struct acpi_namespace_node *resolve_locked(acpi_handle handle, const char *pathname)
{
	auto *scope = static_cast<struct acpi_namespace_node *>(handle);
	if (!pathname)
		return acpi_ns_is_namespace_node(scope) ? scope : nullptr;
	if (pathname[0] == '\\')
		return acpi_interp::lookup_text(acpi_interp::root_node, pathname);
	if (!acpi_ns_is_namespace_node(scope))
		return nullptr;
	return acpi_interp::lookup_text(scope, pathname);
}

// No object came back: an allocated buffer stays unallocated, and both
// kinds say so with a length of 0 (a fixed one also holds a union of
// ACPI_TYPE_ANY, for callers that look only at the type).
acpi_status give_nothing(struct acpi_buffer *ret)
{
	if (ret->length == ACPI_ALLOCATE_BUFFER) {
		ret->pointer = nullptr;
	} else if (ret->pointer && ret->length >= sizeof(union acpi_object)) {
		memset(ret->pointer, 0, sizeof(union acpi_object));
	}
	ret->length = 0;
	return AE_OK;
}

// Hands result to the caller's buffer: ACPI_ALLOCATE_BUFFER allocates,
// a fixed one too small gets AE_BUFFER_OVERFLOW and the length needed.
acpi_status give_result_locked(acpi_operand_object *result, struct acpi_buffer *ret)
{
	if (!result)
		return give_nothing(ret);
	acpi_size size = 0;
	acpi_interp::external_size(result, &size);
	void *room = nullptr;
	if (ret->length == ACPI_ALLOCATE_BUFFER) {
		room = kzalloc(size, GFP_KERNEL);
		if (!room)
			return AE_NO_MEMORY;
		ret->pointer = room;
	} else {
		if (ret->length < size || !ret->pointer) {
			ret->length = size;
			return AE_BUFFER_OVERFLOW;
		}
		room = ret->pointer;
	}
	ret->length = size;
	auto *out = static_cast<union acpi_object *>(room);
	u8 *data = reinterpret_cast<u8 *>(out + 1);
	acpi_interp::to_external(result, out, &data);
	return AE_OK;
}

acpi_status evaluate_namespace_node(struct acpi_namespace_node *node, struct acpi_object_list *args,
				    struct acpi_buffer *ret)
{
	using namespace acpi_interp;
	acpi_operand_object *argv[7] = {};
	const u32 count = args ? min<u32>(args->count, 7u) : 0;
	if (args && args->count && !args->pointer)
		return AE_BAD_PARAMETER;
	acpi_status status = AE_OK;
	for (u32 i = 0; i < count && ACPI_SUCCESS(status); i++)
		status = from_external(&args->pointer[i], &argv[i]);
	acpi_operand_object *result = nullptr;
	if (ACPI_SUCCESS(status)) {
		struct acpi_namespace_node *target = resolve_alias(node);
		if (target->type == ACPI_TYPE_PROCESSOR || target->type == ACPI_TYPE_POWER) {
			// Their own data, for the processor and power code.
			result = target->object;
			add_reference(result);
		} else if (target->type == ACPI_TYPE_METHOD || target->type <= ACPI_TYPE_PACKAGE ||
			   target->type == ACPI_TYPE_BUFFER_FIELD || target->type == ACPI_TYPE_LOCAL_REGION_FIELD ||
			   target->type == ACPI_TYPE_LOCAL_BANK_FIELD || target->type == ACPI_TYPE_LOCAL_INDEX_FIELD) {
			status = evaluate_node(target, argv, count, &result);
		} else {
			status = AE_TYPE;
		}
	}
	for (auto *a : argv)
		remove_reference(a);
	if (ACPI_SUCCESS(status) && ret)
		status = give_result_locked(result, ret);
	remove_reference(result);
	return status;
}

} // namespace

extern "C" acpi_status acpi_evaluate_object(acpi_handle handle, const char *pathname, struct acpi_object_list *args,
					    struct acpi_buffer *ret)
{
	if (!handle && !(pathname && pathname[0] == '\\'))
		return AE_BAD_PARAMETER;
	if (acpi_ns_is_namespace_node(to_node(handle)) || !handle) {
		acpi_interp::NamespaceGuard guard;
		struct acpi_namespace_node *node = resolve_locked(handle, pathname);
		if (!node)
			return AE_NOT_FOUND;
		return evaluate_namespace_node(node, args, ret);
	}
	if (ret && ret->length != ACPI_ALLOCATE_BUFFER && (ret->length < sizeof(union acpi_object) || !ret->pointer))
		return AE_BAD_PARAMETER;
	const acpi_node_object *object = find_object(to_node(handle), pathname);
	if (!object)
		return AE_NOT_FOUND;
	union acpi_object result;
	memset(&result, 0, sizeof(result));
	if (object->method) {
		if (acpi_status status = object->method(to_node(handle), args, &result); ACPI_FAILURE(status))
			return status;
	} else if (object->type == ACPI_TYPE_INTEGER) {
		result.integer.type = ACPI_TYPE_INTEGER;
		result.integer.value = object->integer;
	} else {
		// A resource template is read through acpi_walk_resources.
		return AE_TYPE;
	}
	if (ret && result.type == ACPI_TYPE_ANY && ret->length == ACPI_ALLOCATE_BUFFER)
		return give_nothing(ret);
	if (ret && ret->length == ACPI_ALLOCATE_BUFFER) {
		ret->pointer = kmemdup(&result, sizeof(result), GFP_KERNEL);
		if (!ret->pointer)
			return AE_NO_MEMORY;
		ret->length = sizeof(result);
	} else if (ret) {
		memcpy(ret->pointer, &result, sizeof(result));
	}
	return AE_OK;
}

extern "C" acpi_status acpi_get_parent(acpi_handle object, acpi_handle *out)
{
	if (!object || !out)
		return AE_BAD_PARAMETER;
	acpi_interp::NamespaceGuard guard;
	acpi_namespace_node *parent = to_node(object)->parent;
	if (!parent)
		return AE_NULL_ENTRY;
	*out = parent;
	return AE_OK;
}

extern "C" acpi_status acpi_get_name(acpi_handle object, u32 name_type, struct acpi_buffer *ret)
{
	if (!object || !ret || !ret->pointer || !ret->length)
		return AE_BAD_PARAMETER;
	auto *out = static_cast<char *>(ret->pointer);
	acpi_size used = 0;
	out[0] = '\0';
	const acpi_namespace_node *node = to_node(object);
	const bool fits = name_type == ACPI_SINGLE_NAME ? append(out, ret->length, &used, node->name, ACPI_NAME_SIZE)
							: append_path(node, out, ret->length, &used);
	return fits ? AE_OK : AE_BUFFER_OVERFLOW;
}

extern "C" acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *ret_handle)
{
	if (pathname && pathname[0] == '\\' && ret_handle) {
		// Nodes code has published stand in front of the firmware's.
		if (acpi_namespace_node *node = acpi_ns_find_published(pathname)) {
			*ret_handle = node;
			return AE_OK;
		}
		acpi_interp::NamespaceGuard guard;
		acpi_namespace_node *node = acpi_interp::lookup_text(acpi_interp::root_node, pathname);
		if (!node)
			return AE_NOT_FOUND;
		*ret_handle = node;
		return AE_OK;
	}
	if (!parent || !pathname || !ret_handle)
		return AE_BAD_PARAMETER;
	if (acpi_ns_is_namespace_node(to_node(parent))) {
		acpi_interp::NamespaceGuard guard;
		acpi_namespace_node *node = acpi_interp::lookup_text(to_node(parent), pathname);
		if (!node)
			return AE_NOT_FOUND;
		*ret_handle = node;
		return AE_OK;
	}
	if (!find_object(to_node(parent), pathname))
		return AE_NOT_FOUND;
	// Objects are not nodes of their own here: the one that resolves is
	// named by the node that holds it.
	*ret_handle = parent;
	return AE_OK;
}

extern "C" acpi_status acpi_get_type(acpi_handle object, acpi_object_type *out_type)
{
	if (!object || !out_type)
		return AE_BAD_PARAMETER;
	if (!acpi_ns_is_namespace_node(to_node(object))) {
		// A built node stands for a device.
		*out_type = ACPI_TYPE_DEVICE;
		return AE_OK;
	}
	acpi_interp::NamespaceGuard guard;
	*out_type = acpi_interp::node_type(to_node(object));
	return AE_OK;
}

extern "C" acpi_status acpi_get_next_object(acpi_object_type type, acpi_handle parent, acpi_handle child,
					    acpi_handle *out_handle)
{
	if (type > ACPI_TYPE_LOCAL_SCOPE)
		return AE_BAD_PARAMETER;
	acpi_namespace_node *scope = parent ? to_node(parent) : acpi_interp::root_node;
	if (!acpi_ns_is_namespace_node(scope) || (child && !acpi_ns_is_namespace_node(to_node(child))))
		return AE_BAD_PARAMETER;
	acpi_interp::NamespaceGuard guard;
	acpi_namespace_node *node = child ? to_node(child)->peer : scope->child;
	while (node && type != ACPI_TYPE_ANY && node->type != type)
		node = node->peer;
	if (!node)
		return AE_NOT_FOUND;
	if (out_handle)
		*out_handle = node;
	return AE_OK;
}
