// The interpreter's namespace: the root and its predefined objects, the
// lock, nodes made and found by name, and table owners.
//
// Lock: namespace_mutex guards every node's links, type and object, every
// operand object and the interpreter's state; it is held while AML runs.
// It is taken through NamespaceGuard, which lets its holder take it again
// (a handler called from AML that evaluates another object), and is let
// go only around waits (WaitRelease).
#include "acinterp.h"

#include <acpi/acpiosxf.h>
#include <varno/irqflags.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {
// The root: "\\" in paths. Permanent, of type Device as the firmware
// sees it.
constinit struct acpi_namespace_node acpi_gbl_root_node_struct = {
	{'\\', '_', '_', '_'}, nullptr, nullptr, 0, ACPI_TYPE_DEVICE, ANOBJ_NAMESPACE, 0, nullptr, nullptr, nullptr,
};
// Detaches every datum of a node that goes away (nsdata.cpp).
void acpi_ns_detach_all_data(struct acpi_namespace_node *node);
}

namespace acpi_interp {

DEFINE_MUTEX(namespace_mutex);
struct task_struct *namespace_owner = nullptr;

namespace {

constinit NamespaceGuard *outer_guard = nullptr; // namespace_mutex

// Owner ids in use: tables and running methods. namespace_mutex.
constexpr u32 owner_id_count = 1u << 16;
constinit u64 owner_map[owner_id_count / 64] = {1}; // id 0: the predefined objects
constinit u32 owner_next = 1;
// Owner ids that may own a node: set when a node is made under one, cleared
// when delete_owned_nodes has walked the tree for it. A method run that makes
// no named object (the common case) then costs no walk. namespace_mutex.
constinit u64 owner_made_nodes[owner_id_count / 64] = {};

} // namespace

struct acpi_namespace_node *const root_node = &acpi_gbl_root_node_struct;

bool namespace_held()
{
	return namespace_owner == current;
}

NamespaceGuard::NamespaceGuard() : guard_(namespace_mutex, defer_lock), outer_(namespace_owner != current)
{
	previous_outer_ = nullptr;
	if (!outer_)
		return;
	// The sleep entry and wake-up evaluate objects on the boot processor
	// alone with interrupts off, every other task frozen: the mutex is
	// free and no wait is allowed there.
	if (!irqs_disabled() || !guard_.try_relock())
		guard_.relock();
	namespace_owner = current;
	previous_outer_ = outer_guard;
	outer_guard = this;
}

NamespaceGuard::~NamespaceGuard()
{
	if (!outer_)
		return;
	outer_guard = previous_outer_;
	namespace_owner = nullptr;
	// guard_ lets the mutex go after this body.
}

void NamespaceGuard::release_for_wait()
{
	namespace_owner = nullptr;
	outer_guard = nullptr;
	guard_.unlock();
}

void NamespaceGuard::reacquire_after_wait()
{
	guard_.relock();
	namespace_owner = current;
	outer_guard = this;
}

WaitRelease::WaitRelease() : outer_(namespace_held() ? outer_guard : nullptr)
{
	if (outer_)
		outer_->release_for_wait();
}

WaitRelease::~WaitRelease()
{
	if (outer_)
		outer_->reacquire_after_wait();
}

u16 allocate_owner_id()
{
	for (u32 tries = 0; tries < owner_id_count; tries++) {
		const u32 id = owner_next;
		owner_next = (owner_next + 1) % owner_id_count;
		if (!id)
			continue;
		if (!(owner_map[id / 64] & (1ull << (id % 64)))) {
			owner_map[id / 64] |= 1ull << (id % 64);
			return static_cast<u16>(id);
		}
	}
	return 0;
}

void free_owner_id(u16 id)
{
	if (id)
		owner_map[id / 64] &= ~(1ull << (id % 64));
}

namespace {

// A name segment as one word: segments are compared whole, four bytes at a
// time, on every step of every lookup.
u32 segment_word(const void *segment)
{
	u32 word;
	__builtin_memcpy(&word, segment, sizeof(word));
	return word;
}
static_assert(sizeof(u32) == aml_rules::name_size);

struct acpi_namespace_node *find_child(struct acpi_namespace_node *scope, const u8 *segment)
{
	const u32 wanted = segment_word(segment);
	for (struct acpi_namespace_node *child = scope->child; child; child = child->peer)
		if (segment_word(child->name) == wanted)
			return child;
	return nullptr;
}

// The scope a path's prefixes lead to, or null above the root.
struct acpi_namespace_node *prefix_scope(struct acpi_namespace_node *scope, bool root, u32 parents)
{
	struct acpi_namespace_node *node = root ? root_node : scope;
	for (u32 i = 0; i < parents && node; i++)
		node = node->parent;
	return node;
}

struct acpi_namespace_node *follow(struct acpi_namespace_node *start, const u8 *segments, u32 count)
{
	struct acpi_namespace_node *node = start;
	for (u32 i = 0; i < count && node; i++) {
		node = find_child(resolve_alias(node), segments + i * aml_rules::name_size);
	}
	return node;
}

} // namespace

struct acpi_namespace_node *resolve_alias(struct acpi_namespace_node *node)
{
	// Aliases of aliases are resolved when made, so one step suffices.
	if (node && node->type == ACPI_TYPE_LOCAL_ALIAS && node->object)
		return node->object->alias.target;
	return node;
}

struct acpi_namespace_node *lookup(struct acpi_namespace_node *scope, const aml_rules::name_path &path,
				   bool search_upward)
{
	struct acpi_namespace_node *start = prefix_scope(scope ? scope : root_node, path.root, path.parents);
	if (!start)
		return nullptr;
	if (!path.segment_count)
		return start;
	if (search_upward && aml_rules::searches_upward(path)) {
		for (struct acpi_namespace_node *s = start; s; s = s->parent)
			if (struct acpi_namespace_node *found = find_child(s, path.segments))
				return found;
		return nullptr;
	}
	return follow(start, path.segments, path.segment_count);
}

struct acpi_namespace_node *lookup_text(struct acpi_namespace_node *scope, const char *text)
{
	// Most callers ask for one child by name ("_STA", "_ADR").
	u8 segment[aml_rules::name_size];
	if (aml_rules::single_name_segment(text, segment))
		return follow(scope ? scope : root_node, segment, 1);
	aml_rules::text_path parsed{};
	if (!aml_rules::parse_text_path(text, 4096, &parsed))
		return nullptr;
	struct acpi_namespace_node *start = prefix_scope(scope ? scope : root_node, parsed.root, parsed.parents);
	if (!start)
		return nullptr;
	return follow(start, &parsed.segments[0][0], parsed.segment_count);
}

acpi_status create_node(struct acpi_namespace_node *scope, const aml_rules::name_path &path, acpi_object_type type,
			u16 owner_id, struct acpi_namespace_node **out)
{
	*out = nullptr;
	if (!path.segment_count)
		return AE_AML_BAD_NAME;
	struct acpi_namespace_node *start = prefix_scope(scope ? scope : root_node, path.root, path.parents);
	if (!start)
		return AE_AML_NAME_NOT_FOUND;
	struct acpi_namespace_node *parent = resolve_alias(follow(start, path.segments, path.segment_count - 1));
	if (!parent)
		return AE_AML_NAME_NOT_FOUND;
	const u8 *last = path.segments + (path.segment_count - 1) * aml_rules::name_size;
	if (struct acpi_namespace_node *existing = find_child(parent, last)) {
		*out = existing;
		return AE_ALREADY_EXISTS;
	}
	auto *node = static_cast<struct acpi_namespace_node *>(kzalloc(sizeof(struct acpi_namespace_node), GFP_KERNEL));
	if (!node)
		return AE_NO_MEMORY;
	memcpy(node->name, last, aml_rules::name_size);
	node->parent = parent;
	node->type = type;
	node->flags = ANOBJ_NAMESPACE;
	node->owner_id = owner_id;
	owner_made_nodes[owner_id / 64] |= 1ull << (owner_id % 64);
	struct acpi_namespace_node **tail = &parent->child;
	while (*tail)
		tail = &(*tail)->peer;
	*tail = node;
	*out = node;
	return AE_OK;
}

void attach_object(struct acpi_namespace_node *node, acpi_operand_object *object, acpi_object_type type)
{
	acpi_operand_object *old = node->object;
	node->object = object;
	node->type = type;
	remove_reference(old);
}

namespace {

void free_subtree(struct acpi_namespace_node *node)
{
	while (struct acpi_namespace_node *child = node->child) {
		node->child = child->peer;
		free_subtree(child);
	}
	acpi_ns_detach_all_data(node);
	if (node->type == ACPI_TYPE_REGION && node->object && node->object->region.space_id <= 1)
		acpi_ut_remove_address_range(node->object->region.space_id, node);
	remove_reference(node->object);
	node->object = nullptr;
	kfree(node);
}

void delete_owned_below(struct acpi_namespace_node *scope, u16 owner_id)
{
	struct acpi_namespace_node **link = &scope->child;
	while (struct acpi_namespace_node *node = *link) {
		if (node->owner_id == owner_id) {
			*link = node->peer;
			free_subtree(node);
			continue;
		}
		delete_owned_below(node, owner_id);
		link = &node->peer;
	}
}

} // namespace

void delete_owned_nodes(u16 owner_id)
{
	if (!owner_id)
		return;
	u64 &made = owner_made_nodes[owner_id / 64];
	const u64 bit = 1ull << (owner_id % 64);
	if (!(made & bit))
		return;
	delete_owned_below(root_node, owner_id);
	made &= ~bit;
}

acpi_object_type node_type(const struct acpi_namespace_node *node)
{
	return node->type;
}

void node_path(const struct acpi_namespace_node *node, char *out, u32 size)
{
	// Segments from the node up, written from the end backwards.
	const struct acpi_namespace_node *chain[64];
	u32 depth = 0;
	for (const struct acpi_namespace_node *n = node; n && n->parent && depth < 64; n = n->parent)
		chain[depth++] = n;
	u32 used = 0;
	auto put = [&](char c) {
		if (used + 1 < size)
			out[used++] = c;
	};
	put('\\');
	for (u32 i = depth; i-- > 0;) {
		for (u32 j = 0; j < aml_rules::name_size; j++)
			put(chain[i]->name[j]);
		if (i)
			put('.');
	}
	if (size)
		out[used] = '\0';
}

} // namespace acpi_interp
