/* The serial line record of the get/set-serial requests, as the kernel
 * lays it out for 64-bit callers. */
#pragma once

struct serial_info {
	int type;
	int line;
	unsigned int port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	unsigned short close_delay;
	char io_type;
	char reserved_char;
	int hub6;
	unsigned short closing_wait;
	unsigned short closing_wait2;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};
_Static_assert(sizeof(struct serial_info) == 72, "serial record size");
