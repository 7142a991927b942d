// The ACPI table manager, the subtable walker and the MADT parser on
// crafted firmware tables in pretend physical memory: root pointer search,
// XSDT and RSDT, checksums, lengths that point past the table, overrides
// and malformed entries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kapi.h"
#include "platform_support.h"

#include "kapi_rename_on.h"
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/processor.h>
#include <varno/acpi.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include "kapi_rename_off.h"

using namespace platform_host;

extern "C" {
extern int acpi_skip_timer_override;
extern int acpi_force;
extern int sbf_port;
extern int acpi_fix_pin2_polarity;
extern u8 acpi_sci_flags;
extern u32 isa_irq_to_gsi[16];
extern u64 acpi_lapic_addr;
extern int acpi_sci_override_gsi;
extern unsigned long hpet_address;
extern u8 hpet_blockid;
extern int boot_hpet_force;
extern u32 pmtmr_ioport;
}

namespace {

constexpr u64 rsdp_addr = 0xf5b40;
constexpr u64 rsdt_addr = 0x100000;
constexpr u64 xsdt_addr = 0x101000;
constexpr u64 fadt_addr = 0x102000;
constexpr u64 madt_addr = 0x103000;
constexpr u64 dsdt_addr = 0x104000;
constexpr u64 facs_addr = 0x105000;
constexpr u64 hpet_addr = 0x106000;
constexpr u64 extra_addr = 0x107000;

void header(u64 at, const char *sig, u32 length, u8 revision = 1)
{
	acpi_table_header h{};
	std::memcpy(h.signature, sig, 4);
	h.length = length;
	h.revision = revision;
	std::memcpy(h.oem_id, "BOCHS ", 6);
	std::memcpy(h.oem_table_id, "BXPC    ", 8);
	put(at, &h, sizeof(h));
}

void finish(u64 at)
{
	u32 length;
	std::memcpy(&length, phys(at + 4), 4);
	fix_checksum(at, length, 9);
}

void put_rsdp(u64 at, u8 revision, u32 rsdt, u64 xsdt)
{
	acpi_table_rsdp r{};
	std::memcpy(r.signature, "RSD PTR ", 8);
	std::memcpy(r.oem_id, "BOCHS ", 6);
	r.revision = revision;
	r.rsdt_physical_address = rsdt;
	r.length = 36;
	r.xsdt_physical_address = xsdt;
	put(at, &r, sizeof(r));
	fix_checksum(at, 20, 8);
	fix_checksum(at, 36, 32);
}

void put_root(u64 at, const char *sig, const std::vector<u64> &tables)
{
	bool x = sig[0] == 'X';
	u32 size = x ? 8 : 4;
	header(at, sig, 36 + size * static_cast<u32>(tables.size()));
	for (std::size_t i = 0; i < tables.size(); i++)
		std::memcpy(phys(at + 36 + i * size), &tables[i], size);
	finish(at);
}

void put_fadt(u64 at, u8 revision, u16 sci = 9)
{
	u32 length = revision >= 3 ? sizeof(acpi_table_fadt) : ACPI_FADT_V1_SIZE;
	acpi_table_fadt f{};
	std::memcpy(f.header.signature, "FACP", 4);
	f.header.length = length;
	f.header.revision = revision;
	f.dsdt = static_cast<u32>(dsdt_addr);
	f.facs = static_cast<u32>(facs_addr);
	f.sci_interrupt = sci;
	f.pm_timer_block = 0xb008;
	f.pm_timer_length = 4;
	f.pm1a_event_block = 0xb000;
	f.pm1_event_length = 4;
	put(at, &f, length);
	finish(at);
	header(dsdt_addr, "DSDT", 64);
	finish(dsdt_addr);
	u32 facs[16] = {};
	std::memcpy(facs, "FACS", 4);
	facs[1] = 64;
	put(facs_addr, facs, sizeof(facs));
}

// A MADT built entry by entry.
struct madt_builder {
	std::vector<u8> bytes;
	madt_builder()
	{
		bytes.resize(44);
		u32 lapic = 0xfee00000;
		std::memcpy(&bytes[36], &lapic, 4);
	}
	template <typename T>
	madt_builder &add(const T &entry)
	{
		const u8 *p = reinterpret_cast<const u8 *>(&entry);
		bytes.insert(bytes.end(), p, p + sizeof(T));
		return *this;
	}
	madt_builder &raw(std::vector<u8> b)
	{
		bytes.insert(bytes.end(), b.begin(), b.end());
		return *this;
	}
	void put_at(u64 at, u32 length_override = 0)
	{
		header(at, "APIC", static_cast<u32>(bytes.size()));
		std::memcpy(phys(at + 36), &bytes[36], bytes.size() - 36);
		if (length_override)
			std::memcpy(phys(at + 4), &length_override, 4);
		finish(at);
	}
};

acpi_madt_local_apic lapic_entry(u8 id, bool enabled = true)
{
	return {{ACPI_MADT_TYPE_LOCAL_APIC, 8}, id, id, enabled ? 1u : 0u};
}
acpi_madt_io_apic ioapic_entry(u8 id, u32 address, u32 base)
{
	return {{ACPI_MADT_TYPE_IO_APIC, 12}, id, 0, address, base};
}
acpi_madt_interrupt_override override_entry(u8 irq, u32 gsi, u16 flags)
{
	return {{ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 10}, 0, irq, gsi, flags};
}

// QEMU's pc machine: one processor, one IO-APIC, IRQ0 to GSI 2 and the
// PCI interrupts 5, 9, 10, 11 level active high.
madt_builder qemu_madt()
{
	madt_builder m;
	m.add(lapic_entry(0))
		.add(ioapic_entry(0, 0xfec00000, 0))
		.add(override_entry(0, 2, 0))
		.add(override_entry(5, 5, 0xd))
		.add(override_entry(9, 9, 0xd))
		.add(override_entry(10, 10, 0xd))
		.add(override_entry(11, 11, 0xd))
		.add(acpi_madt_local_apic_nmi{{ACPI_MADT_TYPE_LOCAL_APIC_NMI, 6}, 0xff, 0, 1});
	return m;
}

void install_machine(madt_builder m, u8 fadt_revision = 1)
{
	put_fadt(fadt_addr, fadt_revision);
	m.put_at(madt_addr);
	put_root(rsdt_addr, "RSDT", {fadt_addr, madt_addr});
	put_rsdp(rsdp_addr, 0, static_cast<u32>(rsdt_addr), 0);
}

class AcpiTables : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		acpi_tb_terminate();
		acpi_disabled = acpi_noirq = acpi_pci_disabled = 0;
		acpi_lapic = acpi_ioapic = 0;
		acpi_irq_model = ACPI_IRQ_MODEL_PIC;
		acpi_apic_instance = 0;
		acpi_verify_table_checksum = false;
		acpi_gbl_do_not_use_xsdt = false;
		acpi_skip_timer_override = 0;
		acpi_force = 0;
		sbf_port = -1;
		std::memset(dmi_ident, 0, sizeof(dmi_ident));
		dmi_initialized = 1;
		acpi_fix_pin2_polarity = 0;
		acpi_sci_flags = 0;
		acpi_rsdp = 0;
		for (u32 i = 0; i < 16; i++)
			isa_irq_to_gsi[i] = i;
		smp_found_config = 0;
		mp_irq_entries = 0;
		nr_ioapics = 0;
		gsi_top = 0;
		num_processors = disabled_cpus = 0;
		skip_ioapic_setup = 0;
		hpet_address = 0;
		boot_hpet_force = 0;
		pmtmr_ioport = 0;
		std::memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	}
	void TearDown() override { EXPECT_EQ(open_mappings(), 0); }

	// Table set-up as the architecture set-up runs it.
	void boot()
	{
		acpi_boot_table_init();
		early_acpi_boot_init();
		acpi_boot_init();
	}
	const mpc_intsrc *saved_irq(u8 irq)
	{
		for (int i = 0; i < mp_irq_entries; i++)
			if (mp_irqs[i].srcbus == 0 && mp_irqs[i].srcbusirq == irq)
				return &mp_irqs[i];
		return nullptr;
	}
};

TEST_F(AcpiTables, root_pointer_after_a_bad_checksum_is_found_in_bios_area)
{
	put_rsdp(0xf0000, 0, 0x1234, 0);
	phys(0xf0000)[8] ^= 0x55; // breaks the checksum
	put_rsdp(0xf5b40, 0, 0x5678, 0);
	acpi_physical_address pa = 0;
	EXPECT_EQ(acpi_find_root_pointer(&pa), AE_OK);
	EXPECT_EQ(pa, 0xf5b40u);
}

// A root pointer whose checksums hold but whose signature differs in its
// first or last byte is passed over.
TEST_F(AcpiTables, root_pointer_with_a_wrong_signature_byte_is_passed_over)
{
	for (const char *sig : {"RSD PTR!", "rSD PTR "}) {
		put_rsdp(0xf0000, 0, 0x1234, 0);
		std::memcpy(phys(0xf0000), sig, 8);
		fix_checksum(0xf0000, 20, 8);
		put_rsdp(0xf5b40, 0, 0x5678, 0);
		acpi_physical_address pa = 0;
		EXPECT_EQ(acpi_find_root_pointer(&pa), AE_OK) << sig;
		EXPECT_EQ(pa, 0xf5b40u) << sig;
	}
}

TEST_F(AcpiTables, root_pointer_in_ebda_comes_first)
{
	u16 seg = 0x9fc0;
	put(0x40e, &seg, 2);
	put_rsdp(0x9fc00 + 0x20, 0, 0x1234, 0);
	put_rsdp(0xf5b40, 0, 0x5678, 0);
	acpi_physical_address pa = 0;
	EXPECT_EQ(acpi_find_root_pointer(&pa), AE_OK);
	EXPECT_EQ(pa, 0x9fc20u);
}

TEST_F(AcpiTables, no_root_pointer_leaves_acpi_off)
{
	acpi_boot_table_init();
	EXPECT_EQ(acpi_disabled, 1);
	EXPECT_NE(log().find("A valid RSDP was not found"), std::string::npos);
}

TEST_F(AcpiTables, xsdt_is_preferred_unless_rsdt_is_asked_for)
{
	header(madt_addr, "APIC", 44);
	finish(madt_addr);
	header(extra_addr, "SSDT", 40);
	finish(extra_addr);
	put_root(xsdt_addr, "XSDT", {madt_addr});
	put_root(rsdt_addr, "RSDT", {extra_addr});
	put_rsdp(rsdp_addr, 2, static_cast<u32>(rsdt_addr), xsdt_addr);
	static acpi_table_desc dir[8];

	ASSERT_EQ(acpi_initialize_tables(dir, 8, 0), AE_OK);
	acpi_table_header *t = nullptr;
	EXPECT_EQ(acpi_get_table("APIC", 1, &t), AE_OK);
	if (t)
		early_acpi_os_unmap_memory(t, 44);

	acpi_gbl_do_not_use_xsdt = true;
	ASSERT_EQ(acpi_initialize_tables(dir, 8, 0), AE_OK);
	EXPECT_EQ(acpi_get_table("APIC", 1, &t), AE_NOT_FOUND);
	EXPECT_EQ(acpi_get_table("SSDT", 1, &t), AE_OK);
	if (t)
		early_acpi_os_unmap_memory(t, 40);
}

TEST_F(AcpiTables, xsdt_with_bad_checksum_falls_back_to_rsdt)
{
	header(extra_addr, "SSDT", 40);
	finish(extra_addr);
	put_root(xsdt_addr, "XSDT", {madt_addr});
	phys(xsdt_addr)[9] ^= 1;
	put_root(rsdt_addr, "RSDT", {extra_addr});
	put_rsdp(rsdp_addr, 2, static_cast<u32>(rsdt_addr), xsdt_addr);
	static acpi_table_desc dir[8];
	ASSERT_EQ(acpi_initialize_tables(dir, 8, 0), AE_OK);
	EXPECT_EQ(acpi_tb_table_count(), 1u);
	EXPECT_NE(log().find("Incorrect checksum in table [XSDT]"), std::string::npos);
}

TEST_F(AcpiTables, table_checksums_warn_and_refuse_only_when_verifying)
{
	header(extra_addr, "SSDT", 40);
	finish(extra_addr);
	phys(extra_addr + 39)[0] ^= 1;
	put_root(rsdt_addr, "RSDT", {extra_addr});
	put_rsdp(rsdp_addr, 0, static_cast<u32>(rsdt_addr), 0);
	static acpi_table_desc dir[8];
	ASSERT_EQ(acpi_initialize_tables(dir, 8, 0), AE_OK);
	EXPECT_EQ(acpi_tb_table_count(), 1u);
	EXPECT_NE(log().find("Incorrect checksum in table [SSDT]"), std::string::npos);

	acpi_gbl_verify_table_checksum = true;
	ASSERT_EQ(acpi_initialize_tables(dir, 8, 0), AE_OK);
	acpi_gbl_verify_table_checksum = false;
	EXPECT_EQ(acpi_tb_table_count(), 0u);
}

TEST_F(AcpiTables, lengths_outside_the_table_are_never_followed)
{
	struct {
		const char *name;
		u32 length;
	} cases[] = {{"huge", 0xffffff00u}, {"beyond memory", 0x00300000u}, {"shorter than a header", 20}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		header(extra_addr, "SSDT", c.length);
		put_root(rsdt_addr, "RSDT", {extra_addr});
		put_rsdp(rsdp_addr, 0, static_cast<u32>(rsdt_addr), 0);
		static acpi_table_desc dir[8];
		ASSERT_EQ(acpi_initialize_tables(dir, 8, 0), AE_OK);
		EXPECT_EQ(acpi_tb_table_count(), 0u);
		EXPECT_EQ(open_mappings(), 0);
	}
}

TEST_F(AcpiTables, root_table_entries_past_its_length_are_not_read)
{
	// The RSDT says it holds one entry; the word after it is not part of it.
	header(extra_addr, "SSDT", 40);
	finish(extra_addr);
	put_root(rsdt_addr, "RSDT", {extra_addr});
	u32 stray = static_cast<u32>(madt_addr);
	put(rsdt_addr + 40, &stray, 4);
	header(madt_addr, "APIC", 44);
	finish(madt_addr);
	put_rsdp(rsdp_addr, 0, static_cast<u32>(rsdt_addr), 0);
	static acpi_table_desc dir[8];
	ASSERT_EQ(acpi_initialize_tables(dir, 8, 0), AE_OK);
	EXPECT_EQ(acpi_tb_table_count(), 1u);
}

TEST_F(AcpiTables, revision_1_fadt_gets_generic_addresses_from_legacy_blocks)
{
	install_machine(qemu_madt(), 1);
	static acpi_table_desc dir[8];
	ASSERT_EQ(acpi_initialize_tables(dir, 8, 0), AE_OK);
	EXPECT_EQ(acpi_gbl_FADT.header.revision, 1);
	EXPECT_EQ(acpi_gbl_FADT.xpm_timer_block.space_id, ACPI_ADR_SPACE_SYSTEM_IO);
	EXPECT_EQ(acpi_gbl_FADT.xpm_timer_block.address, 0xb008u);
	EXPECT_EQ(acpi_gbl_FADT.xpm_timer_block.bit_width, 32);
	EXPECT_EQ(acpi_gbl_FADT.xpm1a_event_block.address, 0xb000u);
	EXPECT_EQ(acpi_gbl_FADT.xpm1a_event_block.bit_width, 16);
	EXPECT_EQ(acpi_gbl_FADT.Xdsdt, dsdt_addr);
	// The FADT, the DSDT and the FACS it names, the MADT.
	EXPECT_EQ(acpi_tb_table_count(), 4u);
	EXPECT_NE(log().find("ACPI: FACP 0x"), std::string::npos);
	EXPECT_NE(log().find("ACPI: FACS 0x"), std::string::npos);
}

TEST_F(AcpiTables, facs_shorter_than_its_fields_is_ignored)
{
	// The global lock and the waking vectors lie within the first 64
	// bytes: a FACS claiming less is not taken.
	install_machine(qemu_madt(), 1);
	u32 facs_length = 16;
	put(facs_addr + 4, &facs_length, 4);
	static acpi_table_desc dir[8];
	ASSERT_EQ(acpi_initialize_tables(dir, 8, 0), AE_OK);
	acpi_table_header *t = nullptr;
	EXPECT_EQ(acpi_get_table("FACS", 1, &t), AE_NOT_FOUND);
	if (t)
		early_acpi_os_unmap_memory(t, 16);
	EXPECT_NE(log().find("Invalid table length 0x10 in [FACS]"), std::string::npos);
	EXPECT_EQ(open_mappings(), 0);
}

TEST_F(AcpiTables, table_header_is_copied_and_nothing_stays_mapped)
{
	install_machine(qemu_madt(), 1);
	static acpi_table_desc dir[8];
	ASSERT_EQ(acpi_initialize_tables(dir, 8, 0), AE_OK);
	acpi_table_header h{};
	ASSERT_EQ(acpi_get_table_header("APIC", 0, &h), AE_OK);
	EXPECT_EQ(std::memcmp(h.signature, "APIC", 4), 0);
	EXPECT_EQ(std::memcmp(h.oem_table_id, "BXPC    ", 8), 0);
	EXPECT_EQ(acpi_get_table_header("APIC", 2, &h), AE_NOT_FOUND);
	EXPECT_EQ(acpi_get_table_header("SSDT", 0, &h), AE_NOT_FOUND);
	EXPECT_EQ(acpi_get_table_header("APIC", 0, nullptr), AE_BAD_PARAMETER);
	EXPECT_EQ(open_mappings(), 0);
}

// Walker results for a MADT of five IO-APIC entries.
int walked;
int count_handler(acpi_subtable_header *, const unsigned long)
{
	walked++;
	return 0;
}

TEST_F(AcpiTables, subtable_walk_limits_and_counts)
{
	madt_builder m;
	for (u8 i = 0; i < 5; i++)
		m.add(ioapic_entry(i, 0xfec00000 + i * 0x1000u, i * 24u));
	install_machine(m);
	ASSERT_EQ(acpi_table_init(), 0);

	walked = 0;
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, count_handler, 3), 5);
	EXPECT_EQ(walked, 3);
	EXPECT_NE(log().find("ACPI: [APIC:0x01] ignored 2 entries of 5 found"), std::string::npos);

	walked = 0;
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, count_handler, 0), 0);
	EXPECT_EQ(walked, 5);

	EXPECT_EQ(acpi_table_parse_entries("HPET", 44, 1, count_handler, 0), -ENODEV);
	EXPECT_NE(log().find("ACPI: HPET not present"), std::string::npos);
}

TEST_F(AcpiTables, zero_length_subtable_ends_the_walk)
{
	madt_builder m;
	m.add(ioapic_entry(0, 0xfec00000, 0)).raw({ACPI_MADT_TYPE_IO_APIC, 0, 0, 0});
	install_machine(m);
	ASSERT_EQ(acpi_table_init(), 0);
	walked = 0;
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, count_handler, 0), -EINVAL);
	EXPECT_NE(log().find("ACPI: [APIC:0x00] Invalid zero length"), std::string::npos);
}

TEST_F(AcpiTables, subtable_running_past_the_end_is_refused)
{
	// The last entry claims 12 bytes but the table ends 4 bytes into it.
	madt_builder m;
	m.add(lapic_entry(0)).raw({ACPI_MADT_TYPE_IO_APIC, 12, 1, 0});
	install_machine(m);
	ASSERT_EQ(acpi_table_init(), 0);
	walked = 0;
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, count_handler, 0), -EINVAL);
	EXPECT_EQ(walked, 0);
}

TEST_F(AcpiTables, madt_entries_print_their_flags)
{
	struct {
		u16 flags;
		const char *line;
		bool reserved_line;
	} cases[] = {
		{0x000f, "ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 low level)\n", false},
		{0x000d, "ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 high level)\n", false},
		{0x0010, "ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 dfl dfl)\n", true},
		{0x0005, "ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 high edge)\n", false},
	};
	for (auto &c : cases) {
		log().clear();
		auto e = override_entry(9, 9, c.flags);
		acpi_table_print_madt_entry(&e.header);
		EXPECT_NE(log().find(c.line), std::string::npos) << log();
		EXPECT_EQ(log().find("unexpected reserved flags: 0x10") != std::string::npos, c.reserved_line);
	}
	log().clear();
	acpi_subtable_header odd{42, 2};
	acpi_table_print_madt_entry(&odd);
	EXPECT_EQ(log(), "ACPI: Found unsupported MADT entry (type = 0x2a)\n");
}

TEST_F(AcpiTables, two_madts_warn_and_suggest_the_other)
{
	qemu_madt().put_at(madt_addr);
	qemu_madt().put_at(extra_addr);
	put_root(rsdt_addr, "RSDT", {madt_addr, extra_addr});
	put_rsdp(rsdp_addr, 0, static_cast<u32>(rsdt_addr), 0);
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_NE(log().find("multiple APIC/MADT found, using 0"), std::string::npos);
	EXPECT_NE(log().find("acpi_apic_instance=2"), std::string::npos);
}

TEST_F(AcpiTables, qemu_machine_configures_processors_ioapic_and_overrides)
{
	install_machine(qemu_madt());
	boot();
	EXPECT_EQ(acpi_disabled, 0);
	EXPECT_EQ(acpi_lapic, 1);
	EXPECT_EQ(acpi_ioapic, 1);
	EXPECT_EQ(acpi_irq_model, ACPI_IRQ_MODEL_IOAPIC);
	EXPECT_EQ(smp_found_config, 1);
	ASSERT_EQ(lapics.size(), 1u);
	ASSERT_EQ(ioapics.size(), 1u);
	EXPECT_EQ(ioapics[0].address, 0xfec00000u);
	EXPECT_NE(log().find("Using ACPI (MADT) for SMP configuration information"), std::string::npos);
	EXPECT_NE(log().find("ACPI: PM-Timer IO Port: 0xb008"), std::string::npos);
	EXPECT_NE(log().find("ACPI: LAPIC (acpi_id[0x00] lapic_id[0x00] enabled)"), std::string::npos);
	EXPECT_NE(log().find("ACPI: IOAPIC (id[0x00] address[0xfec00000] gsi_base[0])"), std::string::npos);

	const mpc_intsrc *irq0 = saved_irq(0);
	ASSERT_TRUE(irq0);
	EXPECT_EQ(irq0->dstirq, 2);
	EXPECT_EQ(isa_irq_to_gsi[0], 2u);
	// The SCI (IRQ 9) is level, active high as the override says.
	const mpc_intsrc *sci = saved_irq(9);
	ASSERT_TRUE(sci);
	EXPECT_EQ(sci->irqflag, 0xd);
	EXPECT_EQ(acpi_sci_override_gsi, 9);
	// Every ISA IRQ has a source; IRQ 2 (pin 2) is taken by the timer.
	for (u8 i = 0; i < 16; i++) {
		if (i != 2) {
			EXPECT_TRUE(saved_irq(i)) << int(i);
		}
	}
	EXPECT_FALSE(saved_irq(2));
}

TEST_F(AcpiTables, timer_override_to_level_is_saved_as_edge)
{
	madt_builder m;
	m.add(lapic_entry(0)).add(ioapic_entry(0, 0xfec00000, 0)).add(override_entry(0, 2, 0xf));
	install_machine(m);
	boot();
	const mpc_intsrc *irq0 = saved_irq(0);
	ASSERT_TRUE(irq0);
	EXPECT_EQ((irq0->irqflag >> 2) & 3, 1);
}

TEST_F(AcpiTables, without_fadt_the_timer_override_is_not_taken_for_the_sci)
{
	qemu_madt().put_at(madt_addr);
	put_root(rsdt_addr, "RSDT", {madt_addr});
	put_rsdp(rsdp_addr, 0, static_cast<u32>(rsdt_addr), 0);
	boot();
	const mpc_intsrc *irq0 = saved_irq(0);
	ASSERT_TRUE(irq0);
	EXPECT_EQ(irq0->dstirq, 2);
	EXPECT_EQ(irq0->irqflag, 0);
	EXPECT_EQ(acpi_sci_override_gsi, -1);
}

TEST_F(AcpiTables, skip_timer_override_keeps_irq0_identity)
{
	acpi_skip_timer_override = 1;
	install_machine(qemu_madt());
	boot();
	EXPECT_NE(log().find("ACPI: BIOS IRQ0 override ignored."), std::string::npos);
	EXPECT_EQ(isa_irq_to_gsi[0], 0u);
}

TEST_F(AcpiTables, override_to_high_gsi_translates_both_ways)
{
	madt_builder m;
	m.add(lapic_entry(0))
		.add(ioapic_entry(0, 0xfec00000, 0))
		.add(ioapic_entry(1, 0xfec01000, 24))
		.add(override_entry(9, 20, 0xd));
	install_machine(m);
	boot();
	u32 gsi = 0;
	EXPECT_EQ(acpi_isa_irq_to_gsi(9, &gsi), 0);
	EXPECT_EQ(gsi, 20u);
	EXPECT_EQ(acpi_isa_irq_to_gsi(16, &gsi), -1);
	unsigned int irq = 0;
	acpi_gsi_to_irq(20, &irq);
	EXPECT_EQ(irq, 9u);
	acpi_gsi_to_irq(9, &irq);
	EXPECT_EQ(irq, gsi_top + 9);
}

TEST_F(AcpiTables, sci_option_overrides_bios_polarity)
{
	madt_builder m;
	m.add(lapic_entry(0)).add(ioapic_entry(0, 0xfec00000, 0)).add(override_entry(9, 9, 0xd));
	install_machine(m);
	acpi_sci_flags = 3; // "acpi_sci=low"
	boot();
	const mpc_intsrc *sci = saved_irq(9);
	ASSERT_TRUE(sci);
	EXPECT_EQ(sci->irqflag & 3, 3);
	EXPECT_EQ((sci->irqflag >> 2) & 3, 3);
}

TEST_F(AcpiTables, sci_above_the_isa_range_without_override_is_level_low_on_its_gsi)
{
	madt_builder m;
	m.add(lapic_entry(0)).add(ioapic_entry(0, 0xfec00000, 0)).add(override_entry(0, 2, 0));
	put_fadt(fadt_addr, 1, 20);
	m.put_at(madt_addr);
	put_root(rsdt_addr, "RSDT", {fadt_addr, madt_addr});
	put_rsdp(rsdp_addr, 0, static_cast<u32>(rsdt_addr), 0);
	boot();
	const mpc_intsrc *sci = saved_irq(20);
	ASSERT_TRUE(sci);
	EXPECT_EQ(sci->dstirq, 20);
	EXPECT_EQ(sci->irqflag, 0xf);
	EXPECT_EQ(acpi_sci_override_gsi, 20);
}

// The machine quirk lists, matched on the identification strings before
// and while the tables are read.
TEST_F(AcpiTables, machine_quirk_lists)
{
	struct {
		const char *name;
		const char *sys_vendor, *product, *board_vendor, *board, *bios_version, *bios_date;
		bool force;
		int disabled, noirq, pci_disabled, skip_timer_override;
		const char *message;
	} cases[] = {
		{"thinkpad off", nullptr, nullptr, "IBM", "2629H1G", nullptr, nullptr, false, 1, 1, 1, 0,
		 "IBM Thinkpad detected: acpi off"},
		{"thinkpad forced", nullptr, nullptr, "IBM", "2629H1G", nullptr, nullptr, true, 0, 0, 0, 0,
		 "Warning: DMI blacklist says broken, but acpi forced"},
		{"a7v noirq", nullptr, nullptr, "ASUSTeK Computer INC", "<A7V>", "ASUS A7V ACPI BIOS Revision 1007",
		 nullptr, false, 0, 1, 0, 0, "ASUS A7V detected: force use of acpi=noirq"},
		{"a7v other bios", nullptr, nullptr, "ASUSTeK Computer INC", "<A7V>", "ASUS A7V ACPI BIOS Revision 1008",
		 nullptr, false, 0, 0, 0, 0, nullptr},
		{"a7v forced", nullptr, nullptr, "ASUSTeK Computer INC", "<A7V>", "ASUS A7V ACPI BIOS Revision 1007",
		 nullptr, true, 0, 0, 0, 0, nullptr},
		{"thinkpad 600 by substring", nullptr, nullptr, "IBM Corp.", "26459UU", nullptr, nullptr, false, 0, 1,
		 0, 0, "IBM Thinkpad 600 Series 2645 detected: force use of acpi=noirq"},
		{"pr-dls", nullptr, nullptr, "ASUSTeK Computer INC.", "PR-DLS", "ASUS PR-DLS ACPI BIOS Revision 1010",
		 "03/21/2003", false, 0, 1, 1, 0, "ASUS PR-DLS detected: force use of pci=noacpi"},
		{"travelmate", "Acer", "TravelMate 360", nullptr, nullptr, nullptr, nullptr, false, 0, 1, 1, 0,
		 "Acer TravelMate 36x Laptop detected: force use of pci=noacpi"},
		{"hp timer override", "Hewlett-Packard", "HP Compaq nx6325", nullptr, nullptr, nullptr, nullptr, false,
		 0, 0, 0, 1, "HP NX6325 laptop detected: Ignoring BIOS IRQ0 override"},
		{"late list ignores force", "FUJITSU SIEMENS", "AMILO PRO V2030", nullptr, nullptr, nullptr, nullptr,
		 true, 0, 0, 0, 1, "FUJITSU SIEMENS detected: Ignoring BIOS IRQ0 override"},
		{"qemu", "QEMU", "Standard PC (i440FX + PIIX, 1996)", nullptr, nullptr, nullptr, nullptr, false, 0, 0,
		 0, 0, nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		dmi_ident[DMI_SYS_VENDOR] = c.sys_vendor;
		dmi_ident[DMI_PRODUCT_NAME] = c.product;
		dmi_ident[DMI_BOARD_VENDOR] = c.board_vendor;
		dmi_ident[DMI_BOARD_NAME] = c.board;
		dmi_ident[DMI_BIOS_VERSION] = c.bios_version;
		dmi_ident[DMI_BIOS_DATE] = c.bios_date;
		acpi_force = c.force;
		install_machine(qemu_madt());
		boot();
		EXPECT_EQ(acpi_disabled, c.disabled);
		EXPECT_EQ(acpi_noirq, c.noirq);
		EXPECT_EQ(acpi_pci_disabled, c.pci_disabled);
		EXPECT_EQ(acpi_skip_timer_override, c.skip_timer_override);
		if (c.message) {
			EXPECT_NE(log().find(c.message), std::string::npos) << log();
		} else {
			EXPECT_EQ(log().find("detected:"), std::string::npos) << log();
		}
		// A quirk that ignores the timer override leaves IRQ 0 on GSI 0.
		if (!c.disabled && !c.noirq) {
			EXPECT_EQ(isa_irq_to_gsi[0], c.skip_timer_override ? 0u : 2u);
		}
	}
	std::memset(dmi_ident, 0, sizeof(dmi_ident));
}

// The simple boot flag's CMOS index comes from the BOOT table; a table too
// short to hold it is reported like a missing one and leaves no index.
TEST_F(AcpiTables, boot_table_gives_the_boot_flag_index_unless_short)
{
	struct {
		const char *name;
		bool present;
		u32 length;
		int port;
	} cases[] = {
		{"whole", true, 40, 0x38},
		{"index without the reserved bytes", true, 37, 0x38},
		{"header only", true, 36, -1},
		{"missing", false, 0, -1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		put_fadt(fadt_addr, 1);
		qemu_madt().put_at(madt_addr);
		std::vector<u64> tables = {fadt_addr, madt_addr};
		if (c.present) {
			acpi_table_boot b{};
			std::memcpy(b.header.signature, "BOOT", 4);
			b.header.length = c.length;
			b.cmos_index = 0x38;
			put(extra_addr, &b, sizeof(b));
			finish(extra_addr);
			tables.push_back(extra_addr);
		}
		put_root(rsdt_addr, "RSDT", tables);
		put_rsdp(rsdp_addr, 0, static_cast<u32>(rsdt_addr), 0);
		boot();
		EXPECT_EQ(sbf_port, c.port);
		EXPECT_EQ(log().find("ACPI: Unable to map SBF") != std::string::npos, c.port < 0) << log();
		EXPECT_EQ(acpi_disabled, 0);
	}
}

TEST_F(AcpiTables, processor_entry_kinds)
{
	struct {
		const char *name;
		madt_builder madt;
		std::vector<int> ids;
	} cases[] = {
		{"x2apic only",
		 madt_builder().add(acpi_madt_local_x2apic{{ACPI_MADT_TYPE_LOCAL_X2APIC, 16}, 0, 3, 1, 0})
			 .add(acpi_madt_local_x2apic{{ACPI_MADT_TYPE_LOCAL_X2APIC, 16}, 0, 4, 1, 1}),
		 {3, 4}},
		{"sapic skips x2apic",
		 madt_builder().add(acpi_madt_local_sapic{{ACPI_MADT_TYPE_LOCAL_SAPIC, 17}, 0, 1, 2, {}, 1, 0, {0}})
			 .add(acpi_madt_local_x2apic{{ACPI_MADT_TYPE_LOCAL_X2APIC, 16}, 0, 4, 1, 1}),
		 {0x102}},
		{"disabled processor", madt_builder().add(lapic_entry(0)).add(lapic_entry(1, false)), {0}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		install_machine(c.madt);
		boot();
		std::vector<int> got;
		for (auto &l : lapics)
			got.push_back(l.apicid);
		EXPECT_EQ(got, c.ids);
	}
	EXPECT_EQ(disabled_cpus, 1u);
}

TEST_F(AcpiTables, processor_identifiers_beyond_the_limit_are_skipped)
{
	// Identifiers the APIC driver refuses are ignored as x2APIC entries;
	// those past INT_MAX must not slip through as negative numbers.
	struct {
		u32 id;
		const char *message;
	} cases[] = {
		{0x8000u, "ACPI: x2apic entry ignored"},
		{0x7fffffffu, "ACPI: x2apic entry ignored"},
		{0x80000000u, "ACPI: skipped apicid that is too big"},
		{0xffffffffu, "ACPI: skipped apicid that is too big"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.id);
		SetUp();
		madt_builder m;
		m.add(lapic_entry(0)).add(acpi_madt_local_x2apic{{ACPI_MADT_TYPE_LOCAL_X2APIC, 16}, 0, c.id, 1, 1});
		install_machine(m);
		boot();
		ASSERT_EQ(lapics.size(), 1u);
		EXPECT_EQ(lapics[0].apicid, 0);
		EXPECT_NE(log().find(c.message), std::string::npos) << log();
	}
}

TEST_F(AcpiTables, x2apic_nmi_on_lint0_warns_and_is_accepted)
{
	madt_builder m;
	m.add(lapic_entry(0)).add(acpi_madt_local_x2apic_nmi{{ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, 12}, 0, 0, 0, {}});
	install_machine(m);
	boot();
	EXPECT_NE(log().find("ACPI: NMI not connected to LINT 1!"), std::string::npos);
	EXPECT_EQ(acpi_disabled, 0);
}

TEST_F(AcpiTables, malformed_madt_entries_disable_acpi)
{
	struct {
		const char *name;
		std::vector<u8> entry;
	} cases[] = {
		{"short IO-APIC entry", {ACPI_MADT_TYPE_IO_APIC, 8, 0, 0, 0, 0, 0xc0, 0xfe}},
		{"short local APIC entry", {ACPI_MADT_TYPE_LOCAL_APIC, 4, 0, 1}},
		{"short override", {ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, 6, 0, 0, 2, 0}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		madt_builder m;
		m.add(lapic_entry(0)).add(ioapic_entry(0, 0xfec00000, 0)).raw(c.entry);
		install_machine(m);
		boot();
		EXPECT_NE(log().find("ACPI: Invalid BIOS MADT, disabling ACPI"), std::string::npos) << log();
		EXPECT_EQ(acpi_disabled, 1);
		EXPECT_EQ(open_mappings(), 0);
	}
}

TEST_F(AcpiTables, madt_without_processors_leaves_the_mp_table_in_charge)
{
	madt_builder m;
	m.add(ioapic_entry(0, 0xfec00000, 0));
	install_machine(m);
	boot();
	EXPECT_NE(log().find("ACPI: No LAPIC entries present"), std::string::npos);
	EXPECT_EQ(acpi_ioapic, 0);
	EXPECT_TRUE(ioapics.empty());
	EXPECT_EQ(acpi_disabled, 0);
}

TEST_F(AcpiTables, noapic_skips_the_ioapic_probe)
{
	skip_ioapic_setup = 1;
	install_machine(qemu_madt());
	boot();
	EXPECT_NE(log().find("ACPI: Skipping IOAPIC probe due to 'noapic' option."), std::string::npos);
	EXPECT_EQ(acpi_ioapic, 0);
	EXPECT_EQ(acpi_lapic, 1);
	EXPECT_NE(log().find("Using ACPI for processor (LAPIC) configuration information"), std::string::npos);
	EXPECT_TRUE(ioapics.empty());
}

TEST_F(AcpiTables, hpet_address_fix_up_and_resource_name)
{
	struct {
		u64 address;
		int force;
		unsigned long expect;
		const char *message;
	} cases[] = {
		{0xfed00000, 0, 0xfed00000, "ACPI: HPET id: 0x8086a201 base: 0xfed00000\n"},
		{0xfed0000000000000ull, 0, 0, "is bogus"},
		{0xfed0000000000000ull, 1, 0xfed00000, "fixed up to 0xfed00000."},
		{0, 0, 0, "is invalid"},
	};
	for (auto &c : cases) {
		SetUp();
		install_machine(qemu_madt());
		acpi_table_hpet h{};
		std::memcpy(h.header.signature, "HPET", 4);
		h.header.length = sizeof(h);
		h.id = 0x8086a201;
		h.address.address = c.address;
		h.sequence = 3;
		put(hpet_addr, &h, sizeof(h));
		finish(hpet_addr);
		put_root(rsdt_addr, "RSDT", {fadt_addr, madt_addr, hpet_addr});
		boot_hpet_force = c.force;
		boot();
		EXPECT_EQ(hpet_address, c.expect);
		EXPECT_NE(log().find(c.message), std::string::npos) << log();
		EXPECT_EQ(hpet_blockid, 3);
	}
}

TEST_F(AcpiTables, acpi_off_reads_nothing)
{
	install_machine(qemu_madt());
	disable_acpi();
	boot();
	EXPECT_TRUE(lapics.empty());
	EXPECT_EQ(log().find("ACPI: RSDP"), std::string::npos);
}

TEST_F(AcpiTables, ioapic_hotplug_is_refused)
{
	EXPECT_EQ(acpi_register_ioapic(nullptr, 0xfec00000, 0), -EINVAL);
	EXPECT_EQ(acpi_unregister_ioapic(nullptr, 0), -EINVAL);
}

TEST_F(AcpiTables, global_lock_protocol)
{
	unsigned int word = 0;
	EXPECT_EQ(__acpi_acquire_global_lock(&word), -1);
	EXPECT_EQ(word, 2u);
	// Owned: a second acquirer sets pending instead.
	EXPECT_EQ(__acpi_acquire_global_lock(&word), 0);
	EXPECT_EQ(word, 3u);
	EXPECT_EQ(__acpi_release_global_lock(&word), 1);
	EXPECT_EQ(word, 0u);
}

} // namespace

extern "C" {
extern unsigned char *host_phys_window;
extern unsigned long host_phys_window_size;
void *host_phys_to_virt(unsigned long phys);
}

namespace {

// Once mappings are permanent they are shared and counted: the tests below
// map pretend firmware memory at 0x100000 and up.
class AcpiMappings : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		acpi_gbl_permanent_mmap = 1;
	}
	void TearDown() override { acpi_gbl_permanent_mmap = 0; }
};

TEST_F(AcpiMappings, a_range_inside_another_shares_its_entry_until_both_unmap)
{
	phys(0x101010)[0] = 0x42;
	auto *outer = static_cast<u8 *>(acpi_os_map_memory(0x101000, 0x100));
	ASSERT_NE(outer, nullptr);
	EXPECT_EQ(open_mappings(), 1);
	auto *inner = static_cast<u8 *>(acpi_os_map_memory(0x101010, 4));
	EXPECT_EQ(inner, outer + 0x10);
	EXPECT_EQ(inner[0], 0x42);
	EXPECT_EQ(open_mappings(), 1);
	acpi_os_unmap_memory(outer, 0x100);
	EXPECT_EQ(open_mappings(), 1); // the inner user keeps it
	acpi_os_unmap_memory(inner, 4);
	EXPECT_EQ(open_mappings(), 0);
}

TEST_F(AcpiMappings, a_range_straddling_an_entrys_end_gets_whole_pages_of_its_own)
{
	void *first = acpi_os_map_memory(0x101000, 0x1000);
	void *straddling = acpi_os_map_memory(0x101ffc, 8);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(straddling, nullptr);
	EXPECT_EQ(open_mappings(), 2);
	// Its entry starts at the page of its first byte.
	EXPECT_EQ(acpi_os_get_iomem(0x101000, 4), first);
	acpi_os_unmap_memory(first, 4);
	acpi_os_unmap_memory(first, 0x1000);
	acpi_os_unmap_memory(straddling, 8);
	EXPECT_EQ(open_mappings(), 0);
}

TEST_F(AcpiMappings, ram_up_to_one_page_goes_through_the_direct_mapping)
{
	ram_pfns().push_back(0x120);
	host_phys_window = phys(0);
	host_phys_window_size = phys_size;
	void *one = acpi_os_map_memory(0x120010, 0x20);
	EXPECT_EQ(one, static_cast<u8 *>(host_phys_to_virt(0x120000)) + 0x10);
	EXPECT_EQ(open_mappings(), 0); // no copy was made
	EXPECT_EQ(acpi_os_map_memory(0x120000, 0x1001), nullptr);
	acpi_os_unmap_memory(one, 0x20); // and none is unmapped
	EXPECT_EQ(open_mappings(), 0);
	host_phys_window = nullptr;
	host_phys_window_size = 0;
}

TEST_F(AcpiMappings, unmapping_an_unknown_address_warns_and_changes_nothing)
{
	void *v = acpi_os_map_memory(0x101000, 16);
	static u8 elsewhere[16];
	acpi_os_unmap_memory(elsewhere, sizeof(elsewhere));
	EXPECT_NE(log().find("ACPI: acpi_os_unmap_iomem: bad address"), std::string::npos);
	EXPECT_EQ(open_mappings(), 1);
	acpi_os_unmap_memory(v, 16);
	EXPECT_EQ(open_mappings(), 0);
}

TEST_F(AcpiMappings, register_reads_keep_the_upper_bytes_and_need_no_mapping)
{
	const u8 bytes[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
	put(0x102000, bytes, sizeof(bytes));
	u64 value = 0xaaaaaaaaaaaaaaaaull;
	EXPECT_EQ(acpi_os_read_memory(0x102000, &value, 16), AE_OK);
	EXPECT_EQ(value, 0xaaaaaaaaaaaa1110ull);
	EXPECT_EQ(open_mappings(), 0); // the temporary mapping is gone again
	EXPECT_EQ(acpi_os_read_memory(0x102000, &value, 64), AE_OK);
	EXPECT_EQ(value, 0x1716151413121110ull);
	EXPECT_EQ(acpi_os_read_memory(0x102000, nullptr, 8), AE_OK);
	EXPECT_EQ(acpi_os_read_memory(0x102000, &value, 12), AE_BAD_PARAMETER);
	// Past the end of memory nothing can be mapped.
	EXPECT_EQ(acpi_os_read_memory(phys_size + 0x1000, &value, 32), AE_BAD_ADDRESS);
}

TEST_F(AcpiMappings, generic_addresses_map_only_system_memory_registers)
{
	struct acpi_generic_address gas = {};
	gas.space_id = ACPI_ADR_SPACE_SYSTEM_IO;
	gas.bit_width = 8;
	gas.address = 0xb000;
	EXPECT_EQ(acpi_os_map_generic_address(&gas), 0);
	EXPECT_EQ(open_mappings(), 0);
	gas.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	gas.bit_width = 0;
	EXPECT_EQ(acpi_os_map_generic_address(&gas), -EINVAL);
	gas.bit_width = 32;
	gas.address = 0;
	EXPECT_EQ(acpi_os_map_generic_address(&gas), -EINVAL);
	gas.address = phys_size + 0x1000;
	EXPECT_EQ(acpi_os_map_generic_address(&gas), -EIO);
	gas.address = 0x103004;
	EXPECT_EQ(acpi_os_map_generic_address(&gas), 0);
	EXPECT_EQ(open_mappings(), 1);
	// The register is found mapped: no temporary mapping is made.
	u64 value = 0;
	EXPECT_EQ(acpi_os_read_memory(0x103004, &value, 32), AE_OK);
	EXPECT_EQ(open_mappings(), 1);
	acpi_os_unmap_generic_address(&gas);
	EXPECT_EQ(open_mappings(), 0);
	acpi_os_unmap_generic_address(&gas); // no mapping left: ignored
}

} // namespace
