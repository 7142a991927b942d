// The 8250/16550 UART driver: its port record, the chip types it knows and
// the calls other drivers and the platform set-up use to give it ports.
#pragma once

#include <varno/list.h>
#include <varno/serial_core.h>
#include <varno/timer.h>
#include <varno/types.h>

struct device;
struct uart_8250_dma;

// UART types (the `type` of a port and of the serial information record).
enum : unsigned int {
	PORT_8250 = 1,
	PORT_16450 = 2,
	PORT_16550 = 3,
	PORT_16550A = 4,
	PORT_CIRRUS = 5,
	PORT_16650 = 6,
	PORT_16650V2 = 7,
	PORT_16750 = 8,
	PORT_STARTECH = 9,
	PORT_16C950 = 10,
	PORT_16654 = 11,
	PORT_16850 = 12,
	PORT_RSA = 13,
	PORT_NS16550A = 14,
	PORT_XSCALE = 15,
	PORT_RM9000 = 16,
	PORT_OCTEON = 17,
	PORT_AR7 = 18,
	PORT_U6_16550A = 19,
	PORT_TEGRA = 20,
	PORT_XR17D15X = 21,
	PORT_LPC3220 = 22,
	PORT_8250_CIR = 23,
	PORT_XR17V35X = 24,
	PORT_BRCM_TRUMANAGE = 25,
	PORT_ALTR_16550_F32 = 26,
	PORT_ALTR_16550_F64 = 27,
	PORT_ALTR_16550_F128 = 28,
	PORT_MAX_8250 = 28,
};

// Capability bits (`capabilities`, and the flags of the port-type table).
enum : u16 {
	UART_NATSEMI = 0x0008,        // National Semiconductor bank switching
	UART_CAP_FIFO = 0x0100,       // has FIFOs
	UART_CAP_EFR = 0x0200,        // has the enhanced-feature register
	UART_CAP_SLEEP = 0x0400,      // has a sleep mode
	UART_CAP_AFE = 0x0800,        // automatic RTS/CTS by the modem-control register
	UART_CAP_UUE = 0x1000,        // needs the unit-enable interrupt bit
	UART_CAP_RTOIE = 0x2000,      // has the receiver-timeout interrupt bit
	UART_CAP_MINI = 0x4000,       // FIFO state hidden: one byte while empty
};

// Bug bits (`bugs`).
enum : u16 {
	UART_BUG_QUOT = 0x01,   // a divisor with low byte 0 miscounts
	UART_BUG_TXEN = 0x02,   // no transmit interrupt when enabled while idle
	UART_BUG_NOMSR = 0x04,  // no usable modem-status interrupts
	UART_BUG_THRE = 0x08,   // transmit interrupt not re-asserted: back-up timer
	UART_BUG_PARITY = 0x10, // FIFO trigger must be 1 byte with parity
};

// A row of the port-type table.
struct serial8250_config {
	const char *name;
	unsigned short fifo_size;
	unsigned short tx_loadsz;
	unsigned char fcr;
	unsigned int flags;
};

struct uart_8250_port {
	struct uart_port port;
	struct timer_list timer; // polling, or the transmit back-up timer
	struct list_head list;   // ports sharing one interrupt
	unsigned short capabilities;
	unsigned short bugs;
	unsigned int tx_loadsz;
	unsigned char acr;
	unsigned char ier;
	unsigned char lcr;
	unsigned char mcr;
	unsigned char mcr_mask;  // applied to the bits derived from mctrl
	unsigned char mcr_force; // always on
	unsigned char cur_iotype; // 0xFF: register hooks not set up
	unsigned char lsr_saved_flags; // error bits of LSR reads outside the receive path
	unsigned char msr_saved_flags; // delta bits of MSR reads outside the interrupt path
	struct uart_8250_dma *dma;
	int (*dl_read)(struct uart_8250_port *);
	void (*dl_write)(struct uart_8250_port *, int);
};

inline constexpr unsigned char UART_CUR_IOTYPE_NONE = 0xff;

inline struct uart_8250_port *up_to_u8250p(struct uart_port *up)
{
	// `port` is the first member.
	return reinterpret_cast<struct uart_8250_port *>(up);
}

// Ports that platform set-up describes; an array ended by flags == 0.
struct plat_serial8250_port {
	unsigned long iobase;
	void *membase;
	resource_size_t mapbase;
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	void *private_data;
	unsigned char regshift;
	unsigned char iotype;
	unsigned char hub6;
	upf_t flags;
	unsigned int type;
	unsigned int (*serial_in)(struct uart_port *, int);
	void (*serial_out)(struct uart_port *, int, int);
	void (*set_termios)(struct uart_port *, struct ktermios *new_termios, struct ktermios *old);
	int (*handle_irq)(struct uart_port *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int old);
	void (*handle_break)(struct uart_port *);
};

// The legacy PC ports.
struct old_serial_port {
	unsigned int uart;
	unsigned int baud_base;
	unsigned int port;
	unsigned int irq;
	upf_t flags;
	unsigned char hub6;
	unsigned char io_type;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
	unsigned long irqflags;
};

// Number of port slots.
inline constexpr unsigned int UART_NR = 32;

extern "C" {
int serial8250_register_8250_port(struct uart_8250_port *up);
void serial8250_unregister_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p);
int early_serial_setup(struct uart_port *port);
int serial8250_find_port(struct uart_port *p);
void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up,
					       unsigned short *capabilities));

int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
int serial8250_default_handle_irq(struct uart_port *port);
unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr);
void serial8250_tx_chars(struct uart_8250_port *up);
unsigned int serial8250_modem_status(struct uart_8250_port *up);
void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios,
			       struct ktermios *old);
void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);
}
