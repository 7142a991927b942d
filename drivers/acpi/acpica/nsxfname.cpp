// acpi_get_object_info: a node's type, name and identifiers, evaluated
// through acpi_evaluate_object so that built nodes and the firmware's are
// served alike.
#include "acinterp.h"

#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace acpi_interp {

void eisa_id_text(u64 value, char out[8])
{
	const u32 v = static_cast<u32>(value);
	const u32 swapped = (v & 0xff) << 24 | (v & 0xff00) << 8 | (v >> 8 & 0xff00) | v >> 24;
	constexpr char hex[] = "0123456789ABCDEF";
	out[0] = static_cast<char>('@' + ((swapped >> 26) & 0x1f));
	out[1] = static_cast<char>('@' + ((swapped >> 21) & 0x1f));
	out[2] = static_cast<char>('@' + ((swapped >> 16) & 0x1f));
	out[3] = hex[(swapped >> 12) & 0xf];
	out[4] = hex[(swapped >> 8) & 0xf];
	out[5] = hex[(swapped >> 4) & 0xf];
	out[6] = hex[swapped & 0xf];
	out[7] = '\0';
}

} // namespace acpi_interp

namespace {

constexpr u32 max_id_length = 64;
constexpr u32 max_cids = 16;

struct id_text {
	char text[max_id_length];
	u32 length; // with the NUL; 0 when absent
};

// An identifier object as text: an EISA id integer, a string, or (for
// _UID) a decimal integer.
bool id_from_object(const union acpi_object *o, bool decimal, id_text *out)
{
	out->length = 0;
	if (o->type == ACPI_TYPE_INTEGER) {
		if (decimal) {
			char digits[24];
			u32 n = 0;
			u64 v = o->integer.value;
			do {
				digits[n++] = static_cast<char>('0' + v % 10);
				v /= 10;
			} while (v);
			for (u32 i = 0; i < n; i++)
				out->text[i] = digits[n - 1 - i];
			out->text[n] = '\0';
			out->length = n + 1;
		} else {
			acpi_interp::eisa_id_text(o->integer.value, out->text);
			out->length = 8;
		}
		return true;
	}
	if (o->type == ACPI_TYPE_STRING && o->string.pointer) {
		const u32 n = min<u32>(o->string.length, max_id_length - 1);
		memcpy(out->text, o->string.pointer, n);
		out->text[n] = '\0';
		out->length = n + 1;
		return true;
	}
	return false;
}

bool evaluate_id(acpi_handle node, const char *name, bool decimal, id_text *out)
{
	out->length = 0;
	struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
	if (ACPI_FAILURE(acpi_evaluate_object(node, name, nullptr, &buffer)))
		return false;
	const bool found = id_from_object(static_cast<union acpi_object *>(buffer.pointer), decimal, out);
	kfree(buffer.pointer);
	return found;
}

bool evaluate_integer(acpi_handle node, const char *name, u64 *value)
{
	union acpi_object object;
	struct acpi_buffer buffer = {sizeof(object), &object};
	if (ACPI_FAILURE(acpi_evaluate_object(node, name, nullptr, &buffer)) || object.type != ACPI_TYPE_INTEGER)
		return false;
	*value = object.integer.value;
	return true;
}

bool is_root_bridge_id(const id_text &id)
{
	return id.length && (!strcmp(id.text, "PNP0A03") || !strcmp(id.text, "PNP0A08"));
}

acpi_status object_info(acpi_handle object, struct acpi_device_info **info)
{
	auto *node = static_cast<struct acpi_namespace_node *>(object);
	acpi_object_type type = ACPI_TYPE_DEVICE;
	if (acpi_status status = acpi_get_type(object, &type); ACPI_FAILURE(status))
		return status;
	u8 param_count = 0;
	if (acpi_ns_is_namespace_node(node)) {
		acpi_interp::NamespaceGuard guard;
		struct acpi_namespace_node *target = acpi_interp::resolve_alias(node);
		if (target->type == ACPI_TYPE_METHOD && target->object)
			param_count = target->object->method.arg_count;
	}
	const bool device_like = type == ACPI_TYPE_DEVICE || type == ACPI_TYPE_PROCESSOR;
	id_text hid{}, uid{}, sub{};
	id_text cids[max_cids] = {};
	u32 cid_count = 0;
	u16 valid = 0;
	u8 flags = 0;
	u32 sta = 0;
	u64 adr = 0;
	u8 highest[4], lowest[5];
	memset(highest, 0xff, sizeof(highest));
	memset(lowest, 0xff, sizeof(lowest));
	if (device_like) {
		if (evaluate_id(object, "_HID", false, &hid))
			valid |= ACPI_VALID_HID;
		if (evaluate_id(object, "_UID", true, &uid))
			valid |= ACPI_VALID_UID;
		if (evaluate_id(object, "_SUB", false, &sub))
			valid |= ACPI_VALID_SUB;
		struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
		if (ACPI_SUCCESS(acpi_evaluate_object(object, "_CID", nullptr, &buffer))) {
			const auto *o = static_cast<const union acpi_object *>(buffer.pointer);
			if (o->type == ACPI_TYPE_PACKAGE) {
				for (u32 i = 0; i < o->package.count && cid_count < max_cids; i++)
					if (id_from_object(&o->package.elements[i], false, &cids[cid_count]))
						cid_count++;
			} else if (id_from_object(o, false, &cids[0])) {
				cid_count = 1;
			}
			kfree(buffer.pointer);
			if (cid_count)
				valid |= ACPI_VALID_CID;
		}
		if (evaluate_integer(object, "_ADR", &adr))
			valid |= ACPI_VALID_ADR;
		u64 value = ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_UI |
			    ACPI_STA_DEVICE_FUNCTIONING;
		// No _STA: present and working.
		evaluate_integer(object, "_STA", &value);
		sta = static_cast<u32>(value);
		valid |= ACPI_VALID_STA;
		char name[5] = "_S0D";
		for (u32 i = 0; i < 4; i++) {
			name[2] = static_cast<char>('1' + i);
			if (evaluate_integer(object, name, &value)) {
				highest[i] = static_cast<u8>(value);
				valid |= ACPI_VALID_SXDS;
			}
		}
		name[3] = 'W';
		for (u32 i = 0; i < 5; i++) {
			name[2] = static_cast<char>('0' + i);
			if (evaluate_integer(object, name, &value)) {
				lowest[i] = static_cast<u8>(value);
				valid |= ACPI_VALID_SXWS;
			}
		}
		if (is_root_bridge_id(hid))
			flags |= ACPI_PCI_ROOT_BRIDGE;
		for (u32 i = 0; i < cid_count; i++)
			if (is_root_bridge_id(cids[i]))
				flags |= ACPI_PCI_ROOT_BRIDGE;
	}
	// One allocation: the record, the extra CID entries, then the texts.
	acpi_size size = sizeof(struct acpi_device_info);
	if (cid_count > 1)
		size += (cid_count - 1) * sizeof(struct acpi_pnp_device_id);
	const acpi_size strings_at = size;
	size += hid.length + uid.length + sub.length;
	for (u32 i = 0; i < cid_count; i++)
		size += cids[i].length;
	auto *out = static_cast<struct acpi_device_info *>(kzalloc(size, GFP_KERNEL));
	if (!out)
		return AE_NO_MEMORY;
	char *text = reinterpret_cast<char *>(out) + strings_at;
	auto place = [&](const id_text &id, struct acpi_pnp_device_id *to) {
		if (!id.length)
			return;
		memcpy(text, id.text, id.length);
		to->string = text;
		to->length = id.length;
		text += id.length;
	};
	out->info_size = static_cast<u32>(size);
	memcpy(&out->name, node->name, 4);
	out->type = type;
	out->param_count = param_count;
	out->valid = valid;
	out->flags = flags;
	memcpy(out->highest_dstates, highest, sizeof(highest));
	memcpy(out->lowest_dstates, lowest, sizeof(lowest));
	out->current_status = sta;
	out->address = adr;
	place(hid, &out->hardware_id);
	place(uid, &out->unique_id);
	place(sub, &out->subsystem_id);
	out->compatible_id_list.count = cid_count;
	u32 list_size = sizeof(struct acpi_pnp_device_id_list) +
			(cid_count > 1 ? (cid_count - 1) * sizeof(struct acpi_pnp_device_id) : 0);
	for (u32 i = 0; i < cid_count; i++) {
		place(cids[i], &out->compatible_id_list.ids[i]);
		list_size += cids[i].length;
	}
	out->compatible_id_list.list_size = list_size;
	*info = out;
	return AE_OK;
}

} // namespace

extern "C" acpi_status acpi_get_object_info(acpi_handle object, struct acpi_device_info **info)
{
	if (!object || !info)
		return AE_BAD_PARAMETER;
	// One hold of the namespace lock serves the fifteen evaluations (each
	// takes it again at no cost); a built node takes none.
	if (acpi_ns_is_namespace_node(static_cast<struct acpi_namespace_node *>(object))) {
		acpi_interp::NamespaceGuard guard;
		return object_info(object, info);
	}
	return object_info(object, info);
}
