// physdev_op: requests about physical devices, interrupts and I/O
// privilege. Each command's argument record follows its number.
#pragma once

#include <varno/types.h>

inline constexpr int PHYSDEVOP_irq_unmask_notify = 4; // no argument
inline constexpr int PHYSDEVOP_irq_status_query = 5;
inline constexpr int PHYSDEVOP_set_iopl = 6;
inline constexpr int PHYSDEVOP_set_iobitmap = 7;
inline constexpr int PHYSDEVOP_apic_read = 8;
inline constexpr int PHYSDEVOP_apic_write = 9;
inline constexpr int PHYSDEVOP_alloc_irq_vector = 10;
inline constexpr int PHYSDEVOP_dbgp_op = 29;

struct physdev_irq_status_query {
	u32 irq;   // in
	u32 flags; // out
};
static_assert(sizeof(physdev_irq_status_query) == 8);

// The I/O privilege level the guest kernel runs with (0 to 3).
struct physdev_set_iopl {
	u32 iopl;
};
static_assert(sizeof(physdev_set_iopl) == 4);

struct physdev_set_iobitmap {
	u8 *bitmap;
	u32 nr_ports;
	u32 pad;
};
static_assert(sizeof(physdev_set_iobitmap) == 16);

struct physdev_apic {
	unsigned long apic_physbase; // in
	u32 reg;		     // in
	u32 value;		     // in (write) or out (read)
};
static_assert(__builtin_offsetof(physdev_apic, reg) == 8);
static_assert(sizeof(physdev_apic) == 16);

struct physdev_irq {
	u32 irq;    // in
	u32 vector; // out
};
static_assert(sizeof(physdev_irq) == 8);

// dbgp_op: a USB debug-port host controller's reset is about to start
// (op 1) or is done (op 2).
inline constexpr u8 PHYSDEVOP_DBGP_RESET_PREPARE = 1;
inline constexpr u8 PHYSDEVOP_DBGP_RESET_DONE = 2;
inline constexpr u8 PHYSDEVOP_DBGP_BUS_UNKNOWN = 0;
inline constexpr u8 PHYSDEVOP_DBGP_BUS_PCI = 1;

struct physdev_dbgp_op {
	u8 op;	// PHYSDEVOP_DBGP_RESET_*
	u8 bus; // PHYSDEVOP_DBGP_BUS_*
	union {
		struct {
			u16 seg;
			u8 bus;
			u8 devfn;
		} pci;
	} u;
};
static_assert(__builtin_offsetof(physdev_dbgp_op, bus) == 1);
static_assert(__builtin_offsetof(physdev_dbgp_op, u.pci.seg) == 2);
static_assert(__builtin_offsetof(physdev_dbgp_op, u.pci.bus) == 4);
static_assert(__builtin_offsetof(physdev_dbgp_op, u.pci.devfn) == 5);
static_assert(sizeof(physdev_dbgp_op) == 6);

// The single-record form of physdev_op (hypercall 19), for hypervisors
// without the two-argument one: the command, then its argument record.
struct physdev_op {
	u32 cmd;
	u32 pad;
	union {
		struct physdev_irq_status_query irq_status_query;
		struct physdev_set_iopl set_iopl;
		struct physdev_set_iobitmap set_iobitmap;
		struct physdev_apic apic_op;
		struct physdev_irq irq_op;
		u8 pad[16];
	} u;
};
static_assert(__builtin_offsetof(physdev_op, u) == 8);
static_assert(sizeof(physdev_op) == 24);
