// The serial core: the layer between the tty layer and UART chip drivers.
//
// A UART driver describes itself with one uart_driver and each port with a
// uart_port carrying its uart_ops. The core makes one tty line per port,
// owns the line's transmit ring and implements the tty operations on top
// of the uart_ops.
#pragma once

#include <cstddef>
#include <varno/circ_buf.h>
#include <varno/console.h>
#include <varno/spinlock.h>
#include <varno/tty.h>
#include <varno/tty_port.h>
#include <varno/types.h>

struct device;
struct ktermios;
struct module;
struct serial_struct;
struct tty_driver;
struct tty_struct;
struct uart_port;

// Power states of a port.
enum uart_pm_state {
	UART_PM_STATE_ON = 0,
	UART_PM_STATE_OFF = 3,
	UART_PM_STATE_UNDEFINED = 4,
};

// The hardware operations of a UART. All take the port first. send_xchar,
// flush_buffer, set_ldisc, pm, type, verify_port and ioctl may be absent;
// throttle and unthrottle must be present for ports with UPF_HARD_FLOW or
// UPF_SOFT_FLOW.
struct uart_ops {
	// 1 (TIOCSER_TEMT) when the transmitter is completely empty.
	unsigned int (*tx_empty)(struct uart_port *);
	void (*set_mctrl)(struct uart_port *, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *);
	void (*stop_tx)(struct uart_port *);
	void (*start_tx)(struct uart_port *);
	void (*throttle)(struct uart_port *);
	void (*unthrottle)(struct uart_port *);
	void (*send_xchar)(struct uart_port *, char ch);
	void (*stop_rx)(struct uart_port *);
	void (*enable_ms)(struct uart_port *);
	void (*break_ctl)(struct uart_port *, int ctl);
	int (*startup)(struct uart_port *);
	void (*shutdown)(struct uart_port *);
	void (*flush_buffer)(struct uart_port *);
	void (*set_termios)(struct uart_port *, struct ktermios *new_termios,
			    struct ktermios *old);
	void (*set_ldisc)(struct uart_port *, int new_ldisc);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int oldstate);
	const char *(*type)(struct uart_port *);
	void (*release_port)(struct uart_port *);
	int (*request_port)(struct uart_port *);
	// flags: UART_CONFIG_TYPE, UART_CONFIG_IRQ
	void (*config_port)(struct uart_port *, int flags);
	int (*verify_port)(struct uart_port *, struct serial_struct *);
	// -ENOIOCTLCMD when the command is not the driver's.
	int (*ioctl)(struct uart_port *, unsigned int cmd, unsigned long arg);
};

// config_port flags.
inline constexpr int UART_CONFIG_TYPE = 1 << 0;
inline constexpr int UART_CONFIG_IRQ = 1 << 1;

// Event counters of a port, under the port lock.
struct uart_icount {
	u32 cts;
	u32 dsr;
	u32 rng;
	u32 dcd;
	u32 rx;
	u32 tx;
	u32 frame;
	u32 overrun;
	u32 parity;
	u32 brk;
	u32 buf_overrun;
};

using upf_t = u32;

// Port flags (uart_port::flags).
inline constexpr upf_t UPF_FOURPORT = 1u << 1; // aux output 1 gates the interrupt
inline constexpr upf_t UPF_SAK = 1u << 2; // a received break is the secure attention key
inline constexpr upf_t UPF_SPD_MASK = 0x1030; // what 38,400 baud stands for:
inline constexpr upf_t UPF_SPD_HI = 0x0010; // 57,600
inline constexpr upf_t UPF_SPD_VHI = 0x0020; // 115,200
inline constexpr upf_t UPF_SPD_CUST = 0x0030; // custom_divisor
inline constexpr upf_t UPF_SPD_SHI = 0x1000; // 230,400
inline constexpr upf_t UPF_SPD_WARP = 0x1010; // 460,800
inline constexpr upf_t UPF_SKIP_TEST = 1u << 6;
inline constexpr upf_t UPF_AUTO_IRQ = 1u << 7;
inline constexpr upf_t UPF_HARDPPS_CD = 1u << 11;
inline constexpr upf_t UPF_LOW_LATENCY = 1u << 13;
inline constexpr upf_t UPF_BUGGY_UART = 1u << 14;
inline constexpr upf_t UPF_NO_TXEN_TEST = 1u << 15;
inline constexpr upf_t UPF_MAGIC_MULTIPLIER = 1u << 16;
inline constexpr upf_t UPF_HARD_FLOW = 1u << 21; // hardware does RTS/CTS itself
inline constexpr upf_t UPF_SOFT_FLOW = 1u << 22; // hardware does XON/XOFF itself
inline constexpr upf_t UPF_CONS_FLOW = 1u << 23;
inline constexpr upf_t UPF_SHARE_IRQ = 1u << 24;
inline constexpr upf_t UPF_EXAR_EFR = 1u << 25;
inline constexpr upf_t UPF_BUG_THRE = 1u << 26;
inline constexpr upf_t UPF_FIXED_TYPE = 1u << 27;
inline constexpr upf_t UPF_BOOT_AUTOCONF = 1u << 28;
inline constexpr upf_t UPF_FIXED_PORT = 1u << 29;
inline constexpr upf_t UPF_DEAD = 1u << 30;
inline constexpr upf_t UPF_IOREMAP = 1u << 31;
// Changeable by the administrator through TIOCSSERIAL.
inline constexpr upf_t UPF_CHANGE_MASK = 0x17FFF;
// Changeable by whoever owns the line.
inline constexpr upf_t UPF_USR_MASK = UPF_SPD_MASK | UPF_LOW_LATENCY;

// Register access types (uart_port::iotype).
inline constexpr unsigned char UPIO_PORT = 0;
inline constexpr unsigned char UPIO_HUB6 = 1;
inline constexpr unsigned char UPIO_MEM = 2;
inline constexpr unsigned char UPIO_MEM32 = 3;
inline constexpr unsigned char UPIO_AU = 4;
inline constexpr unsigned char UPIO_TSI = 5;

constexpr bool uart_iotype_is_mem(unsigned int iotype) { return iotype >= UPIO_MEM && iotype <= UPIO_TSI; }

// UART type number of no port.
inline constexpr unsigned int PORT_UNKNOWN = 0;

struct uart_state;

// One hardware port, owned by its UART driver.
struct uart_port {
	spinlock_t lock; // registers, mctrl, icount, x_char and the transmit ring
	unsigned long iobase;
	unsigned char *membase;
	unsigned int (*serial_in)(struct uart_port *, int offset);
	void (*serial_out)(struct uart_port *, int offset, int value);
	void (*set_termios)(struct uart_port *, struct ktermios *new_termios,
			    struct ktermios *old);
	int (*handle_irq)(struct uart_port *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int old);
	void (*handle_break)(struct uart_port *);
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk; // 16 x the base baud rate
	unsigned int fifosize;
	unsigned char x_char; // flow-control byte to send first, 0 = none
	unsigned char regshift;
	unsigned char iotype;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	struct uart_state *state;
	struct uart_icount icount;
	struct console *cons;
	unsigned long sysrq; // deadline of a break-then-SysRq sequence
	upf_t flags;
	unsigned int mctrl; // modem-control outputs (TIOCM_*)
	unsigned int timeout; // jiffies to drain a full FIFO, plus slack
	unsigned int type;
	const struct uart_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	phys_addr_t mapbase;
	struct device *dev;
	unsigned char hub6;
	unsigned char suspended;
	unsigned char irq_wake;
	void *private_data;
};

// Size of a line's transmit ring (one page; one slot stays empty).
inline constexpr int UART_XMIT_SIZE = 4096;

// One tty line of a UART driver.
struct uart_state {
	struct tty_port port;
	enum uart_pm_state pm_state;
	struct circ_buf xmit; // under uart_port->lock
	struct uart_port *uart_port;
};

// A UART driver, filled statically.
struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name; // e.g. "ttyS"
	int major;
	int minor;
	int nr;
	struct console *cons;
	// Allocated by uart_register_driver.
	struct uart_state *state;
	struct tty_driver *tty_driver;
};

// Characters waiting in a port's transmit ring.
static inline int uart_circ_chars_pending(const struct circ_buf *circ)
{
	return CIRC_CNT(circ->head, circ->tail, UART_XMIT_SIZE);
}
static inline bool uart_circ_empty(const struct circ_buf *circ) { return circ->head == circ->tail; }
static inline void uart_circ_clear(struct circ_buf *circ) { circ->head = circ->tail = 0; }

extern "C" {
int uart_register_driver(struct uart_driver *drv);
void uart_unregister_driver(struct uart_driver *drv);
int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_match_port(struct uart_port *port1, struct uart_port *port2);

int uart_suspend_port(struct uart_driver *drv, struct uart_port *port);
int uart_resume_port(struct uart_driver *drv, struct uart_port *port);

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
				struct ktermios *old, unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);

// Called with the port lock held, from interrupt handlers.
void uart_write_wakeup(struct uart_port *port);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
		      unsigned int ch, unsigned int flag);
void uart_handle_dcd_change(struct uart_port *port, unsigned int status);
void uart_handle_cts_change(struct uart_port *port, unsigned int status);

// Console helpers.
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity,
		     int bits, int flow);
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *c);
struct tty_driver *uart_console_device(struct console *co, int *index);
}

// The port carries its line's console, enabled or stopped (a suspended
// console is stopped until its line resumes).
static inline bool uart_console_line(const struct uart_port *port)
{
	return port->cons && port->cons->index == static_cast<short>(port->line);
}

// The port carries the enabled console of its line.
static inline bool uart_console(const struct uart_port *port)
{
	return uart_console_line(port) && (port->cons->flags & CON_ENABLED);
}
