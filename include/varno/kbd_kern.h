// Each console's keyboard state and what the console code, the ioctls and
// SysRq ask of the keyboard. Console numbers are 0-based.
//
// Lock order: kbd_event_lock, then led_lock (keyboard.cpp).
#pragma once

#include <uapi/varno/kd.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct input_handler;
struct pid;
struct kbd_repeat;
struct kbentry;
struct kbkeycode;
struct kbsentry;
struct tty_struct;

// Bit numbers of the LED_* masks in kbd_struct.ledflagstate, the flag
// numbers of vt_get_leds.
namespace kbd_led {
inline constexpr unsigned int scroll_lock = __builtin_ctz(LED_SCR);
inline constexpr unsigned int num_lock = __builtin_ctz(LED_NUM);
inline constexpr unsigned int caps_lock = __builtin_ctz(LED_CAP);
} // namespace kbd_led

// Bits of kbd_struct.modeflags.
namespace kbd_modeflag {
inline constexpr unsigned int application_keypad = 0;
inline constexpr unsigned int cursor_keys = 1;
inline constexpr unsigned int auto_repeat = 2;
inline constexpr unsigned int crlf = 3;
inline constexpr unsigned int meta_esc = 4;
} // namespace kbd_modeflag

// A bit field is written by rewriting its whole byte, so the fields that
// share a byte share their lock: ledmode and ledflagstate in one byte and
// default_ledflagstate alone in the next are led_lock's (the key path
// takes it inside kbd_event_lock for its lock toggles); kbdmode and
// modeflags start a byte of their own and are kbd_event_lock's.
struct kbd_struct {
	unsigned char lockstate; // kbd_event_lock; modifiers latched by lock keys
	unsigned char slockstate; // kbd_event_lock; one-shot modifiers until the next key
	unsigned char ledmode : 1; // led_lock; 1: the LEDs show ledioctl, not the flags
	unsigned char ledflagstate : 4; // led_lock; LED_* bits, bit 3 kana
	unsigned char default_ledflagstate : 4; // led_lock
	unsigned char : 0;
	unsigned char kbdmode : 3; // kbd_event_lock; keyboard_rules::mode_*
	unsigned char modeflags : 5; // kbd_event_lock; kbd_modeflag bits
};

// The process the spawn-console key signals.
struct vt_spawn_console {
	spinlock_t lock;
	struct pid *pid; // counted reference, or null
	int sig;
};

extern "C" {
extern struct kbd_struct kbd_table[];
// The input handler "kbd", registered by kbd_init.
extern struct input_handler kbd_handler;
extern struct vt_spawn_console vt_spawn_con;
// The console default for UTF-8 (vt.cpp).
extern int default_utf8;

int kbd_init(void);
void kd_mksound(unsigned int hz, unsigned int ticks);
int kbd_rate(struct kbd_repeat *rep);
void compute_shiftstate(void);
int getledstate(void);
void setledstate(struct kbd_struct *kb, unsigned long led);
void set_leds(void);
int vt_get_leds(int console, int flag);
void vt_set_led_state(int console, int leds);
void vt_kbd_con_stop(int console);
void vt_kbd_con_start(int console);
void vt_reset_keyboard(int console);
void vt_reset_unicode(int console);
int vt_get_shift_state(void);
int vt_get_kbd_mode_bit(int console, int bit);
void vt_set_kbd_mode_bit(int console, int bit);
void vt_clr_kbd_mode_bit(int console, int bit);
// Queues the foreground console's secure-attention work (the SAK key and
// SysRq's sak).
void vt_queue_SAK(void);

// The keyboard ioctls; perm says the caller may change the console.
int vt_do_diacrit(unsigned int cmd, void __user *udp, int perm);
int vt_do_kdskbmode(int console, unsigned long arg);
int vt_do_kdskbmeta(int console, unsigned long arg);
int vt_do_kbkeycode_ioctl(int cmd, struct kbkeycode __user *user_kbkc, int perm);
int vt_do_kdsk_ioctl(int cmd, struct kbentry __user *user_kbe, int perm, int console);
int vt_do_kdgkb_ioctl(int cmd, struct kbsentry __user *user_kdgkb, int perm);
int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm);
int vt_do_kdgkbmode(int console);
int vt_do_kdgkbmeta(int console);
}
