// The kit's per-node data, its table of published nodes, and the walks of
// the namespace. Attached data and the nodes findable by path are kept in
// small lists here, for the interpreter's nodes and built ones alike; the
// attached data in one list per hash of the node, so that a lookup (one for
// every device object found by handle) reads only its node's neighbours.
//
// Lock order: the namespace lock, then nsdata_mutex. No callback runs
// with nsdata_mutex held.
#include "acinterp.h"

#include <acpi/acnamesp.h>
#include <acpi/acpixf.h>
#include <varno/hash.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

struct attached_data {
	struct list_head node; // in its node's attached list, in order of attachment
	acpi_handle object;
	acpi_object_handler handler;
	void *data;
};

struct published_node {
	struct list_head node; // in published_list
	struct acpi_namespace_node *ns_node;
};

DEFINE_MUTEX(nsdata_mutex); // guards attached_lists and published_list
constexpr unsigned int attached_hash_bits = 6;
// Each list is made empty when first used. nsdata_mutex.
constinit struct list_head attached_lists[1u << attached_hash_bits] = {};
LIST_HEAD(published_list);

struct list_head *attached_list_locked(acpi_handle object)
{
	lockdep_assert_held(&nsdata_mutex);
	struct list_head *list = &attached_lists[hash_ptr(object, attached_hash_bits)];
	if (!list->next)
		INIT_LIST_HEAD(list);
	return list;
}

struct attached_data *find_attached_locked(acpi_handle object, acpi_object_handler handler)
{
	struct list_head *list = attached_list_locked(object);
	struct attached_data *item;
	list_for_each_entry(item, list, node) if (item->object == object && item->handler == handler) return item;
	return nullptr;
}

// Whether one segment of a path (up to '.' or the end) names the node's
// four characters, a short segment padded with '_'.
bool segment_matches(const char *segment, size_t length, const char name[ACPI_NAME_SIZE])
{
	if (length == 0 || length > ACPI_NAME_SIZE)
		return false;
	for (size_t i = 0; i < ACPI_NAME_SIZE; i++)
		if ((i < length ? segment[i] : '_') != name[i])
			return false;
	return true;
}

// Whether the absolute path (after its backslash) leads from the root to node.
bool path_matches(const char *path, size_t length, const struct acpi_namespace_node *node)
{
	if (!node->parent)
		return length == 0;
	size_t start = length;
	while (start > 0 && path[start - 1] != '.')
		start--;
	if (!segment_matches(path + start, length - start, node->name))
		return false;
	if (start == 0)
		return !node->parent->parent;
	return path_matches(path, start - 1, node->parent);
}

} // namespace

extern "C" acpi_status acpi_attach_data(acpi_handle object, acpi_object_handler handler, void *data)
{
	if (!object || !handler || !data)
		return AE_BAD_PARAMETER;
	auto *item = static_cast<struct attached_data *>(kzalloc(sizeof(struct attached_data), GFP_KERNEL));
	if (!item)
		return AE_NO_MEMORY;
	item->object = object;
	item->handler = handler;
	item->data = data;
	MutexGuard guard(nsdata_mutex);
	if (find_attached_locked(object, handler)) {
		kfree(item);
		return AE_ALREADY_EXISTS;
	}
	list_add_tail(&item->node, attached_list_locked(object));
	return AE_OK;
}

extern "C" acpi_status acpi_detach_data(acpi_handle object, acpi_object_handler handler)
{
	if (!object || !handler)
		return AE_BAD_PARAMETER;
	MutexGuard guard(nsdata_mutex);
	struct attached_data *item = find_attached_locked(object, handler);
	if (!item)
		return AE_NOT_FOUND;
	list_del(&item->node);
	kfree(item);
	return AE_OK;
}

extern "C" acpi_status acpi_get_data_full(acpi_handle object, acpi_object_handler handler, void **data,
					  void (*callback)(void *))
{
	if (!object || !handler || !data)
		return AE_BAD_PARAMETER;
	MutexGuard guard(nsdata_mutex);
	struct attached_data *item = find_attached_locked(object, handler);
	if (!item)
		return AE_NOT_FOUND;
	*data = item->data;
	if (callback)
		callback(item->data);
	return AE_OK;
}

extern "C" acpi_status acpi_get_data(acpi_handle object, acpi_object_handler handler, void **data)
{
	return acpi_get_data_full(object, handler, data, nullptr);
}

// Detaches every datum of a node of the namespace that goes away, each
// handler told (called with the namespace lock held).
extern "C" void acpi_ns_detach_all_data(struct acpi_namespace_node *node)
{
	for (;;) {
		acpi_object_handler handler = nullptr;
		void *data = nullptr;
		{
			MutexGuard guard(nsdata_mutex);
			struct list_head *list = attached_list_locked(node);
			struct attached_data *item, *found = nullptr;
			list_for_each_entry(item, list, node) if (item->object == node) { found = item; break; }
			if (!found)
				return;
			list_del(&found->node);
			handler = found->handler;
			data = found->data;
			kfree(found);
		}
		handler(node, data);
	}
}

extern "C" void acpi_ns_publish_node(struct acpi_namespace_node *ns_node)
{
	auto *item = static_cast<struct published_node *>(kzalloc(sizeof(struct published_node), GFP_KERNEL));
	if (!item)
		return;
	item->ns_node = ns_node;
	MutexGuard guard(nsdata_mutex);
	list_add_tail(&item->node, &published_list);
}

extern "C" void acpi_ns_withdraw_node(struct acpi_namespace_node *ns_node)
{
	MutexGuard guard(nsdata_mutex);
	struct published_node *item, *n;
	list_for_each_entry_safe(item, n, &published_list, node)
	{
		if (item->ns_node != ns_node)
			continue;
		list_del(&item->node);
		kfree(item);
	}
}

extern "C" struct acpi_namespace_node *acpi_ns_find_published(const char *path)
{
	if (!path || path[0] != '\\')
		return nullptr;
	const char *rest = path + 1;
	const size_t length = strlen(rest);
	MutexGuard guard(nsdata_mutex);
	struct published_node *item;
	list_for_each_entry(item, &published_list, node) if (path_matches(rest, length, item->ns_node)) return item->ns_node;
	return nullptr;
}

namespace {

// Whether an identifier object (an EISA id integer or a string) is hid.
bool id_matches(const union acpi_object *o, const char *hid)
{
	if (o->type == ACPI_TYPE_INTEGER) {
		char text[8];
		acpi_interp::eisa_id_text(o->integer.value, text);
		return !strcmp(text, hid);
	}
	return o->type == ACPI_TYPE_STRING && o->string.pointer && !strcmp(o->string.pointer, hid);
}

bool object_has_id(acpi_handle node, const char *name, const char *hid)
{
	struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
	if (ACPI_FAILURE(acpi_evaluate_object(node, name, nullptr, &buffer)))
		return false;
	const auto *o = static_cast<const union acpi_object *>(buffer.pointer);
	bool found = id_matches(o, hid);
	for (u32 i = 0; !found && o->type == ACPI_TYPE_PACKAGE && i < o->package.count; i++)
		found = id_matches(&o->package.elements[i], hid);
	kfree(buffer.pointer);
	return found;
}

// Whether a node's _HID or one of its _CID is hid (the interpreter's
// nodes), or its _HID integer is (built nodes).
bool node_has_hid(struct acpi_namespace_node *node, const char *hid)
{
	if (acpi_ns_is_namespace_node(node))
		return object_has_id(node, "_HID", hid) || object_has_id(node, "_CID", hid);
	union acpi_object object;
	struct acpi_buffer buffer = {sizeof(object), &object};
	if (ACPI_FAILURE(acpi_evaluate_object(node, "_HID", nullptr, &buffer)) || object.type != ACPI_TYPE_INTEGER)
		return false;
	char text[8];
	acpi_interp::eisa_id_text(object.integer.value, text);
	return !strcmp(text, hid);
}

struct get_devices_context {
	const char *hid;
	acpi_walk_callback callback;
	void *context;
};

// A device of the namespace that matches and is present (or working).
acpi_status match_device(acpi_handle object, u32 level, void *context, void **return_value)
{
	auto *c = static_cast<get_devices_context *>(context);
	auto *node = static_cast<struct acpi_namespace_node *>(object);
	if (node->type != ACPI_TYPE_DEVICE && node->type != ACPI_TYPE_PROCESSOR)
		return AE_OK;
	if (!node_has_hid(node, c->hid))
		return AE_OK;
	union acpi_object sta;
	struct acpi_buffer buffer = {sizeof(sta), &sta};
	if (ACPI_SUCCESS(acpi_evaluate_object(node, "_STA", nullptr, &buffer)) && sta.type == ACPI_TYPE_INTEGER &&
	    !(sta.integer.value & (ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_FUNCTIONING)))
		return AE_CTRL_DEPTH;
	return c->callback(object, level, c->context, return_value);
}

} // namespace

extern "C" acpi_status acpi_get_devices(const char *hid, acpi_walk_callback callback, void *context,
					void **return_value)
{
	if (!hid || !callback)
		return AE_BAD_PARAMETER;
	// Built nodes first, copied out so that the callbacks run without
	// nsdata_mutex.
	unsigned int count = 0;
	struct acpi_namespace_node **nodes = nullptr;
	{
		MutexGuard guard(nsdata_mutex);
		struct published_node *item;
		list_for_each_entry(item, &published_list, node) count++;
		if (count) {
			nodes = static_cast<struct acpi_namespace_node **>(kcalloc(count, sizeof(*nodes), GFP_KERNEL));
			if (!nodes)
				return AE_NO_MEMORY;
			unsigned int i = 0;
			list_for_each_entry(item, &published_list, node) nodes[i++] = item->ns_node;
		}
	}
	acpi_status status = AE_OK;
	for (unsigned int i = 0; i < count && status == AE_OK; i++) {
		if (!node_has_hid(nodes[i], hid))
			continue;
		status = callback(nodes[i], 1, context, return_value);
	}
	kfree(nodes);
	if (status == AE_CTRL_TERMINATE)
		return AE_OK;
	if (ACPI_FAILURE(status))
		return status;
	get_devices_context c = {hid, callback, context};
	return acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, match_device, nullptr, &c,
				   return_value);
}

namespace {

// The published children of parent in publication order into *children
// (null when there are none), copied so that the walk's callbacks run
// without nsdata_mutex (they evaluate nodes and read attached data, which
// take it). The caller frees the array.
acpi_status published_children(const struct acpi_namespace_node *parent, struct acpi_namespace_node ***children,
			       unsigned int *count)
{
	MutexGuard guard(nsdata_mutex);
	*children = nullptr;
	*count = 0;
	unsigned int n = 0;
	struct published_node *item;
	list_for_each_entry(item, &published_list, node) {
		if (item->ns_node->parent == parent)
			n++;
	}
	if (!n)
		return AE_OK;
	*children = static_cast<struct acpi_namespace_node **>(kcalloc(n, sizeof(**children), GFP_KERNEL));
	if (!*children)
		return AE_NO_MEMORY;
	list_for_each_entry(item, &published_list, node) {
		if (item->ns_node->parent == parent)
			(*children)[(*count)++] = item->ns_node;
	}
	return AE_OK;
}

acpi_status walk_below(struct acpi_namespace_node *parent, u32 level, u32 max_depth, acpi_walk_callback descending,
		       acpi_walk_callback ascending, void *context, void **return_value)
{
	unsigned int count = 0;
	struct acpi_namespace_node **children = nullptr;
	acpi_status status = published_children(parent, &children, &count);
	for (unsigned int i = 0; i < count && status == AE_OK; i++) {
		struct acpi_namespace_node *child = children[i];
		acpi_status step = descending ? descending(child, level, context, return_value) : AE_OK;
		if (step == AE_CTRL_DEPTH) {
			step = AE_OK;
		} else if (step == AE_OK && level < max_depth) {
			step = walk_below(child, level + 1, max_depth, descending, ascending, context, return_value);
			if (step == AE_OK && ascending)
				step = ascending(child, level, context, return_value);
		} else if (step == AE_OK && ascending) {
			step = ascending(child, level, context, return_value);
		}
		status = step;
	}
	kfree(children);
	return status;
}

} // namespace

namespace {

// The walk of the interpreter's namespace below parent, parents before
// children, siblings in order of creation. The namespace lock is held
// only to step from node to node: the callbacks may sleep and evaluate.
acpi_status walk_tree(acpi_object_type type, struct acpi_namespace_node *parent, u32 level, u32 max_depth,
		      acpi_walk_callback descending, acpi_walk_callback ascending, void *context, void **return_value)
{
	struct acpi_namespace_node *child = nullptr;
	{
		acpi_interp::NamespaceGuard guard;
		child = parent->child;
	}
	while (child) {
		const bool matches = type == ACPI_TYPE_ANY || child->type == type;
		acpi_status step = matches && descending ? descending(child, level, context, return_value) : AE_OK;
		if (step == AE_CTRL_DEPTH) {
			step = AE_OK;
		} else if (step == AE_OK) {
			if (level < max_depth)
				step = walk_tree(type, child, level + 1, max_depth, descending, ascending, context,
						 return_value);
			if (step == AE_OK && matches && ascending)
				step = ascending(child, level, context, return_value);
		}
		if (step != AE_OK)
			return step;
		acpi_interp::NamespaceGuard guard;
		child = child->peer;
	}
	return AE_OK;
}

} // namespace

extern "C" acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start_object, u32 max_depth,
					   acpi_walk_callback descending_callback, acpi_walk_callback ascending_callback,
					   void *context, void **return_value)
{
	if (!start_object || !max_depth || (!descending_callback && !ascending_callback))
		return AE_BAD_PARAMETER;
	if (acpi_ns_is_namespace_node(static_cast<struct acpi_namespace_node *>(start_object)))
	{
		const acpi_status status = walk_tree(type, static_cast<struct acpi_namespace_node *>(start_object), 1,
						     max_depth, descending_callback, ascending_callback, context,
						     return_value);
		return status == AE_CTRL_TERMINATE ? AE_OK : status;
	}
	if (type != ACPI_TYPE_ANY && type != ACPI_TYPE_DEVICE)
		return AE_OK;
	const acpi_status status = walk_below(static_cast<struct acpi_namespace_node *>(start_object), 1, max_depth,
					      descending_callback, ascending_callback, context, return_value);
	return status == AE_CTRL_TERMINATE ? AE_OK : status;
}
