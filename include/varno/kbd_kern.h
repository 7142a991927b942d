// Each console's keyboard state and what the console code, the ioctls and
// SysRq ask of the keyboard. Console numbers are 0-based.
//
// Lock order: kbd_event_lock, then led_lock (keyboard.cpp).
#pragma once

#include <varno/spinlock_types.h>
#include <varno/types.h>

struct input_handler;
struct pid;
struct kbd_repeat;
struct kbentry;
struct kbkeycode;
struct kbsentry;
struct tty_struct;

// Bits of kbd_struct.ledflagstate (and of the LED bytes).
namespace kbd_led {
inline constexpr unsigned int scroll_lock = 0;
inline constexpr unsigned int num_lock = 1;
inline constexpr unsigned int caps_lock = 2;
inline constexpr unsigned int kana_lock = 3;
} // namespace kbd_led

// Bits of kbd_struct.modeflags.
namespace kbd_modeflag {
inline constexpr unsigned int application_keypad = 0;
inline constexpr unsigned int cursor_keys = 1;
inline constexpr unsigned int auto_repeat = 2;
inline constexpr unsigned int crlf = 3;
inline constexpr unsigned int meta_esc = 4;
} // namespace kbd_modeflag

struct kbd_struct {
	unsigned char lockstate; // modifiers latched by lock keys
	unsigned char slockstate; // one-shot modifiers until the next key
	unsigned char ledmode : 1; // 1: the LEDs show ledioctl, not the flags
	unsigned char ledflagstate : 4; // led_lock, or kbd_event_lock on the key path
	unsigned char default_ledflagstate : 4; // led_lock
	unsigned char kbdmode : 3; // keyboard_rules::mode_*
	unsigned char modeflags : 5; // kbd_modeflag bits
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
void setledstate(struct kbd_struct *kb, unsigned int led);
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

// The keyboard ioctls; perm says the caller may change the console.
int vt_do_diacrit(unsigned int cmd, void __user *udp, int perm);
int vt_do_kdskbmode(int console, unsigned int arg);
int vt_do_kdskbmeta(int console, unsigned int arg);
int vt_do_kbkeycode_ioctl(int cmd, struct kbkeycode __user *user_kbkc, int perm);
int vt_do_kdsk_ioctl(int cmd, struct kbentry __user *user_kbe, int perm, int console);
int vt_do_kdgkb_ioctl(int cmd, struct kbsentry __user *user_kdgkb, int perm);
int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm);
int vt_do_kdgkbmode(int console);
int vt_do_kdgkbmeta(int console);
}
