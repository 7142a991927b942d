// The Plug-and-Play serial driver's pure rules: its id table with the
// driver data that marks unknown devices and infrared ports, the modem
// names an unknown device must show, the legacy ranges it must be able to
// take, and where a device's resources put the 8250 port. The driver
// (drivers/tty/serial/8250/8250_pnp.cpp) calls these; host tests check them.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace serial_pnp_rules {

// Driver data bits of the id table.
inline constexpr unsigned long UNKNOWN_DEV = 0x3000; // not known to be serial: guess
inline constexpr unsigned long CIR_PORT = 0x0800;    // consumer-infrared port

// A row of the id table; the driver copies it into the bus's own record.
struct id_row {
	char id[8];
	unsigned long driver_data;
};

// First match wins, so the named PNPCxxx rows come before the guesses.
// The repeated rows are harmless and kept as the table has them.
inline constexpr id_row dev_table[] = {
	{"AAC000F", 0}, {"ADC0001", 0}, {"ADC0002", 0}, {"AEI0250", 0}, {"AEI1240", 0}, {"AKY1021", 0},
	{"AZT4001", 0}, {"BDP3336", 0}, {"BRI0A49", 0}, {"BRI1400", 0}, {"BRI3400", 0}, {"BRI0A49", 0},
	{"BDP3336", 0}, {"CPI4050", 0}, {"CTL3001", 0}, {"CTL3011", 0}, {"DAV0336", 0}, {"DMB1032", 0},
	{"DMB2001", 0}, {"ETT0002", 0}, {"FUJ0202", 0}, {"FUJ0205", 0}, {"FUJ0206", 0}, {"FUJ0209", 0},
	{"GVC000F", 0}, {"GVC0303", 0}, {"HAY0001", 0}, {"HAY000C", 0}, {"HAY000D", 0}, {"HAY5670", 0},
	{"HAY5674", 0}, {"HAY5675", 0}, {"HAYF000", 0}, {"HAYF001", 0}, {"IBM0033", 0}, {"PNP4972", 0},
	{"IXDC801", 0}, {"IXDC901", 0}, {"IXDD801", 0}, {"IXDD901", 0}, {"IXDF401", 0}, {"IXDF801", 0},
	{"IXDF901", 0}, {"KOR4522", 0}, {"KORF661", 0}, {"LAS4040", 0}, {"LAS4540", 0}, {"LAS5440", 0},
	{"MNP0281", 0}, {"MNP0336", 0}, {"MNP0339", 0}, {"MNP0342", 0}, {"MNP0500", 0}, {"MNP0501", 0},
	{"MNP0502", 0}, {"MOT1105", 0}, {"MOT1111", 0}, {"MOT1114", 0}, {"MOT1115", 0}, {"MOT1190", 0},
	{"MOT1501", 0}, {"MOT1502", 0}, {"MOT1505", 0}, {"MOT1509", 0}, {"MOT150A", 0}, {"MOT150F", 0},
	{"MOT1510", 0}, {"MOT1550", 0}, {"MOT1560", 0}, {"MOT1580", 0}, {"MOT15B0", 0}, {"MOT15F0", 0},
	{"MVX00A1", 0}, {"MVX00F2", 0}, {"nEC8241", 0}, {"PMC2430", 0}, {"PNP0500", 0}, {"PNP0501", 0},
	{"PNPC000", 0}, {"PNPC001", 0}, {"PNPC031", 0}, {"PNPC032", 0}, {"PNPC100", 0}, {"PNPC101", 0},
	{"PNPC102", 0}, {"PNPC103", 0}, {"PNPC104", 0}, {"PNPC105", 0}, {"PNPC106", 0}, {"PNPC107", 0},
	{"PNPC108", 0}, {"PNPC109", 0}, {"PNPC10A", 0}, {"PNPC10B", 0}, {"PNPC10C", 0}, {"PNPC10D", 0},
	{"PNPC10E", 0}, {"PNPC10F", 0}, {"PNP2000", 0}, {"ROK0030", 0}, {"ROK0100", 0}, {"ROK4120", 0},
	{"ROK4920", 0}, {"RSS00A0", 0}, {"RSS0262", 0}, {"RSS0250", 0}, {"SUP1310", 0}, {"SUP1381", 0},
	{"SUP1421", 0}, {"SUP1590", 0}, {"SUP1620", 0}, {"SUP1760", 0}, {"SUP2171", 0}, {"TEX0011", 0},
	{"UAC000F", 0}, {"USR0000", 0}, {"USR0002", 0}, {"USR0004", 0}, {"USR0006", 0}, {"USR0007", 0},
	{"USR0009", 0}, {"USR2002", 0}, {"USR2070", 0}, {"USR2080", 0}, {"USR3031", 0}, {"USR3050", 0},
	{"USR3070", 0}, {"USR3080", 0}, {"USR3090", 0}, {"USR9100", 0}, {"USR9160", 0}, {"USR9170", 0},
	{"USR9180", 0}, {"USR9190", 0}, {"WACFXXX", 0}, {"FPI2002", 0}, {"FUJ02B2", 0}, {"FUJ02B3", 0},
	{"FUJ02B4", 0}, {"FUJ02B6", 0}, {"FUJ02B7", 0}, {"FUJ02B8", 0}, {"FUJ02B9", 0}, {"FUJ02BC", 0},
	{"FUJ02E5", 0}, {"FUJ02E6", 0}, {"FUJ02E7", 0}, {"FUJ02E9", 0}, {"LTS0001", 0}, {"WCI0003", 0},
	{"PNPCXXX", UNKNOWN_DEV}, {"PNPDXXX", UNKNOWN_DEV}, {"WEC1022", CIR_PORT},
	{"", 0},
};
static_assert(sizeof(dev_table) / sizeof(dev_table[0]) == 154, "153 ids and the terminator");

inline constexpr const char *modem_names[] = {
	"MODEM", "Modem", "modem", "FAX", "Fax", "fax", "56K", "56k", "K56", "33.6", "28.8", "14.4",
	"33,600", "28,800", "14,400", "33.600", "28.800", "14.400", "33600", "28800", "14400", "V.90", "V.34", "V.32",
};

constexpr bool contains(const char *text, const char *part)
{
	for (; *text; text++) {
		unsigned i = 0;
		while (part[i] && text[i] == part[i])
			i++;
		if (!part[i])
			return true;
	}
	return false;
}

// Whether a device or card name looks like a modem's; a missing name does
// not. The name is read up to its terminator, which the caller guarantees
// within its buffer.
constexpr bool check_name(const char *name)
{
	if (!name)
		return false;
	for (const char *modem : modem_names)
		if (contains(name, modem))
			return true;
	return false;
}

// The legacy ranges an unknown device must be able to take, in the order
// they are tried.
inline constexpr unsigned long guess_bases[] = {0x2f8, 0x3f8, 0x2e8, 0x3e8};
inline constexpr unsigned long GUESS_RANGE_SIZE = 8;

// What the port takes from the device, in the values of the serial core.
inline constexpr unsigned char IOTYPE_PORT = 0;		     // UPIO_PORT
inline constexpr unsigned char IOTYPE_MEM = 2;		     // UPIO_MEM
inline constexpr u32 FLAG_IOREMAP = 0x80000000u;	     // UPF_IOREMAP
inline constexpr u32 FLAGS_FIXED = 0x28000000u;		     // UPF_FIXED_PORT | UPF_FIXED_TYPE
inline constexpr u32 FLAGS_AUTOCONF = 0x10000040u;	     // UPF_BOOT_AUTOCONF | UPF_SKIP_TEST
inline constexpr u32 FLAG_SHARE_IRQ = 0x1000000u;	     // UPF_SHARE_IRQ
inline constexpr unsigned int TYPE_CIR = 23;		     // PORT_8250_CIR
inline constexpr unsigned int UARTCLK = 1843200;

// The enabled resources of a device, in the order the device lists them.
struct device_resources {
	bool has_irq;
	unsigned int irq;
	bool irq_shareable;
	bool has_io[3]; // the first three I/O ranges
	u64 io_start[3];
	bool has_mem;
	u64 mem_start;
};

struct port_placement {
	unsigned int irq;
	unsigned long iobase;
	u64 mapbase;
	unsigned char iotype;
	u32 flags;
	unsigned int type; // 0: found by probing
	unsigned int uartclk;
};

// Where the device's resources put the port: 0 and the placement, or
// -ENODEV when it has neither an I/O nor a memory range.
constexpr int place_port(unsigned long driver_data, const device_resources &res, port_placement &out)
{
	out = {};
	if (res.has_irq)
		out.irq = res.irq;
	const bool cir = driver_data & CIR_PORT;
	if (cir && res.has_io[2]) {
		out.iobase = static_cast<unsigned long>(res.io_start[2]);
		out.iotype = IOTYPE_PORT;
	} else if (res.has_io[0]) {
		out.iobase = static_cast<unsigned long>(res.io_start[0]);
		out.iotype = IOTYPE_PORT;
	} else if (res.has_mem) {
		out.mapbase = res.mem_start;
		out.iotype = IOTYPE_MEM;
		out.flags = FLAG_IOREMAP;
	} else {
		return -ENODEV;
	}
	if (cir) {
		out.flags |= FLAGS_FIXED;
		out.type = TYPE_CIR;
	}
	out.flags |= FLAGS_AUTOCONF;
	if (res.has_irq && res.irq_shareable)
		out.flags |= FLAG_SHARE_IRQ;
	out.uartclk = UARTCLK;
	return 0;
}

} // namespace serial_pnp_rules
