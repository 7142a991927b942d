// The comparison of a firmware table's header with an entry of the ACPI
// deny list, kept free of kernel state.
#pragma once

#include <acpi/actbl.h>
#include <varno/types.h>

namespace blacklist_rules {

enum class Predicate : u8 { all_versions = 0, less_than_or_equal = 1, equal = 2, greater_than_or_equal = 3 };

struct acpi_blacklist_item {
	char oem_id[7];        // 6 significant, blank padded
	char oem_table_id[9];  // 8 significant, blank padded
	u32 oem_revision;
	const char *table;
	Predicate oem_revision_predicate;
	const char *reason;
	u32 is_critical_error;
};

constexpr bool revision_matches(Predicate p, u32 table_revision, u32 entry_revision)
{
	switch (p) {
	case Predicate::all_versions:
		return true;
	case Predicate::less_than_or_equal:
		return table_revision <= entry_revision;
	case Predicate::equal:
		return table_revision == entry_revision;
	case Predicate::greater_than_or_equal:
		return table_revision >= entry_revision;
	}
	return false;
}

// The ids compare byte for byte, padding included.
constexpr bool header_matches(const acpi_blacklist_item &item, const struct acpi_table_header &h)
{
	for (int i = 0; i < ACPI_OEM_ID_SIZE; i++)
		if (h.oem_id[i] != item.oem_id[i])
			return false;
	for (int i = 0; i < ACPI_OEM_TABLE_ID_SIZE; i++)
		if (h.oem_table_id[i] != item.oem_table_id[i])
			return false;
	return revision_matches(item.oem_revision_predicate, h.oem_revision, item.oem_revision);
}

} // namespace blacklist_rules
