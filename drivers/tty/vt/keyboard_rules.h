// The console keyboard's pure logic: decoding key-map entries, UTF-8
// output, PC scancode emulation, the modifier counts, typed character
// codes, dead-key composition, the keypad's editing keys, the checks of
// the keyboard ioctls and the edits of the packed function-string buffer.
// Freestanding and free of kernel state; keyboard.cpp calls these and the
// host tests prove them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <uapi/varno/kd.h>
#include <uapi/varno/keyboard.h>

namespace keyboard_rules {

// ---- Key-map entries ------------------------------------------------

// A stored entry at or above this is typed; below it is a code point.
inline constexpr uint16_t typed_base = 0xF000;

constexpr bool is_typed(uint16_t entry) { return entry >= typed_base; }
constexpr unsigned int entry_type(uint16_t entry) { return (entry >> 8) - 0xF0u; }
constexpr unsigned int entry_value(uint16_t entry) { return entry & 0xFFu; }
// The ioctl form and the stored form are each other's XOR with 0xF000.
constexpr uint16_t ioctl_form(uint16_t entry) { return static_cast<uint16_t>(entry ^ typed_base); }
constexpr uint16_t stored_form(uint16_t value) { return static_cast<uint16_t>(value ^ typed_base); }

// The highest value a set-entry ioctl accepts, per type 0..14.
inline constexpr unsigned int settable_types = 15;
inline constexpr uint8_t max_vals[settable_types] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10};

// Whether a set-entry value (ioctl form) may be stored: a typed value
// within its type's limit, or a Unicode value (high byte 15 or more) on a
// console in Unicode mode.
constexpr bool entry_value_valid(uint16_t value, bool unicode_mode)
{
	unsigned int type = value >> 8;
	if (type < settable_types)
		return (value & 0xFFu) <= max_vals[type];
	return unicode_mode;
}

// Entry 0 of a map made at run time; the rest of it is holes.
inline constexpr uint16_t allocated_map_marker = 0xF27E;
inline constexpr uint16_t stored_hole = stored_form(K_HOLE);

// What the get-entry ioctl answers (ioctl form). A Unicode entry reads as
// the hole outside Unicode mode; a missing map answers "no such map" at
// entry 0 and the hole elsewhere.
constexpr uint16_t get_entry_value(bool map_exists, uint16_t stored, unsigned int index, bool unicode_mode)
{
	if (!map_exists)
		return index ? K_HOLE : K_NOSUCHMAP;
	uint16_t v = ioctl_form(stored);
	if (!unicode_mode && (v >> 8) >= settable_types)
		return K_HOLE;
	return v;
}

// The map that the modifier set selects: held and one-shot modifiers,
// then flipped by the locks.
constexpr unsigned int effective_shift(unsigned int shift_state, unsigned int slockstate, unsigned int lockstate)
{
	return ((shift_state | slockstate) ^ lockstate) & 0xFFu;
}

// ---- Output bytes ---------------------------------------------------

// Up to four bytes, in order.
struct Bytes {
	uint8_t b[4];
	unsigned int n;
	constexpr void put(unsigned int v) { b[n++] = static_cast<uint8_t>(v); }
};

// UTF-8 of a 16-bit character, every one of them encoded: one byte
// below 0x80, two below 0x800, else three.
constexpr Bytes utf8_of_bmp(uint16_t c)
{
	Bytes out{};
	if (c < 0x80) {
		out.put(c);
	} else if (c < 0x800) {
		out.put(0xC0 | (c >> 6));
		out.put(0x80 | (c & 0x3F));
	} else {
		out.put(0xE0 | (c >> 12));
		out.put(0x80 | ((c >> 6) & 0x3F));
		out.put(0x80 | (c & 0x3F));
	}
	return out;
}

// UTF-8 of a code point; surrogates, U+FFFF and values past U+10FFFF
// give nothing.
constexpr Bytes to_utf8(uint32_t c)
{
	if (c < 0x10000) {
		if ((c >= 0xD800 && c < 0xE000) || c == 0xFFFF)
			return Bytes{};
		return utf8_of_bmp(static_cast<uint16_t>(c));
	}
	Bytes out{};
	if (c < 0x110000) {
		out.put(0xF0 | (c >> 18));
		out.put(0x80 | ((c >> 12) & 0x3F));
		out.put(0x80 | ((c >> 6) & 0x3F));
		out.put(0x80 | (c & 0x3F));
	}
	return out;
}

inline constexpr unsigned int keycode_pause = 119;
inline constexpr unsigned int keycode_sysrq = 99;
inline constexpr unsigned int keycode_left_alt = 56;
inline constexpr unsigned int keycode_right_alt = 100;

// The PC set-1 bytes a keycode gives in emulated raw mode. no_scancode is
// set when the table has none for it (the caller warns).
struct RawCode {
	Bytes bytes;
	bool no_scancode;
};

constexpr RawCode emulate_raw(unsigned int keycode, bool up, bool alt_held, const uint16_t *x86_keycodes)
{
	RawCode r{};
	unsigned int u = up ? 0x80 : 0;
	if (keycode == keycode_pause) {
		r.bytes.put(0xE1);
		r.bytes.put(0x1D | u);
		r.bytes.put(0x45 | u);
	} else if (keycode == 122 || keycode == 123) {
		if (!up)
			r.bytes.put(keycode == 122 ? 0xF2 : 0xF1);
	} else if (keycode == keycode_sysrq) {
		if (alt_held) {
			r.bytes.put(0x54 | u);
		} else {
			r.bytes.put(0xE0);
			r.bytes.put(0x2A | u);
			r.bytes.put(0xE0);
			r.bytes.put(0x37 | u);
		}
	} else if (keycode < 256) {
		uint16_t s = x86_keycodes[keycode];
		if (!s) {
			r.no_scancode = true;
		} else {
			if (s & 0x100)
				r.bytes.put(0xE0);
			r.bytes.put((s & 0x7F) | u);
		}
	}
	return r;
}

// The medium-raw bytes of a keycode: one below 128, else three.
constexpr Bytes medium_raw(unsigned int keycode, bool up)
{
	Bytes out{};
	unsigned int u = up ? 0x80 : 0;
	if (keycode < 128) {
		out.put(keycode | u);
	} else {
		out.put(u);
		out.put((0x80 | (keycode >> 7)) & 0xFF);
		out.put((0x80 | keycode) & 0xFF);
	}
	return out;
}

// ---- Modifiers ------------------------------------------------------

// How many held keys assert each modifier, and the bits of those held.
struct ShiftCounts {
	uint8_t down[kbd_modifier::count];
	unsigned int state;
};

// A modifier key pressed or released; caps shift counts as shift. True
// when the modifier's bit in the state changed.
constexpr bool shift_key(ShiftCounts &s, unsigned int value, bool up)
{
	if (value == kbd_modifier::caps_shift)
		value = 0;
	if (value >= kbd_modifier::count)
		return false;
	unsigned int old = s.state;
	if (up) {
		if (s.down[value])
			s.down[value]--;
	} else {
		s.down[value]++;
	}
	if (s.down[value])
		s.state |= 1u << value;
	else
		s.state &= ~(1u << value);
	return s.state != old;
}

// The counts recomputed from the held keys below 256 (key_down, 64 bits
// a word) and what the plain map says they are.
constexpr void compute_shift(ShiftCounts &s, const unsigned long *key_down, const uint16_t *plain_map)
{
	s = {};
	for (unsigned int k = 0; k < 256; k++) {
		if (!((key_down[k / 64] >> (k % 64)) & 1))
			continue;
		uint16_t sym = plain_map[k];
		if (!is_typed(sym))
			continue;
		unsigned int type = entry_type(sym);
		if (type != kbd_key_type::shift && type != kbd_key_type::slock)
			continue;
		unsigned int value = entry_value(sym);
		if (value == kbd_modifier::caps_shift)
			value = 0;
		if (value >= kbd_modifier::count)
			continue;
		s.down[value]++;
		s.state |= 1u << value;
	}
}

// One digit of a character code typed with a held modifier: values 0..9
// are decimal, 10..25 hexadecimal 0..15. npadch is -1 before the first.
constexpr int ascii_digit(int npadch, unsigned int value)
{
	unsigned int base = 10;
	if (value >= 10) {
		value -= 10;
		base = 16;
	}
	if (npadch == -1)
		return static_cast<int>(value);
	return static_cast<int>(static_cast<unsigned int>(npadch) * base + value);
}

// ---- Dead keys --------------------------------------------------------

// The six accents of the dead-key type.
inline constexpr uint32_t ret_diacr[6] = {'`', '\'', '^', '~', '"', ','};

// What a character after a pending dead key d becomes: the composed
// character; or, when nothing composes, the character itself with d
// emitted first (emit_pending). Entry has diacr, base and result members.
struct Composed {
	uint32_t ch;
	bool emit_pending;
};

template <typename Entry>
constexpr Composed combine_diacr(uint32_t d, uint32_t ch, const Entry *table, unsigned int size)
{
	if (d >= 0x2800 && d <= 0x28FF) {
		if (ch >= 0x2800 && ch <= 0x28FF)
			return {d | ch, false};
	} else {
		for (unsigned int i = 0; i < size; i++) {
			if (table[i].diacr == d && table[i].base == ch)
				return {table[i].result, false};
		}
	}
	if (ch == ' ' || ch == 0x2800 || ch == d)
		return {d, false};
	return {ch, true};
}

// ---- Keypad and cursor keys -----------------------------------------

inline constexpr char pad_chars[] = "0123456789+-*/\r,.?()#";
inline constexpr char app_map[] = "pqrstuvwxylSRQMnnmPQS";
inline constexpr char cur_chars[] = "BDCA";
inline constexpr unsigned int pad_enter = 14;

// A keypad key with num lock off: a function string, a cursor key, the
// "G" application sequence of the centre key, or nothing.
enum class PadEdit : uint8_t { none, fn, cur, centre };
struct PadKey {
	PadEdit kind;
	unsigned int value;
};

constexpr PadKey pad_edit(unsigned int value)
{
	switch (value) {
	case 0:
		return {PadEdit::fn, 21};
	case 1:
		return {PadEdit::fn, 23};
	case 3:
		return {PadEdit::fn, 25};
	case 7:
		return {PadEdit::fn, 20};
	case 9:
		return {PadEdit::fn, 24};
	case 15:
	case 16:
		return {PadEdit::fn, 22};
	case 2:
		return {PadEdit::cur, 0};
	case 4:
		return {PadEdit::cur, 1};
	case 6:
		return {PadEdit::cur, 2};
	case 8:
		return {PadEdit::cur, 3};
	case 5:
		return {PadEdit::centre, 0};
	default:
		return {PadEdit::none, 0};
	}
}

// ---- Consoles -------------------------------------------------------

// The console the decrement (step -1) or increment (+1) key goes to from
// start over 0..count-1 with wrap-around: the first allocated one, or
// start when none is.
template <typename Allocated>
constexpr int step_console(int start, int step, int count, Allocated allocated)
{
	for (int i = (start + step + count) % count; i != start; i = (i + step + count) % count) {
		if (allocated(i))
			return i;
	}
	return start;
}

// ---- Modes and LEDs ---------------------------------------------------

// Console keyboard modes (kbdmode) and the codes user programs use.
inline constexpr unsigned int mode_translate = 0, mode_medium_raw = 1, mode_raw = 2, mode_unicode = 3,
			      mode_off = 4;

constexpr int mode_code(unsigned int kbdmode)
{
	switch (kbdmode) {
	case mode_raw:
		return kb_mode_code::raw;
	case mode_medium_raw:
		return kb_mode_code::medium_raw;
	case mode_unicode:
		return kb_mode_code::unicode;
	case mode_off:
		return kb_mode_code::off;
	default:
		return kb_mode_code::translate;
	}
}

// The kbdmode of a mode code, -1 for none; the whole argument counts.
constexpr int mode_of_code(unsigned long code)
{
	switch (code) {
	case kb_mode_code::raw:
		return mode_raw;
	case kb_mode_code::translate:
		return mode_translate;
	case kb_mode_code::medium_raw:
		return mode_medium_raw;
	case kb_mode_code::unicode:
		return mode_unicode;
	case kb_mode_code::off:
		return mode_off;
	default:
		return -1;
	}
}

// The LEDs a keyboard shows; the kana flag has none.
inline constexpr unsigned long led_bits = LED_SCR | LED_NUM | LED_CAP;
// Set-LED-flags: flags in bits 0..2, defaults in bits 4..6.
constexpr bool led_flags_valid(unsigned long arg) { return !(arg & ~(led_bits | led_bits << 4)); }
// Set-LEDs shows a value 0..7 itself instead of the flags; any larger
// one, however wide, gives the flags back.
constexpr bool led_byte_shown(unsigned long led) { return !(led & ~led_bits); }

// ---- Sound --------------------------------------------------------------

// A tone or the bell: its frequency in Hz (0: off) and how many jiffies
// it lasts (0: until changed).
struct Tone {
	unsigned int hz;
	unsigned int ticks;
};

// KDSETSOUND: a divisor of the PIT clock (pit_rate Hz); 0 is off.
constexpr Tone sound_of(unsigned long divisor, unsigned long pit_rate)
{
	return {divisor ? static_cast<unsigned int>(pit_rate / divisor) : 0, 0};
}

// KDSETTONE: the divisor in the low 16 bits, the duration in ms in the
// next 16. A duration shorter than one jiffy, or no divisor, is silence.
constexpr Tone tone_of(unsigned long arg, unsigned long hz, unsigned long pit_rate)
{
	unsigned int ticks = static_cast<unsigned int>(hz * ((arg >> 16) & 0xFFFF) / 1000);
	unsigned long divisor = arg & 0xFFFF;
	return {ticks && divisor ? static_cast<unsigned int>(pit_rate / divisor) : 0, ticks};
}

// ---- Function-key strings ---------------------------------------------

inline constexpr unsigned int func_slots = 256;
inline constexpr size_t func_string_max = 511;

// The string table: slot pointers into one buffer holding the strings
// back to back in slot order, each NUL-terminated, followed by `left`
// free bytes.
struct FuncStrings {
	char **table;
	char *buf;
	size_t size;
	size_t left;
};

// What storing a string of length len in a slot needs.
struct FuncPlan {
	long delta; // change of the bytes in use
	unsigned int next; // first later slot holding a string, func_slots if none
	char *next_at; // its address, or the first free byte
	char *first_free;
	bool fits; // the buffer has room
	size_t new_size; // when it has not: the size of the buffer to make
};

constexpr size_t length_of(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

constexpr FuncPlan func_plan(const FuncStrings &f, unsigned int slot, size_t len)
{
	FuncPlan p{};
	const char *q = f.table[slot];
	p.first_free = f.buf + (f.size - f.left);
	p.next = func_slots;
	p.next_at = p.first_free;
	for (unsigned int j = slot + 1; j < func_slots; j++) {
		if (f.table[j]) {
			p.next = j;
			p.next_at = f.table[j];
			break;
		}
	}
	p.delta = q ? static_cast<long>(len) - static_cast<long>(length_of(q)) : static_cast<long>(len) + 1;
	p.fits = p.delta <= static_cast<long>(f.left);
	if (!p.fits) {
		size_t need = f.size - f.left + static_cast<size_t>(p.delta);
		size_t sz = 256;
		while (sz < need)
			sz *= 2;
		p.new_size = sz;
	}
	return p;
}

constexpr void copy_bytes(char *to, const char *from, size_t n)
{
	if (to < from) {
		for (size_t i = 0; i < n; i++)
			to[i] = from[i];
	} else {
		for (size_t i = n; i > 0; i--)
			to[i - 1] = from[i - 1];
	}
}

// Stores s (len bytes and a NUL) in the slot within the buffer; the plan
// must fit.
constexpr void func_store_in_place(FuncStrings &f, unsigned int slot, const char *s, size_t len, const FuncPlan &p)
{
	if (p.next < func_slots) {
		copy_bytes(p.next_at + p.delta, p.next_at, static_cast<size_t>(p.first_free - p.next_at));
		for (unsigned int k = p.next; k < func_slots; k++) {
			if (f.table[k])
				f.table[k] += p.delta;
		}
	}
	if (!f.table[slot])
		f.table[slot] = p.next_at;
	f.left -= static_cast<size_t>(p.delta);
	copy_bytes(f.table[slot], s, len);
	f.table[slot][len] = 0;
}

// Stores s in the slot, moving every string to buf (p.new_size bytes) on
// the way; returns the old buffer, for the caller to free.
constexpr char *func_store_rebased(FuncStrings &f, unsigned int slot, const char *s, size_t len, const FuncPlan &p,
				   char *buf)
{
	char *old = f.buf;
	if (!f.table[slot])
		f.table[slot] = p.next_at;
	size_t head = static_cast<size_t>(p.next_at - old);
	copy_bytes(buf, old, head);
	for (unsigned int k = 0; k < p.next && k < func_slots; k++) {
		if (f.table[k])
			f.table[k] = buf + (f.table[k] - old);
	}
	if (p.first_free > p.next_at) {
		copy_bytes(buf + head + p.delta, p.next_at, static_cast<size_t>(p.first_free - p.next_at));
		for (unsigned int k = p.next; k < func_slots; k++) {
			if (f.table[k])
				f.table[k] = buf + (f.table[k] - old) + p.delta;
		}
	}
	f.left = f.left - static_cast<size_t>(p.delta) + p.new_size - f.size;
	f.size = p.new_size;
	f.buf = buf;
	copy_bytes(f.table[slot], s, len);
	f.table[slot][len] = 0;
	return old;
}

// Copies at most 511 characters of a slot's string and a NUL into out
// (512 bytes); true when the string was longer.
constexpr bool func_get(const FuncStrings &f, unsigned int slot, char *out)
{
	const char *p = f.table[slot];
	size_t i = 0;
	if (p) {
		for (; i < func_string_max && p[i]; i++)
			out[i] = p[i];
	}
	out[i] = 0;
	return p && p[i];
}

} // namespace keyboard_rules
