// The mouse device's protocol on plain values: a client's ring of motion
// entries, the PS/2, wheel and five-button packets built from it, the
// replies to PS/2 commands written by a program, the touchpad's relative
// motion and the tablet's scaling. drivers/input/mousedev.cpp applies
// them under its locks; the host tests check them as tables.
#pragma once

#include <varno/minmax.h>
#include <varno/types.h>

enum mousedev_emul : u8 {
	MOUSEDEV_EMUL_PS2 = 0,
	MOUSEDEV_EMUL_IMPS = 1,
	MOUSEDEV_EMUL_EXPS = 2,
};

// The packet being assembled from one input device's events.
struct mousedev_hw_data {
	int dx, dy, dz;
	int x, y;
	int abs_event;
	unsigned long buttons; // bit 0 left, 1 right, 2 middle, 3 side, 4 extra
};

struct mousedev_motion {
	int dx, dy, dz;
	unsigned long buttons;
};

inline constexpr unsigned int MOUSEDEV_PACKET_RING = 16;

inline constexpr u8 mousedev_imps_seq[6] = {0xf3, 200, 0xf3, 100, 0xf3, 80};
inline constexpr u8 mousedev_imex_seq[6] = {0xf3, 200, 0xf3, 200, 0xf3, 80};

// What one open file keeps of the stream: its motion ring, pointer
// position, the reply being read and the protocol. Guarded by the
// client's packet_lock.
struct mousedev_client_state {
	struct mousedev_motion packets[MOUSEDEV_PACKET_RING];
	unsigned int head, tail;
	int pos_x, pos_y;
	s8 ps2[6];
	u8 ready, buffer, bufsiz;
	u8 imexseq, impsseq;
	enum mousedev_emul mode;
	unsigned long last_buttons;
};

namespace mousedev_rules {

// The button bit of a key code, or -1 for a key that is no button.
constexpr int button_of_key(unsigned int code)
{
	switch (code) {
	case 330: case 256: case 272:
		return 0;
	case 331: case 257: case 273:
		return 1;
	case 258: case 277: case 332: case 274:
		return 2;
	case 259: case 278: case 275:
		return 3;
	case 260: case 276:
		return 4;
	}
	return -1;
}

// Adds one device packet to a client (the steps of notifying a reader);
// whether the client is ready afterwards.
constexpr bool add_packet(mousedev_client_state &c, const mousedev_hw_data &packet, unsigned long buttons, int xres,
			  int yres)
{
	mousedev_motion *p = &c.packets[c.head];
	// A button change after unread motion starts a new entry, unless
	// the ring is full: then the last entry keeps accumulating.
	if (c.ready && p->buttons != buttons) {
		const unsigned int new_head = (c.head + 1) % MOUSEDEV_PACKET_RING;
		if (new_head != c.tail) {
			c.head = new_head;
			p = &c.packets[new_head];
			*p = {};
		}
	}
	if (packet.abs_event) {
		p->dx += packet.x - c.pos_x;
		p->dy += packet.y - c.pos_y;
		c.pos_x = packet.x;
		c.pos_y = packet.y;
	}
	c.pos_x = clamp(c.pos_x + packet.dx, 0, xres);
	c.pos_y = clamp(c.pos_y + packet.dy, 0, yres);
	p->dx += packet.dx;
	p->dy += packet.dy;
	p->dz += packet.dz;
	p->buttons = buttons;
	if (p->dx || p->dy || p->dz || p->buttons != c.last_buttons)
		c.ready = 1;
	return c.ready;
}

// Builds the packet from the entry at the tail into ps2, taking what it
// sends off the entry's deltas; its length.
constexpr int build_packet(mousedev_client_state &c, s8 *ps2)
{
	mousedev_motion *p = &c.packets[c.tail];
	const int dx = clamp(p->dx, -127, 127);
	const int dy = clamp(p->dy, -127, 127);
	u8 first = 0x08 | (p->dx < 0 ? 0x10 : 0) | (p->dy < 0 ? 0x20 : 0) | (p->buttons & 0x07);
	p->dx -= dx;
	p->dy -= dy;
	int len = 3;
	switch (c.mode) {
	case MOUSEDEV_EMUL_EXPS: {
		const int dz = clamp(p->dz, -7, 7);
		p->dz -= dz;
		ps2[3] = static_cast<s8>((dz & 0x0f) | ((p->buttons & 0x18) << 1));
		len = 4;
		break;
	}
	case MOUSEDEV_EMUL_IMPS: {
		first |= ((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1);
		const int dz = clamp(p->dz, -127, 127);
		p->dz -= dz;
		ps2[3] = static_cast<s8>(dz);
		len = 4;
		break;
	}
	case MOUSEDEV_EMUL_PS2:
	default:
		first |= ((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1);
		p->dz = 0;
		break;
	}
	ps2[0] = static_cast<s8>(first);
	ps2[1] = static_cast<s8>(dx);
	ps2[2] = static_cast<s8>(dy);

	if (!p->dx && !p->dy && !p->dz) {
		if (c.tail == c.head) {
			c.ready = 0;
			c.last_buttons = p->buttons;
		} else {
			c.tail = (c.tail + 1) % MOUSEDEV_PACKET_RING;
		}
	}
	return len;
}

// Advances a switch sequence by one written byte; whether it completed.
constexpr bool advance_sequence(u8 &seq, const u8 (&want)[6], u8 byte)
{
	if (byte == want[seq]) {
		if (++seq == 6) {
			seq = 0;
			return true;
		}
	} else {
		seq = 0;
	}
	return false;
}

// Takes one byte a program wrote: follows the switch sequences and puts
// the whole reply into ps2 (replacing any not yet read).
constexpr void write_byte(mousedev_client_state &c, u8 byte)
{
	if (advance_sequence(c.imexseq, mousedev_imex_seq, byte))
		c.mode = MOUSEDEV_EMUL_EXPS;
	if (advance_sequence(c.impsseq, mousedev_imps_seq, byte))
		c.mode = MOUSEDEV_EMUL_IMPS;

	c.ps2[0] = static_cast<s8>(0xfa);
	switch (byte) {
	case 0xeb: // read data
		c.bufsiz = static_cast<u8>(build_packet(c, &c.ps2[1]) + 1);
		break;
	case 0xe9: // status request
		c.ps2[1] = 0x60;
		c.ps2[2] = 3;
		c.ps2[3] = static_cast<s8>(200);
		c.bufsiz = 4;
		break;
	case 0xf2: // get identifier
		c.ps2[1] = c.mode == MOUSEDEV_EMUL_EXPS ? 4 : (c.mode == MOUSEDEV_EMUL_IMPS ? 3 : 0);
		c.bufsiz = 2;
		break;
	case 0xff: // reset
		c.impsseq = c.imexseq = 0;
		c.mode = MOUSEDEV_EMUL_PS2;
		c.ps2[1] = static_cast<s8>(0xaa);
		c.ps2[2] = 0x00;
		c.bufsiz = 3;
		break;
	default:
		c.bufsiz = 1;
		break;
	}
	c.buffer = c.bufsiz;
}

// A read's share of the reply: builds a packet first when nothing is
// buffered and one is ready; copies up to count bytes to out; how many.
constexpr unsigned int read_reply(mousedev_client_state &c, u8 *out, unsigned int count)
{
	if (!c.buffer && c.ready) {
		c.bufsiz = static_cast<u8>(build_packet(c, c.ps2));
		c.buffer = c.bufsiz;
	}
	const unsigned int n = count < c.buffer ? count : c.buffer;
	const unsigned int from = static_cast<unsigned int>(c.bufsiz - c.buffer);
	for (unsigned int i = 0; i < n; i++)
		out[i] = static_cast<u8>(c.ps2[from + i]);
	c.buffer = static_cast<u8>(c.buffer - n);
	return n;
}

// The relative motion of a touchpad axis from the position two reports
// back, in 1/128 units carried over in *frac; size is the x axis's range.
constexpr int touchpad_delta(int value, int old_value, int size, int &frac)
{
	if (size == 0)
		size = 512;
	const int t = static_cast<int>(static_cast<long>(value - old_value) * 32768 / size) + frac;
	const int d = t / 128;
	frac = t - d * 128;
	return d;
}

// A tablet position scaled to the screen: x from the left, y from the
// bottom up (yres at the minimum, 0 at the maximum).
constexpr int tablet_x(int value, int minimum, int maximum, int xres)
{
	const int range = maximum - minimum;
	value = clamp(value, minimum, maximum);
	const int divisor = range ? range : (xres ? xres : 1);
	return static_cast<int>(static_cast<long>(value - minimum) * xres / divisor);
}

constexpr int tablet_y(int value, int minimum, int maximum, int yres)
{
	const int range = maximum - minimum;
	value = clamp(value, minimum, maximum);
	const int divisor = range ? range : (yres ? yres : 1);
	return yres - static_cast<int>(static_cast<long>(value - minimum) * yres / divisor);
}

} // namespace mousedev_rules
