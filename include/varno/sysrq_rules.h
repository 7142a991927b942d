// SysRq decisions on plain values: which slot of the key table a
// character names, whether the enable mask lets a keyboard run an action,
// which slots the help line lists, the bound on a reset-sequence keycode,
// the keyboard's character table, and the keyboard filter's steps over a
// keyboard's state (Alt+SysRq mode and the reset key sequence).
// drivers/tty/sysrq.cpp applies them; the host tests check them as tables.
#pragma once

#include <varno/input_rules.h>
#include <varno/types.h>

// The classes of action that kernel.sysrq can allow one by one. 0 forbids
// every action from a keyboard, 1 allows them all; other values are an OR
// of these bits.
namespace sysrq_enable {
inline constexpr int loglevel = 0x2;
inline constexpr int keyboard = 0x4;
inline constexpr int debug_dump = 0x8;
inline constexpr int sync = 0x10;
inline constexpr int remount_ro = 0x20;
inline constexpr int signal = 0x40;
inline constexpr int reboot = 0x80;
inline constexpr int rt_nice = 0x100;
// The mask kernel.sysrq starts with.
inline constexpr int initial = 438;
static_assert(initial == (loglevel | keyboard | sync | remount_ro | reboot | rt_nice));
} // namespace sysrq_enable

// Slots 0..9 hold the digits, 10..35 the lower-case letters.
inline constexpr int SYSRQ_KEY_TABLE_SIZE = 36;

// The slot of a key character, or -1 for a character that has none.
constexpr int sysrq_key_slot(int key)
{
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key - 'a' + 10;
	return -1;
}

// SysRq is on while kernel.sysrq is nonzero or the boot option forces it.
constexpr bool sysrq_is_on(int enabled, bool always_enabled) { return enabled != 0 || always_enabled; }

// Whether a keyboard (or a console line) may run an action of the
// enable class `enable_mask`. An action of class 0 runs only when every
// action is allowed.
constexpr bool sysrq_action_allowed(int enabled, bool always_enabled, int enable_mask)
{
	return always_enabled || enabled == 1 || (enabled & enable_mask) != 0;
}

// The help line names an action once, at the first slot it fills: true
// when slot `slot` holds an action that no earlier slot holds.
template <typename Op>
constexpr bool sysrq_help_lists_slot(Op *const *table, int slot)
{
	if (!table[slot])
		return false;
	for (int earlier = 0; earlier < slot; earlier++) {
		if (table[earlier] == table[slot])
			return false;
	}
	return true;
}

// A reset sequence names at most this many keys, each a keycode no
// greater than the last key code.
inline constexpr unsigned int SYSRQ_RESET_SEQ_MAX = 20;
inline constexpr unsigned long SYSRQ_KEYCODE_MAX = 767;

constexpr bool sysrq_reset_seq_key_valid(unsigned long keycode) { return keycode <= SYSRQ_KEYCODE_MAX; }

static_assert(SYSRQ_KEYCODE_MAX == input_max::key);

// ---------------------------------------------------------------------
// The keyboard

// Keycode to the character of its key on a plain keyboard, for the key
// pressed while Alt+SysRq is held; 0 for a key with no character.
struct SysrqXlate {
	unsigned char chars[SYSRQ_KEYCODE_MAX + 1];
	constexpr unsigned char operator[](unsigned int code) const
	{
		return code <= SYSRQ_KEYCODE_MAX ? chars[code] : 0;
	}
};
static_assert(sizeof(SysrqXlate) == 768);

inline constexpr SysrqXlate sysrq_xlate = [] {
	SysrqXlate t{};
	auto row = [&t](unsigned int first, const char *text) {
		for (unsigned int i = 0; text[i]; i++)
			t.chars[first + i] = static_cast<unsigned char>(text[i]);
	};
	t.chars[1] = 0x1b;
	row(2, "1234567890-=");
	t.chars[14] = 0x7f;
	t.chars[15] = 0x09;
	row(16, "qwertyuiop[]");
	t.chars[28] = 0x0d;
	row(30, "asdfghjkl;'`");
	row(43, "\\zxcvbnm,./");
	t.chars[55] = '*';
	t.chars[57] = ' ';
	for (unsigned int i = 0; i < 10; i++)
		t.chars[59 + i] = static_cast<unsigned char>(0x81 + i);
	row(71, "789-456+1230");
	t.chars[83] = 0x7f;
	t.chars[86] = 0x8b;
	t.chars[87] = 0x8c;
	t.chars[98] = 0x0d;
	t.chars[100] = '/';
	return t;
}();

// Words of a map with one bit per keycode (key_down, reset_keybit).
inline constexpr unsigned int SYSRQ_KEY_WORDS = input_rules::words_for(SYSRQ_KEYCODE_MAX);

constexpr bool sysrq_key_bit(const unsigned long *map, unsigned int code)
{
	return code <= SYSRQ_KEYCODE_MAX && input_rules::bit_is_set(map, code);
}

constexpr void sysrq_set_key_bit(unsigned long *map, unsigned int code, bool on)
{
	if (code > SYSRQ_KEYCODE_MAX)
		return;
	const unsigned long bit = 1UL << (code % input_rules::bits_per_word);
	if (on)
		map[code / input_rules::bits_per_word] |= bit;
	else
		map[code / input_rules::bits_per_word] &= ~bit;
}

// What the filter does with one key event, beyond changing the state.
struct SysrqKeyVerdict {
	bool suppress;     // hidden from the handlers after the filter
	bool clear_sysrq;  // the device's SysRq key is to count as never pressed
	bool run_action;   // dispatch action_key, subject to the enable mask
	int action_key;
	bool idle;         // not in SysRq mode after the event
	bool queue_replay; // SysRq mode has just ended
};

// Alt+SysRq mode of one keyboard for one key event (value 0 release,
// 1 press, 2 repeat). State has the fields alt, alt_use, active,
// need_reinject and key_down of the keyboard's filter state. A key held
// before the mode began keeps its release: that bit of key_down is
// cleared and the release passes. key_down itself records the keys seen
// outside the mode; sysrq_record_key does that once the event is idle.
template <typename State>
constexpr SysrqKeyVerdict sysrq_key_step(State &s, unsigned int code, int value)
{
	SysrqKeyVerdict v{};
	const bool was_active = s.active;
	switch (code) {
	case input_code::key_leftalt:
	case input_code::key_rightalt:
		if (!value) {
			if (s.active && code == s.alt_use)
				s.active = false;
			s.alt = 0;
		} else if (value != 2) {
			s.alt = code;
			s.need_reinject = false;
		}
		break;
	case input_code::key_sysrq:
		if (value == 1 && s.alt != 0) {
			s.active = true;
			s.alt_use = s.alt;
			s.need_reinject = true;
		}
		v.clear_sysrq = s.active;
		break;
	default:
		if (s.active && value == 1) {
			s.need_reinject = false;
			v.run_action = true;
			v.action_key = sysrq_xlate[code];
		}
		break;
	}
	v.suppress = s.active;
	v.idle = !s.active;
	v.queue_replay = was_active && !s.active;
	if (s.active && value == 0 && sysrq_key_bit(s.key_down, code)) {
		sysrq_set_key_bit(s.key_down, code, false);
		v.suppress = false;
	}
	return v;
}

// Records a key seen outside SysRq mode: held on a press or repeat, not
// on a release.
template <typename State>
constexpr void sysrq_record_key(State &s, unsigned int code, int value)
{
	sysrq_set_key_bit(s.key_down, code, value != 0);
}

// Rebuilds a keyboard's view of the reset sequence from the first `len`
// keys of `seq` (stopping early at a 0 or a keycode past the last): the
// set of its keys, their count, and how many are held now. A sequence
// already held when the view changes must be released first. The view
// starts empty each time, so that a shorter new sequence leaves no key
// of the old one behind.
template <typename State>
constexpr void sysrq_parse_reset_sequence(State &s, const unsigned short *seq, unsigned int len, unsigned int version)
{
	for (unsigned long &word : s.reset_keybit)
		word = 0;
	s.reset_seq_len = 0;
	s.reset_seq_cnt = 0;
	for (unsigned int i = 0; i < len && i < SYSRQ_RESET_SEQ_MAX; i++) {
		const unsigned int key = seq[i];
		if (key == input_code::key_reserved || !sysrq_reset_seq_key_valid(key))
			break;
		if (sysrq_key_bit(s.reset_keybit, key))
			continue;
		sysrq_set_key_bit(s.reset_keybit, key, true);
		s.reset_seq_len++;
		if (sysrq_key_bit(s.key_down, key))
			s.reset_seq_cnt++;
	}
	s.reset_canceled = s.reset_seq_cnt != 0;
	s.reset_seq_version = version;
}

// What the reset detector asks of the keyboard's reset timer.
enum class SysrqResetStep {
	none,
	stop_timer, // the sequence is broken: a pending delayed reset is off
	complete,   // every key of the sequence is held, none other since
};

// The reset-sequence detector for a key event seen outside SysRq mode.
// State has reset_keybit, reset_seq_len, reset_seq_cnt and reset_canceled.
// An empty sequence never completes; a release never takes the count of
// held keys below 0 (a sequence key pressed in SysRq mode was never
// counted).
template <typename State>
constexpr SysrqResetStep sysrq_detect_reset_sequence(State &s, unsigned int code, int value)
{
	if (!sysrq_key_bit(s.reset_keybit, code)) {
		if (value && s.reset_seq_cnt) {
			s.reset_canceled = true;
			return SysrqResetStep::stop_timer;
		}
		return SysrqResetStep::none;
	}
	if (value == 0) {
		if (s.reset_seq_cnt && --s.reset_seq_cnt == 0)
			s.reset_canceled = false;
		return SysrqResetStep::stop_timer;
	}
	if (value == 1) {
		s.reset_seq_cnt++;
		if (s.reset_seq_len && s.reset_seq_cnt == s.reset_seq_len && !s.reset_canceled)
			return SysrqResetStep::complete;
	}
	return SysrqResetStep::none;
}
