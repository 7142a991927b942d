// pelmar: a three-port, 24-line programmable peripheral interface chip in
// mode 0 (simple input and output) as an acqdev digital-I/O subdevice.
//
// The chip has four one-byte registers at its I/O base: port A (channels
// 0-7), port B (8-15), port C (16-23, configured as a lower and an upper
// nibble) and the control register. Board drivers of the acqdev core add
// such a subdevice for a chip of theirs with subdev_pelmar_init or, with an
// interrupt-driven read command, subdev_pelmar_init_irq.
//
// The rules below are plain functions of their arguments so that the
// module and its host test share one copy.
#pragma once

#include <varno/acqdev.h>
#include <varno/types.h>

// Register offsets from the I/O base.
enum : int {
	PELMAR_PORT_A = 0,
	PELMAR_PORT_B = 1,
	PELMAR_PORT_C = 2,
	PELMAR_CONTROL = 3,
};
inline constexpr unsigned long PELMAR_REGION_SIZE = 4;
inline constexpr int PELMAR_CHANNELS = 24;

// Channel groups: each is switched between input and output as a whole.
inline constexpr unsigned int PELMAR_GROUP_A = 0x0000ff;
inline constexpr unsigned int PELMAR_GROUP_B = 0x00ff00;
inline constexpr unsigned int PELMAR_GROUP_C_LOW = 0x0f0000;
inline constexpr unsigned int PELMAR_GROUP_C_HIGH = 0xf00000;

// Control-word bits: mode set, and one "is input" bit per group (mode 0
// for both groups leaves bits 6-5 and 2 clear).
enum : u8 {
	PELMAR_CW_MODE_SET = 0x80,
	PELMAR_CW_A_INPUT = 0x10,
	PELMAR_CW_B_INPUT = 0x02,
	PELMAR_CW_C_LOW_INPUT = 0x01,
	PELMAR_CW_C_HIGH_INPUT = 0x08,
};

// Register access: direction 1 writes `data` to iobase + port and returns
// 0; direction 0 returns the byte read.
using pelmar_io_fn = int (*)(int dir, int port, int data, unsigned long iobase);

// A subdevice's private data, allocated through the acqdev core and freed
// by it with the subdevice.
struct subdev_pelmar_private {
	unsigned long iobase;
	pelmar_io_fn io;
};

// The control word for the given output channels (`io_bits`): a group
// with no output channel is an input.
constexpr u8 pelmar_control_word(unsigned int io_bits)
{
	u8 word = PELMAR_CW_MODE_SET;
	if (!(io_bits & PELMAR_GROUP_A))
		word |= PELMAR_CW_A_INPUT;
	if (!(io_bits & PELMAR_GROUP_B))
		word |= PELMAR_CW_B_INPUT;
	if (!(io_bits & PELMAR_GROUP_C_LOW))
		word |= PELMAR_CW_C_LOW_INPUT;
	if (!(io_bits & PELMAR_GROUP_C_HIGH))
		word |= PELMAR_CW_C_HIGH_INPUT;
	return word;
}
static_assert(pelmar_control_word(0) == 0x9b);
static_assert(pelmar_control_word(0xffffff) == 0x80);

// The group a channel belongs to: configuring one channel configures the
// whole group.
constexpr unsigned int pelmar_group_mask(unsigned int chan)
{
	if (chan < 8)
		return PELMAR_GROUP_A;
	if (chan < 16)
		return PELMAR_GROUP_B;
	if (chan < 20)
		return PELMAR_GROUP_C_LOW;
	return PELMAR_GROUP_C_HIGH;
}

// The one trigger source the interrupt-driven read command allows, per
// source: it starts now, each scan begins on the external interrupt,
// conversions follow, a scan ends after its channel count, and it never
// stops by itself.
inline constexpr unsigned int PELMAR_CMD_START = ACQDEV_TRIG_NOW;
inline constexpr unsigned int PELMAR_CMD_SCAN_BEGIN = ACQDEV_TRIG_EXT;
inline constexpr unsigned int PELMAR_CMD_CONVERT = ACQDEV_TRIG_FOLLOW;
inline constexpr unsigned int PELMAR_CMD_SCAN_END = ACQDEV_TRIG_COUNT;
inline constexpr unsigned int PELMAR_CMD_STOP = ACQDEV_TRIG_NONE;

// Reduces a trigger source to the allowed one; whether it was anything else.
constexpr bool pelmar_trigger_reduce(unsigned int &src, unsigned int allowed)
{
	unsigned int given = src;
	src &= allowed;
	return !src || src != given;
}

// Sets an argument to the value it must have; whether it had another.
constexpr bool pelmar_argument_fix(unsigned int &arg, unsigned int want)
{
	if (arg == want)
		return false;
	arg = want;
	return true;
}

// Checks a read command, correcting what it can: 1 when a trigger source
// is not the allowed one (sources reduced), 3 when an argument had to be
// corrected, else 0.
constexpr int pelmar_cmdtest_rules(struct acqdev_cmd &cmd)
{
	bool bad = false;
	bad |= pelmar_trigger_reduce(cmd.start_src, PELMAR_CMD_START);
	bad |= pelmar_trigger_reduce(cmd.scan_begin_src, PELMAR_CMD_SCAN_BEGIN);
	bad |= pelmar_trigger_reduce(cmd.convert_src, PELMAR_CMD_CONVERT);
	bad |= pelmar_trigger_reduce(cmd.scan_end_src, PELMAR_CMD_SCAN_END);
	bad |= pelmar_trigger_reduce(cmd.stop_src, PELMAR_CMD_STOP);
	if (bad)
		return 1;
	// Each source admits a single value, so they cannot conflict.
	bad |= pelmar_argument_fix(cmd.start_arg, 0);
	bad |= pelmar_argument_fix(cmd.scan_begin_arg, 0);
	bad |= pelmar_argument_fix(cmd.convert_arg, 0);
	bad |= pelmar_argument_fix(cmd.scan_end_arg, cmd.chanlist_len);
	bad |= pelmar_argument_fix(cmd.stop_arg, 0);
	return bad ? 3 : 0;
}

// One interrupt's sample: port B above port A.
constexpr unsigned short pelmar_sample(u8 port_a, u8 port_b)
{
	return static_cast<unsigned short>(port_b << 8 | port_a);
}

extern "C" {
int subdev_pelmar_init(struct acqdev_device *dev, struct acqdev_subdevice *s, pelmar_io_fn io,
		       unsigned long iobase);
int subdev_pelmar_init_irq(struct acqdev_device *dev, struct acqdev_subdevice *s, pelmar_io_fn io,
			   unsigned long iobase);
void subdev_pelmar_interrupt(struct acqdev_device *dev, struct acqdev_subdevice *s);
}
