// What the files of the 8250 driver share among themselves.
#pragma once

#include <uapi/varno/serial_reg.h>
#include <varno/device.h>
#include <varno/serial_8250.h>

extern const struct serial8250_config uart_config[PORT_MAX_8250 + 1];

// Parameters of the driver ("8250.").
extern unsigned int nr_uarts;
extern unsigned int share_irqs;
extern unsigned int skip_txen_test;

extern struct uart_driver serial8250_reg;

// Line status: the transmitter and its holding register both empty.
inline constexpr unsigned int BOTH_EMPTY = UART_LSR_TEMT | UART_LSR_THRE;
extern struct console serial8250_console;

// Register access through the port's hooks.
static inline unsigned int serial_in(struct uart_8250_port *up, int offset)
{
	return up->port.serial_in(&up->port, offset);
}

static inline void serial_out(struct uart_8250_port *up, int offset, int value)
{
	up->port.serial_out(&up->port, offset, value);
}

static inline unsigned int serial_port_in(struct uart_port *up, int offset)
{
	return up->serial_in(up, offset);
}

static inline void serial_port_out(struct uart_port *up, int offset, int value)
{
	up->serial_out(up, offset, value);
}

static inline int serial_dl_read(struct uart_8250_port *up) { return up->dl_read(up); }

static inline void serial_dl_write(struct uart_8250_port *up, int value) { up->dl_write(up, value); }

// A write that must reach the chip before a following delay: the memory
// types post writes, a read of the line control flushes them.
void serial_out_sync(struct uart_8250_port *up, int offset, int value);

// Sets the register hooks for the port's access type.
void set_io_from_upio(struct uart_port *p);

// Empties both FIFOs; the FIFO control value of the chip type is gone
// afterwards.
void serial8250_clear_fifos(struct uart_8250_port *p);

// Waits, bounded, until the transmitter shows `bits` in LSR (and, with
// UPF_CONS_FLOW, until CTS is up).
void wait_for_xmitr(struct uart_8250_port *up, int bits);

// Polls written to the console line while the port lock is held.
void serial8250_console_putchar(struct uart_port *port, int ch);

// The legacy port table.
extern const struct old_serial_port old_serial_port[4];

// Start-up of the slots (once) and the slot table.
void serial8250_isa_init_ports(void);
struct uart_8250_port *serial8250_port(unsigned int line);

// Port operations (8250_port.cpp).
extern const struct uart_ops serial8250_pops;
void serial8250_timeout(unsigned long data);
void serial8250_backup_timeout(unsigned long data);
int exar_handle_irq(struct uart_port *port);
void serial8250_config_port(struct uart_port *port, int flags);
int serial8250_request_port(struct uart_port *port);
void serial8250_release_port(struct uart_port *port);
int serial8250_verify_port(struct uart_port *port, struct serial_struct *ser);
const char *serial8250_type(struct uart_port *port);

// The break and SysRq rules of the receive path: true when the character
// that came with a break is to be dropped.
bool serial8250_handle_break(struct uart_port *port);
// True when the character was taken by a pending SysRq sequence, which
// ran its action.
bool serial8250_handle_sysrq_char(struct uart_port *port, unsigned int ch);

// The console's speed when the early console was on the same hardware.
int serial8250_find_port_for_earlycon(void);

// The PCI boards' driver (8250_pci.cpp): its entry points, for the tests.
struct pci_dev;
struct pci_device_id;
struct pciserial_board;
struct pci_serial_quirk;
extern "C" {
extern struct pci_driver serial_pci_driver;
const struct pci_serial_quirk *find_quirk(struct pci_dev *dev);
struct serial_private;
struct uart_8250_port;
int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board, struct uart_8250_port *port,
		      int idx);
int serial_pci_guess_board(struct pci_dev *dev, struct pciserial_board *board);
int pciserial_init_one(struct pci_dev *dev, const struct pci_device_id *ent);
void pciserial_remove_one(struct pci_dev *dev);
int pciserial_suspend_one(struct pci_dev *dev, pm_message_t state);
int pciserial_resume_one(struct pci_dev *dev);
}

// The Plug-and-Play driver (8250_pnp.cpp): started and stopped with the
// driver; its entry points, for the tests.
struct pnp_dev;
struct pnp_device_id;
struct pnp_driver;
extern "C" {
extern struct pnp_driver serial_pnp_driver;
int serial8250_pnp_init(void);
void serial8250_pnp_exit(void);
int serial_pnp_probe(struct pnp_dev *dev, const struct pnp_device_id *dev_id);
void serial_pnp_remove(struct pnp_dev *dev);
int serial_pnp_suspend(struct pnp_dev *dev, pm_message_t state);
int serial_pnp_resume(struct pnp_dev *dev);
}
