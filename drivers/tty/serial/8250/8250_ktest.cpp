// Tests of the 8250 driver: chip-type detection, line settings and output
// against a register-level model of a UART, and the legacy ports QEMU
// emulates.
#include "8250.h"

#include <uapi/varno/serial.h>
#include <uapi/varno/termbits.h>
#include <varno/console.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/sysrq.h>
#include <varno/sysrq_rules.h>
#include <varno/termios.h>

namespace {

// A 16550-like chip: registers, a receive FIFO fed by loopback, and the
// quirks the detection looks for.
struct FakeUart {
	u8 ier, lcr, mcr, scr, dll, dlm;
	u8 dld; // written at offset 2 with the divisor bank selected (Exar)
	bool fifo_enabled;
	int fifo_size;     // 0: no FIFO (8250/16450)
	bool ier_broken;   // IER always reads 0x0F
	bool no_scratch;   // the scratch register holds nothing (8250)
	u8 dvid;           // Exar device identifier at 0x8D
	u8 rx[256];
	int rx_count;
	u8 fcr_log[32];
	int nfcr;
	u8 tx_log[64];
	int ntx;
};

FakeUart *fake_of(struct uart_port *p) { return static_cast<FakeUart *>(p->private_data); }

unsigned int fake_in(struct uart_port *p, int offset)
{
	FakeUart *f = fake_of(p);
	bool dlab = (f->lcr & UART_LCR_DLAB) != 0;

	switch (offset) {
	case 0:
		if (dlab)
			return f->dll;
		if (f->rx_count == 0)
			return 0;
		{
			u8 c = f->rx[0];
			memmove(f->rx, f->rx + 1, static_cast<size_t>(--f->rx_count));
			return c;
		}
	case 1:
		if (dlab)
			return f->dlm;
		return f->ier_broken ? 0x0f : (f->ier & 0x0f);
	case 2:
		return (f->fifo_enabled && f->fifo_size ? 0xc0 : 0) | UART_IIR_NO_INT;
	case 3:
		return f->lcr;
	case 4:
		return f->mcr;
	case 5:
		return UART_LSR_THRE | UART_LSR_TEMT | (f->rx_count ? UART_LSR_DR : 0);
	case 6: {
		if (!(f->mcr & UART_MCR_LOOP))
			return 0;
		unsigned int msr = 0;
		if (f->mcr & UART_MCR_RTS)
			msr |= UART_MSR_CTS;
		if (f->mcr & UART_MCR_DTR)
			msr |= UART_MSR_DSR;
		if (f->mcr & UART_MCR_OUT1)
			msr |= UART_MSR_RI;
		if (f->mcr & UART_MCR_OUT2)
			msr |= UART_MSR_DCD;
		return msr;
	}
	case 7:
		return f->no_scratch ? 0xff : f->scr;
	case UART_EXAR_DVID:
		return f->dvid;
	default:
		return 0;
	}
}

void fake_out(struct uart_port *p, int offset, int value)
{
	FakeUart *f = fake_of(p);
	bool dlab = (f->lcr & UART_LCR_DLAB) != 0;
	u8 v = static_cast<u8>(value);

	switch (offset) {
	case 0:
		if (dlab) {
			f->dll = v;
			break;
		}
		if (f->ntx < static_cast<int>(sizeof(f->tx_log)))
			f->tx_log[f->ntx++] = v;
		if ((f->mcr & UART_MCR_LOOP) && f->rx_count < (f->fifo_enabled ? f->fifo_size : 1))
			f->rx[f->rx_count++] = v;
		break;
	case 1:
		if (dlab)
			f->dlm = v;
		else
			f->ier = v;
		break;
	case 2:
		if (dlab)
			f->dld = v;
		if (f->nfcr < static_cast<int>(sizeof(f->fcr_log)))
			f->fcr_log[f->nfcr++] = v;
		f->fifo_enabled = v & UART_FCR_ENABLE_FIFO;
		if (v & UART_FCR_CLEAR_RCVR)
			f->rx_count = 0;
		break;
	case 3:
		f->lcr = v;
		break;
	case 4:
		f->mcr = v;
		break;
	case 7:
		f->scr = v;
		break;
	default:
		break;
	}
}

// A port on the model, set up as the driver sets up its slots; no I/O
// region is claimed (no address but a dummy register base).
void fake_port(struct uart_8250_port *up, FakeUart *f, upf_t flags)
{
	static u8 dummy_registers[8];

	memset(up, 0, sizeof(*up));
	spin_lock_init(&up->port.lock);
	up->port.iotype = UPIO_MEM;
	up->port.membase = dummy_registers;
	up->port.uartclk = 1843200;
	up->port.flags = flags;
	up->port.private_data = f;
	up->port.ops = &serial8250_pops;
	up->mcr_mask = 0xff;
	set_io_from_upio(&up->port);
	up->port.serial_in = fake_in;
	up->port.serial_out = fake_out;
}

struct DetectCase {
	const char *what;
	int fifo_size;
	bool ier_broken;
	bool no_scratch;
	upf_t flags;
	u8 dvid;
	unsigned int type;
	unsigned int fifosize;
	unsigned short capabilities;
};

const DetectCase detect_cases[] = {
	{"16550A", 16, false, false, 0, 0, PORT_16550A, 16, UART_CAP_FIFO},
	{"16550A, tests skipped", 16, false, false, UPF_SKIP_TEST, 0, PORT_16550A, 16, UART_CAP_FIFO},
	{"64-byte FIFO and nothing else", 64, false, false, 0, 0, PORT_U6_16550A, 64,
	 UART_CAP_FIFO | UART_CAP_AFE},
	{"Exar EFR, device 0x84", 16, false, false, UPF_EXAR_EFR, 0x84, PORT_XR17V35X, 256,
	 UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP},
	{"Exar EFR, other device", 16, false, false, UPF_EXAR_EFR, 0x00, PORT_XR17D15X, 64,
	 UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP},
	{"no FIFO, scratch register", 0, false, false, 0, 0, PORT_16450, 1, 0},
	{"no FIFO, no scratch register", 0, false, true, 0, 0, PORT_8250, 1, 0},
	{"IER does not hold its value", 16, true, false, 0, 0, PORT_UNKNOWN, 0, 0},
};

} // namespace

KTEST(serial8250, chip_types_are_told_apart)
{
	for (const DetectCase &c : detect_cases) {
		static FakeUart f;
		static struct uart_8250_port up;

		memset(&f, 0, sizeof(f));
		f.fifo_size = c.fifo_size;
		f.ier_broken = c.ier_broken;
		f.no_scratch = c.no_scratch;
		f.dvid = c.dvid;
		fake_port(&up, &f, c.flags);
		up.port.type = PORT_UNKNOWN;

		serial8250_config_port(&up.port, UART_CONFIG_TYPE);
		if (up.port.type != c.type)
			printk(KERN_INFO "serial8250 test: case %s\n", c.what);
		KT_EXPECT_EQ(up.port.type, c.type);
		KT_EXPECT_EQ(up.port.fifosize, c.fifosize);
		KT_EXPECT_EQ(up.capabilities, c.capabilities);
		// Detection leaves the chip out of loopback and its divisor bank.
		KT_EXPECT_EQ(f.mcr & UART_MCR_LOOP, 0);
		KT_EXPECT_EQ(f.lcr & UART_LCR_DLAB, 0);
	}
}

KTEST(serial8250, type_names_come_from_the_table)
{
	static struct uart_8250_port up;
	static FakeUart f;
	fake_port(&up, &f, 0);

	up.port.type = PORT_16550A;
	KT_EXPECT_STREQ(serial8250_type(&up.port), "16550A");
	up.port.type = PORT_ALTR_16550_F128;
	KT_EXPECT_STREQ(serial8250_type(&up.port), "Altera 16550 FIFO128");
	up.port.type = PORT_MAX_8250 + 1;
	KT_EXPECT_STREQ(serial8250_type(&up.port), "unknown");
}

KTEST(serial8250, console_output_turns_newline_into_return_newline)
{
	static struct uart_8250_port up;
	static FakeUart f;
	memset(&f, 0, sizeof(f));
	fake_port(&up, &f, 0);

	uart_console_write(&up.port, "a\nb", 3, serial8250_console_putchar);
	KT_EXPECT_EQ(f.ntx, 4);
	KT_EXPECT_EQ(f.tx_log[0], 'a');
	KT_EXPECT_EQ(f.tx_log[1], '\r');
	KT_EXPECT_EQ(f.tx_log[2], '\n');
	KT_EXPECT_EQ(f.tx_log[3], 'b');
}

KTEST(serial8250, console_index_beyond_the_slots_uses_slot_0)
{
	struct console c = serial8250_console;
	c.index = 7;
	c.next = nullptr;
	char options[] = "115200n8";

	KT_EXPECT(nr_uarts <= 7);
	KT_EXPECT_EQ(c.setup(&c, options), 0);
	KT_EXPECT_EQ(c.index, 0);
}

// A pending flow-control character goes out alone; an empty ring stops
// the transmit interrupt.
KTEST(serial8250, transmit_sends_x_char_alone_and_stops_when_empty)
{
	static struct uart_8250_port up;
	static struct uart_state state;
	static char ring[UART_XMIT_SIZE];
	static FakeUart f;

	memset(&f, 0, sizeof(f));
	memset(&state, 0, sizeof(state));
	fake_port(&up, &f, 0);
	up.port.state = &state;
	state.xmit.buf = ring;
	up.tx_loadsz = 16;

	up.port.x_char = 0x13;
	up.ier = UART_IER_THRI | UART_IER_RDI;
	serial8250_tx_chars(&up);
	KT_EXPECT_EQ(f.ntx, 1);
	KT_EXPECT_EQ(f.tx_log[0], 0x13);
	KT_EXPECT_EQ(up.port.x_char, 0);
	KT_EXPECT_EQ(up.port.icount.tx, 1u);

	serial8250_tx_chars(&up);
	KT_EXPECT_EQ(f.ntx, 1);
	KT_EXPECT_EQ(up.ier, UART_IER_RDI);
	KT_EXPECT_EQ(f.ier, UART_IER_RDI);
}

struct SpeedCase {
	tcflag_t speed;
	unsigned short bugs;
	unsigned int divisor;
	u8 fcr;
};

// Below 2,400 baud the FIFO interrupts at every byte; a chip with the
// divisor bug never gets a divisor whose low byte is 0.
const SpeedCase speed_cases[] = {
	{B9600, 0, 12, 0x81},
	{B1200, 0, 96, 0x01},
	{B115200, 0, 1, 0x81},
	{B150, UART_BUG_QUOT, 0x300 + 1, 0x01},
};

KTEST(serial8250, line_settings_give_divisor_and_fifo_trigger)
{
	for (const SpeedCase &c : speed_cases) {
		static struct uart_8250_port up;
		static FakeUart f;

		memset(&f, 0, sizeof(f));
		f.fifo_size = 16;
		fake_port(&up, &f, 0);
		up.port.type = PORT_16550A;
		up.port.fifosize = 16;
		up.capabilities = UART_CAP_FIFO;
		up.bugs = c.bugs;

		struct ktermios t;
		memset(&t, 0, sizeof(t));
		t.c_cflag = c.speed | CS8 | CREAD | CLOCAL;
		serial8250_do_set_termios(&up.port, &t, nullptr);

		KT_EXPECT_EQ(static_cast<unsigned int>(f.dll | f.dlm << 8), c.divisor);
		KT_EXPECT(f.nfcr > 0);
		KT_EXPECT_EQ(f.fcr_log[f.nfcr - 1], c.fcr);
		KT_EXPECT_EQ(f.lcr, UART_LCR_WLEN8 | UART_LCR_EPAR);
		// Local lines without hardware flow control: no modem interrupts.
		KT_EXPECT_EQ(up.ier & UART_IER_MSI, 0);
	}
}

// The XR17V35X divides its clock in 32nds: the whole part goes into the
// divisor latch and the fraction, rounded to sixteenths, beside it. At
// 9,600 baud on a 125 MHz clock that is 26,041 / 32 = 813, remainder 25.
KTEST(serial8250, exar_fractional_divisor_keeps_the_remainder)
{
	static struct uart_8250_port up;
	static FakeUart f;

	memset(&f, 0, sizeof(f));
	f.fifo_size = 16;
	fake_port(&up, &f, UPF_EXAR_EFR);
	up.port.uartclk = 125000000;
	up.port.type = PORT_XR17V35X;
	up.port.fifosize = uart_config[PORT_XR17V35X].fifo_size;
	up.capabilities = static_cast<unsigned short>(uart_config[PORT_XR17V35X].flags);

	struct ktermios t;
	memset(&t, 0, sizeof(t));
	t.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
	serial8250_do_set_termios(&up.port, &t, nullptr);

	KT_EXPECT_EQ(static_cast<unsigned int>(f.dll | f.dlm << 8), 813u);
	KT_EXPECT_EQ(f.dld, 13);
	KT_EXPECT_EQ(f.lcr, UART_LCR_WLEN8 | UART_LCR_EPAR);
}

// QEMU's PC has a 16550A at 0x3F8 (the port the tests print through).
KTEST(serial8250, first_legacy_port_is_a_16550A)
{
	struct uart_8250_port *up = serial8250_port(0);

	KT_EXPECT(up != nullptr);
	KT_EXPECT_EQ(up->port.iobase, 0x3f8ul);
	KT_EXPECT_EQ(up->port.irq, 4u);
	KT_EXPECT_EQ(up->port.uartclk, 1843200u);
	KT_EXPECT_EQ(up->port.type, PORT_16550A);
	KT_EXPECT_EQ(up->port.fifosize, 16u);
	KT_EXPECT_EQ(up->capabilities, UART_CAP_FIFO);
}

// A fixed type beyond the chip table would index past it.
KTEST(serial8250, registering_a_fixed_type_beyond_the_table_is_refused)
{
	struct uart_8250_port up{};
	up.port.uartclk = 1843200;
	up.port.flags = UPF_FIXED_TYPE;
	up.port.type = PORT_MAX_8250 + 1;
	KT_EXPECT_EQ(serial8250_register_8250_port(&up), -EINVAL);
	up.port.uartclk = 0;
	up.port.type = PORT_16550A;
	KT_EXPECT_EQ(serial8250_register_8250_port(&up), -EINVAL);
}

// Set-serial input: a memory access type needs registers it can reach.
KTEST(serial8250, set_serial_refuses_memory_access_without_a_mapping)
{
	struct uart_8250_port *legacy = serial8250_port(0);
	KT_ASSERT(legacy != nullptr);
	KT_ASSERT(legacy->port.membase == nullptr);
	static unsigned char registers[8];

	struct serial_struct ser{};
	ser.type = PORT_16550A;
	ser.irq = 4;
	ser.baud_base = 115200;
	struct row {
		char io_type;
		unsigned char *iomem_base;
		upf_t flags;
		unsigned char *membase;
		int want;
	};
	const row rows[] = {
		{UPIO_PORT, nullptr, 0, nullptr, 0},
		{UPIO_MEM, nullptr, 0, nullptr, -EINVAL},
		{UPIO_MEM32, reinterpret_cast<unsigned char *>(0xfed00000ul), 0, nullptr, -EINVAL},
		{UPIO_MEM, nullptr, 0, registers, 0},
		{UPIO_MEM, nullptr, UPF_IOREMAP, nullptr, -EINVAL},
		{UPIO_MEM32, reinterpret_cast<unsigned char *>(0xfed00000ul), UPF_IOREMAP, nullptr, 0},
	};
	for (const row &r : rows) {
		struct uart_port port{};
		port.flags = r.flags;
		port.membase = r.membase;
		ser.io_type = r.io_type;
		ser.iomem_base = r.iomem_base;
		KT_EXPECT_EQ(serial8250_verify_port(&port, &ser), r.want);
	}
	// The slot's own port: I/O access is still accepted.
	ser.io_type = UPIO_PORT;
	ser.iomem_base = nullptr;
	KT_EXPECT_EQ(serial8250_verify_port(&legacy->port, &ser), 0);
	// A register shift whose region would not fit 32 bits is refused.
	ser.iomem_reg_shift = 28;
	KT_EXPECT_EQ(serial8250_verify_port(&legacy->port, &ser), 0);
	ser.iomem_reg_shift = 29;
	KT_EXPECT_EQ(serial8250_verify_port(&legacy->port, &ser), -EINVAL);
	ser.iomem_reg_shift = 255;
	KT_EXPECT_EQ(serial8250_verify_port(&legacy->port, &ser), -EINVAL);
}

namespace {

int sysrq_probe_calls;
int sysrq_probe_key;

void sysrq_probe_handler(int key)
{
	sysrq_probe_calls++;
	sysrq_probe_key = key;
}

// A class the initial kernel.sysrq mask allows.
const struct sysrq_key_op sysrq_probe_op = {sysrq_probe_handler, "probe(x)", "Probe", sysrq_enable::sync};

} // namespace

KTEST(serial8250, console_break_hands_the_next_character_to_sysrq)
{
	int saved_enabled = sysrq_enabled;
	sysrq_toggle_support(sysrq_enable::initial);
	KT_ASSERT_EQ(register_sysrq_key('x', &sysrq_probe_op), 0);

	// The port stands for the console's own line: the window opens only
	// there.
	struct console cons{};
	cons.index = 0;
	struct uart_port port{};
	port.line = 0;
	port.cons = &cons;

	struct Case {
		const char *what;
		bool break_first;
		unsigned int ch;
		bool taken;
		int calls;
	};
	const Case cases[] = {
		{"a character after a break runs its action", true, 'x', true, 1},
		{"a character without a break is ordinary", false, 'x', false, 0},
		{"a NUL byte after a break closes the window", true, 0, false, 0},
	};
	for (const auto &c : cases) {
		sysrq_probe_calls = 0;
		sysrq_probe_key = 0;
		port.sysrq = 0;
		if (c.break_first)
			KT_EXPECT(serial8250_handle_break(&port));
		KT_EXPECT_EQ(serial8250_handle_sysrq_char(&port, c.ch), c.taken);
		KT_EXPECT_EQ(sysrq_probe_calls, c.calls);
		if (c.calls)
			KT_EXPECT_EQ(sysrq_probe_key, 'x');
		KT_EXPECT_EQ(port.sysrq, 0UL);
	}
	// A second break inside the window is an ordinary break.
	port.sysrq = 0;
	KT_EXPECT(serial8250_handle_break(&port));
	KT_EXPECT(!serial8250_handle_break(&port));
	KT_EXPECT_EQ(port.sysrq, 0UL);
	// Another line's break opens no window.
	port.line = 1;
	KT_EXPECT(!serial8250_handle_break(&port));
	KT_EXPECT_EQ(port.sysrq, 0UL);

	KT_EXPECT_EQ(unregister_sysrq_key('x', &sysrq_probe_op), 0);
	sysrq_toggle_support(saved_enabled);
}
