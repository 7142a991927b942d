// SysRq decisions on plain values: which slot of the key table a
// character names, whether the enable mask lets a keyboard run an action,
// which slots the help line lists, and the bound on a reset-sequence
// keycode. drivers/tty/sysrq.cpp applies them; the host tests check them
// as tables.
#pragma once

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
