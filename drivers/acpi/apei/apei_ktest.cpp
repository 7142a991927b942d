// The platform error interfaces against firmware of the tests' own: the
// machines these tests boot on have no error source or serialisation
// table, so each test builds its tables in memory and places the
// firmware's registers, status blocks and log ranges in reserved pages
// (memory that the kernel treats as the firmware's). The firmware here is
// passive: its registers read what the test put there.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/apei.h>
#include <acpi/ghes.h>
#include <asm/mce.h>
#include <asm/processor.h>
#include <varno/cper.h>
#include <varno/edac.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/ktest_printk.h>
#include <varno/mm.h>
#include <varno/notifier.h>
#include <varno/page-flags.h>
#include <varno/platform_device.h>
#include <varno/pstore.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "apei-internal.h"
#include "erst_rules.h"
#include "extlog.h"

namespace {

// Pages that stand for firmware memory: reserved, so they may be mapped
// as I/O memory, and zeroed.
//
// Firmware memory on a real machine lies outside the busy "System RAM"
// ranges, so its registers can be claimed; for the pages' lifetime the
// RAM range that holds them is made claimable below it, and made busy
// again at the end (instances end in reverse order of their start).
struct FirmwarePages {
	static constexpr unsigned int order = 1;
	struct page *page = alloc_pages(static_cast<gfp_t>(GFP_KERNEL) | GFP_ZERO, order);
	struct resource *ram = nullptr;
	unsigned long ram_flags = 0;
	FirmwarePages()
	{
		if (!page)
			return;
		for (unsigned int i = 0; i < (1U << order); i++)
			SetPageReserved(page + i);
		const u64 pa = phys();
		for (struct resource *r = iomem_resource.child; r; r = r->sibling) {
			if (r->start <= pa && pa + size - 1 <= r->end) {
				ram = r;
				ram_flags = r->flags;
				r->flags &= ~static_cast<unsigned long>(RESF_BUSY);
				break;
			}
		}
	}
	FirmwarePages(const FirmwarePages &) = delete;
	FirmwarePages &operator=(const FirmwarePages &) = delete;
	~FirmwarePages()
	{
		if (!page)
			return;
		if (ram)
			ram->flags = ram_flags;
		for (unsigned int i = 0; i < (1U << order); i++)
			ClearPageReserved(page + i);
		__free_pages(page, order);
	}
	u8 *virt() const { return static_cast<u8 *>(page_address(page)); }
	u64 phys(size_t off = 0) const { return __pa(virt()) + off; }
	template <typename T>
	T &at(size_t off) const
	{
		return *reinterpret_cast<T *>(virt() + off);
	}
	static constexpr size_t size = PAGE_SIZE << order;
};

struct acpi_generic_address mem_reg(u64 address, u8 bits = 64, u8 access = 4, u8 offset = 0)
{
	struct acpi_generic_address g = {};
	g.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	g.bit_width = bits;
	g.bit_offset = offset;
	g.access_width = access;
	g.address = address;
	return g;
}

struct acpi_whea_header entry(u8 action, u8 ins, const struct acpi_generic_address &reg, u64 value = 0,
			      u64 mask = ~0ULL)
{
	struct acpi_whea_header e = {};
	e.action = action;
	e.instruction = ins;
	e.register_region = reg;
	e.value = value;
	e.mask = mask;
	return e;
}

void fill_header(struct acpi_table_header *h, const char *sig, u32 length)
{
	memcpy(h->signature, sig, 4);
	h->length = length;
	h->revision = 1;
}

// ---- The shared base ----

KTEST(apei, register_descriptions_outside_memory_and_ports_or_with_bad_sizes_are_refused)
{
	FirmwarePages fw;
	KT_ASSERT(fw.page);
	u64 val = 0;
	struct acpi_generic_address pci = mem_reg(fw.phys(), 32, 3);
	pci.space_id = 2;
	KT_EXPECT_EQ(apei_read(&val, &pci), -EINVAL);
	struct acpi_generic_address no_size = mem_reg(fw.phys(), 32, 0);
	KT_EXPECT_EQ(apei_read(&val, &no_size), -EINVAL);
	struct acpi_generic_address nowhere = mem_reg(0, 32, 3);
	KT_EXPECT_EQ(apei_write(1, &nowhere), -EINVAL);
	// A byte access width on an aligned dword is read whole; at an
	// address ending in 2 it is refused.
	fw.at<u32>(0x10) = 0x12345678;
	struct acpi_generic_address dword = mem_reg(fw.phys(0x10), 32, 1);
	KT_ASSERT_EQ(apei_read(&val, &dword), 0);
	KT_EXPECT_EQ(val, 0x12345678u);
	struct acpi_generic_address odd = mem_reg(fw.phys(0x12), 32, 1);
	KT_EXPECT_EQ(apei_read(&val, &odd), -EINVAL);
}

KTEST(apei, fields_are_written_with_their_mask_and_keep_the_rest_when_asked)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	FirmwarePages fw;
	KT_ASSERT(fw.page);
	fw.at<u32>(0x20) = 0xffffffff;
	struct acpi_whea_header e = entry(0, 0, mem_reg(fw.phys(0x20), 24, 3, 8), 0, 0xff);
	e.flags = APEI_EXEC_PRESERVE_REGISTER;
	KT_ASSERT_EQ(__apei_exec_write_register(&e, 0x12), 0);
	KT_EXPECT_EQ(fw.at<u32>(0x20), 0xffff12ffu);
	e.flags = 0;
	KT_ASSERT_EQ(__apei_exec_write_register(&e, 0x34), 0);
	KT_EXPECT_EQ(fw.at<u32>(0x20), 0x00003400u);
	u64 val = 0;
	KT_ASSERT_EQ(__apei_exec_read_register(&e, &val), 0);
	KT_EXPECT_EQ(val, 0x34u);
}

struct apei_exec_ins_type generic_ins[] = {
	{APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_read_register},
	{APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_read_register_value},
	{APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_write_register},
	{APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_write_register_value},
	{0, apei_exec_noop},
	{0, nullptr},
};

KTEST(apei, an_action_runs_its_entries_and_a_missing_one_is_no_entry_unless_optional)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	FirmwarePages fw;
	KT_ASSERT(fw.page);
	fw.at<u64>(0) = 7;
	struct acpi_whea_header table[] = {
		entry(1, 1, mem_reg(fw.phys(0)), 7),	 // value = (reg == 7)
		entry(2, 3, mem_reg(fw.phys(8)), 0x55), // reg = 0x55
		entry(1, 2, mem_reg(fw.phys(16))),	 // reg = value
		entry(1, 4, mem_reg(0)),		 // no-op: its register is never looked at
	};
	struct apei_exec_context ctx;
	apei_exec_ctx_init(&ctx, generic_ins, 5, table, 4);
	KT_ASSERT_EQ(apei_exec_pre_map_gars(&ctx), 0);
	KT_EXPECT_EQ(apei_exec_run(&ctx, 1), 0);
	KT_EXPECT_EQ(fw.at<u64>(16), 1u);
	KT_EXPECT_EQ(fw.at<u64>(8), 0u); // action 2 did not run
	KT_EXPECT_EQ(apei_exec_run(&ctx, 2), 0);
	KT_EXPECT_EQ(fw.at<u64>(8), 0x55u);
	KT_EXPECT_EQ(apei_exec_run(&ctx, 9), -ENOENT);
	KT_EXPECT_EQ(apei_exec_run_optional(&ctx, 9), 0);
	apei_exec_post_unmap_gars(&ctx);

	// An instruction without a routine is an invalid table.
	struct acpi_whea_header bad[] = {entry(1, 5, mem_reg(0))};
	apei_exec_ctx_init(&ctx, generic_ins, 6, bad, 1);
	KT_EXPECT_EQ(apei_exec_run(&ctx, 1), -EINVAL);
	struct acpi_whea_header beyond[] = {entry(1, 40, mem_reg(0))};
	apei_exec_ctx_init(&ctx, generic_ins, 6, beyond, 1);
	KT_EXPECT_EQ(apei_exec_collect_resources(&ctx, nullptr), -EINVAL);
}

KTEST(apei, claimed_ranges_merge_and_a_later_table_claims_only_the_rest)
{
	FirmwarePages fw;
	KT_ASSERT(fw.page);
	struct apei_resources first, second;
	apei_resources_init(&first);
	apei_resources_init(&second);
	KT_ASSERT_EQ(apei_resources_add(&first, fw.phys(0), 8, true), 0);
	KT_ASSERT_EQ(apei_resources_add(&first, fw.phys(8), 8, true), 0);
	KT_ASSERT(first.iomem && !first.iomem->next);
	KT_EXPECT_EQ(first.iomem->start, fw.phys(0));
	KT_EXPECT_EQ(first.iomem->end, fw.phys(16));
	KT_ASSERT_EQ(apei_resources_request(&first, "APEI test"), 0);

	// The second table's registers overlap the first's: only the part
	// beyond them is claimed, and claiming it does not conflict.
	KT_ASSERT_EQ(apei_resources_add(&second, fw.phys(8), 16, true), 0);
	KT_ASSERT_EQ(apei_resources_request(&second, "APEI test 2"), 0);
	KT_ASSERT(second.iomem && !second.iomem->next);
	KT_EXPECT_EQ(second.iomem->start, fw.phys(16));
	KT_EXPECT_EQ(second.iomem->end, fw.phys(24));

	// A conflicting claim of somebody else's range is refused whole.
	struct resource *other = request_mem_region(fw.phys(0x100), 8, "not APEI");
	KT_ASSERT(other);
	struct apei_resources third;
	apei_resources_init(&third);
	KT_ASSERT_EQ(apei_resources_add(&third, fw.phys(0x80), 8, true), 0);
	KT_ASSERT_EQ(apei_resources_add(&third, fw.phys(0x100), 4, true), 0);
	KT_EXPECT_EQ(apei_resources_request(&third, "APEI test 3"), -EINVAL);
	release_mem_region(fw.phys(0x100), 8);
	// Nothing of the refused claim stayed: the range can be had again.
	struct resource *again = request_mem_region(fw.phys(0x80), 8, "not APEI");
	KT_EXPECT(again);
	if (again)
		release_mem_region(fw.phys(0x80), 8);
	apei_resources_fini(&third);

	apei_resources_release(&second);
	apei_resources_release(&first);
	apei_resources_fini(&second);
	apei_resources_fini(&first);
}

// ---- The error source table ----

// Saves what start-up changes and puts it back.
struct HestScope {
	struct acpi_table_hest *saved_tab = hest_tab;
	int saved_disable = hest_disable;
	HestScope() { hest_disable = 0; }
	HestScope(const HestScope &) = delete;
	HestScope &operator=(const HestScope &) = delete;
	~HestScope()
	{
		hest_unregister_ghes_devices();
		hest_tab = saved_tab;
		hest_disable = saved_disable;
	}
};

// A table of generic sources (and anything else the test appends).
struct HestBuilder {
	u8 *buf = static_cast<u8 *>(kzalloc(1024, GFP_KERNEL));
	u32 len = sizeof(struct acpi_table_hest);
	u32 count = 0;
	HestBuilder() = default;
	HestBuilder(const HestBuilder &) = delete;
	HestBuilder &operator=(const HestBuilder &) = delete;
	~HestBuilder() { kfree(buf); }
	struct acpi_hest_generic *generic(u16 source_id, u8 enabled, u8 notify, u32 block_len = 4096)
	{
		auto *g = reinterpret_cast<struct acpi_hest_generic *>(buf + len);
		g->header.type = ACPI_HEST_TYPE_GENERIC_ERROR;
		g->header.source_id = source_id;
		g->enabled = enabled;
		g->notify.type = notify;
		g->error_block_length = block_len;
		len += sizeof(*g);
		count++;
		return g;
	}
	void raw(u16 type, u16 source_id, u32 length)
	{
		auto *h = reinterpret_cast<struct acpi_hest_header *>(buf + len);
		h->type = type;
		h->source_id = source_id;
		len += length;
		count++;
	}
	struct acpi_table_hest *table()
	{
		auto *t = reinterpret_cast<struct acpi_table_hest *>(buf);
		fill_header(&t->header, "HEST", len);
		t->error_source_count = count;
		return t;
	}
};

// No stand-in store while the machine's own state is looked at.
struct ErstScopeOutside {
	const struct erst_store_ops *saved = erst_store;
	ErstScopeOutside() { erst_store = nullptr; }
	ErstScopeOutside(const ErstScopeOutside &) = delete;
	ErstScopeOutside &operator=(const ErstScopeOutside &) = delete;
	~ErstScopeOutside() { erst_store = saved; }
};

int count_sources(struct acpi_hest_header *, void *data)
{
	(*static_cast<int *>(data))++;
	return 0;
}

KTEST(hest, the_machines_own_tables_hold_no_error_source_or_store_and_say_so)
{
	struct acpi_table_header *table = nullptr;
	if (acpi_get_table("HEST", 0, &table) != AE_NOT_FOUND)
		KT_SKIP("this machine's firmware has an error source table");
	int n = 0;
	KT_EXPECT_EQ(apei_hest_parse(count_sources, &n), -EINVAL);
	KT_EXPECT_EQ(n, 0);
	KT_EXPECT(!hest_tab);
	if (acpi_get_table("ERST", 0, &table) != AE_NOT_FOUND)
		KT_SKIP("this machine's firmware has a serialisation table");
	ErstScopeOutside scope;
	KT_EXPECT_EQ(erst_get_record_count(), -ENODEV);
	int pos;
	KT_EXPECT_EQ(erst_get_record_id_begin(&pos), -ENODEV);
}

KTEST(hest, an_unused_source_type_fails_every_walk_and_disables_the_table)
{
	HestBuilder b; // outlives the devices that point into it
	HestScope scope;
	KT_ASSERT(b.buf);
	b.generic(700, 1, ACPI_HEST_NOTIFY_POLLED);
	b.raw(4, 701, 20);
	hest_init_table(b.table());
	KT_EXPECT(hest_disable);
	KT_EXPECT(!hest_ghes_device(0));
	int n = 0;
	KT_EXPECT_EQ(apei_hest_parse(count_sources, &n), -EINVAL);
}

KTEST(hest, a_table_too_short_for_its_source_count_is_refused)
{
	HestBuilder b;
	HestScope scope;
	KT_ASSERT(b.buf);
	struct acpi_table_hest *t = b.table();
	// The length ends with the common header; the count word beyond it
	// reads zero, which must not pass for an empty, valid table.
	fill_header(&t->header, "HEST", sizeof(struct acpi_table_header));
	t->error_source_count = 0;
	const int before = ktest_log_count("HEST: Table contents overflow");
	hest_init_table(t);
	KT_EXPECT(hest_disable);
	KT_EXPECT_EQ(ktest_log_count("HEST: Table contents overflow"), before + 1);
}

KTEST(hest, a_duplicated_source_id_is_refused_and_the_devices_made_before_are_taken_down)
{
	HestBuilder b; // outlives the devices that point into it
	HestScope scope;
	KT_ASSERT(b.buf);
	b.generic(710, 1, ACPI_HEST_NOTIFY_POLLED);
	b.generic(710, 1, ACPI_HEST_NOTIFY_POLLED);
	hest_init_table(b.table());
	KT_EXPECT(hest_disable);
	KT_EXPECT(!hest_ghes_device(0));
}

KTEST(hest, enabled_generic_sources_become_ghes_devices_and_a_table_overrun_is_caught)
{
	HestBuilder b; // outlives the devices that point into it
	HestScope scope;
	KT_ASSERT(b.buf);
	b.generic(720, 0, ACPI_HEST_NOTIFY_POLLED); // disabled: no device
	b.generic(721, 1, ACPI_HEST_NOTIFY_LOCAL);  // a device the driver refuses
	b.raw(ACPI_HEST_TYPE_IA32_NMI, 722, 20);
	hest_init_table(b.table());
	KT_ASSERT(!hest_disable);
	struct platform_device *dev = hest_ghes_device(0);
	KT_ASSERT(dev);
	KT_EXPECT_EQ(dev->id, 721);
	KT_EXPECT_STREQ(dev->name, "GHES");
	KT_EXPECT(!hest_ghes_device(1));
	int n = 0;
	KT_EXPECT_EQ(apei_hest_parse(count_sources, &n), 0);
	KT_EXPECT_EQ(n, 3);

	// A count that claims one source more than the table holds.
	b.table()->error_source_count = 4;
	n = 0;
	KT_EXPECT_EQ(apei_hest_parse(count_sources, &n), -EINVAL);
	KT_EXPECT_EQ(n, 3);
}

// ---- Generic error sources ----

constexpr u8 mem_section[16] = {0x14, 0x11, 0xbc, 0xa5, 0x64, 0x6f, 0xde, 0x4e,
				0xb8, 0x63, 0x3e, 0x83, 0xed, 0x7c, 0x83, 0xb1};

// A polled source bound to the driver, whose status register (at offset
// 0 of the firmware pages) points at the block at offset 0x100.
// Members end in reverse: the devices go before the table and the pages
// they point into.
struct GhesSource {
	FirmwarePages fw;
	HestBuilder b;
	HestScope scope;
	struct ghes *ghes = nullptr;
	static constexpr size_t block_off = 0x100;
	int setup(u16 source_id, u32 block_len = 4096)
	{
		if (!b.buf || !fw.page)
			return -ENOMEM;
		if (const int rc = ghes_start())
			return rc;
		struct acpi_hest_generic *g = b.generic(source_id, 1, ACPI_HEST_NOTIFY_POLLED, block_len);
		g->error_status_address = mem_reg(fw.phys(0));
		fw.at<u64>(0) = fw.phys(block_off);
		hest_init_table(b.table());
		struct platform_device *dev = hest_ghes_device(0);
		if (!dev)
			return -ENODEV;
		ghes = static_cast<struct ghes *>(platform_get_drvdata(dev));
		return ghes ? 0 : -ENODEV;
	}
	struct acpi_generic_status &block() const { return fw.at<struct acpi_generic_status>(block_off); }
	// One memory-error section of severity sev; phys with its valid bit.
	void fill_memory_error(u32 sev, u64 phys)
	{
		struct acpi_generic_status &s = block();
		s.block_status = 1;
		s.error_severity = sev;
		s.data_length = sizeof(struct acpi_generic_data) + sizeof(struct cper_sec_mem_err);
		auto *gdata = reinterpret_cast<struct acpi_generic_data *>(&s + 1);
		memset(gdata, 0, sizeof(*gdata) + sizeof(struct cper_sec_mem_err));
		memcpy(gdata->section_type, mem_section, 16);
		gdata->error_severity = sev;
		gdata->error_data_length = sizeof(struct cper_sec_mem_err);
		auto *mem = reinterpret_cast<struct cper_sec_mem_err *>(gdata + 1);
		mem->validation_bits = 1ULL << 1;
		mem->physical_addr = phys;
	}
};

KTEST(ghes, an_empty_block_is_neither_printed_nor_acknowledged)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	GhesSource src;
	KT_ASSERT_EQ(src.setup(730), 0);
	const int before = ktest_log_count("Hardware Error Source: 730\n");
	src.block().block_status = 0;
	src.block().data_length = 0x1234; // would be refused if it were read
	KT_EXPECT_EQ(ghes_proc(src.ghes), 0);
	KT_EXPECT_EQ(ktest_log_count("Hardware Error Source: 730\n"), before);
	KT_EXPECT_EQ(src.block().data_length, 0x1234u);
}

KTEST(ghes, the_same_corrected_record_thrice_is_printed_once_and_acknowledged_each_time)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	GhesSource src;
	KT_ASSERT_EQ(src.setup(731), 0);
	const int before = ktest_log_count("Hardware Error Source: 731\n");
	for (int i = 0; i < 3; i++) {
		// An address outside memory: reported, never queued for failure.
		src.fill_memory_error(CPER_SEV_CORRECTED, 1ULL << 45);
		KT_EXPECT_EQ(ghes_proc(src.ghes), 0);
		KT_EXPECT_EQ(src.block().block_status, 0u);
	}
	KT_EXPECT_EQ(ktest_log_count("Hardware Error Source: 731\n"), before + 1);
	KT_EXPECT(ktest_log_count("GHES: Invalid address in generic error data: 0x200000000000") >= 1);
}

KTEST(ghes, a_block_longer_than_the_local_copy_is_refused_and_acknowledged)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	KtestPrintkUnlimitedGuard unlimited;
	GhesSource src;
	// 131072 bytes claimed: capped at 65536.
	KT_ASSERT_EQ(src.setup(732, 131072), 0);
	KT_EXPECT_EQ(src.ghes->estatus_size, 65536u);
	const int before = ktest_log_count("GHES: Failed to read error status block!");
	struct acpi_generic_status &s = src.block();
	s.block_status = 1;
	s.error_severity = CPER_SEV_RECOVERABLE;
	s.data_length = 70000;
	KT_EXPECT_EQ(ghes_proc(src.ghes), 0);
	KT_EXPECT_EQ(ktest_log_count("GHES: Failed to read error status block!"), before + 1);
	KT_EXPECT_EQ(s.block_status, 0u);
}

KTEST(ghes, a_burst_of_distinct_uncorrected_records_prints_at_most_two)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	GhesSource src;
	KT_ASSERT_EQ(src.setup(733), 0);
	const int before = ktest_log_count("Hardware Error Source: 733\n");
	for (u64 i = 0; i < 5; i++) {
		src.fill_memory_error(CPER_SEV_RECOVERABLE, (1ULL << 45) + (i << 12));
		// Not recoverable for the record as a whole: nothing is queued.
		src.block().error_severity = CPER_SEV_FATAL;
		KT_EXPECT_EQ(ghes_proc(src.ghes), 0);
		KT_EXPECT_EQ(src.block().block_status, 0u);
	}
	const int printed = ktest_log_count("Hardware Error Source: 733\n") - before;
	KT_EXPECT(printed <= 2);
}

// ---- The serialisation store ----

// Register offsets of the test firmware.
enum : size_t {
	R_OP = 0x00,
	R_OFFSET = 0x08,
	R_EXEC = 0x10,
	R_BUSY = 0x18,
	R_STATUS = 0x20,
	R_ID = 0x28,
	R_NEXT_ID = 0x30,
	R_COUNT = 0x38,
	R_RANGE = 0x40,
	R_LEN = 0x48,
	R_ATTR = 0x50,
	R_STALL = 0x58,
	LOG_RANGE = PAGE_SIZE, // the error log address range: the second page
};

struct ErstFirmware {
	FirmwarePages fw;
	u8 *buf = static_cast<u8 *>(kzalloc(1024, GFP_KERNEL));
	bool up = false;
	bool long_stall = false;
	ErstFirmware(const ErstFirmware &) = delete;
	ErstFirmware &operator=(const ErstFirmware &) = delete;
	ErstFirmware() = default;
	~ErstFirmware()
	{
		if (up)
			erst_exit_table();
		kfree(buf);
	}
	struct acpi_table_erst *table(u32 header_length = 48)
	{
		auto *t = reinterpret_cast<struct acpi_table_erst *>(buf);
		auto *e = reinterpret_cast<struct acpi_whea_header *>(t + 1);
		auto reg = [&](size_t off) { return mem_reg(fw.phys(off)); };
		u32 n = 0;
		e[n++] = entry(ACPI_ERST_BEGIN_WRITE, ACPI_ERST_WRITE_REGISTER_VALUE, reg(R_OP), 1);
		e[n++] = entry(ACPI_ERST_BEGIN_READ, ACPI_ERST_WRITE_REGISTER_VALUE, reg(R_OP), 2);
		e[n++] = entry(ACPI_ERST_BEGIN_CLEAR, ACPI_ERST_WRITE_REGISTER_VALUE, reg(R_OP), 3);
		e[n++] = entry(ACPI_ERST_SET_RECORD_OFFSET, ACPI_ERST_WRITE_REGISTER, reg(R_OFFSET));
		e[n++] = entry(ACPI_ERST_EXECUTE_OPERATION, ACPI_ERST_WRITE_REGISTER_VALUE, reg(R_EXEC), 1);
		e[n++] = entry(ACPI_ERST_CHECK_BUSY_STATUS, ACPI_ERST_READ_REGISTER, reg(R_BUSY));
		e[n++] = entry(ACPI_ERST_GET_COMMAND_STATUS, ACPI_ERST_READ_REGISTER, reg(R_STATUS));
		e[n++] = entry(ACPI_ERST_END, ACPI_ERST_NOOP, mem_reg(0));
		if (long_stall) {
			// The end of every operation stalls for what R_STALL says.
			e[n++] = entry(ACPI_ERST_END, ACPI_ERST_READ_REGISTER, reg(R_STALL));
			e[n++] = entry(ACPI_ERST_END, ACPI_ERST_STALL, mem_reg(0));
		}
		e[n++] = entry(ACPI_ERST_SET_RECORD_ID, ACPI_ERST_WRITE_REGISTER, reg(R_ID));
		e[n++] = entry(ACPI_ERST_GET_RECORD_ID, ACPI_ERST_READ_REGISTER, reg(R_NEXT_ID));
		e[n++] = entry(ACPI_ERST_GET_RECORD_COUNT, ACPI_ERST_READ_REGISTER, reg(R_COUNT));
		e[n++] = entry(ACPI_ERST_GET_ERROR_RANGE, ACPI_ERST_READ_REGISTER, reg(R_RANGE));
		e[n++] = entry(ACPI_ERST_GET_ERROR_LENGTH, ACPI_ERST_READ_REGISTER, reg(R_LEN));
		e[n++] = entry(ACPI_ERST_GET_ERROR_ATTRIBUTES, ACPI_ERST_READ_REGISTER, reg(R_ATTR));
		fill_header(&t->header, "ERST", sizeof(*t) + n * sizeof(*e));
		t->header_length = header_length;
		t->entries = n;
		fw.at<u64>(R_RANGE) = fw.phys(LOG_RANGE);
		fw.at<u64>(R_LEN) = PAGE_SIZE;
		return t;
	}
	int start(u32 header_length = 12)
	{
		if (!buf || !fw.page)
			return -ENOMEM;
		const int rc = erst_init_table(table(header_length));
		up = rc == 0;
		return rc;
	}
	struct cper_record_header &logged() const { return fw.at<struct cper_record_header>(LOG_RANGE); }
};

// A saved erst_disable and stand-in store, put back at the end.
struct ErstScope {
	int saved_disable = erst_disable;
	const struct erst_store_ops *saved_store = erst_store;
	ErstScope() { erst_store = nullptr; }
	ErstScope(const ErstScope &) = delete;
	ErstScope &operator=(const ErstScope &) = delete;
	~ErstScope()
	{
		erst_store = saved_store;
		erst_disable = saved_disable;
	}
};

struct small_record {
	struct cper_record_header hdr;
	u8 body[16];
};

void make_record(struct small_record *r, u64 id)
{
	memset(r, 0, sizeof(*r));
	memcpy(r->hdr.signature, CPER_SIG_RECORD, 4);
	r->hdr.revision = CPER_RECORD_REV;
	r->hdr.signature_end = CPER_SIG_END;
	r->hdr.record_length = sizeof(*r);
	r->hdr.record_id = id;
	memset(r->body, 0x5a, sizeof(r->body));
}

KTEST(erst, older_header_lengths_are_accepted_and_others_refused)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	ErstScope scope;
	{
		ErstFirmware bad;
		KT_ASSERT(bad.buf && bad.fw.page);
		KT_EXPECT_EQ(bad.start(24), -EINVAL);
		KT_EXPECT(erst_disable);
	}
	ErstFirmware fw;
	KT_ASSERT_EQ(fw.start(12), 0);
	KT_EXPECT(!erst_disable);
}

KTEST(erst, a_record_is_stored_through_the_log_range_with_its_mark)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	ErstScope scope;
	ErstFirmware fw;
	KT_ASSERT_EQ(fw.start(), 0);
	struct small_record r;
	make_record(&r, 0x77);
	KT_ASSERT_EQ(erst_write(&r.hdr), 0);
	KT_EXPECT_EQ(fw.fw.at<u64>(R_OP), 1u);
	KT_EXPECT_EQ(fw.fw.at<u64>(R_EXEC), 1u);
	KT_EXPECT_EQ(fw.fw.at<u64>(R_OFFSET), 0u);
	KT_EXPECT_EQ(fw.logged().record_id, 0x77u);
	const u8 *pi = reinterpret_cast<const u8 *>(&fw.logged().persistence_information);
	KT_EXPECT(pi[0] == 'E' && pi[1] == 'R');

	// The firmware's statuses become errors.
	fw.fw.at<u64>(R_STATUS) = 1;
	KT_EXPECT_EQ(erst_write(&r.hdr), -ENOSPC);
	fw.fw.at<u64>(R_STATUS) = 0;
	memcpy(r.hdr.signature, "XPER", 4);
	KT_EXPECT_EQ(erst_write(&r.hdr), -EINVAL);
}

KTEST(erst, firmware_that_stays_busy_fails_the_operation_in_time)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	ErstScope scope;
	ErstFirmware fw;
	KT_ASSERT_EQ(fw.start(), 0);
	const int before = ktest_log_count("ERST: [Firmware Warn]: Firmware does not respond in time.");
	fw.fw.at<u64>(R_BUSY) = 1;
	struct small_record r;
	make_record(&r, 1);
	KT_EXPECT_EQ(erst_write(&r.hdr), -EIO);
	KT_EXPECT_EQ(ktest_log_count("ERST: [Firmware Warn]: Firmware does not respond in time."), before + 1);
}

KTEST(erst, a_stall_longer_than_fifty_microseconds_is_cut_and_reported)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	ErstScope scope;
	ErstFirmware fw;
	fw.long_stall = true;
	KT_ASSERT_EQ(fw.start(), 0);
	fw.fw.at<u64>(R_STALL) = 1000;
	const char *warning = "ERST: [Firmware Warn]: Too long stall time for stall instruction: 0x3e8.";
	const int before = ktest_log_count(warning);
	struct small_record r;
	make_record(&r, 2);
	KT_EXPECT_EQ(erst_write(&r.hdr), 0);
	KT_EXPECT_EQ(ktest_log_count(warning), before + 1);
}

KTEST(erst, a_log_range_in_nvram_is_refused_without_touching_the_store)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	ErstScope scope;
	ErstFirmware fw;
	KT_ASSERT(fw.buf && fw.fw.page);
	struct acpi_table_erst *t = fw.table();
	fw.fw.at<u64>(R_ATTR) = ERST_RANGE_NVRAM;
	KT_ASSERT_EQ(erst_init_table(t), 0);
	fw.up = true;
	struct small_record r;
	make_record(&r, 3);
	KT_EXPECT_EQ(erst_write(&r.hdr), -ENOSYS);
	KT_EXPECT_EQ(fw.fw.at<u64>(R_EXEC), 0u);
	KT_EXPECT_EQ(erst_read(3, &r.hdr, sizeof(r)), -ENOSYS);
	KT_EXPECT_EQ(erst_clear(3), -ENOSYS);
}

KTEST(erst, reading_returns_the_length_and_copies_only_what_fits)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	ErstScope scope;
	ErstFirmware fw;
	KT_ASSERT_EQ(fw.start(), 0);
	// What the firmware placed in the range for record 0x99.
	struct small_record stored;
	make_record(&stored, 0x99);
	memcpy(&fw.logged(), &stored, sizeof(stored));
	struct small_record out = {};
	KT_EXPECT_EQ(erst_read(0x99, &out.hdr, sizeof(out)), static_cast<ssize_t>(sizeof(stored)));
	KT_EXPECT_EQ(fw.fw.at<u64>(R_OP), 2u);
	KT_EXPECT_EQ(fw.fw.at<u64>(R_ID), 0x99u);
	KT_EXPECT_EQ(memcmp(&out, &stored, sizeof(out)), 0);
	struct small_record short_buf = {};
	KT_EXPECT_EQ(erst_read(0x99, &short_buf.hdr, sizeof(short_buf.hdr)), static_cast<ssize_t>(sizeof(stored)));
	KT_EXPECT_EQ(short_buf.hdr.record_id, 0u);
	fw.fw.at<u64>(R_COUNT) = 3;
	KT_EXPECT_EQ(erst_get_record_count(), 3);
}

KTEST(erst, a_walk_that_meets_the_same_id_twice_ends_and_a_clear_meanwhile_is_skipped)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	ErstScope scope;
	ErstFirmware fw;
	KT_ASSERT_EQ(fw.start(), 0);
	fw.fw.at<u64>(R_NEXT_ID) = 5;
	int pos;
	KT_ASSERT_EQ(erst_get_record_id_begin(&pos), 0);
	u64 id = 0;
	KT_ASSERT_EQ(erst_get_record_id_next(&pos, &id), 0);
	KT_EXPECT_EQ(id, 5u);
	KT_ASSERT_EQ(erst_get_record_id_next(&pos, &id), 0);
	KT_EXPECT_EQ(id, APEI_ERST_INVALID_RECORD_ID);
	KT_EXPECT_EQ(pos, -1);
	erst_get_record_id_end();

	// A new walk sees the cached id; clearing it during the walk makes
	// the walk pass over it.
	KT_ASSERT_EQ(erst_get_record_id_begin(&pos), 0);
	KT_ASSERT_EQ(erst_clear(5), 0);
	KT_EXPECT_EQ(fw.fw.at<u64>(R_OP), 3u);
	KT_EXPECT_EQ(fw.fw.at<u64>(R_ID), 5u);
	fw.fw.at<u64>(R_NEXT_ID) = APEI_ERST_INVALID_RECORD_ID;
	KT_ASSERT_EQ(erst_get_record_id_next(&pos, &id), 0);
	KT_EXPECT_EQ(id, APEI_ERST_INVALID_RECORD_ID);
	erst_get_record_id_end();
}

KTEST(erst, the_persistent_store_back_end_writes_and_reads_back_only_its_own_records)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("the OS layer makes only early mappings yet: firmware registers cannot stay mapped");
	ErstScope scope;
	ErstFirmware fw;
	KT_ASSERT_EQ(fw.start(), 0);
	struct pstore_info *psi = erst_pstore_info();
	char *whole = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(whole);
	char *saved_buf = psi->buf;
	const size_t saved_size = psi->bufsize;
	psi->buf = whole + sizeof(erst_rules::cper_pstore_record);
	psi->bufsize = PAGE_SIZE - sizeof(erst_rules::cper_pstore_record);
	memcpy(psi->buf, "panic text", 10);
	u64 id = 0;
	const int wrc = psi->write(PSTORE_TYPE_DMESG, KMSG_DUMP_PANIC, &id, 1, 0, false, 10, psi);
	KT_EXPECT_EQ(wrc, 0);
	KT_EXPECT(guid_equal(fw.logged().creator_id, CPER_CREATOR_VARNO));

	// The firmware hands the record back under its id.
	fw.fw.at<u64>(R_NEXT_ID) = id;
	KT_ASSERT_EQ(psi->open(psi), 0);
	u64 read_id = 0;
	enum pstore_type_id type = PSTORE_TYPE_UNKNOWN;
	int count = -1;
	struct timespec time = {};
	char *data = nullptr;
	bool compressed = true;
	const ssize_t len = psi->read(&read_id, &type, &count, &time, &data, &compressed, psi);
	KT_EXPECT_EQ(len, 10);
	KT_EXPECT_EQ(read_id, id);
	KT_EXPECT_EQ(type, PSTORE_TYPE_DMESG);
	KT_EXPECT(!compressed);
	KT_EXPECT(data && !memcmp(data, "panic text", 10));
	kfree(data);
	psi->close(psi);

	// Another creator's record is passed over.
	fw.logged().creator_id.b[0] ^= 0xff;
	KT_ASSERT_EQ(psi->open(psi), 0);
	data = nullptr;
	KT_EXPECT_EQ(psi->read(&read_id, &type, &count, &time, &data, &compressed, psi), -EINVAL);
	KT_EXPECT(!data);
	psi->close(psi);

	psi->buf = saved_buf;
	psi->bufsize = saved_size;
	kfree(whole);
}

// ---- The extended error log ----

KTEST(extlog, a_directory_address_off_a_page_boundary_is_refused)
{
	KT_EXPECT_EQ(extlog_setup(0x7f000800), -ENODEV);
	const int saved = edac_report_status;
	edac_report_status = EDAC_REPORTING_FORCE;
	KT_EXPECT_EQ(extlog_init(), -EPERM);
	edac_report_status = saved;
}

KTEST(extlog, a_filled_slot_is_printed_once_handed_back_and_stops_the_chain)
{
	// Page 0: the directory (header, then the entries); page 1: the log
	// area with one slot.
	FirmwarePages fw;
	KT_ASSERT(fw.page);
	const int saved_edac = edac_report_status;
	constexpr u32 banks = 4;
	const u32 apicid = cpu_data(0).apicid;
	const size_t entries_needed = (static_cast<size_t>(apicid) + 1) * banks;
	if (sizeof(struct extlog_l1_head) + entries_needed * 8 > PAGE_SIZE)
		KT_SKIP("processor 0's APIC id puts its entries beyond one page");
	auto &head = fw.at<struct extlog_l1_head>(0);
	head.total_len = sizeof(struct extlog_l1_head) + entries_needed * 8;
	head.entries = banks;
	head.elog_base = fw.phys(PAGE_SIZE);
	head.elog_len = PAGE_SIZE;
	u64 *l1 = reinterpret_cast<u64 *>(fw.virt() + sizeof(struct extlog_l1_head));
	l1[apicid * banks + 2] = (1ULL << 63) | fw.phys(PAGE_SIZE);
	auto &slot = fw.at<struct acpi_generic_status>(PAGE_SIZE);
	slot.block_status = 1;
	slot.error_severity = CPER_SEV_CORRECTED;
	slot.data_length = 0;

	KT_ASSERT_EQ(extlog_setup(fw.phys(0)), 0);
	KT_EXPECT_EQ(head.flags & 1, 1u);
	KT_EXPECT_EQ(edac_report_status, EDAC_REPORTING_DISABLED);

	struct mce m = {};
	m.extcpu = 0;
	m.bank = 2;
	const int before = ktest_log_count("Hardware error detected on CPU0\n");
	KT_EXPECT_EQ(extlog_print_record(&m), NOTIFY_STOP);
	KT_EXPECT_EQ(slot.block_status, 0u);
	KT_EXPECT(ktest_log_count("Hardware error detected on CPU0\n") <= before + 1);
	// The slot was not refilled: the next record passes on.
	KT_EXPECT_EQ(extlog_print_record(&m), NOTIFY_DONE);
	// A bank without a valid entry passes on.
	m.bank = 1;
	KT_EXPECT_EQ(extlog_print_record(&m), NOTIFY_DONE);

	extlog_exit();
	KT_EXPECT_EQ(head.flags & 1, 0u);
	KT_EXPECT_EQ(edac_report_status, saved_edac);
}

} // namespace
