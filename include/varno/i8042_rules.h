// The PC keyboard controller's register bits and command encoding, and the
// pure rules of its driver: which port a received byte belongs to and with
// which error flags, which keyboard acknowledgements are swallowed, and how
// a controller's answers are judged. drivers/input/serio/i8042.cpp applies
// them; the host tests check them as tables.
#pragma once

#include <varno/serio_rules.h>
#include <varno/types.h>

// Status register (a read of the command port).
inline constexpr u8 I8042_STR_OBF = 0x01;     // a byte waits in the data register
inline constexpr u8 I8042_STR_IBF = 0x02;     // the controller has not taken the last byte written
inline constexpr u8 I8042_STR_MUXERR = 0x04;  // with multiplexing: a multiplexer error
inline constexpr u8 I8042_STR_KEYLOCK = 0x10; // 0: the keyboard is locked
inline constexpr u8 I8042_STR_AUXDATA = 0x20; // the waiting byte is from an auxiliary port
inline constexpr u8 I8042_STR_TIMEOUT = 0x40;
inline constexpr u8 I8042_STR_PARITY = 0x80;

// Control register ("CTR").
inline constexpr u8 I8042_CTR_KBDINT = 0x01;
inline constexpr u8 I8042_CTR_AUXINT = 0x02;
inline constexpr u8 I8042_CTR_IGNKEYLOCK = 0x08;
inline constexpr u8 I8042_CTR_KBDDIS = 0x10;
inline constexpr u8 I8042_CTR_AUXDIS = 0x20;
inline constexpr u8 I8042_CTR_XLATE = 0x40;

// Commands, encoded as serio_rules::command_params describes: the byte
// goes to the command port, the parameters to the data port.
inline constexpr int I8042_CMD_CTL_RCTR = 0x0120;
inline constexpr int I8042_CMD_CTL_WCTR = 0x1060;
inline constexpr int I8042_CMD_CTL_TEST = 0x01aa;
inline constexpr int I8042_CMD_AUX_DISABLE = 0x00a7;
inline constexpr int I8042_CMD_AUX_ENABLE = 0x00a8;
inline constexpr int I8042_CMD_AUX_TEST = 0x01a9;
inline constexpr int I8042_CMD_AUX_SEND = 0x10d4;
inline constexpr int I8042_CMD_AUX_LOOP = 0x11d3;
inline constexpr int I8042_CMD_AUX_LOOP_NORESULT = 0x10d3;
inline constexpr int I8042_CMD_MUX_PFX = 0x0090;
inline constexpr int I8042_CMD_MUX_SEND = 0x1090;
inline constexpr int I8042_CMD_DRITEK = 0x1059;
inline constexpr int I8042_CMD_WRITE_OUTPORT = 0x10d1;
inline constexpr int I8042_CMD_NULL = 0x00ff;

inline constexpr u8 I8042_RET_CTL_TEST = 0x55; // controller self-test passed
inline constexpr u8 I8042_DRITEK_PARAM = 0x90;
inline constexpr u8 I8042_OUTPORT_A20_ON = 0xdf;

// Polls of a register wait (50 us apart: half a second).
inline constexpr int I8042_CTL_TIMEOUT = 10000;
inline constexpr int I8042_BUFFER_SIZE = 16; // bytes a flush reads before giving up

// Ports of the controller, as indices of its port table.
inline constexpr int I8042_KBD_PORT_NO = 0;
inline constexpr int I8042_AUX_PORT_NO = 1;
inline constexpr int I8042_MUX_PORT_NO = 2;
inline constexpr int I8042_NUM_MUX_PORTS = 4;
inline constexpr int I8042_NUM_PORTS = I8042_MUX_PORT_NO + I8042_NUM_MUX_PORTS;

namespace i8042_rules {

// Where a received byte goes: the port index, the serio flags and the
// byte itself (a multiplexer error replaces it).
struct Route {
	int port;
	unsigned int flags;
	u8 data;
	u8 status;     // the status the routing used; remembered for a multiplexed byte
	bool from_mux; // a multiplexed byte: its status and time are to be remembered
};

// Routes one byte read with status `str`. With multiplexing, `last_str` is
// the status of the previous multiplexed byte and `last_recent` whether it
// came less than a tenth of a second ago: a byte with a multiplexer error
// that is no error code is then taken as that port's.
constexpr Route route_byte(u8 str, u8 data, bool mux_present, bool notimeout, u8 last_str, bool last_recent)
{
	if (mux_present && (str & I8042_STR_AUXDATA)) {
		unsigned int flags = 0;
		if (str & I8042_STR_MUXERR) {
			if (data == 0xff) {
				flags = SERIO_PARITY;
				data = 0xfe;
			} else if (data == 0xfc || data == 0xfd || data == 0xfe || !last_recent) {
				flags = SERIO_TIMEOUT;
				data = 0xfe;
			} else {
				str = last_str;
			}
		}
		return {I8042_MUX_PORT_NO + ((str >> 6) & 3), flags, data, str, true};
	}
	unsigned int flags = (str & I8042_STR_PARITY) ? SERIO_PARITY : 0;
	if ((str & I8042_STR_TIMEOUT) && !notimeout)
		flags |= SERIO_TIMEOUT;
	return {(str & I8042_STR_AUXDATA) ? I8042_AUX_PORT_NO : I8042_KBD_PORT_NO, flags, data, str, false};
}

// An acknowledgement from the keyboard that the panic blink provoked.
constexpr bool is_kbd_ack(u8 str, u8 data) { return !(str & I8042_STR_AUXDATA) && (data == 0xfa || data == 0xfe); }

// The auxiliary interface test's answers that leave the port in place.
constexpr bool aux_test_passed(u8 result) { return result == 0x00 || result == 0xfa || result == 0xff; }

// The third loopback of a multiplexing switch: a controller that echoes
// the byte (or answers 0xac) has no multiplexer; any other answer is its
// version.
constexpr bool mux_version_valid(u8 sent, u8 answer) { return answer != sent && answer != 0xac; }

// What PnP detection found (0 for a port or interrupt not described)
// and the defaults it is judged against.
struct PnpFound {
	unsigned int data_reg, command_reg;
	int kbd_irq, aux_irq;
};

// The ports and interrupts PnP detection leaves in force, with what had
// to be replaced: a port of 0, or one in the default's 16-port block but
// not the default, is taken as the default; a missing keyboard interrupt
// becomes the default; a missing auxiliary one too when anything else was
// replaced or the keyboard has none, else the auxiliary port is off.
struct PnpChecked {
	unsigned int data_reg, command_reg;
	int kbd_irq, aux_irq;
	bool bad_data, bad_command, no_kbd_irq, no_aux_irq, aux_disabled;
	// Nothing was replaced: the firmware's description can be trusted.
	bool trusted;
};

constexpr bool pnp_port_invalid(unsigned int port, unsigned int fallback)
{
	return port == 0 || ((port & ~0xfu) == (fallback & ~0xfu) && port != fallback);
}

constexpr PnpChecked pnp_check(const PnpFound &found, const PnpFound &defaults, bool nokbd, bool noaux)
{
	PnpChecked r{found.data_reg, found.command_reg, found.kbd_irq, found.aux_irq, false, false, false, false,
		     false, false};
	bool replaced = false;
	if (pnp_port_invalid(r.data_reg, defaults.data_reg)) {
		r.bad_data = true;
		r.data_reg = defaults.data_reg;
		replaced = true;
	}
	if (pnp_port_invalid(r.command_reg, defaults.command_reg)) {
		r.bad_command = true;
		r.command_reg = defaults.command_reg;
		replaced = true;
	}
	if (!r.kbd_irq && !nokbd) {
		r.no_kbd_irq = true;
		r.kbd_irq = defaults.kbd_irq;
		replaced = true;
	}
	if (!r.aux_irq && !noaux) {
		if (replaced || !found.kbd_irq) {
			r.no_aux_irq = true;
			r.aux_irq = defaults.aux_irq;
			replaced = true;
		} else {
			r.aux_disabled = true;
		}
	}
	r.trusted = !replaced;
	return r;
}

} // namespace i8042_rules
