// The architecture's part of SFI discovery: the processors the "CPUS"
// table lists and the I/O APICs of the "APIC" table.
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/sfi.h>
#include <varno/sfi_rules.h>
#include <varno/string.h>

namespace {

template <typename Entry>
size_t simple_entry_count(const struct sfi_table_header *table)
{
	return sfi_rules::entry_count(table->len, sizeof(struct sfi_table_header), sizeof(Entry));
}

template <typename Entry>
Entry simple_entry(const struct sfi_table_header *table, size_t index)
{
	Entry e;
	memcpy(&e, reinterpret_cast<const u8 *>(table) + sizeof(*table) + index * sizeof(Entry), sizeof(e));
	return e;
}

int __init sfi_parse_cpus(struct sfi_table_header *table)
{
	const size_t count = simple_entry_count<sfi_cpu_table_entry>(table);
	for (size_t i = 0; i < count; i++) {
		// Only the low byte of an id is used.
		int apic_id = static_cast<int>(simple_entry<sfi_cpu_table_entry>(table, i).apic_id & 0xff);
		pr_info("SFI: registering lapic[%d]\n", apic_id);
		generic_processor_info(apic_id, static_cast<int>(GET_APIC_VERSION(apic_read(APIC_LVR))));
	}
	smp_found_config = 1;
	return 0;
}

int __init sfi_parse_ioapic(struct sfi_table_header *table)
{
	const size_t count = simple_entry_count<sfi_apic_table_entry>(table);
	for (size_t i = 0; i < count; i++) {
		u32 address = static_cast<u32>(simple_entry<sfi_apic_table_entry>(table, i).phys_addr);
		mp_register_ioapic(static_cast<int>(i), address, gsi_top);
	}
	if (pic_mode) {
		pr_warn("SFI: pic_mod shouldn't be 1 when IOAPIC table is present\n");
		pic_mode = 0;
	}
	return 0;
}

} // namespace

// A table that is absent leaves its part out; neither parse fails.
extern "C" int __init sfi_platform_init(void)
{
	register_lapic_address(APIC_DEFAULT_PHYS_BASE);
	sfi_table_parse(SFI_SIG_CPUS, nullptr, nullptr, sfi_parse_cpus);
	sfi_table_parse(SFI_SIG_APIC, nullptr, nullptr, sfi_parse_ioapic);
	return 0;
}
