// What the ACPI in-kernel tests of device objects share: loading a
// definition block a test built, scanning a node of it into device
// objects, and reading the integers its methods keep as the firmware's
// record of what was called. A loaded table stays loaded, so every test
// names its nodes apart from the others'.
#pragma once

#include <acpi/acpi_bus.h>
#include <acpi/aml_ktest.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace acpi_ktest_tables {

// Loads the block b built; false when it did not fit or the kit refused it.
inline bool load(aml::Builder &b)
{
	const u32 length = b.finish();
	if (!length)
		return false;
	// The kit may keep the table it is given: a copy of our own, kept.
	void *copy = kmalloc(length, GFP_KERNEL);
	if (!copy)
		return false;
	memcpy(copy, b.data(), length);
	return ACPI_SUCCESS(acpi_load_table(static_cast<struct acpi_table_header *>(copy)));
}

inline acpi_handle handle_of(const char *path)
{
	acpi_handle handle = nullptr;
	return ACPI_SUCCESS(acpi_get_handle(nullptr, path, &handle)) ? handle : nullptr;
}

// The device object of path after a scan of it (null when none was made).
inline struct acpi_device *scan(const char *path)
{
	acpi_handle handle = handle_of(path);
	if (!handle)
		return nullptr;
	{
		AcpiScanLockGuard guard;
		acpi_bus_scan(handle);
	}
	struct acpi_device *adev = nullptr;
	return acpi_bus_get_device(handle, &adev) ? nullptr : adev;
}

// An integer object at an absolute path; ~0 when it cannot be read.
inline u64 read(const char *path)
{
	unsigned long long value = 0;
	if (ACPI_FAILURE(acpi_evaluate_integer(nullptr, path, nullptr, &value)))
		return ~0ull;
	return value;
}

// Runs the method at an absolute path without arguments.
inline bool run(const char *path)
{
	return ACPI_SUCCESS(acpi_evaluate_object(nullptr, path, nullptr, nullptr));
}

} // namespace acpi_ktest_tables
