// Powering off through ACPI's soft-off state without an AML interpreter:
// the SLP_TYP values of \_S5 are read from the definition blocks' bytes at
// start-up, and power-off writes them with SLP_EN to the PM1 control
// blocks the FADT names.
#include <acpi/acpixf.h>
#include <acpi/sleep_package.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <varno/acpi.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/reboot.h>

#define ACPI_SIG_SSDT "SSDT"

namespace {

constexpr u16 PM1_SLP_TYP_SHIFT = 10;
constexpr u16 PM1_SLP_TYP_MASK = 7u << PM1_SLP_TYP_SHIFT;
constexpr u16 PM1_SLP_EN = 1u << 13;
// Definition blocks searched after the DSDT.
constexpr u32 MAX_SSDT = 16;

// Set once during start-up, read at power-off.
constinit struct acpi_sleep_type s5_type = {};
constinit bool s5_found = false;

// The port of a PM1 control block, 0 when it is absent or not in I/O space.
u16 pm1_port(const struct acpi_generic_address &block)
{
	if (block.space_id != ACPI_ADR_SPACE_SYSTEM_IO || !block.address || block.address > 0xffff)
		return 0;
	return static_cast<u16>(block.address);
}

// Looks for \_S5 in one table; true when found.
bool __init search_table(const char *signature, u32 instance)
{
	struct acpi_table_header *table;
	acpi_size size = 0;
	if (ACPI_FAILURE(acpi_get_table_with_size(signature, instance, &table, &size)))
		return false;
	bool found = false;
	if (size > sizeof(struct acpi_table_header)) {
		const u8 *aml = reinterpret_cast<const u8 *>(table) + sizeof(struct acpi_table_header);
		struct acpi_sleep_type type;
		if (acpi_find_sleep_package(aml, size - sizeof(struct acpi_table_header), "_S5_", &type) == 0) {
			s5_type = type;
			found = true;
		}
	}
	early_acpi_os_unmap_memory(table, size);
	return found;
}

void write_sleep_type(u16 port, u8 type)
{
	if (!port)
		return;
	u16 value = static_cast<u16>((inw(port) & ~(PM1_SLP_TYP_MASK | PM1_SLP_EN)) |
				     (static_cast<u16>(type) << PM1_SLP_TYP_SHIFT));
	outw(value, port);
}

void write_sleep_enable(u16 port)
{
	if (port)
		outw(static_cast<u16>(inw(port) | PM1_SLP_EN), port);
}

} // namespace

extern "C" void acpi_power_off(void)
{
	if (!s5_found)
		return;
	u16 a = pm1_port(acpi_gbl_FADT.xpm1a_control_block);
	u16 b = pm1_port(acpi_gbl_FADT.xpm1b_control_block);
	local_irq_disable();
	// Both blocks get their type first, then the enable bit.
	write_sleep_type(a, s5_type.typ_a);
	write_sleep_type(b, s5_type.typ_b);
	write_sleep_enable(a);
	write_sleep_enable(b);
}

extern "C" void __init acpi_sleep_init(void)
{
	if (!pm1_port(acpi_gbl_FADT.xpm1a_control_block))
		return;
	s5_found = search_table(ACPI_SIG_DSDT, 1);
	for (u32 i = 1; !s5_found && i <= MAX_SSDT; i++)
		s5_found = search_table(ACPI_SIG_SSDT, i);
	if (!s5_found) {
		printk(KERN_INFO "ACPI: no \\_S5 object: no power-off through ACPI\n");
		return;
	}
	printk(KERN_INFO "ACPI: (supports S0 S5), soft-off type %u/%u\n", s5_type.typ_a, s5_type.typ_b);
	if (!pm_power_off)
		pm_power_off = acpi_power_off;
}
