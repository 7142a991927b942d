// The MP configuration table reader on crafted tables: the floating
// pointer search, table validation, entries, default configurations and
// malformed tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kapi.h"
#include "platform_support.h"

#include "kapi_rename_on.h"
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/processor.h>
#include <asm/x86_init.h>
#include <varno/acpi.h>
#include "kapi_rename_off.h"

using namespace platform_host;

extern "C" {
int acpi_lapic;
int acpi_ioapic;
std::uint8_t host_elcr[2];
}

static void mpc_record_noop(unsigned int) {}
extern "C" {
struct x86_init_ops x86_init = {
	{},
	{mpc_record_noop, nullptr, default_mpc_apic_id, default_smp_read_mpc_oem, nullptr,
	 default_mpc_oem_bus_info, default_find_smp_config, default_get_smp_config},
};
}

extern "C" std::uint8_t host_inb(std::uint16_t port)
{
	if (port == 0x4d0 || port == 0x4d1)
		return host_elcr[port - 0x4d0];
	return 0xff;
}

namespace {

constexpr u64 mpc_addr = 0x9f000;

struct table_builder {
	std::vector<u8> bytes;
	table_builder()
	{
		bytes.resize(sizeof(mpc_table));
		auto *t = reinterpret_cast<mpc_table *>(bytes.data());
		std::memcpy(t->signature, "PCMP", 4);
		t->spec = 4;
		std::memcpy(t->oem, "BOCHSCPU", 8);
		std::memcpy(t->productid, "0.1         ", 12);
		t->lapic = 0xfee00000;
	}
	template <typename T>
	table_builder &add(const T &e)
	{
		const u8 *p = reinterpret_cast<const u8 *>(&e);
		bytes.insert(bytes.end(), p, p + sizeof(T));
		return *this;
	}
	table_builder &raw(std::vector<u8> b)
	{
		bytes.insert(bytes.end(), b.begin(), b.end());
		return *this;
	}
	void put_at(u64 at)
	{
		auto *t = reinterpret_cast<mpc_table *>(bytes.data());
		t->length = static_cast<u16>(bytes.size());
		put(at, bytes.data(), bytes.size());
		fix_checksum(at, bytes.size(), 7);
	}
};

mpc_cpu cpu(u8 id, u8 flags)
{
	return {MP_PROCESSOR, id, 0x14, flags, 0x600, 0, {0, 0}};
}
mpc_bus bus(u8 id, const char *type)
{
	mpc_bus b{MP_BUS, id, {}};
	std::memcpy(b.bustype, type, 6);
	return b;
}
mpc_ioapic ioapic(u8 id)
{
	return {MP_IOAPIC, id, 0x11, MPC_APIC_USABLE, 0xfec00000};
}
mpc_intsrc intsrc(u8 irq, u8 pin)
{
	return {MP_INTSRC, mp_INT, 0, 0, irq, 0, pin};
}

void put_floating(u64 at, u32 physptr, u8 feature1 = 0)
{
	mpf_intel m{};
	std::memcpy(m.signature, "_MP_", 4);
	m.physptr = physptr;
	m.length = 1;
	m.specification = 4;
	m.feature1 = feature1;
	put(at, &m, sizeof(m));
	fix_checksum(at, 16, 10);
}

class MpTable : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		smp_found_config = 0;
		mpf_found = nullptr;
		acpi_lapic = acpi_ioapic = 0;
		mp_irq_entries = 0;
		nr_ioapics = 0;
		gsi_top = 0;
		num_processors = disabled_cpus = 0;
		boot_cpu_physical_apicid = -1U;
		host_elcr[0] = host_elcr[1] = 0;
		std::memset(mp_bus_not_pci, 0, sizeof(mp_bus_not_pci));
	}
	void TearDown() override { EXPECT_EQ(open_mappings(), 0); }
	void read()
	{
		default_find_smp_config();
		default_get_smp_config(0);
	}
	bool has_source(u8 irq, u8 pin)
	{
		for (int i = 0; i < mp_irq_entries; i++)
			if (mp_irqs[i].irqtype == mp_INT && mp_irqs[i].srcbusirq == irq && mp_irqs[i].dstirq == pin)
				return true;
		return false;
	}
};

TEST_F(MpTable, floating_pointer_with_bad_checksum_is_skipped)
{
	put_floating(0xf0000, 0, 1);
	phys(0xf0000)[10] ^= 1;
	put_floating(0xf5b40, 0, 1);
	default_find_smp_config();
	EXPECT_EQ(smp_found_config, 1);
	EXPECT_NE(log().find("found SMP MP-table at [mem 0x000f5b40-0x000f5b4f]"), std::string::npos) << log();
}

TEST_F(MpTable, qemu_like_table_registers_everything)
{
	table_builder t;
	t.add(cpu(0, CPU_ENABLED | CPU_BOOTPROCESSOR)).add(bus(0, "PCI   ")).add(bus(1, "ISA   ")).add(ioapic(0));
	for (u8 i = 0; i < 16; i++)
		if (i != 2)
			t.add(mpc_intsrc{MP_INTSRC, mp_INT, 0, 1, i, 0, static_cast<u8>(i ? i : 2)});
	t.add(mpc_lintsrc{MP_LINTSRC, mp_ExtINT, 0, 1, 0, 0xff, 0});
	t.put_at(mpc_addr);
	put_floating(0xf5b40, static_cast<u32>(mpc_addr));
	read();
	EXPECT_EQ(smp_found_config, 1);
	ASSERT_EQ(lapics.size(), 1u);
	EXPECT_EQ(boot_cpu_physical_apicid, 0u);
	ASSERT_EQ(ioapics.size(), 1u);
	EXPECT_EQ(mp_irq_entries, 15);
	EXPECT_TRUE(has_source(0, 2));
	EXPECT_NE(log().find("MPTABLE: OEM ID: BOCHSCPU"), std::string::npos);
	EXPECT_NE(log().find("Processor #0 (Bootup-CPU)"), std::string::npos);
	EXPECT_NE(log().find("Processors: 1"), std::string::npos);
	EXPECT_FALSE(test_bit(0, mp_bus_not_pci));
	EXPECT_TRUE(test_bit(1, mp_bus_not_pci));
}

TEST_F(MpTable, only_processor_disabled_disables_smp)
{
	table_builder t;
	t.add(cpu(0, 0)).add(bus(0, "ISA   "));
	t.put_at(mpc_addr);
	put_floating(0xf5b40, static_cast<u32>(mpc_addr));
	read();
	EXPECT_EQ(disabled_cpus, 1u);
	EXPECT_EQ(smp_found_config, 0);
	EXPECT_NE(log().find("MPTABLE: no processors registered!"), std::string::npos);
	EXPECT_NE(log().find("BIOS bug, MP table errors detected!"), std::string::npos);
}

TEST_F(MpTable, acpi_processors_leave_only_ioapic_and_interrupts)
{
	acpi_lapic = 1;
	num_processors = 1; // from the MADT
	table_builder t;
	t.add(cpu(0, CPU_ENABLED | CPU_BOOTPROCESSOR)).add(bus(0, "ISA   ")).add(ioapic(0)).add(intsrc(1, 1));
	t.put_at(mpc_addr);
	put_floating(0xf5b40, static_cast<u32>(mpc_addr));
	read();
	EXPECT_TRUE(lapics.empty());
	EXPECT_EQ(ioapics.size(), 1u);
	EXPECT_TRUE(has_source(1, 1));
}

TEST_F(MpTable, bad_tables_are_refused_with_their_messages)
{
	struct {
		const char *name;
		void (*spoil)(u64 at);
		const char *message;
	} cases[] = {
		{"signature", [](u64 at) { phys(at)[0] = 'X'; }, "MPTABLE: bad signature [XCMP]!"},
		{"checksum", [](u64 at) { phys(at)[50] ^= 1; }, "MPTABLE: checksum error!"},
		{"version",
		 [](u64 at) {
			 phys(at)[6] = 2;
			 fix_checksum(at, phys(at)[4] | phys(at)[5] << 8, 7);
		 },
		 "MPTABLE: bad table version (2)!!"},
		{"local APIC",
		 [](u64 at) {
			 std::memset(phys(at + 36), 0, 4);
			 fix_checksum(at, phys(at)[4] | phys(at)[5] << 8, 7);
		 },
		 "MPTABLE: null local APIC address!"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		table_builder t;
		t.add(cpu(0, CPU_ENABLED)).add(bus(0, "ISA   "));
		t.put_at(mpc_addr);
		c.spoil(mpc_addr);
		put_floating(0xf5b40, static_cast<u32>(mpc_addr));
		read();
		EXPECT_NE(log().find(c.message), std::string::npos) << log();
		EXPECT_EQ(smp_found_config, 0);
		EXPECT_TRUE(lapics.empty());
	}
}

TEST_F(MpTable, unknown_entry_type_stops_the_walk_after_a_dump)
{
	table_builder t;
	t.add(cpu(0, CPU_ENABLED)).raw({9, 0, 0, 0, 0, 0, 0, 0}).add(ioapic(0));
	t.put_at(mpc_addr);
	put_floating(0xf5b40, static_cast<u32>(mpc_addr));
	read();
	EXPECT_NE(log().find("Your mptable is wrong, contact your HW vendor!\ntype 9"), std::string::npos);
	EXPECT_TRUE(ioapics.empty());
	EXPECT_EQ(lapics.size(), 1u);
}

TEST_F(MpTable, entry_cut_by_the_table_end_is_not_read)
{
	// A processor entry needs 20 bytes; the table ends 8 bytes into it.
	table_builder t;
	t.add(cpu(0, CPU_ENABLED)).raw({MP_PROCESSOR, 1, 0x14, CPU_ENABLED, 0, 0, 0, 0});
	t.put_at(mpc_addr);
	put_floating(0xf5b40, static_cast<u32>(mpc_addr));
	read();
	EXPECT_EQ(lapics.size(), 1u);
	EXPECT_NE(log().find("runs past the table end"), std::string::npos);
}

TEST_F(MpTable, table_without_interrupt_sources_gets_the_default_isa_ones)
{
	table_builder t;
	t.add(cpu(0, CPU_ENABLED)).add(bus(0, "ISA   ")).add(ioapic(2));
	t.put_at(mpc_addr);
	put_floating(0xf5b40, static_cast<u32>(mpc_addr));
	read();
	EXPECT_NE(log().find("BIOS bug, no explicit IRQ entries, using default mptable."), std::string::npos);
	EXPECT_TRUE(has_source(0, 2));
	EXPECT_FALSE(has_source(2, 2));
	EXPECT_EQ(mp_irq_entries, 16); // 15 ISA interrupts and the ExtINT
}

TEST_F(MpTable, default_configurations)
{
	struct {
		int n;
		u8 elcr_low, elcr_high;
		const char *message;
		int sources;
		bool irq0;
	} cases[] = {
		{1, 0, 0, "Default MP configuration #1", 16, true},
		{2, 0, 0, "Default MP configuration #2", 14, false},
		{4, 0, 0, "Unknown standard configuration 4", 16, true},
		{5, 0, 0x20, "ELCR contains invalid data... not using ELCR", 16, true},
		{5, 0x20, 0, "Using ELCR to identify PCI interrupts", 16, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.n);
		SetUp();
		host_elcr[0] = c.elcr_low;
		host_elcr[1] = c.elcr_high;
		put_floating(0xf5b40, 0, static_cast<u8>(c.n));
		read();
		EXPECT_NE(log().find(c.message), std::string::npos) << log();
		EXPECT_EQ(lapics.size(), 2u);
		EXPECT_EQ(ioapics.size(), 1u);
		EXPECT_EQ(mp_irq_entries, c.sources);
		EXPECT_EQ(has_source(0, 2), c.irq0);
	}
	// With a usable ELCR, IRQ 5 marked level becomes level, active high.
	bool found = false;
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].srcbusirq == 5 && mp_irqs[i].irqtype == mp_INT)
			found = mp_irqs[i].irqflag == 13;
	EXPECT_TRUE(found);
}

TEST_F(MpTable, table_size_is_read_from_its_header)
{
	table_builder t;
	t.add(cpu(0, CPU_ENABLED | CPU_BOOTPROCESSOR)).add(ioapic(2)).add(intsrc(1, 1));
	t.put_at(mpc_addr);
	EXPECT_EQ(get_mpc_size(mpc_addr), sizeof(mpc_table) + sizeof(mpc_cpu) + sizeof(mpc_ioapic) +
						  sizeof(mpc_intsrc));
}

TEST_F(MpTable, floating_pointer_naming_nothing_is_refused)
{
	put_floating(0xf5b40, 0, 0);
	read();
	EXPECT_EQ(smp_found_config, 0);
	EXPECT_TRUE(lapics.empty());
}

} // namespace
