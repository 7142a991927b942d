// Serial-port records user programs exchange through the serial ioctls.
#pragma once

#include <cstddef>
#include <varno/types.h>

// The port description of TIOCGSERIAL and TIOCSSERIAL.
struct serial_struct {
	int type;
	int line;
	unsigned int port; // low 32 bits of the I/O base
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base; // input clock / 16
	unsigned short close_delay; // hundredths of a second
	char io_type;
	char reserved_char[1];
	int hub6;
	unsigned short closing_wait; // hundredths of a second, ASYNC_CLOSING_WAIT_NONE: no wait
	unsigned short closing_wait2;
	unsigned char *iomem_base; // the physical register base
	unsigned short iomem_reg_shift;
	unsigned int port_high; // high 32 bits of the I/O base
	unsigned long iomap_base;
};

static_assert(sizeof(serial_struct) == 72);
static_assert(offsetof(serial_struct, type) == 0);
static_assert(offsetof(serial_struct, line) == 4);
static_assert(offsetof(serial_struct, port) == 8);
static_assert(offsetof(serial_struct, irq) == 12);
static_assert(offsetof(serial_struct, flags) == 16);
static_assert(offsetof(serial_struct, xmit_fifo_size) == 20);
static_assert(offsetof(serial_struct, custom_divisor) == 24);
static_assert(offsetof(serial_struct, baud_base) == 28);
static_assert(offsetof(serial_struct, close_delay) == 32);
static_assert(offsetof(serial_struct, io_type) == 34);
static_assert(offsetof(serial_struct, reserved_char) == 35);
static_assert(offsetof(serial_struct, hub6) == 36);
static_assert(offsetof(serial_struct, closing_wait) == 40);
static_assert(offsetof(serial_struct, closing_wait2) == 42);
static_assert(offsetof(serial_struct, iomem_base) == 48);
static_assert(offsetof(serial_struct, iomem_reg_shift) == 56);
static_assert(offsetof(serial_struct, port_high) == 60);
static_assert(offsetof(serial_struct, iomap_base) == 64);


// Register access types (io_type).
#define SERIAL_IO_PORT 0
#define SERIAL_IO_HUB6 1
#define SERIAL_IO_MEM 2
#define SERIAL_IO_MEM32 3
#define SERIAL_IO_AU 4
#define SERIAL_IO_TSI 5

// The event counters of TIOCGICOUNT.
struct serial_icounter_struct {
	int cts, dsr, rng, dcd;
	int rx, tx;
	int frame, overrun, parity, brk;
	int buf_overrun;
	int reserved[9];
};

static_assert(sizeof(serial_icounter_struct) == 80);
static_assert(offsetof(serial_icounter_struct, rx) == 16);
static_assert(offsetof(serial_icounter_struct, buf_overrun) == 40);
static_assert(offsetof(serial_icounter_struct, reserved) == 44);

// TIOCSERGETLSR: the transmitter is empty.
#define TIOCSER_TEMT 0x01
