// The 8253/8254 programmable interval timer (PIT).
#pragma once

#include <varno/jiffies.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct clock_event_device;

// The PIT's input clock in Hz.
constexpr unsigned long PIT_TICK_RATE = 1193182;
// Channel 0's reload value for one tick, rounded: 4773 at HZ=250.
constexpr unsigned int PIT_LATCH = (PIT_TICK_RATE + HZ / 2) / HZ;
static_assert(PIT_LATCH == 0x12a5);

// PIT ports.
constexpr u16 PIT_CH0 = 0x40;
constexpr u16 PIT_CH2 = 0x42;
constexpr u16 PIT_MODE = 0x43;
// Commands to the mode port for channel 2, the one whose gate and output
// port B holds: low byte then high byte, binary; mode 0 raises the output
// at terminal count, mode 2 (rate generator) counts down without end.
// Latching the count freezes it for the two reads.
constexpr u8 PIT_CH2_MODE0_LOHI = 0xb0;
constexpr u8 PIT_CH2_MODE2_LOHI = 0xb4;
constexpr u8 PIT_CH2_LATCH = 0x80;
// Port B of the system control: channel 2's gate (bit 0), the speaker
// (bit 1) and channel 2's output (bit 5).
constexpr u16 PIT_PORT_B = 0x61;
constexpr u8 PIT_PORT_B_GATE2 = 0x01;
constexpr u8 PIT_PORT_B_SPEAKER = 0x02;
constexpr u8 PIT_PORT_B_OUT2 = 0x20;

// Port B with channel 2's gate open and the speaker off: channel 2 counts
// for a measurement without sounding.
constexpr u8 pit_port_b_gate2_quiet(u8 port_b)
{
	return static_cast<u8>((port_b & ~PIT_PORT_B_SPEAKER) | PIT_PORT_B_GATE2);
}

extern "C" {
// Serialises every PIT programming sequence.
extern raw_spinlock_t i8253_lock;
extern struct clock_event_device i8253_clockevent;
void clockevent_i8253_init(bool oneshot);
void setup_pit_timer(void);
}
