// PCI serial and modem cards built around 8250-compatible UARTs: the
// "serial" PCI driver matches them by its device table, which names a board
// description; the quirk table chooses per-vendor hooks that count, set up
// and place the ports; each port is then registered with the 8250 driver.
//
// Every entry point runs in the PCI core's probe, remove and power
// contexts, one device at a time; the 8250 driver serialises the port
// registrations themselves.
#include "8250.h"

#include <varno/8250_pci.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/serial_core.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/termios.h>
#include <varno/timer.h>

#include <asm/io.h>

namespace {

// Reports a card whose table row needs attention: the device's name (the
// message's prefix) and its ids.
void moan_device(const char *str, struct pci_dev *dev)
{
	dev_err(&dev->dev,
		"%s\n"
		"Please send the output of lspci -vv, this\n"
		"message (0x%04x,0x%04x,0x%04x,0x%04x), the\n"
		"manufacturer and name of serial board or\n"
		"modem board to <serial-pci@varno.invalid>.\n",
		str, dev->vendor, dev->device, dev->subsystem_vendor, dev->subsystem_device);
}

} // namespace

// Places a port: BAR `bar` at `offset`. A memory BAR is mapped once per
// card, uncached, and kept until the card goes.
static int setup_port(struct serial_private *priv, struct uart_8250_port *port, unsigned int bar,
		      unsigned int offset, unsigned int regshift)
{
	struct pci_dev *dev = priv->dev;
	if (bar > PCI_STD_RESOURCE_END)
		return -EINVAL;
	const int b = static_cast<int>(bar);
	if (pci_resource_flags(dev, b) & RESF_MEM) {
		if (!priv->remapped_bar[bar])
			priv->remapped_bar[bar] = pci_ioremap_bar(dev, b);
		if (!priv->remapped_bar[bar])
			return -ENOMEM;
		port->port.iotype = UPIO_MEM;
		port->port.iobase = 0;
		port->port.mapbase = pci_resource_start(dev, b) + offset;
		port->port.membase = static_cast<unsigned char *>(priv->remapped_bar[bar]) + offset;
		port->port.regshift = static_cast<unsigned char>(regshift);
	} else {
		port->port.iotype = UPIO_PORT;
		port->port.iobase = static_cast<unsigned long>(pci_resource_start(dev, b) + offset);
		port->port.mapbase = 0;
		port->port.membase = nullptr;
		port->port.regshift = 0;
	}
	return 0;
}

static int place(struct serial_private *priv, struct uart_8250_port *port, const pciserial_board *board,
		 const pci_serial_place &where)
{
	if (where.stop)
		return 1;
	return setup_port(priv, port, where.bar, where.offset, board->reg_shift);
}

static u64 bar_len(struct pci_dev *dev, unsigned int bar)
{
	return bar <= PCI_STD_RESOURCE_END ? pci_resource_len(dev, static_cast<int>(bar)) : 0;
}

extern "C" int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board,
				 struct uart_8250_port *port, int idx)
{
	const unsigned int bar = board->flags & BOARD_BAR_MASK;
	return place(priv, port, board, pci_default_place(*board, static_cast<unsigned int>(idx), bar_len(priv->dev, bar)));
}

// ---------------------------------------------------------------------
// Vendor hooks

namespace {

int addidata_apci7800_setup(struct serial_private *priv, const struct pciserial_board *board,
			    struct uart_8250_port *port, int idx)
{
	return place(priv, port, board, addidata_apci7800_place(*board, static_cast<unsigned int>(idx)));
}

int afavlab_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250_port *port,
		  int idx)
{
	return place(priv, port, board, afavlab_place(*board, static_cast<unsigned int>(idx)));
}

int pci_hp_diva_init(struct pci_dev *dev) { return hp_diva_port_count(dev->subsystem_device); }

int pci_hp_diva_setup(struct serial_private *priv, const struct pciserial_board *board,
		      struct uart_8250_port *port, int idx)
{
	const unsigned int offset = hp_diva_offset(priv->dev->subsystem_device, static_cast<unsigned int>(idx), *board);
	return setup_port(priv, port, board->flags & BOARD_BAR_MASK, offset, board->reg_shift);
}

int pci_inteli960ni_init(struct pci_dev *dev)
{
	if (!(dev->subsystem_device & 0x1000))
		return -ENODEV;
	// The reset value: the card's firmware never started.
	u32 oldval = 0;
	pci_read_config_dword(dev, 0x44, &oldval);
	if (oldval == 0x00001000) {
		dev_dbg(&dev->dev, "Local i960 firmware missing\n");
		return -ENODEV;
	}
	return 0;
}

int skip_tx_en_setup(struct serial_private *priv, const struct pciserial_board *board,
		     struct uart_8250_port *port, int idx)
{
	port->port.flags |= UPF_NO_TXEN_TEST;
	dev_dbg(&priv->dev->dev,
		"serial8250: skipping TxEn test for device [%04x:%04x] subsystem [%04x:%04x]\n",
		priv->dev->vendor, priv->dev->device, priv->dev->subsystem_vendor, priv->dev->subsystem_device);
	return pci_default_setup(priv, board, port, idx);
}

int ce4100_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
			struct uart_8250_port *port, int idx)
{
	const int ret = setup_port(priv, port, static_cast<unsigned int>(idx), 0, board->reg_shift);
	port->port.iotype = UPIO_MEM32;
	port->port.type = PORT_XSCALE;
	port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
	port->port.regshift = 2;
	return ret;
}

// The management engine's port reads 0 from every register while the
// engine restarts: a zero IER is answered from the driver's own copy.
unsigned int kt_serial_in(struct uart_port *p, int offset)
{
	struct uart_8250_port *up = up_to_u8250p(p);
	unsigned int val = inb(static_cast<u16>(p->iobase + static_cast<unsigned int>(offset)));
	if (offset == UART_IER && val == 0)
		val = up->ier;
	return val;
}

void kt_handle_break(struct uart_port *p)
{
	serial8250_clear_and_reinit_fifos(up_to_u8250p(p));
}

int kt_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
		    struct uart_8250_port *port, int idx)
{
	port->port.flags |= UPF_BUG_THRE;
	port->port.serial_in = kt_serial_in;
	port->port.handle_break = kt_handle_break;
	return skip_tx_en_setup(priv, board, port, idx);
}

// BayTrail: the fractional clock is chosen from the speed before the line
// is set up; bit 3 of the flow register follows CRTSCTS.
constexpr unsigned int BYT_PRV_CLK = 0x800;
constexpr u32 BYT_PRV_CLK_EN_UPDATE = 0x80000001u;
constexpr unsigned int BYT_GENERAL_REG = 0x808;
constexpr u32 BYT_GENERAL_DIS_RTS_N_OVERRIDE = 1u << 3;
constexpr unsigned int BYT_TX_OVF_INT = 0x820;
constexpr u32 BYT_TX_OVF_INT_MASK = 1u << 1;

void byt_set_termios(struct uart_port *p, struct ktermios *termios, struct ktermios *old)
{
	const byt_clock clock = byt_clock_for(tty_termios_baud_rate(termios));
	p->uartclk = clock.uartclk;
	iowrite32(clock.reg & ~BYT_PRV_CLK_EN_UPDATE, p->membase + BYT_PRV_CLK);
	iowrite32(clock.reg | BYT_PRV_CLK_EN_UPDATE, p->membase + BYT_PRV_CLK);
	u32 general = ioread32(p->membase + BYT_GENERAL_REG);
	if (termios->c_cflag & CRTSCTS)
		general |= BYT_GENERAL_DIS_RTS_N_OVERRIDE;
	else
		general &= ~BYT_GENERAL_DIS_RTS_N_OVERRIDE;
	iowrite32(general, p->membase + BYT_GENERAL_REG);
	serial8250_do_set_termios(p, termios, old);
}

int byt_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
		     struct uart_8250_port *port, int idx)
{
	if (priv->dev->device != 0x0f0a && priv->dev->device != 0x0f0c)
		return -EINVAL;
	const int ret = pci_default_setup(priv, board, port, idx);
	if (ret)
		return ret;
	port->port.iotype = UPIO_MEM;
	port->port.type = PORT_16550A;
	port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
	port->port.set_termios = byt_set_termios;
	port->port.fifosize = 64;
	port->tx_loadsz = 64;
	port->capabilities = UART_CAP_FIFO | UART_CAP_AFE;
	iowrite32(BYT_TX_OVF_INT_MASK, port->port.membase + BYT_TX_OVF_INT);
	return 0;
}

// ITE 887x: the chip's configuration block is moved to a free I/O base,
// then each serial port's base is routed from its BAR.
constexpr unsigned int ITE_887x_IOSIZE = 32;
constexpr u16 ite887x_ioports[] = {0x2a0, 0x2c0, 0x220, 0x240, 0x1e0, 0x200, 0x280};

int pci_ite887x_init(struct pci_dev *dev)
{
	u16 base = 0;
	struct resource *iobase = nullptr;
	for (u16 candidate : ite887x_ioports) {
		iobase = request_region(candidate, ITE_887x_IOSIZE, "ite887x");
		if (!iobase)
			continue;
		pci_write_config_dword(dev, 0x60, 0xe5000000u | candidate);
		pci_write_config_dword(dev, 0x78, candidate);
		if (inb(candidate) != 0xff) {
			base = candidate;
			break;
		}
		release_region(candidate, ITE_887x_IOSIZE);
		iobase = nullptr;
	}
	if (!base) {
		dev_err(&dev->dev, "ite887x: could not find iobase\n");
		return -ENODEV;
	}

	int ret = 0;
	switch (inb(static_cast<u16>(base + 0x18)) & 0x0f) {
	case 0x2:
	case 0xa:
		ret = 0;
		break;
	case 0x6:
		ret = 1;
		break;
	case 0x8:
	case 0xe:
		ret = 2;
		break;
	default:
		moan_device("Unknown ITE887x", dev);
		ret = -ENODEV;
	}
	if (ret <= 0) {
		release_region(base, ITE_887x_IOSIZE);
		return ret;
	}

	u32 miscr = 0, uartbar = 0;
	pci_read_config_dword(dev, 0x9c, &miscr);
	pci_read_config_dword(dev, 0x7c, &uartbar);
	for (int i = 0; i < ret; i++) {
		u32 ioport = 0;
		pci_read_config_dword(dev, PCI_BASE_ADDRESS_0 + 4 * (i + 1), &ioport);
		ioport &= 0x0000ff00;
		pci_write_config_dword(dev, 0x64 + 4 * i, 0xe3000000u | ioport);
		uartbar &= ~(0xffffu << (16 * i));
		uartbar |= ioport << (16 * i);
		miscr &= ~(0xfu << (12 - 4 * i));
		miscr |= 1u << (23 - i);
	}
	pci_write_config_dword(dev, 0x7c, uartbar);
	pci_write_config_dword(dev, 0x9c, miscr);
	return ret;
}

void pci_ite887x_exit(struct pci_dev *dev)
{
	u32 ioport = 0;
	pci_read_config_dword(dev, 0x60, &ioport);
	release_region(ioport & 0xffff, ITE_887x_IOSIZE);
}

// A mapping of part of a memory BAR, undone when it goes out of scope.
class BarMapping {
public:
	BarMapping(struct pci_dev *dev, int bar, unsigned long len)
		: addr_(ioremap_nocache(pci_resource_start(dev, bar), len ? len : static_cast<unsigned long>(pci_resource_len(dev, bar))))
	{
	}
	~BarMapping()
	{
		if (addr_)
			iounmap(addr_);
	}
	BarMapping(const BarMapping &) = delete;
	BarMapping &operator=(const BarMapping &) = delete;
	unsigned char *get() const { return static_cast<unsigned char *>(addr_); }
	explicit operator bool() const { return addr_ != nullptr; }

private:
	void __iomem *addr_;
};

bool bar_is_mem(struct pci_dev *dev, int bar) { return pci_resource_flags(dev, bar) & RESF_MEM; }

// Runs access on the registers of BAR 0, mapped for len bytes (all of it
// for 0), when that BAR is memory: 0 without running it when it is not,
// -ENOMEM when it cannot be mapped, else what access returns. The mapping
// is undone when access returns. A quirk that names a complaint has it
// said of a BAR 0 that is not memory.
template <typename Access>
int on_bar0_registers(struct pci_dev *dev, unsigned long len, Access access, const char *complaint = nullptr)
{
	if (!bar_is_mem(dev, 0)) {
		if (complaint)
			moan_device(complaint, dev);
		return 0;
	}
	BarMapping map(dev, 0, len);
	if (!map)
		return -ENOMEM;
	return access(map.get());
}

// National Instruments 8420 family: the bridge's interrupt enable.
constexpr unsigned int MITE_IOWBSR1 = 0x38;
constexpr u32 MITE_IOWBSR1_WIN_ENABLE = 0x2000;

int ni8420_interrupt(struct pci_dev *dev, bool enable)
{
	return on_bar0_registers(
		dev, 0,
		[enable](unsigned char *regs) {
			u32 value = ioread32(regs + MITE_IOWBSR1);
			value = enable ? value | MITE_IOWBSR1_WIN_ENABLE : value & ~MITE_IOWBSR1_WIN_ENABLE;
			iowrite32(value, regs + MITE_IOWBSR1);
			return 0;
		},
		"no memory in bar");
}

int pci_ni8420_init(struct pci_dev *dev) { return ni8420_interrupt(dev, true); }
void pci_ni8420_exit(struct pci_dev *dev) { ni8420_interrupt(dev, false); }

// National Instruments 8430 family.
int pci_ni8430_init(struct pci_dev *dev)
{
	return on_bar0_registers(
		dev, 0,
		[dev](unsigned char *regs) {
			const u32 device_window =
				(static_cast<u32>(pci_resource_start(dev, 0) + 0x800) & 0xffffff00u) | 0x8a;
			iowrite32(device_window, regs + 0xc4);
			iowrite32(ioread32(regs + 0xf4) & ~1u, regs + 0xf4);
			iowrite32(0x1000000u, regs + 0x08);
			iowrite32(0x80000000u, regs + 0x10);
			return 0;
		},
		"no memory in bar");
}

void pci_ni8430_exit(struct pci_dev *dev)
{
	(void)on_bar0_registers(dev, 0, [](unsigned char *regs) {
		iowrite32(0x40000000u, regs + 0x10);
		return 0;
	});
}

int pci_ni8430_setup(struct serial_private *priv, const struct pciserial_board *board,
		     struct uart_8250_port *port, int idx)
{
	if (static_cast<unsigned int>(idx) >= board->num_ports)
		return 1;
	const unsigned int bar = board->flags & BOARD_BAR_MASK;
	const unsigned int offset = board->first_offset + static_cast<unsigned int>(idx) * board->uart_offset;
	if (!priv->remapped_bar[bar])
		priv->remapped_bar[bar] = pci_ioremap_bar(priv->dev, static_cast<int>(bar));
	if (!priv->remapped_bar[bar])
		return -ENOMEM;
	// The transceiver's enable bit.
	unsigned char *p = static_cast<unsigned char *>(priv->remapped_bar[bar]) + offset + 0x0f;
	iowrite8(static_cast<u8>(ioread8(p) | 0x08), p);
	return setup_port(priv, port, bar, offset, board->reg_shift);
}

// Quatech cards: which have an AMCC bridge to enable.
struct quatech_feature {
	u16 devid;
	bool amcc;
};
constexpr quatech_feature quatech_cards[] = {
	{0x0010, true},	 {0x0020, true},  {0x0030, true},  {0x0050, true},  {0x0060, true},
	{0x0120, true},	 {0x0130, true},  {0x0140, true},  {0x0150, true},  {0x0181, false},
	{0x01B1, false}, {0x01E0, false}, {0x0170, false}, {0x0180, false}, {0x0190, false},
	{0x01A0, false}, {0x01B0, false}, {0x01C0, false}, {0x0278, false}, {0, false},
};

const quatech_feature *quatech_card(struct pci_dev *dev)
{
	for (const quatech_feature *q = quatech_cards; q->devid; q++)
		if (q->devid == dev->device)
			return q;
	return nullptr;
}

int pci_quatech_init(struct pci_dev *dev)
{
	const quatech_feature *card = quatech_card(dev);
	if (!card) {
		printk(KERN_ERR "quatech: unknown port type '0x%04X'.\n", dev->device);
		return 0;
	}
	const unsigned long base = static_cast<unsigned long>(pci_resource_start(dev, 0));
	if (card->amcc && base) {
		const u16 b = static_cast<u16>(base);
		outl(inl(static_cast<u16>(b + 0x38)) | 0x00002000u, static_cast<u16>(b + 0x38));
		const u32 tmp = inl(static_cast<u16>(b + 0x3c));
		outl(tmp | 0x01000000u, static_cast<u16>(b + 0x3c));
		outl(tmp & ~0x01000000u, static_cast<u16>(b + 0x3c));
	}
	return 0;
}

void pci_quatech_exit(struct pci_dev *) {}

// The chip's registers through its I/O base, for the Quatech rules.
struct QuatechRegs {
	unsigned long base;
	unsigned int in(unsigned int reg) const { return inb(static_cast<u16>(base + reg)); }
	void out(unsigned int reg, unsigned int value) const { outb(static_cast<u8>(value), static_cast<u16>(base + reg)); }
};

bool quatech_rs422(QuatechRegs &regs)
{
	const u8 lcr = static_cast<u8>(regs.in(QUATECH_LCR));
	regs.out(QUATECH_LCR, QUATECH_LCR_OPTION_BANK);
	const u8 option_bank = static_cast<u8>(regs.in(QUATECH_OPTION));
	regs.out(QUATECH_LCR, 0x80);
	const u8 option_plain = static_cast<u8>(regs.in(QUATECH_OPTION));
	regs.out(QUATECH_LCR, lcr);
	if (!(option_bank & 0x20) || (option_plain & 0x20))
		return false;
	// The mode-control register sits behind register 4 while the option
	// register's bit 0x10 is set.
	regs.out(QUATECH_LCR, QUATECH_LCR_OPTION_BANK);
	const u8 option = static_cast<u8>(regs.in(QUATECH_OPTION));
	regs.out(QUATECH_OPTION, option | 0x10u);
	const u8 saved = static_cast<u8>(regs.in(4));
	regs.out(4, 0xff);
	const bool rs422 = regs.in(4) != 0;
	regs.out(4, saved);
	regs.out(QUATECH_OPTION, option);
	regs.out(QUATECH_LCR, lcr);
	return rs422;
}

int pci_quatech_setup(struct serial_private *priv, const struct pciserial_board *board,
		      struct uart_8250_port *port, int idx)
{
	port->port.iobase = static_cast<unsigned long>(pci_resource_start(priv->dev, static_cast<int>(board->flags & BOARD_BAR_MASK)));
	QuatechRegs regs{port->port.iobase};
	port->port.uartclk = quatech_clock(regs);
	if (quatech_rs422(regs))
		printk(KERN_WARNING "quatech: software control of RS422 features not currently supported.\n");
	// The clock is read at the board's base; each port then sits where
	// the default placement puts it.
	return pci_default_setup(priv, board, port, idx);
}

// PLX 9050 bridges: the interrupt-control register.
constexpr unsigned int PLX9050_INTCSR = 0x4c;

int pci_plx9050_init(struct pci_dev *dev)
{
	u8 irq_config = 0x41;
	if (dev->vendor == 0x10b5 && dev->device == 0x106a)
		irq_config = 0x5b;
	if (dev->vendor == 0x14d4 || dev->subsystem_vendor == 0xd84d)
		irq_config = 0x43;
	return on_bar0_registers(
		dev, 0x80,
		[irq_config](unsigned char *regs) {
			iowrite32(irq_config, regs + PLX9050_INTCSR);
			return 0;
		},
		"no memory in bar 0");
}

void pci_plx9050_exit(struct pci_dev *dev)
{
	(void)on_bar0_registers(dev, 0x80, [](unsigned char *regs) {
		iowrite32(0, regs + PLX9050_INTCSR);
		return 0;
	});
}

int pci_pericom_setup(struct serial_private *priv, const struct pciserial_board *board,
		      struct uart_8250_port *port, int idx)
{
	port->port.uartclk = 14745600;
	return pci_default_setup(priv, board, port, idx);
}

// SBS: the board's control byte at 0x500 of BAR 0.
constexpr unsigned int OCT_REG_CR_OFF = 0x500;

int sbs_write_control(struct pci_dev *dev, bool start)
{
	return on_bar0_registers(dev, 0, [start](unsigned char *regs) {
		if (start) {
			iowrite8(0x10, regs + OCT_REG_CR_OFF); // reset
			udelay(50);
			iowrite8(0x0, regs + OCT_REG_CR_OFF);
			iowrite8(0x4, regs + OCT_REG_CR_OFF); // interrupt enable
		} else {
			iowrite8(0, regs + OCT_REG_CR_OFF);
		}
		return 0;
	});
}

int sbs_init(struct pci_dev *dev) { return sbs_write_control(dev, true); }
void sbs_exit(struct pci_dev *dev) { sbs_write_control(dev, false); }

int sbs_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250_port *port,
	      int idx)
{
	return place(priv, port, board, sbs_place(*board, static_cast<unsigned int>(idx)));
}

int pci_siig_init(struct pci_dev *dev)
{
	const unsigned int type = dev->device & 0xff00;
	if (type == 0x1000) {
		u16 mask = 0xfffb;
		if ((dev->device & 0xfff8) == 0x1000)
			mask = 0xffdf;
		else if ((dev->device & 0xfff8) == 0x1030)
			mask = 0xf7ff;
		return on_bar0_registers(dev, 0x80, [mask](unsigned char *regs) {
			iowrite16(static_cast<u16>(ioread16(regs + 0x28) & mask), regs + 0x28);
			return 0;
		});
	}
	if (type == 0x2000) {
		u8 data = 0;
		pci_read_config_byte(dev, 0x6f, &data);
		pci_write_config_byte(dev, 0x6f, data & 0xef);
		if ((dev->device & 0xfffc) == 0x2060 || (dev->device & 0xfffc) == 0x2030) {
			pci_read_config_byte(dev, 0x73, &data);
			pci_write_config_byte(dev, 0x73, data & 0xef);
		}
		return 0;
	}
	moan_device("Unknown SIIG card", dev);
	return -ENODEV;
}

int pci_siig_setup(struct serial_private *priv, const struct pciserial_board *board,
		   struct uart_8250_port *port, int idx)
{
	const pci_serial_place where = siig_place(*board, static_cast<unsigned int>(idx));
	return setup_port(priv, port, where.bar, where.offset, 0);
}

int titan_400l_800l_setup(struct serial_private *priv, const struct pciserial_board *board,
			  struct uart_8250_port *port, int idx)
{
	return place(priv, port, board, titan_400l_800l_place(*board, static_cast<unsigned int>(idx)));
}

int pci_timedia_probe(struct pci_dev *dev)
{
	if (timedia_refused(dev->subsystem_device)) {
		dev_info(&dev->dev, "ignoring Timedia subdevice %04x for parport_serial\n", dev->subsystem_device);
		return -ENODEV;
	}
	return 0;
}

int pci_timedia_init(struct pci_dev *dev) { return timedia_port_count(dev->subsystem_device); }

int pci_timedia_setup(struct serial_private *priv, const struct pciserial_board *board,
		      struct uart_8250_port *port, int idx)
{
	return place(priv, port, board, timedia_place(*board, static_cast<unsigned int>(idx)));
}

int pci_xr17c154_setup(struct serial_private *priv, const struct pciserial_board *board,
		       struct uart_8250_port *port, int idx)
{
	port->port.flags |= UPF_EXAR_EFR;
	return pci_default_setup(priv, board, port, idx);
}

// Exar XR17V35x and the Fastcom cards built on it: the chip's shared
// registers at the start of BAR 0.
int exar_v35x_setup(struct serial_private *priv, const struct pciserial_board *board,
		    struct uart_8250_port *port, int idx, u8 trigger, bool fastcom)
{
	if (!priv->remapped_bar[0])
		priv->remapped_bar[0] = pci_ioremap_bar(priv->dev, 0);
	if (!priv->remapped_bar[0])
		return -ENOMEM;
	unsigned char *p = static_cast<unsigned char *>(priv->remapped_bar[0]);
	port->port.flags |= UPF_EXAR_EFR;
	if (idx == 0) {
		if (fastcom) {
			const u16 device = priv->dev->device;
			const bool rs232 = device == 0x0002 || device == 0x0004;
			iowrite8(rs232 ? 0x78 : 0x00, p + 0x90);
			iowrite8(rs232 ? 0x00 : 0xc0, p + 0x92);
			iowrite8(rs232 ? 0x00 : 0xc0, p + 0x93);
			iowrite8(0, p + 0x8f);
			iowrite8(0, p + 0x91);
			iowrite8(0, p + 0x94);
		} else {
			for (unsigned int reg = 0x8f; reg <= 0x9a; reg++)
				iowrite8(0, p + reg);
		}
	}
	const int ret = pci_default_setup(priv, board, port, idx);
	if (ret)
		return ret;
	unsigned char *u = static_cast<unsigned char *>(priv->remapped_bar[0]) + board->first_offset +
			   static_cast<unsigned int>(idx) * board->uart_offset;
	iowrite8(0x00, u + 0x88); // 8x mode off
	iowrite8(0xc0, u + 0x08); // feature control
	iowrite8(trigger, u + 0x0a);
	iowrite8(trigger, u + 0x0b);
	return 0;
}

int pci_xr17v35x_setup(struct serial_private *priv, const struct pciserial_board *board,
		       struct uart_8250_port *port, int idx)
{
	return exar_v35x_setup(priv, board, port, idx, 128, false);
}

int pci_fastcom335_setup(struct serial_private *priv, const struct pciserial_board *board,
			 struct uart_8250_port *port, int idx)
{
	return exar_v35x_setup(priv, board, port, idx, 32, true);
}

int pci_xircom_init(struct pci_dev *)
{
	msleep(100);
	return 0;
}

int pci_netmos_init(struct pci_dev *dev)
{
	const netmos_count count = netmos_port_count(dev->device, static_cast<u8>(dev->class_ & 0xff),
						     dev->subsystem_vendor, dev->subsystem_device);
	if (count.result < 0 && count.message) {
		if (count.message[strlen(count.message) - 1] == '\n')
			dev_err(&dev->dev, "%s", count.message);
		else
			moan_device(count.message, dev);
	}
	return count.result;
}

int pci_netmos_9900_setup(struct serial_private *priv, const struct pciserial_board *board,
			  struct uart_8250_port *port, int idx)
{
	if (netmos_9900_bar_per_port(priv->dev->device, priv->dev->subsystem_device))
		return setup_port(priv, port, 3 * static_cast<unsigned int>(idx), 0, board->reg_shift);
	return pci_default_setup(priv, board, port, idx);
}

// Oxford Tornado: the port count is read from the chip.
int pci_oxsemi_tornado_init(struct pci_dev *dev)
{
	if (dev->vendor == 0x1415 && (dev->device & 0xf000) != 0xc000)
		return 0;
	return on_bar0_registers(dev, 5, [dev](unsigned char *regs) {
		int ports = 0;
		if (ioread32(regs) == 0x07000200) {
			ports = static_cast<int>(ioread8(regs + 4));
			dev_dbg(&dev->dev, "%d ports detected on Oxford PCI Express device\n", ports);
		}
		return ports;
	});
}

int pci_eg20t_init(struct pci_dev *) { return 0; }

int pci_omegapci_setup(struct serial_private *priv, const struct pciserial_board *board,
		       struct uart_8250_port *port, int idx)
{
	(void)board;
	return setup_port(priv, port, 2, static_cast<unsigned int>(idx) * 8, 0);
}

int pci_wch_ch353_setup(struct serial_private *priv, const struct pciserial_board *board,
			struct uart_8250_port *port, int idx)
{
	port->port.flags |= UPF_FIXED_TYPE;
	port->port.type = PORT_16550A;
	return pci_default_setup(priv, board, port, idx);
}

int pci_brcm_trumanage_setup(struct serial_private *priv, const struct pciserial_board *board,
			     struct uart_8250_port *port, int idx)
{
	const int ret = pci_default_setup(priv, board, port, idx);
	port->port.type = PORT_BRCM_TRUMANAGE;
	port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
	return ret;
}

// Fintek: each port's I/O base and interrupt are written to its
// configuration block.
int pci_fintek_setup(struct serial_private *priv, const struct pciserial_board *, struct uart_8250_port *port,
		     int idx)
{
	if (idx < 0 || idx > 11)
		return -EINVAL;
	struct pci_dev *pdev = priv->dev;
	const u16 iobase = static_cast<u16>(0xe000 + 8 * idx);
	const u8 config_base = static_cast<u8>(0x40 + 8 * idx);
	const unsigned long ciobase = static_cast<unsigned long>(pci_resource_start(pdev, 5));
	dev_dbg(&pdev->dev, "%s: idx=%d iobase=0x%lx ciobase=0x%lx config_base=0x%2x\n", __func__, idx,
		static_cast<unsigned long>(iobase), ciobase, config_base);
	(void)ciobase; // only the debug message reads it
	pci_write_config_byte(pdev, config_base + 0x00, 0x01);
	pci_write_config_byte(pdev, config_base + 0x01, 0x33);
	pci_write_config_byte(pdev, config_base + 0x04, static_cast<u8>(iobase & 0xff));
	pci_write_config_byte(pdev, config_base + 0x05, static_cast<u8>(iobase >> 8));
	pci_write_config_byte(pdev, config_base + 0x06, static_cast<u8>(pdev->irq));
	port->port.iotype = UPIO_PORT;
	port->port.iobase = iobase;
	port->port.mapbase = 0;
	port->port.membase = nullptr;
	port->port.regshift = 0;
	return 0;
}

} // namespace

// ---------------------------------------------------------------------
// The quirk table, searched in order; the last row matches every card.

namespace {

using setup_fn = int (*)(struct serial_private *, const struct pciserial_board *, struct uart_8250_port *, int);

constexpr pci_serial_quirk quirk(u32 vendor, u32 device, u32 subvendor, u32 subdevice, setup_fn setup,
				 int (*init)(struct pci_dev *) = nullptr, void (*exit)(struct pci_dev *) = nullptr,
				 int (*probe)(struct pci_dev *) = nullptr)
{
	return {vendor, device, subvendor, subdevice, probe, init, setup, exit};
}

constexpr u32 ANY = PCI_ANY;

constinit const pci_serial_quirk pci_serial_quirks[] = {
	quirk(0x10e8, 0x818e, ANY, ANY, addidata_apci7800_setup),
	quirk(0x14db, ANY, ANY, ANY, afavlab_setup),
	quirk(0x103c, 0x1048, ANY, ANY, pci_hp_diva_setup, pci_hp_diva_init),
	quirk(0x8086, 0x1960, 0xe4bf, ANY, pci_default_setup, pci_inteli960ni_init),
	quirk(0x8086, 0x1062, ANY, ANY, skip_tx_en_setup),
	quirk(0x8086, 0x108f, ANY, ANY, skip_tx_en_setup),
	quirk(0x8086, 0x1085, ANY, ANY, skip_tx_en_setup),
	quirk(0x8086, 0x2e66, ANY, ANY, ce4100_serial_setup),
	quirk(0x8086, 0x1d3d, ANY, ANY, kt_serial_setup),
	quirk(0x8086, 0x0f0a, ANY, ANY, byt_serial_setup),
	quirk(0x8086, 0x0f0c, ANY, ANY, byt_serial_setup),
	quirk(0x8086, 0x0936, ANY, ANY, pci_default_setup),
	quirk(0x1283, 0x8872, ANY, ANY, pci_default_setup, pci_ite887x_init, pci_ite887x_exit),
	quirk(0x1093, 0xd2b0, ANY, ANY, pci_default_setup, pci_ni8420_init, pci_ni8420_exit),
	quirk(0x1093, 0xd150, ANY, ANY, pci_default_setup, pci_ni8420_init, pci_ni8420_exit),
	quirk(0x1093, 0xd140, ANY, ANY, pci_default_setup, pci_ni8420_init, pci_ni8420_exit),
	quirk(0x1093, 0xd130, ANY, ANY, pci_default_setup, pci_ni8420_init, pci_ni8420_exit),
	quirk(0x1093, 0xd270, ANY, ANY, pci_default_setup, pci_ni8420_init, pci_ni8420_exit),
	quirk(0x1093, 0xd250, ANY, ANY, pci_default_setup, pci_ni8420_init, pci_ni8420_exit),
	quirk(0x1093, 0xd1f1, ANY, ANY, pci_default_setup, pci_ni8420_init, pci_ni8420_exit),
	quirk(0x1093, 0xd1f0, ANY, ANY, pci_default_setup, pci_ni8420_init, pci_ni8420_exit),
	quirk(0x1093, 0xd1e0, ANY, ANY, pci_default_setup, pci_ni8420_init, pci_ni8420_exit),
	quirk(0x1093, 0xd1d0, ANY, ANY, pci_default_setup, pci_ni8420_init, pci_ni8420_exit),
	quirk(0x1093, 0xd1a0, ANY, ANY, pci_default_setup, pci_ni8420_init, pci_ni8420_exit),
	quirk(0x1093, 0xd190, ANY, ANY, pci_default_setup, pci_ni8420_init, pci_ni8420_exit),
	quirk(0x1093, ANY, ANY, ANY, pci_ni8430_setup, pci_ni8430_init, pci_ni8430_exit),
	quirk(0x135c, ANY, ANY, ANY, pci_quatech_setup, pci_quatech_init, pci_quatech_exit),
	quirk(0x14d4, 0x0400, ANY, ANY, pci_default_setup, pci_plx9050_init, pci_plx9050_exit),
	quirk(0x14d4, 0x0402, ANY, ANY, pci_default_setup, pci_plx9050_init, pci_plx9050_exit),
	quirk(0x12d8, 0x7952, ANY, ANY, pci_pericom_setup),
	quirk(0x12d8, 0x7954, ANY, ANY, pci_pericom_setup),
	quirk(0x12d8, 0x7958, ANY, ANY, pci_pericom_setup),
	quirk(0x10b5, 0x9030, 0x155f, ANY, pci_default_setup),
	quirk(0x10b5, 0x9050, 0xd84d, 0x4055, pci_default_setup, pci_plx9050_init, pci_plx9050_exit),
	quirk(0x10b5, 0x9050, 0x11a9, 0x5334, pci_default_setup, pci_plx9050_init, pci_plx9050_exit),
	quirk(0x10b5, 0x106a, 0x10b5, 0x106a, pci_default_setup, pci_plx9050_init, pci_plx9050_exit),
	quirk(0x124b, 0x0001, 0x124b, 0x0108, sbs_setup, sbs_init, sbs_exit),
	quirk(0x124b, 0x0001, 0x124b, 0x0208, sbs_setup, sbs_init, sbs_exit),
	quirk(0x124b, 0x0001, 0x124b, 0x0308, sbs_setup, sbs_init, sbs_exit),
	quirk(0x124b, 0x0001, 0x124b, 0x0408, sbs_setup, sbs_init, sbs_exit),
	quirk(0x131f, ANY, ANY, ANY, pci_siig_setup, pci_siig_init),
	quirk(0x14d2, 0x8040, ANY, ANY, titan_400l_800l_setup),
	quirk(0x14d2, 0x8080, ANY, ANY, titan_400l_800l_setup),
	quirk(0x1409, 0x7168, 0x1409, ANY, pci_timedia_setup, pci_timedia_init, nullptr, pci_timedia_probe),
	quirk(0x1409, ANY, ANY, ANY, pci_timedia_setup),
	quirk(0x1fd4, 0x1999, 0x1fd4, ANY, pci_timedia_setup, pci_timedia_init),
	quirk(0x13a8, 0x0152, ANY, ANY, pci_xr17c154_setup),
	quirk(0x13a8, 0x0154, ANY, ANY, pci_xr17c154_setup),
	quirk(0x13a8, 0x0158, ANY, ANY, pci_xr17c154_setup),
	quirk(0x13a8, 0x0352, ANY, ANY, pci_xr17v35x_setup),
	quirk(0x13a8, 0x0354, ANY, ANY, pci_xr17v35x_setup),
	quirk(0x13a8, 0x0358, ANY, ANY, pci_xr17v35x_setup),
	quirk(0x115d, 0x0103, ANY, ANY, pci_default_setup, pci_xircom_init),
	quirk(0x9710, ANY, ANY, ANY, pci_netmos_9900_setup, pci_netmos_init),
	quirk(0x1415, ANY, ANY, ANY, pci_default_setup, pci_oxsemi_tornado_init),
	quirk(0x1522, ANY, ANY, ANY, pci_default_setup, pci_oxsemi_tornado_init),
	quirk(0x114f, 0x00f6, 0x1014, ANY, pci_default_setup, pci_oxsemi_tornado_init),
	quirk(0x8086, 0x8811, ANY, ANY, pci_default_setup, pci_eg20t_init),
	quirk(0x8086, 0x8812, ANY, ANY, pci_default_setup, pci_eg20t_init),
	quirk(0x8086, 0x8813, ANY, ANY, pci_default_setup, pci_eg20t_init),
	quirk(0x8086, 0x8814, ANY, ANY, pci_default_setup, pci_eg20t_init),
	quirk(0x10db, 0x8027, ANY, ANY, pci_default_setup, pci_eg20t_init),
	quirk(0x10db, 0x8028, ANY, ANY, pci_default_setup, pci_eg20t_init),
	quirk(0x10db, 0x8029, ANY, ANY, pci_default_setup, pci_eg20t_init),
	quirk(0x10db, 0x800c, ANY, ANY, pci_default_setup, pci_eg20t_init),
	quirk(0x10db, 0x800d, ANY, ANY, pci_default_setup, pci_eg20t_init),
	quirk(0x10b5, 0xc001, ANY, ANY, pci_omegapci_setup),
	quirk(0x4348, 0x5053, ANY, ANY, pci_wch_ch353_setup),
	quirk(0x4348, 0x7053, ANY, ANY, pci_wch_ch353_setup),
	quirk(0x4348, 0x3453, ANY, ANY, pci_wch_ch353_setup),
	quirk(0x4348, 0x5046, ANY, ANY, pci_wch_ch353_setup),
	quirk(0x4348, 0x3253, ANY, ANY, pci_wch_ch353_setup),
	quirk(0x18f7, 0x0004, ANY, ANY, pci_fastcom335_setup),
	quirk(0x18f7, 0x0002, ANY, ANY, pci_fastcom335_setup),
	quirk(0x18f7, 0x000a, ANY, ANY, pci_fastcom335_setup),
	quirk(0x18f7, 0x000b, ANY, ANY, pci_fastcom335_setup),
	quirk(0x18f7, 0x0022, ANY, ANY, pci_xr17v35x_setup),
	quirk(0x18f7, 0x0020, ANY, ANY, pci_xr17v35x_setup),
	quirk(0x18f7, 0x0021, ANY, ANY, pci_xr17v35x_setup),
	quirk(0x14e4, 0x160a, ANY, ANY, pci_brcm_trumanage_setup),
	quirk(0x1c29, 0x1104, ANY, ANY, pci_fintek_setup),
	quirk(0x1c29, 0x1108, ANY, ANY, pci_fintek_setup),
	quirk(0x1c29, 0x1112, ANY, ANY, pci_fintek_setup),
	quirk(ANY, ANY, ANY, ANY, pci_default_setup),
};
static_assert(sizeof(pci_serial_quirks) / sizeof(pci_serial_quirks[0]) == 84);

} // namespace

extern "C" const struct pci_serial_quirk *find_quirk(struct pci_dev *dev)
{
	for (const pci_serial_quirk &q : pci_serial_quirks)
		if (pci_serial_quirk_id_matches(q.vendor, dev->vendor) &&
		    pci_serial_quirk_id_matches(q.device, dev->device) &&
		    pci_serial_quirk_id_matches(q.subvendor, dev->subsystem_vendor) &&
		    pci_serial_quirk_id_matches(q.subdevice, dev->subsystem_device))
			return &q;
	return nullptr; // not reached: the last row matches every card
}

// ---------------------------------------------------------------------
// Probing

extern "C" int serial_pci_guess_board(struct pci_dev *dev, struct pciserial_board *board)
{
	pci_serial_bar bars[6] = {};
	for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
		const unsigned long flags = pci_resource_flags(dev, i);
		bars[i] = {(flags & RESF_IO) != 0, (flags & RESF_MEM) != 0, pci_resource_len(dev, i)};
	}
	const pci_serial_guess guess = serial_pci_guess_rule(dev->class_, dev->vendor, dev->device, bars, *board);
	if (guess.error)
		return guess.error;
	*board = guess.board;
	return 0;
}

namespace {

// The port template every port of a card starts from.
constexpr upf_t PCI_PORT_FLAGS = UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ;

} // namespace

extern "C" struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board)
{
	unsigned int nr_ports = board->num_ports;
	const pci_serial_quirk *quirk = find_quirk(dev);
	if (quirk->init) {
		const int rc = quirk->init(dev);
		if (rc < 0)
			return ERR_PTR<struct serial_private>(rc);
		if (rc)
			nr_ports = static_cast<unsigned int>(rc);
	}

	// One line slot per port; a card that counts no port still gets one.
	const size_t size = sizeof(struct serial_private) + sizeof(int) * (nr_ports ? nr_ports - 1 : 0);
	auto *priv = static_cast<struct serial_private *>(kzalloc(size, GFP_KERNEL));
	if (!priv) {
		if (quirk->exit)
			quirk->exit(dev);
		return ERR_PTR<struct serial_private>(-ENOMEM);
	}
	priv->dev = dev;
	priv->quirk = quirk;

	struct uart_8250_port uart;
	memset(&uart, 0, sizeof(uart));
	uart.port.flags = PCI_PORT_FLAGS;
	uart.port.uartclk = board->base_baud * 16;
	uart.port.irq = (board->flags & BOARD_NO_IRQ) ? 0 : dev->irq;
	uart.port.dev = &dev->dev;

	unsigned int i = 0;
	for (; i < nr_ports; i++) {
		if (quirk->setup(priv, board, &uart, static_cast<int>(i)))
			break;
		dev_dbg(&dev->dev, "Setup PCI port: port %lx, irq %d, type %d\n", uart.port.iobase, uart.port.irq,
			uart.port.iotype);
		priv->line[i] = serial8250_register_8250_port(&uart);
		if (priv->line[i] < 0) {
			dev_err(&dev->dev, "Couldn't register serial port %lx, irq %d, type %d, error %d\n",
				uart.port.iobase, uart.port.irq, uart.port.iotype, priv->line[i]);
			break;
		}
	}
	priv->nr = i;
	return priv;
}
EXPORT_SYMBOL(pciserial_init_ports);

extern "C" void pciserial_remove_ports(struct serial_private *priv)
{
	for (unsigned int i = 0; i < priv->nr; i++)
		serial8250_unregister_port(priv->line[i]);
	for (void __iomem *&bar : priv->remapped_bar) {
		if (bar)
			iounmap(bar);
		bar = nullptr;
	}
	if (priv->quirk->exit)
		priv->quirk->exit(priv->dev);
	kfree(priv);
}
EXPORT_SYMBOL(pciserial_remove_ports);

extern "C" void pciserial_suspend_ports(struct serial_private *priv)
{
	for (unsigned int i = 0; i < priv->nr; i++)
		if (priv->line[i] >= 0)
			serial8250_suspend_port(priv->line[i]);
	// The card's glue logic is set up again at resume.
	if (priv->quirk->exit)
		priv->quirk->exit(priv->dev);
}
EXPORT_SYMBOL(pciserial_suspend_ports);

extern "C" void pciserial_resume_ports(struct serial_private *priv)
{
	if (priv->quirk->init)
		priv->quirk->init(priv->dev);
	for (unsigned int i = 0; i < priv->nr; i++)
		if (priv->line[i] >= 0)
			serial8250_resume_port(priv->line[i]);
}
EXPORT_SYMBOL(pciserial_resume_ports);

extern "C" int pciserial_init_one(struct pci_dev *dev, const struct pci_device_id *ent)
{
	const pci_serial_quirk *quirk = find_quirk(dev);
	if (quirk->probe) {
		const int rc = quirk->probe(dev);
		if (rc)
			return rc;
	}

	if (ent->driver_data >= pbn_count) {
		dev_err(&dev->dev, "invalid driver_data: %ld\n", static_cast<long>(ent->driver_data));
		return -EINVAL;
	}
	const pciserial_board *board = &pci_boards[ent->driver_data];

	int rc = pci_enable_device(dev);
	if (rc)
		return rc;
	pci_save_state(dev);

	// The class rows name the default board, which the guess fills in; a
	// table board that the guess would have found makes its row redundant.
	pciserial_board tmp = pci_boards[pbn_default];
	rc = serial_pci_guess_board(dev, &tmp);
	if (ent->driver_data == pbn_default) {
		if (rc) {
			pci_disable_device(dev);
			return rc;
		}
		board = &tmp;
	} else if (rc == 0 && serial_pci_boards_equal(tmp, *board)) {
		moan_device("Redundant entry in serial pci_table.", dev);
	}

	struct serial_private *priv = pciserial_init_ports(dev, board);
	if (IS_ERR(priv)) {
		pci_disable_device(dev);
		return static_cast<int>(PTR_ERR(priv));
	}
	pci_set_drvdata(dev, priv);
	return 0;
}

extern "C" void pciserial_remove_one(struct pci_dev *dev)
{
	auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
	pci_set_drvdata(dev, nullptr);
	if (priv)
		pciserial_remove_ports(priv);
	pci_disable_device(dev);
}

extern "C" int pciserial_suspend_one(struct pci_dev *dev, pm_message_t state)
{
	auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
	if (priv)
		pciserial_suspend_ports(priv);
	pci_save_state(dev);
	pci_set_power_state(dev, pci_choose_state(dev, state));
	return 0;
}

extern "C" int pciserial_resume_one(struct pci_dev *dev)
{
	auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
	pci_set_power_state(dev, PCI_D0);
	pci_restore_state(dev);
	if (priv) {
		// The card lost its decoding in sleep: enable it again, without a
		// second count that the one disable at removal would not undo.
		if (pci_reenable_device(dev))
			dev_err(&dev->dev, "Unable to re-enable ports, trying to continue.\n");
		pciserial_resume_ports(priv);
	}
	return 0;
}

// ---------------------------------------------------------------------
// Bus-error recovery

extern "C" pci_ers_result_t serial8250_io_error_detected(struct pci_dev *dev, pci_channel_state_t state)
{
	auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
	if (state == pci_channel_io_perm_failure)
		return PCI_ERS_RESULT_DISCONNECT;
	if (priv)
		pciserial_suspend_ports(priv);
	pci_disable_device(dev);
	return PCI_ERS_RESULT_NEED_RESET;
}

extern "C" pci_ers_result_t serial8250_io_slot_reset(struct pci_dev *dev)
{
	if (pci_enable_device(dev))
		return PCI_ERS_RESULT_DISCONNECT;
	pci_restore_state(dev);
	pci_save_state(dev);
	return PCI_ERS_RESULT_RECOVERED;
}

extern "C" void serial8250_io_resume(struct pci_dev *dev)
{
	auto *priv = static_cast<struct serial_private *>(pci_get_drvdata(dev));
	if (priv)
		pciserial_resume_ports(priv);
}

namespace {

constinit const struct pci_error_handlers serial8250_err_handler = {
	.error_detected = serial8250_io_error_detected,
	.slot_reset = serial8250_io_slot_reset,
	.resume = serial8250_io_resume,
};

// The driver's id table, built from the rules' device table.
struct serial_pci_id_table {
	struct pci_device_id rows[SERIAL_PCI_ROWS + 1];
};

constexpr serial_pci_id_table make_serial_pci_tbl()
{
	serial_pci_id_table t{};
	for (unsigned int i = 0; i < SERIAL_PCI_ROWS; i++) {
		const pci_serial_id &r = serial_pci_rows[i];
		t.rows[i] = {r.vendor, r.device, r.subvendor, r.subdevice, r.class_, r.class_mask, r.board};
	}
	t.rows[SERIAL_PCI_ROWS] = PCI_DEVICE_ID_END();
	return t;
}

constinit const serial_pci_id_table serial_pci_tbl = make_serial_pci_tbl();

constexpr pci_driver make_serial_pci_driver()
{
	pci_driver d{};
	d.name = "serial";
	d.id_table = serial_pci_tbl.rows;
	d.probe = pciserial_init_one;
	d.remove = pciserial_remove_one;
	d.suspend = pciserial_suspend_one;
	d.resume = pciserial_resume_one;
	d.err_handler = &serial8250_err_handler;
	return d;
}

} // namespace

extern "C" {
constinit struct pci_driver serial_pci_driver = make_serial_pci_driver();
}

static int __init serial_pci_driver_init(void)
{
	return __pci_register_driver(&serial_pci_driver, nullptr, "8250_pci");
}
device_initcall(serial_pci_driver_init);

extern "C" void serial_pci_driver_exit(void) { pci_unregister_driver(&serial_pci_driver); }
