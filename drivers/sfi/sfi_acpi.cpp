// The ACPI tables an SFI machine lists in an XSDT that SYST points to:
// checked once the normal mappings work, and looked up by signature (the
// PCI MMCONFIG set-up of such a machine needs "MCFG" from here).
#include <acpi/actbl.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/sfi.h>
#include <varno/sfi_rules.h>
#include <varno/string.h>

#include "sfi_core.h"

using namespace sfi_rules;

struct sfi_table_simple *xsdt_va;

namespace {

struct sfi_table_key empty_key = {nullptr, nullptr, nullptr};

// The XSDT whose entries are read: the kept one, or the one being
// parsed while it is recorded.
const u8 *xsdt_bytes()
{
	return reinterpret_cast<const u8 *>(xsdt_va);
}

int __init sfi_acpi_parse_xsdt(struct sfi_table_header *th)
{
	xsdt_va = reinterpret_cast<struct sfi_table_simple *>(th);
	const size_t count = sfi_xsdt_entry_count();
	for (size_t i = 0; i < count; i++) {
		struct sfi_table_header *table = sfi_check_table(sfi_xsdt_entry(i), &empty_key);
		if (IS_ERR(table)) {
			disable_sfi();
			return -1;
		}
	}
	return 0;
}

} // namespace

extern "C" size_t sfi_xsdt_entry_count(void)
{
	if (!xsdt_va)
		return 0;
	u32 length;
	memcpy(&length, xsdt_bytes() + 4, sizeof(length));
	return entry_count(length, acpi_header_len, sizeof(u64));
}

// The entries follow the 36-byte header, so they are not 8-byte aligned.
extern "C" u64 sfi_xsdt_entry(size_t index)
{
	u64 pa;
	memcpy(&pa, xsdt_bytes() + acpi_header_len + index * sizeof(u64), sizeof(pa));
	return pa;
}

extern "C" int __init sfi_acpi_init(void)
{
	struct sfi_table_key xsdt_key = {SFI_SIG_XSDT, nullptr, nullptr};
	sfi_table_parse(SFI_SIG_XSDT, nullptr, nullptr, sfi_acpi_parse_xsdt);
	// The parse's mapping is gone: keep a mapping of our own.
	xsdt_va = nullptr;
	if (sfi_disabled)
		return -1;
	xsdt_va = reinterpret_cast<struct sfi_table_simple *>(sfi_get_table(&xsdt_key));
	return 0;
}

extern "C" struct acpi_table_header *sfi_acpi_get_table(struct sfi_table_key *key)
{
	const size_t count = sfi_xsdt_entry_count();
	for (size_t i = 0; i < count; i++) {
		struct sfi_table_header *th = sfi_check_table(sfi_xsdt_entry(i), key);
		if (!IS_ERR_OR_NULL(th))
			return reinterpret_cast<struct acpi_table_header *>(th);
	}
	return nullptr;
}

extern "C" void sfi_acpi_put_table(struct acpi_table_header *table)
{
	sfi_put_table(reinterpret_cast<struct sfi_table_header *>(table));
}

extern "C" int sfi_acpi_table_parse(const char *signature, const char *oem_id, const char *oem_table_id,
				    sfi_acpi_table_handler handler)
{
	if (sfi_disabled)
		return -1;
	// Without a signature the key would mean any table, and the lookup
	// would check every table instead.
	if (!signature || !handler)
		return -EINVAL;
	struct sfi_table_key key = {signature, oem_id, oem_table_id};
	struct acpi_table_header *table = sfi_acpi_get_table(&key);
	if (!table)
		return -EINVAL;
	int ret = handler(table);
	sfi_acpi_put_table(table);
	return ret;
}
