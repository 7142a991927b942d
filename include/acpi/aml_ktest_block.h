// In-kernel tests: a definition block built with aml::Builder in a room of
// its own, loaded with acpi_load_table, and unloaded at the end of the
// scope through the node anchor (the device every such block makes at the
// root); and the integer a path evaluates to.
#pragma once

#include <acpi/acpixf.h>
#include <acpi/aml_ktest.h>
#include <varno/slab.h>

namespace aml {

class TestBlock {
public:
	explicit TestBlock(const char *anchor, u32 room_size = 2048)
		: anchor_(anchor), room_(static_cast<u8 *>(kzalloc(room_size, GFP_KERNEL))),
		  builder_(room_, room_ ? room_size : 0)
	{
	}
	~TestBlock()
	{
		acpi_handle handle = nullptr;
		if (loaded_ && ACPI_SUCCESS(acpi_get_handle(nullptr, anchor_, &handle)))
			acpi_unload_parent_table(handle);
		kfree(room_);
	}
	TestBlock(const TestBlock &) = delete;
	TestBlock &operator=(const TestBlock &) = delete;

	Builder &b() { return builder_; }
	bool ready() const { return room_; }
	// Closes the block and loads it.
	acpi_status load()
	{
		if (!builder_.finish())
			return AE_LIMIT;
		const acpi_status status = acpi_load_table(reinterpret_cast<struct acpi_table_header *>(room_));
		loaded_ = ACPI_SUCCESS(status);
		return status;
	}
	u8 *bytes() { return room_; }

private:
	const char *anchor_;
	u8 *room_;
	Builder builder_;
	bool loaded_ = false;
};

// The integer a path evaluates to, or all ones when it fails or gives
// another type.
inline u64 integer_of(const char *path)
{
	union acpi_object object;
	struct acpi_buffer buffer = {sizeof(object), &object};
	if (ACPI_FAILURE(acpi_evaluate_object(nullptr, path, nullptr, &buffer)) || object.type != ACPI_TYPE_INTEGER)
		return ~0ull;
	return object.integer.value;
}

} // namespace aml
