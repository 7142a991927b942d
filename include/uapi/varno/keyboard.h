// The console keyboard's tables as user programs see them: sizes, the
// key types of a key-map entry and the modifier numbers.
#pragma once

#include <varno/types.h>

// Keycodes a map covers, maps, function-string slots and accent entries.
inline constexpr unsigned int NR_KEYS = 256;
inline constexpr unsigned int MAX_NR_KEYMAPS = 256;
inline constexpr unsigned int MAX_NR_FUNC = 256;
inline constexpr unsigned int MAX_DIACR = 256;

// The type of a key-map entry in ioctl form: its high byte. A high byte of
// 15 or more marks a Unicode entry (stored form below 0xF000).
namespace kbd_key_type {
inline constexpr u8 self = 0; // a character of the console's 8-bit set
inline constexpr u8 fn = 1; // a function-key string
inline constexpr u8 spec = 2; // a special function
inline constexpr u8 pad = 3; // a keypad key
inline constexpr u8 dead = 4; // a dead key from the six accents
inline constexpr u8 cons = 5; // switch to a console
inline constexpr u8 cur = 6; // a cursor key
inline constexpr u8 shift = 7; // a modifier
inline constexpr u8 meta = 8; // a meta character
inline constexpr u8 ascii = 9; // a digit of a typed character code
inline constexpr u8 lock = 10; // a modifier lock
inline constexpr u8 letter = 11; // a letter, which caps lock shifts
inline constexpr u8 slock = 12; // a one-shot modifier
inline constexpr u8 dead2 = 13; // a dead key for any character
inline constexpr u8 brl = 14; // a braille dot
inline constexpr u8 ignore = 15;
} // namespace kbd_key_type

// Modifier numbers (values of modifier keys) and the map-index bits they
// set; caps shift acts as shift.
namespace kbd_modifier {
inline constexpr u8 shift = 0;
inline constexpr u8 altgr = 1;
inline constexpr u8 ctrl = 2;
inline constexpr u8 alt = 3;
inline constexpr u8 caps_shift = 8;
inline constexpr unsigned int count = 9;
} // namespace kbd_modifier

// An entry in ioctl form from its type and value.
constexpr u16 kbd_entry(u8 type, u8 value) { return static_cast<u16>(type << 8 | value); }

// The hole (does nothing), the "no such map" answer of entry 0, the
// secure-attention special function.
inline constexpr u16 K_HOLE = kbd_entry(kbd_key_type::spec, 0);
inline constexpr u16 K_NOSUCHMAP = kbd_entry(kbd_key_type::spec, 127);
inline constexpr u16 K_SAK = kbd_entry(kbd_key_type::spec, 15);
