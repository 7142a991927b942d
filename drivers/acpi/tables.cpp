// Early ACPI table access: the table directory set-up, whole-table and
// subtable parsing, and the one-line description of each MADT entry.
//
// Tables are reached through early mappings that each function releases
// before it returns; handlers must not keep pointers into a table.
#include <acpi/acpixf.h>
#include <varno/acpi.h>
#include <varno/boot_flag.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/string.h>

#define ACPI_MAX_TABLES 128

extern "C" {
int acpi_apic_instance;
bool acpi_verify_table_checksum;
}

static struct acpi_table_desc initial_tables[ACPI_MAX_TABLES] __initdata;

namespace {

constexpr const char *polarity_name[4] = {"dfl", "high", "res", "low"};
constexpr const char *trigger_name[4] = {"dfl", "edge", "res", "level"};

const char *pol(u16 flags) { return polarity_name[flags & 3]; }
const char *trig(u16 flags) { return trigger_name[(flags >> 2) & 3]; }
const char *enabled(u32 flags) { return (flags & ACPI_MADT_ENABLED) ? "enabled" : "disabled"; }

u32 instance_for(const char *id)
{
	return strncmp(id, ACPI_SIG_MADT, 4) == 0 ? static_cast<u32>(acpi_apic_instance) : 0;
}

// The opening of every parse: -ENODEV with ACPI off, -EINVAL without a
// signature or a handler, else 0 with *table the mapped table (null when
// the firmware has none), which the caller unmaps with *tbl_size.
int __init map_table_for_parse(const char *id, bool has_handler, struct acpi_table_header **table,
			       acpi_size *tbl_size)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!id || !has_handler)
		return -EINVAL;
	*table = nullptr;
	*tbl_size = 0;
	acpi_get_table_with_size(id, instance_for(id), table, tbl_size);
	return 0;
}

} // namespace

extern "C" {

// Prints one subtable. The walk has already checked that the two header
// bytes lie inside the table, and each type's printer reads only within
// the subtable's own length, which the walker guarantees lies inside too.
void acpi_table_print_madt_entry(struct acpi_subtable_header *header)
{
	if (!header)
		return;
	// A subtable shorter than its type's record is described as
	// unsupported rather than read past its end.
	static constexpr u8 min_length[] = {8, 12, 10, 8, 6, 12, 16, 17, 16, 16, 12};
	if (header->type < sizeof(min_length) && header->length < min_length[header->type]) {
		printk(KERN_WARNING "ACPI: Found unsupported MADT entry (type = 0x%x)\n", header->type);
		return;
	}
	switch (header->type) {
	case ACPI_MADT_TYPE_LOCAL_APIC: {
		auto *p = reinterpret_cast<struct acpi_madt_local_apic *>(header);
		printk(KERN_INFO "ACPI: LAPIC (acpi_id[0x%02x] lapic_id[0x%02x] %s)\n", p->processor_id,
		       p->id, enabled(p->lapic_flags));
		break;
	}
	case ACPI_MADT_TYPE_IO_APIC: {
		auto *p = reinterpret_cast<struct acpi_madt_io_apic *>(header);
		printk(KERN_INFO "ACPI: IOAPIC (id[0x%02x] address[0x%08x] gsi_base[%d])\n", p->id,
		       p->address, p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_OVERRIDE: {
		auto *p = reinterpret_cast<struct acpi_madt_interrupt_override *>(header);
		printk(KERN_INFO "ACPI: INT_SRC_OVR (bus %d bus_irq %d global_irq %d %s %s)\n", p->bus,
		       p->source_irq, p->global_irq, pol(p->inti_flags), trig(p->inti_flags));
		if (p->inti_flags >= 16)
			printk(KERN_INFO "ACPI: INT_SRC_OVR unexpected reserved flags: 0x%x\n",
			       p->inti_flags & ~0xfu);
		break;
	}
	case ACPI_MADT_TYPE_NMI_SOURCE: {
		auto *p = reinterpret_cast<struct acpi_madt_nmi_source *>(header);
		printk(KERN_INFO "ACPI: NMI_SRC (%s %s global_irq %d)\n", pol(p->inti_flags),
		       trig(p->inti_flags), p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_NMI: {
		auto *p = reinterpret_cast<struct acpi_madt_local_apic_nmi *>(header);
		printk(KERN_INFO "ACPI: LAPIC_NMI (acpi_id[0x%02x] %s %s lint[0x%x])\n", p->processor_id,
		       pol(p->inti_flags), trig(p->inti_flags), p->lint);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE: {
		auto *p = reinterpret_cast<struct acpi_madt_local_apic_override *>(header);
		printk(KERN_INFO "ACPI: LAPIC_ADDR_OVR (address[%p])\n",
		       reinterpret_cast<void *>(static_cast<unsigned long>(p->address)));
		break;
	}
	case ACPI_MADT_TYPE_IO_SAPIC: {
		auto *p = reinterpret_cast<struct acpi_madt_io_sapic *>(header);
		printk(KERN_INFO "ACPI: IOSAPIC (id[0x%x] address[%p] gsi_base[%d])\n", p->id,
		       reinterpret_cast<void *>(static_cast<unsigned long>(p->address)),
		       p->global_irq_base);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_SAPIC: {
		auto *p = reinterpret_cast<struct acpi_madt_local_sapic *>(header);
		printk(KERN_INFO "ACPI: LSAPIC (acpi_id[0x%02x] lsapic_id[0x%02x] lsapic_eid[0x%02x] %s)\n",
		       p->processor_id, p->id, p->eid, enabled(p->lapic_flags));
		break;
	}
	case ACPI_MADT_TYPE_INTERRUPT_SOURCE: {
		auto *p = reinterpret_cast<struct acpi_madt_interrupt_source *>(header);
		printk(KERN_INFO "ACPI: PLAT_INT_SRC (%s %s type[0x%x] id[0x%04x] eid[0x%x] "
				 "iosapic_vector[0x%x] global_irq[0x%x]\n",
		       pol(p->inti_flags), trig(p->inti_flags), p->type, p->id, p->eid,
		       p->io_sapic_vector, p->global_irq);
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC: {
		auto *p = reinterpret_cast<struct acpi_madt_local_x2apic *>(header);
		printk(KERN_INFO "ACPI: X2APIC (apic_id[0x%02x] uid[0x%02x] %s)\n", p->local_apic_id,
		       p->uid, enabled(p->lapic_flags));
		break;
	}
	case ACPI_MADT_TYPE_LOCAL_X2APIC_NMI: {
		auto *p = reinterpret_cast<struct acpi_madt_local_x2apic_nmi *>(header);
		printk(KERN_INFO "ACPI: X2APIC_NMI (uid[0x%02x] %s %s lint[0x%x])\n", p->uid,
		       pol(p->inti_flags), trig(p->inti_flags), p->lint);
		break;
	}
	default:
		printk(KERN_WARNING "ACPI: Found unsupported MADT entry (type = 0x%x)\n", header->type);
		break;
	}
}

int __init acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
				    acpi_tbl_entry_handler handler, unsigned int max_entries)
{
	struct acpi_table_header *table;
	acpi_size tbl_size;
	if (int err = map_table_for_parse(id, handler != nullptr, &table, &tbl_size))
		return err;
	if (!table) {
		printk(KERN_WARNING "ACPI: %4.4s not present\n", id);
		return -ENODEV;
	}

	unsigned long start = reinterpret_cast<unsigned long>(table);
	// The directory's length is the one the table was mapped with; the
	// header's own length may not exceed it.
	unsigned long length = table->length < tbl_size ? table->length : tbl_size;
	unsigned long table_end = start + length;
	unsigned long entry = start + table_size;
	unsigned int count = 0;
	int result = 0;

	while (entry + sizeof(struct acpi_subtable_header) < table_end) {
		auto *header = reinterpret_cast<struct acpi_subtable_header *>(entry);
		if (header->type == entry_id && (!max_entries || count < max_entries)) {
			// The handler is told where the table ends, and the walk
			// refuses a subtable running past it before calling.
			if (entry + header->length > table_end || handler(header, table_end)) {
				result = -EINVAL;
				break;
			}
		}
		if (header->type == entry_id)
			count++;
		if (header->length == 0) {
			printk(KERN_ERR "ACPI: [%4.4s:0x%02x] Invalid zero length\n", id, entry_id);
			result = -EINVAL;
			break;
		}
		entry += header->length;
	}
	if (!result && max_entries && count > max_entries)
		printk(KERN_WARNING "ACPI: [%4.4s:0x%02x] ignored %i entries of %i found\n", id, entry_id,
		       count - max_entries, count);
	early_acpi_os_unmap_memory(table, tbl_size);
	if (result)
		return result;
	return max_entries ? static_cast<int>(count) : 0;
}

int __init acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
				 unsigned int max_entries)
{
	return acpi_table_parse_entries(ACPI_SIG_MADT, sizeof(struct acpi_table_madt), id, handler,
					max_entries);
}

int __init acpi_table_parse(const char *id, acpi_tbl_table_handler handler)
{
	struct acpi_table_header *table;
	acpi_size tbl_size;
	if (int err = map_table_for_parse(id, handler != nullptr, &table, &tbl_size))
		return err;
	if (!table)
		return -ENODEV;
	handler(table);
	early_acpi_os_unmap_memory(table, tbl_size);
	return 0;
}

int __init acpi_table_init(void)
{
	if (acpi_verify_table_checksum)
		printk(KERN_INFO "ACPI: Early table checksum verification enabled\n");
	else
		printk(KERN_INFO "ACPI: Early table checksum verification disabled\n");
	acpi_gbl_verify_table_checksum = acpi_verify_table_checksum;

	if (ACPI_FAILURE(acpi_initialize_tables(initial_tables, ACPI_MAX_TABLES, 0)))
		return -EINVAL;

	struct acpi_table_header *table = nullptr;
	acpi_size tbl_size = 0;
	acpi_get_table_with_size(ACPI_SIG_MADT, 2, &table, &tbl_size);
	if (table) {
		printk(KERN_WARNING "ACPI: BIOS bug: multiple APIC/MADT found, using %d\n",
		       acpi_apic_instance);
		printk(KERN_WARNING "ACPI: If \"acpi_apic_instance=%d\" works better, "
				    "notify the maintainers of this kernel\n",
		       acpi_apic_instance ? 0 : 2);
		early_acpi_os_unmap_memory(table, tbl_size);
	} else {
		acpi_apic_instance = 0;
	}
	return 0;
}

} // extern "C"

static int __init acpi_parse_apic_instance(char *str)
{
	if (!str)
		return -EINVAL;
	int v;
	if (kstrtoint(str, 0, &v))
		return -EINVAL;
	acpi_apic_instance = v;
	printk(KERN_NOTICE "ACPI: Shall use APIC/MADT table %d\n", acpi_apic_instance);
	return 0;
}
early_param("acpi_apic_instance", acpi_parse_apic_instance);

early_boot_flag("acpi_force_table_verification", acpi_verify_table_checksum, true);
