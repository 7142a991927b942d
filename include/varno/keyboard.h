// The console keyboard's shared tables and its notifier chain. The maps,
// the accent table and the function strings are changed only under
// kbd_event_lock (keyboard.cpp), which the key path holds while it reads
// them.
#pragma once

#include <uapi/varno/kd.h>
#include <uapi/varno/keyboard.h>
#include <varno/types.h>

struct notifier_block;
struct vc_data;

// What a keyboard notifier callback is handed.
struct keyboard_notifier_param {
	struct vc_data *vc;
	int down; // 1 press, 2 repeat, 0 release
	int shift; // the effective modifier set
	int ledstate; // the console's LED flags
	unsigned int value; // keycode or keysym, by event
};

// Events of the keyboard notifier chain. A callback that returns
// NOTIFY_STOP on keycode, unicode or keysym suppresses the normal action.
namespace keyboard_event {
inline constexpr unsigned long keycode = 1; // value: the keycode, before translation
inline constexpr unsigned long unbound_keycode = 2; // no map, or keycode stopped
inline constexpr unsigned long unicode = 3; // value: the Unicode entry
inline constexpr unsigned long keysym = 4; // value: the typed entry
inline constexpr unsigned long post_keysym = 5; // after the handler ran
} // namespace keyboard_event

extern "C" {
// The default tables (defkeymap.cpp) and the shared state built on them.
extern u16 plain_map[NR_KEYS], shift_map[NR_KEYS], altgr_map[NR_KEYS], ctrl_map[NR_KEYS],
	shift_ctrl_map[NR_KEYS], alt_map[NR_KEYS], ctrl_alt_map[NR_KEYS];
extern u16 *key_maps[MAX_NR_KEYMAPS];
extern unsigned int keymap_count;
extern char func_buf[];
extern char *funcbufptr;
extern unsigned int funcbufsize;
extern unsigned int funcbufleft;
extern char *func_table[MAX_NR_FUNC];
extern struct kbdiacruc accent_table[MAX_DIACR];
extern unsigned int accent_table_size;
extern const u16 x86_keycodes[256];

int register_keyboard_notifier(struct notifier_block *nb);
int unregister_keyboard_notifier(struct notifier_block *nb);
}
