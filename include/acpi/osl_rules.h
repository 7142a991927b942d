// Rules of the ACPI OS services layer kept free of kernel state: the page
// span of a firmware mapping, the access widths of the interpreter's port
// and configuration accesses, the stall slices, the sleep hooks' answers,
// the boot options' parsers and the checks of replacement tables.
#pragma once

#include <acpi/actbl.h>
#include <varno/types.h>

namespace osl_rules {

inline constexpr u64 MAP_PAGE = 4096;

// A mapping covers whole pages: the start rounded down, the end up.
struct page_span {
	u64 start;
	u64 length;
};
constexpr page_span span_of(u64 phys, u64 size)
{
	const u64 start = phys & ~(MAP_PAGE - 1);
	const u64 end = (phys + size + MAP_PAGE - 1) & ~(MAP_PAGE - 1);
	return {start, end - start};
}
static_assert(span_of(0x1ffc, 8).start == 0x1000 && span_of(0x1ffc, 8).length == 0x2000);
static_assert(span_of(0x2000, 0x1000).length == 0x1000);

// Whether [start, start + size) lies wholly in [entry, entry + entry_size).
// Worked by differences, so that a range running past the top of the
// address space (an address from firmware) never seems to fit.
constexpr bool covers(u64 entry, u64 entry_size, u64 start, u64 size)
{
	return entry <= start && size <= entry_size && start - entry <= entry_size - size;
}

// The single access a port read or write of width bits makes: 1, 2 or 4
// bytes, 0 for a width the interpreter never asks for.
constexpr unsigned int port_bytes(u32 width)
{
	return width <= 8 ? 1 : width <= 16 ? 2 : width <= 32 ? 4 : 0;
}

// The bytes of a configuration access of width bits; 0 refuses it.
constexpr int pci_config_bytes(u32 width)
{
	return width == 8 ? 1 : width == 16 ? 2 : width == 32 ? 4 : 0;
}

// The function number of a configuration access: the device's low five
// bits and the function's low three.
constexpr unsigned int pci_devfn(u16 device, u16 function)
{
	return ((static_cast<unsigned int>(device) << 3) & 0xff) | (function & 7u);
}
static_assert(pci_devfn(0x1f, 7) == 0xff && pci_devfn(0x20, 0) == 0);

// The next busy-wait slice of a stall with remaining microseconds left.
inline constexpr u32 STALL_SLICE_US = 1000;
constexpr u32 stall_slice(u32 remaining) { return remaining < STALL_SLICE_US ? remaining : STALL_SLICE_US; }

// A sleep hook's answer: negative fails, positive means the hook entered
// the state itself and the kit skips its own register write.
constexpr acpi_status prepare_sleep_status(int rc)
{
	return rc < 0 ? AE_ERROR : rc > 0 ? AE_CTRL_SKIP : AE_OK;
}

// ---- _OSI choices.
inline constexpr int OSI_STRING_LENGTH = 64;
inline constexpr int OSI_STRING_ENTRIES = 16;

struct osi_setup_entry {
	char string[OSI_STRING_LENGTH]; // empty: a free slot
	bool enable;
};

// What acpi_osi_setup does with one value.
enum class OsiSetup {
	Ignored,           // _OSI was disabled before
	DisableOsiMethod,  // empty value: no _OSI method at all
	DefaultDisabling,  // "!": the vendor strings go at start-up
	DisableAll,        // "!*": every string now, every slot disabled
	Stored,            // a slot took (or changed) the string
	Dropped,           // every slot holds another string
};

// Applies one "acpi_osi=" value to the slots; the caller does what the
// answer says beyond the slots. osi_disabled says _OSI was turned off.
constexpr OsiSetup osi_setup_apply(osi_setup_entry (&entries)[OSI_STRING_ENTRIES], const char *str,
				   bool osi_disabled)
{
	if (osi_disabled)
		return OsiSetup::Ignored;
	if (!str || !*str)
		return OsiSetup::DisableOsiMethod;
	if (str[0] == '!' && str[1] == '\0')
		return OsiSetup::DefaultDisabling;
	if (str[0] == '!' && str[1] == '*' && str[2] == '\0') {
		for (auto &e : entries)
			e.enable = false;
		return OsiSetup::DisableAll;
	}
	bool enable = true;
	if (*str == '!') {
		str++;
		enable = false;
	}
	auto equal = [](const char *a, const char *b) {
		int i = 0;
		for (; i < OSI_STRING_LENGTH - 1 && a[i] && a[i] == b[i]; i++) {
		}
		return i == OSI_STRING_LENGTH - 1 || a[i] == b[i];
	};
	osi_setup_entry *slot = nullptr;
	for (auto &e : entries) {
		if (e.string[0] && equal(e.string, str)) {
			e.enable = enable;
			return OsiSetup::Stored;
		}
		if (!slot && !e.string[0])
			slot = &e;
	}
	if (!slot)
		return OsiSetup::Dropped;
	int i = 0;
	for (; i < OSI_STRING_LENGTH - 1 && str[i]; i++)
		slot->string[i] = str[i];
	slot->string[i] = '\0';
	slot->enable = enable;
	return OsiSetup::Stored;
}

// "acpi_os_name=": letters, digits, blanks and colons are copied, quotes
// skipped, the first other character ends the copy; at most the first
// size - 1 characters of the value are examined.
constexpr void copy_os_name(char *dst, int size, const char *src)
{
	int out = 0;
	for (int i = 0; src && i < size - 1 && src[i]; i++) {
		const char c = src[i];
		if (c == '\'' || c == '"')
			continue;
		const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
				c == ' ' || c == ':';
		if (!ok)
			break;
		dst[out++] = c;
	}
	dst[out] = '\0';
}

// "acpi_enforce_resources=": the mode, or -1 for another value.
inline constexpr unsigned int ENFORCE_RESOURCES_NO = 0;
inline constexpr unsigned int ENFORCE_RESOURCES_LAX = 1;
inline constexpr unsigned int ENFORCE_RESOURCES_STRICT = 2;
constexpr int enforce_mode(const char *str)
{
	auto is = [](const char *a, const char *b) {
		for (; *a && *a == *b; a++, b++) {
		}
		return *a == *b;
	};
	if (!str)
		return -1;
	if (is(str, "strict"))
		return ENFORCE_RESOURCES_STRICT;
	if (is(str, "lax"))
		return ENFORCE_RESOURCES_LAX;
	if (is(str, "no"))
		return ENFORCE_RESOURCES_NO;
	return -1;
}

// ---- Replacement tables from the initial RAM disk.
inline constexpr int ACPI_OVERRIDE_TABLES = 64;
inline constexpr const char *table_sigs[] = {
	"BERT", "CPEP", "ECDT", "EINJ", "ERST", "HEST", "APIC", "MSCT", "SBST", "SLIT", "SRAT", "ASF!",
	"BOOT", "DBGP", "DMAR", "HPET", "IBFT", "IVRS", "MCFG", "MCHI", "SLIC", "SPCR", "SPMI", "TCPA",
	"UEFI", "WAET", "WDAT", "WDDT", "WDRT", "DSDT", "FACP", "PSDT", "RSDT", "XSDT", "SSDT",
};
static_assert(sizeof(table_sigs) / sizeof(table_sigs[0]) == 35);

enum class OverrideCheck { Accepted, TooSmall, UnknownSignature, LengthMismatch, BadChecksum };

constexpr OverrideCheck check_override(const u8 *data, size_t size)
{
	if (size < sizeof(struct acpi_table_header))
		return OverrideCheck::TooSmall;
	bool known = false;
	for (const char *sig : table_sigs)
		if (data[0] == sig[0] && data[1] == sig[1] && data[2] == sig[2] && data[3] == sig[3])
			known = true;
	if (!known)
		return OverrideCheck::UnknownSignature;
	const u32 length = static_cast<u32>(data[4]) | static_cast<u32>(data[5]) << 8 |
			   static_cast<u32>(data[6]) << 16 | static_cast<u32>(data[7]) << 24;
	if (length != size)
		return OverrideCheck::LengthMismatch;
	u8 sum = 0;
	for (size_t i = 0; i < size; i++)
		sum = static_cast<u8>(sum + data[i]);
	if (sum)
		return OverrideCheck::BadChecksum;
	return OverrideCheck::Accepted;
}

// Whether a copied table is the replacement of existing: the same
// signature and OEM table id.
constexpr bool override_matches(const struct acpi_table_header &copy, const struct acpi_table_header &existing)
{
	for (int i = 0; i < ACPI_NAME_SIZE; i++)
		if (copy.signature[i] != existing.signature[i])
			return false;
	for (int i = 0; i < ACPI_OEM_TABLE_ID_SIZE; i++)
		if (copy.oem_table_id[i] != existing.oem_table_id[i])
			return false;
	return true;
}

} // namespace osl_rules
