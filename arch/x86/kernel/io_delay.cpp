// The delay between accesses to slow legacy ports: a write to an unused
// port (0x80 by default, 0xED on machines where 0x80 is taken), a short
// wait, or nothing, as the "io_delay" option or the machine chose.
#include <asm/io.h>
#include <asm/io_delay_rules.h>
#include <varno/delay.h>
#include <varno/dmi.h>
#include <varno/init.h>
#include <varno/printk.h>

using namespace io_delay_rules;

extern "C" {
// Written only during start-up (and by the sysctl).
int io_delay_type = IO_DELAY_TYPE_0X80;
// The option chose the type: the machine list does not override it.
int io_delay_override __initdata;
}

#ifndef VARNO_HOST_TEST
extern "C" void native_io_delay(void)
{
	switch (io_delay_type) {
	default:
	case IO_DELAY_TYPE_0X80:
		asm volatile("outb %al, $0x80");
		break;
	case IO_DELAY_TYPE_0XED:
		asm volatile("outb %al, $0xed");
		break;
	case IO_DELAY_TYPE_UDELAY:
		// The 0x80 write takes about 1 microsecond; twice that is
		// enough for any legacy device.
		udelay(2);
		break;
	case IO_DELAY_TYPE_NONE:
		break;
	}
}
#endif

namespace {

// Port 0x80 is in use on these boards: a write there hangs them.
int __init dmi_io_delay_0xed_port(const struct dmi_system_id *id)
{
	if (io_delay_type == IO_DELAY_TYPE_0X80) {
		pr_notice("%s: using 0xed I/O delay port\n", id->ident);
		io_delay_type = IO_DELAY_TYPE_0XED;
	}
	return 0;
}

const struct dmi_system_id io_delay_0xed_port_dmi_table[] __initconst = {
	{dmi_io_delay_0xed_port, "Compaq Presario V6000", {dmi_match_entry(DMI_BOARD_VENDOR, "Quanta"), dmi_match_entry(DMI_BOARD_NAME, "30B7")}, nullptr},
	{dmi_io_delay_0xed_port, "HP Pavilion dv9000z", {dmi_match_entry(DMI_BOARD_VENDOR, "Quanta"), dmi_match_entry(DMI_BOARD_NAME, "30B9")}, nullptr},
	{dmi_io_delay_0xed_port, "HP Pavilion dv6000", {dmi_match_entry(DMI_BOARD_VENDOR, "Quanta"), dmi_match_entry(DMI_BOARD_NAME, "30B8")}, nullptr},
	{dmi_io_delay_0xed_port, "HP Pavilion tx1000", {dmi_match_entry(DMI_BOARD_VENDOR, "Quanta"), dmi_match_entry(DMI_BOARD_NAME, "30BF")}, nullptr},
	{dmi_io_delay_0xed_port, "Presario F700", {dmi_match_entry(DMI_BOARD_VENDOR, "Quanta"), dmi_match_entry(DMI_BOARD_NAME, "30D3")}, nullptr},
	{},
};

} // namespace

// After the DMI scan, before the drivers that pace their port accesses.
extern "C" void __init io_delay_init(void)
{
	if (!io_delay_override)
		dmi_check_system(io_delay_0xed_port_dmi_table);
}

extern "C" int __init io_delay_param(char *s)
{
	int type = type_from_option(s);
	if (type < 0)
		return type;
	io_delay_type = type;
	io_delay_override = 1;
	return 0;
}
early_param("io_delay", io_delay_param);
