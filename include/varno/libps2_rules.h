// The PS/2 command library's pure rules: the command encoding, the device
// replies, which first identifier bytes are keyboards', and how a byte is
// taken as an acknowledgement. drivers/input/serio/libps2.cpp applies them;
// the host tests check them as tables.
#pragma once

#include <varno/serio_rules.h>
#include <varno/types.h>

// Device replies.
inline constexpr u8 PS2_RET_BAT = 0xaa; // self-test passed
inline constexpr u8 PS2_RET_ACK = 0xfa;
inline constexpr u8 PS2_RET_NAK = 0xfe; // resend: the byte was refused
inline constexpr u8 PS2_RET_ERR = 0xfc;

// Commands whose handling differs.
inline constexpr int PS2_CMD_GETID = 0x02f2;
inline constexpr int PS2_CMD_RESET_BAT = 0x02ff;

namespace ps2_rules {

// First identifier bytes of keyboards.
constexpr bool is_keyboard_id(u8 id_byte)
{
	constexpr u8 keyboard_ids[] = {0xab, 0xac, 0x2b, 0x5d, 0x60, 0x47};
	for (u8 id : keyboard_ids)
		if (id == id_byte)
			return true;
	return false;
}

// What a byte received while an acknowledgement is awaited means: not an
// acknowledgement (-1), or the result of the byte sent (0 accepted, else
// the refusing reply). `nak_pending` is set after a resend reply (a
// following error reply then ends the byte), `waiting_id` while an
// identifier is asked for (some devices answer it without acknowledging).
constexpr int ack_result(u8 data, bool nak_pending, bool waiting_id)
{
	switch (data) {
	case PS2_RET_ACK:
		return 0;
	case PS2_RET_NAK:
		return PS2_RET_NAK;
	case PS2_RET_ERR:
		if (nak_pending)
			return PS2_RET_ERR;
		[[fallthrough]];
	case 0x00:
	case 0x03:
	case 0x04:
		return waiting_id ? 0 : -1;
	default:
		return -1;
	}
}

} // namespace ps2_rules
