// The kit's namespace services: evaluation of a node's objects, the walk
// up to the root, names and paths.
// Nodes are those of <acpi/acnamesp.h>; with no interpreter loading
// tables there is no root, so nothing is found from it.
#include <acpi/acnamesp.h>
#include <acpi/acpixf.h>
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

extern "C" acpi_status acpi_evaluate_object(acpi_handle handle, const char *pathname, struct acpi_object_list *args,
					    struct acpi_buffer *ret)
{
	if (!handle)
		return AE_BAD_PARAMETER;
	if (ret && (ret->length < sizeof(union acpi_object) || !ret->pointer))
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
	if (ret)
		memcpy(ret->pointer, &result, sizeof(result));
	return AE_OK;
}

extern "C" acpi_status acpi_get_parent(acpi_handle object, acpi_handle *out)
{
	if (!object || !out)
		return AE_BAD_PARAMETER;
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
		acpi_namespace_node *node = acpi_ns_find_published(pathname);
		if (!node)
			return AE_NOT_FOUND;
		*ret_handle = node;
		return AE_OK;
	}
	if (!parent || !pathname || !ret_handle)
		return AE_BAD_PARAMETER;
	if (!find_object(to_node(parent), pathname))
		return AE_NOT_FOUND;
	// Objects are not nodes of their own here: the one that resolves is
	// named by the node that holds it.
	*ret_handle = parent;
	return AE_OK;
}
