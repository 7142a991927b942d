// SFI on a stand-in table set in the kernel image (this machine has ACPI
// and no SFI tables): the SYST search with its checksum, length and page
// rules, the check of every listed table, lookups by signature and OEM
// ids, the XSDT side, and the table files; and on the machine itself SFI
// stays disabled with no files.
#include <asm/ioremap.h>
#include <asm/page.h>
#include <acpi/actbl.h>
#include <varno/acpi.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_sysfs.h>
#include <varno/sfi.h>
#include <varno/sfi_rules.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>

#include "sfi_core.h"

namespace {

// Four pages in the kernel image: reserved memory that mappings reach.
u8 sfi_ktest_area[4 * PAGE_SIZE] __aligned(PAGE_SIZE);

// Where the stand-in tables lie in the area.
constexpr size_t bad_sum_syst = 0x10;
constexpr size_t too_long_syst = 0x40;
constexpr size_t crossing_syst = 0xFF0;
constexpr size_t good_syst = 0x1020;
constexpr size_t cpus_table = 0x1100;
constexpr size_t xsdt_table = 0x1200;
constexpr size_t oem0_table = 0x2000;
constexpr size_t oem1_table = 0x2FF0; // its header crosses a page
constexpr size_t mcfg_table = 0x3100;

u64 area_pa()
{
	return __pa_symbol(sfi_ktest_area);
}

void put_table(size_t off, const char *sig, u32 len)
{
	u8 *t = sfi_ktest_area + off;
	memset(t, 0, len);
	memcpy(t, sig, 4);
	memcpy(t + 4, &len, 4);
	t[8] = 1;
	memcpy(t + 10, "VARNO ", 6);
	memcpy(t + 16, "STANDIN ", 8);
}

void fix_sum(size_t off)
{
	u8 *t = sfi_ktest_area + off;
	u32 len;
	memcpy(&len, t + 4, 4);
	t[9] = 0;
	t[9] = static_cast<u8>(-sfi_rules::sfi_sum(t, len));
}

void put_entry(size_t table_off, size_t header_len, size_t index, u64 value)
{
	memcpy(sfi_ktest_area + table_off + header_len + index * 8, &value, 8);
}

void build_tables()
{
	memset(sfi_ktest_area, 0, sizeof(sfi_ktest_area));
	put_table(bad_sum_syst, "SYST", 32);
	fix_sum(bad_sum_syst);
	sfi_ktest_area[bad_sum_syst + 30] ^= 0x5a;
	put_table(too_long_syst, "SYST", 24);
	u32 too_long = 4097;
	memcpy(sfi_ktest_area + too_long_syst + 4, &too_long, 4);
	put_table(crossing_syst, "SYST", 32);
	fix_sum(crossing_syst);

	put_table(good_syst, "SYST", 24 + 4 * 8);
	put_entry(good_syst, 24, 0, area_pa() + cpus_table);
	put_entry(good_syst, 24, 1, area_pa() + oem0_table);
	put_entry(good_syst, 24, 2, area_pa() + oem1_table);
	put_entry(good_syst, 24, 3, area_pa() + xsdt_table);
	fix_sum(good_syst);

	put_table(cpus_table, "CPUS", 24 + 2 * 4);
	u32 ids[2] = {0x100, 0x101};
	memcpy(sfi_ktest_area + cpus_table + 24, ids, sizeof(ids));
	fix_sum(cpus_table);
	put_table(oem0_table, "OEM0", 40);
	fix_sum(oem0_table);
	put_table(oem1_table, "OEM1", 40);
	fix_sum(oem1_table);
	put_table(xsdt_table, "XSDT", 36 + 8);
	put_entry(xsdt_table, 36, 0, area_pa() + mcfg_table);
	fix_sum(xsdt_table);
	put_table(mcfg_table, "MCFG", 60);
	fix_sum(mcfg_table);
}

// The core's state pointed at the stand-in tables for one test, with the
// normal mappings; put back as found (SFI disabled) at the end.
class SfiStandIn {
public:
	SfiStandIn()
		: disabled_(sfi_disabled), pa_(syst_pa), syst_(syst_va), ioremap_(sfi_use_ioremap), xsdt_(xsdt_va)
	{
		build_tables();
		sfi_disabled = 0;
		sfi_use_ioremap = 1;
		syst_pa = 0;
		syst_va = nullptr;
		xsdt_va = nullptr;
	}
	~SfiStandIn()
	{
		drop_mappings();
		sfi_disabled = disabled_;
		syst_pa = pa_;
		syst_va = syst_;
		sfi_use_ioremap = ioremap_;
		xsdt_va = xsdt_;
	}
	// The late phase: SYST mapped whole, the XSDT checked and kept.
	bool go_late()
	{
		if (sfi_find_syst_in(area_pa(), 2 * PAGE_SIZE) || sfi_parse_syst())
			return false;
		const u32 length = syst_va->header.len;
		sfi_unmap_memory(syst_va, sfi_rules::syst_early_map_len);
		syst_va = static_cast<struct sfi_table_simple *>(sfi_map_memory(syst_pa, length));
		syst_len_ = length;
		return syst_va && sfi_acpi_init() == 0 && xsdt_va;
	}
	void drop_mappings()
	{
		if (xsdt_va)
			sfi_put_table(&xsdt_va->header);
		xsdt_va = nullptr;
		if (syst_va)
			sfi_unmap_memory(syst_va, syst_len_);
		syst_va = nullptr;
		syst_len_ = sfi_rules::syst_early_map_len;
	}

private:
	int disabled_;
	u64 pa_;
	struct sfi_table_simple *syst_;
	u32 ioremap_;
	struct sfi_table_simple *xsdt_;
	u32 syst_len_ = sfi_rules::syst_early_map_len;
};

int handler_calls;
u32 handler_len;

int count_and_answer(struct sfi_table_header *table)
{
	handler_calls++;
	handler_len = table->len;
	return 7;
}

int acpi_count_and_answer(struct acpi_table_header *table)
{
	handler_calls++;
	handler_len = table->length;
	return 9;
}

} // namespace

KTEST(sfi, disabled_with_acpi_and_no_files)
{
	KT_EXPECT(!acpi_disabled);
	KT_EXPECT(sfi_disabled);
	KT_EXPECT(!ktest_sysfs_has(firmware_kobj->sd, "sfi"));
	handler_calls = 0;
	KT_EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, count_and_answer), -EINVAL);
	KT_EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, acpi_count_and_answer), -1);
	KT_EXPECT_EQ(handler_calls, 0);
}

// The bad checksum and the page-crossing candidate are reported and
// passed over, the one of 4097 bytes skipped unprinted; the next good
// SYST is taken.
KTEST(sfi, syst_search_passes_over_bad_candidates)
{
	SfiStandIn stand_in;
	KT_ASSERT_EQ(sfi_find_syst_in(area_pa(), 2 * PAGE_SIZE), 0);
	KT_EXPECT_EQ(syst_pa, area_pa() + good_syst);
	// The first page alone holds no good SYST (the crossing one runs
	// past it).
	syst_pa = 0;
	KT_EXPECT_EQ(sfi_find_syst_in(area_pa(), PAGE_SIZE), -1);
	KT_EXPECT_EQ(syst_pa, 0ull);
}

KTEST(sfi, syst_parse_checks_every_listed_table)
{
	SfiStandIn stand_in;
	KT_ASSERT_EQ(sfi_find_syst_in(area_pa(), 2 * PAGE_SIZE), 0);
	KT_EXPECT_EQ(sfi_parse_syst(), 0);
	stand_in.drop_mappings();
	// One listed table with a bad sum fails the parse.
	sfi_ktest_area[oem1_table + 30] ^= 1;
	KT_EXPECT_EQ(sfi_parse_syst(), -EINVAL);
	stand_in.drop_mappings();
	fix_sum(oem1_table);
	// So does one whose length is past 1 MiB, without being mapped whole.
	u32 huge = 0x100001;
	memcpy(sfi_ktest_area + oem0_table + 4, &huge, 4);
	KT_EXPECT_EQ(sfi_parse_syst(), -EINVAL);
	stand_in.drop_mappings();
	put_table(oem0_table, "OEM0", 40);
	fix_sum(oem0_table);
	// And one shorter than its header, the header crossing a page: the
	// whole header is mapped to be printed before the length refuses it.
	u32 short_len = 10;
	memcpy(sfi_ktest_area + oem1_table + 4, &short_len, 4);
	KT_EXPECT_EQ(sfi_parse_syst(), -EINVAL);
}

KTEST(sfi, lookups_by_signature_and_oem_ids)
{
	SfiStandIn stand_in;
	KT_ASSERT(stand_in.go_late());
	struct Case {
		const char *sig;
		const char *oem_id;
		const char *oem_table_id;
		sfi_table_handler handler;
		int result;
		int calls;
		u32 len;
	} cases[] = {
		{"CPUS", nullptr, nullptr, count_and_answer, 7, 1, 32},
		{"OEM0", "VARNO ", nullptr, count_and_answer, 7, 1, 40},
		{"OEM1", "VARNO ", "STANDIN ", count_and_answer, 7, 1, 40},
		{"OEM0", "OTHER ", nullptr, count_and_answer, -EINVAL, 0, 0},
		{"NONE", nullptr, nullptr, count_and_answer, -EINVAL, 0, 0},
		{"CPUS", nullptr, nullptr, nullptr, -EINVAL, 0, 0},
		{nullptr, nullptr, nullptr, count_and_answer, -EINVAL, 0, 0},
	};
	for (const auto &c : cases) {
		handler_calls = 0;
		handler_len = 0;
		KT_EXPECT_EQ(sfi_table_parse(c.sig, c.oem_id, c.oem_table_id, c.handler), c.result);
		KT_EXPECT_EQ(handler_calls, c.calls);
		KT_EXPECT_EQ(handler_len, c.len);
	}
	// The XSDT side finds the ACPI table it lists.
	handler_calls = 0;
	KT_EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, acpi_count_and_answer), 9);
	KT_EXPECT_EQ(handler_calls, 1);
	KT_EXPECT_EQ(handler_len, 60u);
	KT_EXPECT_EQ(sfi_acpi_table_parse("CPUS", nullptr, nullptr, acpi_count_and_answer), -EINVAL);
	KT_EXPECT_EQ(sfi_acpi_table_parse(nullptr, nullptr, nullptr, acpi_count_and_answer), -EINVAL);
	KT_EXPECT_EQ(handler_calls, 1);
	sfi_disabled = 1;
	KT_EXPECT_EQ(sfi_table_parse("CPUS", nullptr, nullptr, count_and_answer), -EINVAL);
	KT_EXPECT_EQ(sfi_acpi_table_parse("MCFG", nullptr, nullptr, acpi_count_and_answer), -1);
	KT_EXPECT_EQ(handler_calls, 1);
}

KTEST(sfi, table_files_show_each_table)
{
	KernelAddrLimitGuard ds;
	SfiStandIn stand_in;
	KT_ASSERT(stand_in.go_late());
	KT_ASSERT_EQ(sfi_sysfs_init(), 0);
	KtestSysfsMount sysfs("/ksfi_sys");
	KT_ASSERT(sysfs.mounted());
	struct Case {
		const char *name;
		size_t off;
		u32 len;
	} cases[] = {
		{"SYST", good_syst, 56}, {"CPUS", cpus_table, 32}, {"OEM0", oem0_table, 40},
		{"OEM1", oem1_table, 40}, {"XSDT", xsdt_table, 44}, {"MCFG", mcfg_table, 60},
	};
	static char path[64];
	static u8 got[128];
	for (const auto &c : cases) {
		snprintf(path, sizeof(path), "/ksfi_sys/firmware/sfi/tables/%s", c.name);
		long fd = sys_open(path, O_RDONLY, 0);
		KT_EXPECT(fd >= 0);
		if (fd < 0)
			continue;
		const unsigned ufd = static_cast<unsigned>(fd);
		KT_EXPECT_EQ(sys_pread64(ufd, reinterpret_cast<char *>(got), sizeof(got), 0), static_cast<long>(c.len));
		KT_EXPECT(memcmp(got, sfi_ktest_area + c.off, c.len) == 0);
		KT_EXPECT_EQ(sys_pread64(ufd, reinterpret_cast<char *>(got), 4, 8), 4L);
		KT_EXPECT(memcmp(got, sfi_ktest_area + c.off + 8, 4) == 0);
		KT_EXPECT_EQ(sys_pread64(ufd, reinterpret_cast<char *>(got), sizeof(got), c.len), 0L);
		sys_close(ufd);
		// Owner-read only, and no writes.
		KT_EXPECT_EQ(sys_open(path, O_WRONLY, 0), static_cast<long>(-EACCES));
	}
	sfi_sysfs_remove();
	KT_EXPECT(!ktest_sysfs_has(firmware_kobj->sd, "sfi"));
}
