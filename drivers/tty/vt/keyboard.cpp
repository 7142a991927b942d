// The console keyboard: the input handler "kbd", attached to every device
// that can produce keys or sounds, turns key events into bytes in the
// foreground console's input by that console's keyboard mode, the shared
// key maps, the modifier and lock state, dead keys and the function-key
// strings; it drives the keyboards' LEDs, the bell and the auto-repeat
// rate; and it serves the keyboard half of the console ioctls.
//
// Lock order: kbd_event_lock, then led_lock. kbd_event_lock serialises key
// events (taken plain: the input core delivers with interrupts off) with
// the ioctls (which save and disable interrupts); it guards the maps, the
// accent table, the function strings and every console's kbdmode,
// modeflags, lockstate and slockstate. led_lock guards ledmode,
// ledioctl and every change of the LED flags and their defaults, the key
// path's toggles included: those fields share bytes (kbd_kern.h).
#include <varno/capability.h>
#include <varno/console_struct.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/input.h>
#include <varno/err.h>
#include <varno/interrupt.h>
#include <varno/jiffies.h>
#include <varno/kbd_kern.h>
#include <varno/lockdep.h>
#include <varno/keyboard.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/reboot.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/tty.h>
#include <varno/tty_flip.h>
#include <varno/uaccess.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>
#include <varno/bitops.h>
#include <varno/dump_stack.h>
#include <asm/irq_regs.h>
#include <asm/kdebug.h>
#include <asm/setup.h>

#include <varno/consolemap.h>
#include "keyboard_rules.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "keyboard."

namespace kr = keyboard_rules;

extern "C" {
constinit struct kbd_struct kbd_table[MAX_NR_CONSOLES];
constinit struct vt_spawn_console vt_spawn_con = {__SPIN_LOCK_UNLOCKED(vt_spawn_con.lock), nullptr, 0};
}

namespace {

DEFINE_SPINLOCK(kbd_event_lock);
DEFINE_SPINLOCK(led_lock);
ATOMIC_NOTIFIER_HEAD(keyboard_notifier_list);

// The state of the key path, shared by all consoles and keyboards;
// kbd_event_lock.
constinit struct kbd_struct *kbd = kbd_table;
constinit unsigned long key_down[input_words(input_max::key)];
constinit kr::ShiftCounts shift_counts;
constinit bool rep;
constinit int npadch = -1;
constinit u32 diacr;
constinit bool dead_key_next;

// The byte last sent to the LEDs (0xFF: none yet), written by the tasklet
// alone; and the byte the set-LEDs ioctl chose, under led_lock.
constinit unsigned char ledstate = 0xFF;
constinit unsigned char ledioctl;

constinit unsigned int brl_timeout = 300;
constinit unsigned int brl_nbchords = 1;

// Set by kbd_init; before it no timer may be armed.
constinit bool kbd_started;
struct timer_list kd_mksound_timer;

int input_handler_for_each_handle_kbd(void *data, int (*fn)(struct input_handle *, void *))
{
	return input_handler_for_each_handle(&kbd_handler, data, fn);
}

bool vc_kbd_mode(const struct kbd_struct *kb, unsigned int bit) { return (kb->modeflags >> bit) & 1; }
bool vc_kbd_led(const struct kbd_struct *kb, unsigned int bit) { return (kb->ledflagstate >> bit) & 1; }
void set_vc_kbd_mode(struct kbd_struct *kb, unsigned int bit) { kb->modeflags |= 1u << bit; }
void clr_vc_kbd_mode(struct kbd_struct *kb, unsigned int bit) { kb->modeflags &= ~(1u << bit); }

// Changes of the LED flags; led_lock.
void set_vc_kbd_led_locked(struct kbd_struct *kb, unsigned int bit)
{
	lockdep_assert_held(&led_lock);
	kb->ledflagstate |= 1u << bit;
}

void clr_vc_kbd_led_locked(struct kbd_struct *kb, unsigned int bit)
{
	lockdep_assert_held(&led_lock);
	kb->ledflagstate &= ~(1u << bit);
}

void chg_vc_kbd_led_locked(struct kbd_struct *kb, unsigned int bit)
{
	lockdep_assert_held(&led_lock);
	kb->ledflagstate ^= 1u << bit;
}

// The key path's lock toggles: kbd_event_lock is held and interrupts are
// off, so led_lock nests plainly inside it.
enum class LedChange : u8 { set, clear, toggle };

void change_kbd_led(unsigned int bit, LedChange how)
{
	lockdep_assert_held(&kbd_event_lock);
	SpinLockGuard guard(led_lock);
	switch (how) {
	case LedChange::set:
		set_vc_kbd_led_locked(kbd, bit);
		return;
	case LedChange::clear:
		clr_vc_kbd_led_locked(kbd, bit);
		return;
	case LedChange::toggle:
		chg_vc_kbd_led_locked(kbd, bit);
		return;
	}
}

unsigned int initial_kbdmode() { return default_utf8 ? kr::mode_unicode : kr::mode_translate; }

// ---- Devices --------------------------------------------------------

// A device behind the PC keyboard controller that reports its scancodes.
bool hw_raw(const struct input_dev *dev)
{
	return test_bit(input_ev::msc, dev->evbit) && test_bit(input_code::msc_raw, dev->mscbit) &&
	       dev->id.bustype == input_code::bus_i8042 && dev->id.vendor == 0x0001 && dev->id.product == 0x0001;
}

inline constexpr unsigned int snd_bell = 1, snd_tone = 2;

int kd_sound_helper(struct input_handle *handle, void *data)
{
	unsigned int hz = *static_cast<unsigned int *>(data);
	struct input_dev *dev = handle->dev;
	if (test_bit(input_ev::snd, dev->evbit)) {
		if (test_bit(snd_tone, dev->sndbit)) {
			input_inject_event(handle, input_ev::snd, snd_tone, static_cast<int>(hz));
			if (hz)
				return 0;
		}
		if (test_bit(snd_bell, dev->sndbit))
			input_inject_event(handle, input_ev::snd, snd_bell, hz ? 1 : 0);
	}
	return 0;
}

void kd_nosound(unsigned long)
{
	unsigned int zero = 0;
	input_handler_for_each_handle_kbd(&zero, kd_sound_helper);
}

} // namespace

// ---- Emitting bytes -------------------------------------------------

namespace {

void put_queue(struct vc_data *vc, int ch)
{
	tty_insert_flip_char(&vc->port, static_cast<unsigned char>(ch), TTY_NORMAL);
	tty_schedule_flip(&vc->port);
}

void puts_queue(struct vc_data *vc, const char *cp)
{
	while (*cp) {
		tty_insert_flip_char(&vc->port, static_cast<unsigned char>(*cp), TTY_NORMAL);
		cp++;
	}
	tty_schedule_flip(&vc->port);
}

void put_bytes(struct vc_data *vc, const kr::Bytes &b)
{
	for (unsigned int i = 0; i < b.n; i++)
		put_queue(vc, b.b[i]);
}

void to_utf8(struct vc_data *vc, u32 c) { put_bytes(vc, kr::to_utf8(c)); }

// A character in the console's mode: UTF-8, or its 8-bit form if any.
void put_char_in_mode(struct vc_data *vc, u32 c)
{
	if (kbd->kbdmode == kr::mode_unicode) {
		to_utf8(vc, c);
		return;
	}
	int byte = conv_uni_to_8bit(c);
	if (byte != -1)
		put_queue(vc, byte);
}

void applkey(struct vc_data *vc, int key, char mode)
{
	char buf[] = {0x1B, mode ? 'O' : '[', static_cast<char>(key), 0};
	puts_queue(vc, buf);
}

// ---- Shift state ------------------------------------------------------

void do_compute_shiftstate()
{
	lockdep_assert_held(&kbd_event_lock);
	kr::compute_shift(shift_counts, key_down, plain_map);
}

// ---- Characters and dead keys -------------------------------------------

u32 handle_diacr(struct vc_data *vc, u32 ch)
{
	u32 d = diacr;
	diacr = 0;
	kr::Composed r = kr::combine_diacr(d, ch, accent_table, accent_table_size);
	if (r.emit_pending)
		put_char_in_mode(vc, d);
	return r.ch;
}

void k_unicode(struct vc_data *vc, u32 value, char up_flag)
{
	if (up_flag)
		return;
	if (diacr)
		value = handle_diacr(vc, value);
	if (dead_key_next) {
		dead_key_next = false;
		diacr = value;
		return;
	}
	put_char_in_mode(vc, value);
}

void k_deadunicode(struct vc_data *vc, u32 value, char up_flag)
{
	if (up_flag)
		return;
	diacr = diacr ? handle_diacr(vc, value) : value;
}

// ---- Special functions --------------------------------------------------

void fn_null(struct vc_data *) { do_compute_shiftstate(); }

void fn_enter(struct vc_data *vc)
{
	if (diacr) {
		put_char_in_mode(vc, diacr);
		diacr = 0;
	}
	put_queue(vc, 13);
	if (vc_kbd_mode(kbd, kbd_modeflag::crlf))
		put_queue(vc, 10);
}

void fn_show_ptregs(struct vc_data *)
{
	struct pt_regs *regs = get_irq_regs();
	if (regs)
		show_regs(regs);
}

void fn_show_mem(struct vc_data *) { show_mem(0); }

void fn_show_state(struct vc_data *) { show_state_filter(0); }

void fn_send_intr(struct vc_data *vc)
{
	tty_insert_flip_char(&vc->port, 0, TTY_BREAK);
	tty_schedule_flip(&vc->port);
}

void fn_lastcons(struct vc_data *) { set_console(last_console); }

void fn_caps_toggle(struct vc_data *)
{
	if (!rep)
		change_kbd_led(kbd_led::caps_lock, LedChange::toggle);
}

void fn_bare_num(struct vc_data *)
{
	if (!rep)
		change_kbd_led(kbd_led::num_lock, LedChange::toggle);
}

void fn_num(struct vc_data *vc)
{
	if (vc_kbd_mode(kbd, kbd_modeflag::application_keypad))
		applkey(vc, 'P', 1);
	else
		fn_bare_num(vc);
}

void fn_hold(struct vc_data *vc)
{
	struct tty_struct *tty = vc->port.tty;
	if (rep || !tty)
		return;
	if (tty->stopped)
		start_tty(tty);
	else
		stop_tty(tty);
}

void fn_scroll_forw(struct vc_data *vc) { scrollfront(vc, 0); }
void fn_scroll_back(struct vc_data *vc) { scrollback(vc, 0); }
void fn_boot_it(struct vc_data *) { ctrl_alt_del(); }

void fn_caps_on(struct vc_data *)
{
	if (!rep)
		change_kbd_led(kbd_led::caps_lock, LedChange::set);
}

void fn_compose(struct vc_data *) { dead_key_next = true; }

void fn_SAK(struct vc_data *) { vt_queue_SAK(); }

// Steps from the console a pending switch goes to, else the foreground.
void step_console(int step)
{
	const int pending = READ_ONCE(want_console);
	int start = pending >= 0 ? pending : fg_console;
	set_console(kr::step_console(start, step, static_cast<int>(MAX_NR_CONSOLES),
				     [](int i) { return vc_cons_allocated(static_cast<unsigned int>(i)) != 0; }));
}

void fn_dec_console(struct vc_data *) { step_console(-1); }
void fn_inc_console(struct vc_data *) { step_console(1); }

void fn_spawn_con(struct vc_data *)
{
	SpinLockGuard guard(vt_spawn_con.lock);
	if (vt_spawn_con.pid && kill_pid(vt_spawn_con.pid, vt_spawn_con.sig, 1)) {
		put_pid(vt_spawn_con.pid);
		vt_spawn_con.pid = nullptr;
	}
}

using fn_handler_fn = void (*)(struct vc_data *);
inline constexpr unsigned int fn_count = 20;
// The special function that runs in every mode.
inline constexpr unsigned int fn_sak = K_SAK & 0xFF;
constinit const fn_handler_fn fn_handler[fn_count] = {
	fn_null,	fn_enter,	fn_show_ptregs, fn_show_mem,	fn_show_state,	fn_send_intr,	fn_lastcons,
	fn_caps_toggle, fn_num,		fn_hold,	fn_scroll_forw, fn_scroll_back, fn_boot_it,	fn_caps_on,
	fn_compose,	fn_SAK,		fn_dec_console, fn_inc_console, fn_spawn_con,	fn_bare_num,
};

// ---- Key types ----------------------------------------------------------

void k_self(struct vc_data *vc, unsigned char value, char up_flag) { k_unicode(vc, conv_8bit_to_uni(value), up_flag); }

void k_fn(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (up_flag)
		return;
	if (func_table[value])
		puts_queue(vc, func_table[value]);
}

void k_spec(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (up_flag || value >= fn_count)
		return;
	unsigned int mode = kbd->kbdmode;
	if ((mode == kr::mode_raw || mode == kr::mode_medium_raw || mode == kr::mode_off) && value != fn_sak)
		return;
	fn_handler[value](vc);
}

void k_cur(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (up_flag || value >= 4)
		return;
	applkey(vc, kr::cur_chars[value], vc_kbd_mode(kbd, kbd_modeflag::cursor_keys));
}

void k_pad(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (up_flag || value >= sizeof(kr::pad_chars) - 1)
		return;
	if (vc_kbd_mode(kbd, kbd_modeflag::application_keypad) && !shift_counts.down[kbd_modifier::shift]) {
		applkey(vc, kr::app_map[value], 1);
		return;
	}
	if (!vc_kbd_led(kbd, kbd_led::num_lock)) {
		kr::PadKey edit = kr::pad_edit(value);
		switch (edit.kind) {
		case kr::PadEdit::fn:
			k_fn(vc, static_cast<unsigned char>(edit.value), 0);
			return;
		case kr::PadEdit::cur:
			k_cur(vc, static_cast<unsigned char>(edit.value), 0);
			return;
		case kr::PadEdit::centre:
			applkey(vc, 'G', vc_kbd_mode(kbd, kbd_modeflag::application_keypad));
			return;
		case kr::PadEdit::none:
			return;
		}
	}
	put_queue(vc, kr::pad_chars[value]);
	if (value == kr::pad_enter && vc_kbd_mode(kbd, kbd_modeflag::crlf))
		put_queue(vc, 10);
}

void k_dead(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (value < sizeof(kr::ret_diacr) / sizeof(kr::ret_diacr[0]))
		k_deadunicode(vc, kr::ret_diacr[value], up_flag);
}

void k_cons(struct vc_data *, unsigned char value, char up_flag)
{
	if (!up_flag)
		set_console(value);
}

void k_shift(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (rep)
		return;
	if (value == kbd_modifier::caps_shift && !up_flag)
		change_kbd_led(kbd_led::caps_lock, LedChange::clear);
	bool changed = kr::shift_key(shift_counts, value, up_flag);
	if (up_flag && changed && npadch != -1) {
		if (kbd->kbdmode == kr::mode_unicode)
			to_utf8(vc, static_cast<u32>(npadch));
		else
			put_queue(vc, npadch & 0xFF);
		npadch = -1;
	}
}

void k_meta(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (up_flag)
		return;
	if (vc_kbd_mode(kbd, kbd_modeflag::meta_esc)) {
		put_queue(vc, 0x1B);
		put_queue(vc, value);
	} else {
		put_queue(vc, value | 0x80);
	}
}

void k_ascii(struct vc_data *, unsigned char value, char up_flag)
{
	if (!up_flag && value <= kr::max_vals[kbd_key_type::ascii])
		npadch = kr::ascii_digit(npadch, value);
}

void k_lock(struct vc_data *, unsigned char value, char up_flag)
{
	if (up_flag || rep)
		return;
	kbd->lockstate ^= static_cast<unsigned char>(1u << value);
}

void k_lowercase(struct vc_data *, unsigned char, char) { pr_err("keyboard: k_lowercase was called - impossible\n"); }

void k_slock(struct vc_data *vc, unsigned char value, char up_flag)
{
	k_shift(vc, value, up_flag);
	if (up_flag || rep)
		return;
	kbd->slockstate ^= static_cast<unsigned char>(1u << value);
	if (!key_maps[kbd->lockstate ^ kbd->slockstate])
		kbd->slockstate = static_cast<unsigned char>(1u << value);
}

void k_dead2(struct vc_data *vc, unsigned char value, char up_flag) { k_deadunicode(vc, value, up_flag); }

// Braille chords; kbd_event_lock.
constinit unsigned int brl_pressed;
constinit unsigned int brl_committing;
constinit unsigned long brl_releasestart;
constinit unsigned int brl_committed;
constinit unsigned int brl_chords;

inline constexpr u32 brl_row = 0x2800;

void k_brlcommit(struct vc_data *vc, unsigned int pattern, char up_flag)
{
	if (!brl_nbchords) {
		k_deadunicode(vc, brl_row | pattern, up_flag);
		return;
	}
	brl_committed |= pattern;
	brl_chords++;
	if (brl_chords == brl_nbchords) {
		k_unicode(vc, brl_row | brl_committed, up_flag);
		brl_committed = 0;
		brl_chords = 0;
	}
}

void k_brl(struct vc_data *vc, unsigned char value, char up_flag)
{
	if (kbd->kbdmode != kr::mode_unicode) {
		if (!up_flag)
			pr_warn("keyboard: keyboard mode must be unicode for braille patterns\n");
		return;
	}
	if (!value) {
		k_unicode(vc, brl_row, up_flag);
		return;
	}
	if (value > 8)
		return;
	unsigned int bit = 1u << (value - 1);
	if (!up_flag) {
		brl_pressed |= bit;
		if (!brl_timeout)
			brl_committing = brl_pressed;
	} else if (brl_timeout) {
		if (!brl_committing || time_after(jiffies, brl_releasestart + msecs_to_jiffies(brl_timeout))) {
			brl_committing = brl_pressed;
			brl_releasestart = jiffies;
		}
		brl_pressed &= ~bit;
		if (!brl_pressed && brl_committing) {
			k_brlcommit(vc, brl_committing, 0);
			brl_committing = 0;
		}
	} else {
		if (brl_committing) {
			k_brlcommit(vc, brl_committing, 0);
			brl_committing = 0;
		}
		brl_pressed &= ~bit;
	}
}

void k_ignore(struct vc_data *, unsigned char, char) {}

using k_handler_fn = void (*)(struct vc_data *, unsigned char, char);
constinit const k_handler_fn k_handler[16] = {
	k_self,	 k_fn,	   k_spec,	k_pad,	 k_dead,  k_cons, k_cur,   k_shift,
	k_meta,	 k_ascii,  k_lock,	k_lowercase, k_slock, k_dead2, k_brl, k_ignore,
};

// ---- The key path -----------------------------------------------------

void kbd_rawcode(unsigned char data)
{
	struct vc_data *vc = vc_cons[fg_console].d;
	if (!vc)
		return;
	kbd = &kbd_table[fg_console];
	if (kbd->kbdmode == kr::mode_raw)
		put_queue(vc, data);
}

inline constexpr unsigned int brl_first = 0x1F1, brl_last_dot = 0x1F8, brl_last = 0x1FA;

void kbd_keycode(unsigned int keycode, int down, bool hw_raw)
{
	lockdep_assert_held(&kbd_event_lock);
	struct vc_data *vc = vc_cons[fg_console].d;
	if (!vc)
		return;
	struct tty_struct *tty = vc->port.tty;
	if (tty && !tty->driver_data)
		tty->driver_data = vc;
	rep = down == 2;
	kbd = &kbd_table[vc->vc_num];
	struct keyboard_notifier_param param = {.vc = vc, .down = down, .shift = 0, .ledstate = 0, .value = keycode};

	bool raw_mode = kbd->kbdmode == kr::mode_raw;
	if (raw_mode && !hw_raw) {
		bool alt_held = test_bit(kr::keycode_left_alt, key_down) || test_bit(kr::keycode_right_alt, key_down);
		kr::RawCode r = kr::emulate_raw(keycode, !down, alt_held, x86_keycodes);
		if (r.no_scancode)
			pr_warn_ratelimited("keyboard: can't emulate rawmode for keycode %d\n", keycode);
		put_bytes(vc, r.bytes);
	}
	if (kbd->kbdmode == kr::mode_medium_raw) {
		put_bytes(vc, kr::medium_raw(keycode, !down));
		raw_mode = true;
	}

	if (keycode <= input_max::key) {
		if (down)
			__set_bit(keycode, key_down);
		else
			__clear_bit(keycode, key_down);
	}

	if (rep && (!vc_kbd_mode(kbd, kbd_modeflag::auto_repeat) ||
		    (tty && !(tty->termios.c_lflag & ECHO) && tty_chars_in_buffer(tty))))
		return;

	unsigned int shift_final = kr::effective_shift(shift_counts.state, kbd->slockstate, kbd->lockstate);
	param.shift = static_cast<int>(shift_final);
	param.ledstate = kbd->ledflagstate;
	u16 *key_map = key_maps[shift_final];

	int rc = atomic_notifier_call_chain(&keyboard_notifier_list, keyboard_event::keycode, &param);
	if (rc == NOTIFY_STOP || !key_map) {
		atomic_notifier_call_chain(&keyboard_notifier_list, keyboard_event::unbound_keycode, &param);
		do_compute_shiftstate();
		kbd->slockstate = 0;
		return;
	}

	u16 keysym;
	if (keycode < NR_KEYS)
		keysym = key_map[keycode];
	else if (keycode >= brl_first && keycode <= brl_last_dot)
		keysym = kr::stored_form(kbd_entry(kbd_key_type::brl, static_cast<u8>(keycode - 0x1F0)));
	else
		return;

	if (!kr::is_typed(keysym)) {
		param.value = keysym;
		rc = atomic_notifier_call_chain(&keyboard_notifier_list, keyboard_event::unicode, &param);
		if (rc != NOTIFY_STOP && down && !raw_mode)
			to_utf8(vc, keysym);
		return;
	}

	unsigned int type = kr::entry_type(keysym);
	if (type == kbd_key_type::letter) {
		type = kbd_key_type::self;
		if (vc_kbd_led(kbd, kbd_led::caps_lock)) {
			u16 *shifted = key_maps[shift_final ^ 1];
			if (shifted)
				keysym = shifted[keycode];
		}
	}

	param.value = keysym;
	rc = atomic_notifier_call_chain(&keyboard_notifier_list, keyboard_event::keysym, &param);
	if (rc == NOTIFY_STOP)
		return;

	if ((raw_mode || kbd->kbdmode == kr::mode_off) && type != kbd_key_type::spec && type != kbd_key_type::shift)
		return;

	k_handler[type](vc, static_cast<unsigned char>(kr::entry_value(keysym)), !down);

	param.ledstate = kbd->ledflagstate;
	atomic_notifier_call_chain(&keyboard_notifier_list, keyboard_event::post_keysym, &param);

	if (type != kbd_key_type::slock)
		kbd->slockstate = 0;
}

// ---- LEDs ---------------------------------------------------------------

// The LED byte of the foreground console; led_lock.
unsigned char getleds()
{
	lockdep_assert_held(&led_lock);
	const struct kbd_struct *kb = &kbd_table[fg_console];
	if (kb->ledmode == 1)
		return ledioctl;
	return kb->ledflagstate;
}

int kbd_update_leds_helper(struct input_handle *handle, void *data)
{
	unsigned char leds = *static_cast<unsigned char *>(data);
	if (test_bit(input_ev::led, handle->dev->evbit)) {
		input_inject_event(handle, input_ev::led, input_code::led_scrolll, !!(leds & LED_SCR));
		input_inject_event(handle, input_ev::led, input_code::led_numl, !!(leds & LED_NUM));
		input_inject_event(handle, input_ev::led, input_code::led_capsl, !!(leds & LED_CAP));
		input_inject_event(handle, input_ev::syn, input_code::syn_report, 0);
	}
	return 0;
}

void kbd_bh(unsigned long);
DECLARE_TASKLET_DISABLED(keyboard_tasklet, kbd_bh, 0);

// ---- The handler ------------------------------------------------------

void kbd_event(struct input_handle *handle, unsigned int event_type, unsigned int event_code, int value)
{
	{
		SpinLockGuard guard(kbd_event_lock);
		bool raw = hw_raw(handle->dev);
		if (event_type == input_ev::msc && event_code == input_code::msc_raw && raw)
			kbd_rawcode(static_cast<unsigned char>(value));
		if (event_type == input_ev::key && event_code <= input_max::key)
			kbd_keycode(event_code, value, raw);
	}
	tasklet_schedule(&keyboard_tasklet);
	vt_poke_blanked_console();
}

bool kbd_match(struct input_handler *, struct input_dev *dev)
{
	if (test_bit(input_ev::snd, dev->evbit))
		return true;
	if (test_bit(input_ev::key, dev->evbit)) {
		for (unsigned int i = 0; i < 256; i++) {
			if (test_bit(i, dev->keybit))
				return true;
		}
		for (unsigned int i = brl_first; i <= brl_last; i++) {
			if (test_bit(i, dev->keybit))
				return true;
		}
	}
	return false;
}

int kbd_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	auto *handle = static_cast<struct input_handle *>(kzalloc(sizeof(struct input_handle), GFP_KERNEL));
	if (!handle)
		return -ENOMEM;
	handle->dev = dev;
	handle->handler = handler;
	handle->name = "kbd";
	if (int error = input_register_handle(handle)) {
		kfree(handle);
		return error;
	}
	if (int error = input_open_device(handle)) {
		input_unregister_handle(handle);
		kfree(handle);
		return error;
	}
	return 0;
}

void kbd_disconnect(struct input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
	kfree(handle);
}

// A newly started handle gets the LEDs already shown, unless none were.
void kbd_start(struct input_handle *handle)
{
	tasklet_disable(&keyboard_tasklet);
	if (ledstate != 0xFF)
		kbd_update_leds_helper(handle, &ledstate);
	tasklet_enable(&keyboard_tasklet);
}

constinit const struct input_device_id kbd_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = {1UL << input_ev::key}},
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = {1UL << input_ev::snd}},
	{},
};

} // namespace

// The lists start empty, not zero, so that walking the handles before or
// without a successful registration finds none, and a handler never
// registered reads as unlisted.
constinit struct input_handler kbd_handler = {
	.event = kbd_event,
	.match = kbd_match,
	.connect = kbd_connect,
	.disconnect = kbd_disconnect,
	.start = kbd_start,
	.name = "kbd",
	.id_table = kbd_ids,
	.h_list = LIST_HEAD_INIT(kbd_handler.h_list),
	.node = LIST_HEAD_INIT(kbd_handler.node),
};

namespace {

void kbd_bh(unsigned long)
{
	unsigned char leds;
	{
		SpinLockIrqSaveGuard guard(led_lock);
		leds = getleds();
	}
	if (leds != ledstate) {
		input_handler_for_each_handle_kbd(&leds, kbd_update_leds_helper);
		ledstate = leds;
	}
}

} // namespace

module_param(brl_timeout, uint, 0644);
module_param(brl_nbchords, uint, 0644);

// ---- Interfaces for the consoles ----------------------------------------

extern "C" int register_keyboard_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&keyboard_notifier_list, nb);
}
EXPORT_SYMBOL_GPL(register_keyboard_notifier);

extern "C" int unregister_keyboard_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&keyboard_notifier_list, nb);
}
EXPORT_SYMBOL_GPL(unregister_keyboard_notifier);

extern "C" void kd_mksound(unsigned int hz, unsigned int ticks)
{
	if (kbd_started)
		del_timer_sync(&kd_mksound_timer);
	input_handler_for_each_handle_kbd(&hz, kd_sound_helper);
	if (hz && ticks && kbd_started)
		mod_timer(&kd_mksound_timer, jiffies + ticks);
}
EXPORT_SYMBOL(kd_mksound);

namespace {

struct RateData {
	struct kbd_repeat wanted, last;
};

int kbd_rate_helper(struct input_handle *handle, void *data)
{
	auto *d = static_cast<RateData *>(data);
	struct input_dev *dev = handle->dev;
	if (test_bit(input_ev::rep, dev->evbit)) {
		if (d->wanted.delay > 0)
			input_inject_event(handle, input_ev::rep, input_code::rep_delay, d->wanted.delay);
		if (d->wanted.period > 0)
			input_inject_event(handle, input_ev::rep, input_code::rep_period, d->wanted.period);
		d->last.delay = dev->rep[input_code::rep_delay];
		d->last.period = dev->rep[input_code::rep_period];
	}
	return 0;
}

} // namespace

extern "C" int kbd_rate(struct kbd_repeat *rpt)
{
	RateData d = {*rpt, {0, 0}};
	input_handler_for_each_handle_kbd(&d, kbd_rate_helper);
	*rpt = d.last;
	return 0;
}

extern "C" void compute_shiftstate(void)
{
	SpinLockIrqSaveGuard guard(kbd_event_lock);
	do_compute_shiftstate();
}

extern "C" int getledstate(void) { return ledstate; }

extern "C" void set_leds(void) { tasklet_schedule(&keyboard_tasklet); }

extern "C" void setledstate(struct kbd_struct *kb, unsigned long led)
{
	{
		SpinLockIrqSaveGuard guard(led_lock);
		if (kr::led_byte_shown(led)) {
			ledioctl = static_cast<unsigned char>(led);
			kb->ledmode = 1;
		} else {
			kb->ledmode = 0;
		}
	}
	set_leds();
}

extern "C" int vt_get_leds(int console, int flag)
{
	SpinLockIrqSaveGuard guard(led_lock);
	return vc_kbd_led(&kbd_table[console], static_cast<unsigned int>(flag));
}
EXPORT_SYMBOL_GPL(vt_get_leds);

extern "C" void vt_set_led_state(int console, int leds)
{
	setledstate(&kbd_table[console], static_cast<unsigned int>(leds));
}

extern "C" void vt_kbd_con_stop(int console)
{
	{
		SpinLockIrqSaveGuard guard(led_lock);
		set_vc_kbd_led_locked(&kbd_table[console], kbd_led::scroll_lock);
	}
	set_leds();
}

extern "C" void vt_kbd_con_start(int console)
{
	{
		SpinLockIrqSaveGuard guard(led_lock);
		clr_vc_kbd_led_locked(&kbd_table[console], kbd_led::scroll_lock);
	}
	set_leds();
}

extern "C" void vt_reset_keyboard(int console)
{
	struct kbd_struct *kb = &kbd_table[console];
	SpinLockIrqSaveGuard guard(kbd_event_lock);
	set_vc_kbd_mode(kb, kbd_modeflag::auto_repeat);
	clr_vc_kbd_mode(kb, kbd_modeflag::cursor_keys);
	clr_vc_kbd_mode(kb, kbd_modeflag::application_keypad);
	clr_vc_kbd_mode(kb, kbd_modeflag::crlf);
	kb->lockstate = 0;
	kb->slockstate = 0;
	SpinLockGuard led_guard(led_lock);
	kb->ledmode = 0;
	kb->ledflagstate = kb->default_ledflagstate;
}

extern "C" void vt_reset_unicode(int console)
{
	SpinLockIrqSaveGuard guard(kbd_event_lock);
	kbd_table[console].kbdmode = initial_kbdmode() & 7;
}

extern "C" void vt_queue_SAK(void) { schedule_work(&vc_cons[fg_console].SAK_work); }

extern "C" int vt_get_shift_state(void) { return static_cast<int>(shift_counts.state); }

extern "C" int vt_get_kbd_mode_bit(int console, int bit)
{
	return vc_kbd_mode(&kbd_table[console], static_cast<unsigned int>(bit));
}

extern "C" void vt_set_kbd_mode_bit(int console, int bit)
{
	SpinLockIrqSaveGuard guard(kbd_event_lock);
	set_vc_kbd_mode(&kbd_table[console], static_cast<unsigned int>(bit));
}

extern "C" void vt_clr_kbd_mode_bit(int console, int bit)
{
	SpinLockIrqSaveGuard guard(kbd_event_lock);
	clr_vc_kbd_mode(&kbd_table[console], static_cast<unsigned int>(bit));
}

// ---- Keyboard ioctls ----------------------------------------------------

extern "C" int vt_do_kdgkbmode(int console)
{
	return kr::mode_code(kbd_table[console].kbdmode);
}

extern "C" int vt_do_kdskbmode(int console, unsigned long arg)
{
	int mode = kr::mode_of_code(arg);
	if (mode < 0)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(kbd_event_lock);
	kbd_table[console].kbdmode = static_cast<unsigned char>(mode);
	if (mode == static_cast<int>(kr::mode_translate) || mode == static_cast<int>(kr::mode_unicode))
		do_compute_shiftstate();
	return 0;
}

extern "C" int vt_do_kdgkbmeta(int console)
{
	return vc_kbd_mode(&kbd_table[console], kbd_modeflag::meta_esc) ? kb_meta_code::esc_prefix
									: kb_meta_code::meta_bit;
}

extern "C" int vt_do_kdskbmeta(int console, unsigned long arg)
{
	struct kbd_struct *kb = &kbd_table[console];
	SpinLockIrqSaveGuard guard(kbd_event_lock);
	switch (arg) {
	case kb_meta_code::meta_bit:
		clr_vc_kbd_mode(kb, kbd_modeflag::meta_esc);
		return 0;
	case kb_meta_code::esc_prefix:
		set_vc_kbd_mode(kb, kbd_modeflag::meta_esc);
		return 0;
	default:
		return -EINVAL;
	}
}

namespace {

struct getset_keycode_data {
	struct input_keymap_entry ke;
	int error;
};

getset_keycode_data keycode_request(unsigned int scancode, unsigned int keycode)
{
	getset_keycode_data d{};
	d.ke.flags = 0;
	d.ke.len = sizeof(scancode);
	d.ke.keycode = keycode;
	memcpy(d.ke.scancode, &scancode, sizeof(scancode));
	d.error = -ENODEV;
	return d;
}

int getkeycode_helper(struct input_handle *handle, void *data)
{
	auto *d = static_cast<getset_keycode_data *>(data);
	d->error = input_get_keycode(handle->dev, &d->ke);
	return d->error == 0;
}

int setkeycode_helper(struct input_handle *handle, void *data)
{
	auto *d = static_cast<getset_keycode_data *>(data);
	d->error = input_set_keycode(handle->dev, &d->ke);
	return d->error == 0;
}

int getkeycode(unsigned int scancode)
{
	getset_keycode_data d = keycode_request(scancode, 0);
	input_handler_for_each_handle_kbd(&d, getkeycode_helper);
	return d.error ?: static_cast<int>(d.ke.keycode);
}

int setkeycode(unsigned int scancode, unsigned int keycode)
{
	getset_keycode_data d = keycode_request(scancode, keycode);
	input_handler_for_each_handle_kbd(&d, setkeycode_helper);
	return d.error;
}

} // namespace

extern "C" int vt_do_kbkeycode_ioctl(int cmd, struct kbkeycode __user *user_kbkc, int perm)
{
	struct kbkeycode tmp;
	if (copy_from_user(&tmp, user_kbkc, sizeof(tmp)))
		return -EFAULT;
	switch (static_cast<unsigned int>(cmd)) {
	case KDGETKEYCODE: {
		int kc = getkeycode(tmp.scancode);
		if (kc < 0)
			return kc;
		return put_user(static_cast<u32>(kc), &user_kbkc->keycode) ? -EFAULT : 0;
	}
	case KDSETKEYCODE:
		if (!perm)
			return -EPERM;
		return setkeycode(tmp.scancode, tmp.keycode);
	default:
		return 0;
	}
}

namespace {

int kdsk_get(const struct kbentry &kbe, struct kbentry __user *user_kbe, int console)
{
	u16 val;
	{
		SpinLockIrqSaveGuard guard(kbd_event_lock);
		const u16 *map = key_maps[kbe.kb_table];
		val = kr::get_entry_value(map != nullptr, map ? map[kbe.kb_index] : 0, kbe.kb_index,
					  kbd_table[console].kbdmode == kr::mode_unicode);
	}
	return put_user(val, &user_kbe->kb_value) ? -EFAULT : 0;
}

// Unhooks a map for the "no such map" value; only a map made at run time
// is freed and uncounted.
int kdsk_remove_map(unsigned int table)
{
	u16 *to_free = nullptr;
	{
		SpinLockIrqSaveGuard guard(kbd_event_lock);
		u16 *map = key_maps[table];
		if (table && map) {
			key_maps[table] = nullptr;
			if (map[0] == kr::allocated_map_marker && keymap_count) {
				keymap_count--;
				to_free = map;
			}
		}
	}
	kfree(to_free);
	return 0;
}

int kdsk_set(const struct kbentry &kbe, int console)
{
	unsigned int s = kbe.kb_table, i = kbe.kb_index;
	u16 v = kbe.kb_value;
	if (!i && v == K_NOSUCHMAP)
		return kdsk_remove_map(s);
	if (!kr::entry_value_valid(v, kbd_table[console].kbdmode == kr::mode_unicode))
		return -EINVAL;
	if (!i)
		return 0;

	auto *new_map = static_cast<u16 *>(kmalloc(sizeof(u16) * NR_KEYS, GFP_KERNEL));
	if (!new_map)
		return -ENOMEM;
	int ret = 0;
	{
		SpinLockIrqSaveGuard guard(kbd_event_lock);
		u16 *map = key_maps[s];
		if (!map) {
			if (keymap_count >= MAX_NR_KEYMAPS && !capable(CAP_SYS_RESOURCE)) {
				ret = -EPERM;
			} else {
				map = new_map;
				new_map = nullptr;
				map[0] = kr::allocated_map_marker;
				for (unsigned int j = 1; j < NR_KEYS; j++)
					map[j] = kr::stored_hole;
				key_maps[s] = map;
				keymap_count++;
			}
		}
		if (map) {
			u16 ov = kr::ioctl_form(map[i]);
			if (ov == v) {
				// Nothing changes.
			} else if ((ov == K_SAK || v == K_SAK) && !capable(CAP_SYS_ADMIN)) {
				ret = -EPERM;
			} else {
				map[i] = kr::stored_form(v);
				if (!s && ((ov >> 8) == kbd_key_type::shift || (v >> 8) == kbd_key_type::shift))
					do_compute_shiftstate();
			}
		}
	}
	kfree(new_map);
	return ret;
}

} // namespace

extern "C" int vt_do_kdsk_ioctl(int cmd, struct kbentry __user *user_kbe, int perm, int console)
{
	struct kbentry kbe;
	if (copy_from_user(&kbe, user_kbe, sizeof(kbe)))
		return -EFAULT;
	if (!capable(CAP_SYS_TTY_CONFIG))
		perm = 0;
	switch (static_cast<unsigned int>(cmd)) {
	case KDGKBENT:
		return kdsk_get(kbe, user_kbe, console);
	case KDSKBENT:
		if (!perm)
			return -EPERM;
		return kdsk_set(kbe, console);
	default:
		return 0;
	}
}

namespace {

kr::FuncStrings func_strings()
{
	return {func_table, funcbufptr, funcbufsize, funcbufleft};
}

void store_func_strings(const kr::FuncStrings &f)
{
	funcbufptr = f.buf;
	funcbufsize = static_cast<unsigned int>(f.size);
	funcbufleft = static_cast<unsigned int>(f.left);
}

// Stores s in a slot. The string table is guarded by kbd_event_lock,
// which the key path holds while it reads the strings; a bigger buffer
// is made with the lock let go, and the plan made again once it is back,
// since another store may have run meanwhile.
int func_set(unsigned int slot, const char *s)
{
	size_t len = strlen(s);
	char *spare = nullptr;
	size_t spare_size = 0;
	char *old = nullptr;
	for (;;) {
		{
			SpinLockIrqSaveGuard guard(kbd_event_lock);
			kr::FuncStrings f = func_strings();
			kr::FuncPlan p = kr::func_plan(f, slot, len);
			if (p.fits) {
				kr::func_store_in_place(f, slot, s, len, p);
				store_func_strings(f);
				break;
			}
			if (spare && spare_size == p.new_size) {
				old = kr::func_store_rebased(f, slot, s, len, p, spare);
				store_func_strings(f);
				spare = nullptr;
				if (old == func_buf)
					old = nullptr;
				break;
			}
			spare_size = p.new_size;
		}
		kfree(spare);
		spare = static_cast<char *>(kmalloc(spare_size, GFP_KERNEL));
		if (!spare)
			return -ENOMEM;
	}
	kfree(spare);
	kfree(old);
	return 0;
}

} // namespace

extern "C" int vt_do_kdgkb_ioctl(int cmd, struct kbsentry __user *user_kdgkb, int perm)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		perm = 0;
	auto *kbs = static_cast<struct kbsentry *>(kmalloc(sizeof(struct kbsentry), GFP_KERNEL));
	if (!kbs)
		return -ENOMEM;
	struct Free {
		struct kbsentry *p;
		~Free() { kfree(p); }
	} free_kbs{kbs};
	if (copy_from_user(kbs, user_kdgkb, sizeof(*kbs)))
		return -EFAULT;
	kbs->kb_string[sizeof(kbs->kb_string) - 1] = 0;
	switch (static_cast<unsigned int>(cmd)) {
	case KDGKBSENT: {
		bool overflow;
		{
			SpinLockIrqSaveGuard guard(kbd_event_lock);
			overflow = kr::func_get(func_strings(), kbs->kb_func, reinterpret_cast<char *>(kbs->kb_string));
		}
		size_t len = strlen(reinterpret_cast<char *>(kbs->kb_string));
		if (copy_to_user(user_kdgkb->kb_string, kbs->kb_string, len + 1))
			return -EFAULT;
		return overflow ? -EOVERFLOW : 0;
	}
	case KDSKBSENT:
		if (!perm)
			return -EPERM;
		return func_set(kbs->kb_func, reinterpret_cast<const char *>(kbs->kb_string));
	default:
		return 0;
	}
}

// A user's accent count and its entries, copied in for a table load: the
// kernel copy (nullptr when the count is 0) or an error pointer.
template <typename Entry>
static Entry *copy_diacrits_in(const unsigned int __user *count, const Entry __user *entries, unsigned int *ct)
{
	if (get_user(*ct, count))
		return ERR_PTR<Entry>(-EFAULT);
	if (*ct >= MAX_DIACR)
		return ERR_PTR<Entry>(-EINVAL);
	if (!*ct)
		return nullptr;
	auto *buf = static_cast<Entry *>(kmalloc(*ct * sizeof(Entry), GFP_KERNEL));
	if (!buf)
		return ERR_PTR<Entry>(-ENOMEM);
	if (copy_from_user(buf, entries, *ct * sizeof(Entry))) {
		kfree(buf);
		return ERR_PTR<Entry>(-EFAULT);
	}
	return buf;
}

extern "C" int vt_do_diacrit(unsigned int cmd, void __user *udp, int perm)
{
	switch (cmd) {
	case KDGKBDIACR: {
		auto *a = static_cast<struct kbdiacrs __user *>(udp);
		auto *dia = static_cast<struct kbdiacr *>(kmalloc(MAX_DIACR * sizeof(struct kbdiacr), GFP_KERNEL));
		if (!dia)
			return -ENOMEM;
		unsigned int asize;
		{
			SpinLockIrqSaveGuard guard(kbd_event_lock);
			asize = accent_table_size;
			for (unsigned int i = 0; i < asize; i++) {
				dia[i].diacr = static_cast<u8>(conv_uni_to_8bit(accent_table[i].diacr));
				dia[i].base = static_cast<u8>(conv_uni_to_8bit(accent_table[i].base));
				dia[i].result = static_cast<u8>(conv_uni_to_8bit(accent_table[i].result));
			}
		}
		int ret = 0;
		if (put_user(asize, &a->kb_cnt) || copy_to_user(a->kbdiacr, dia, asize * sizeof(struct kbdiacr)))
			ret = -EFAULT;
		kfree(dia);
		return ret;
	}
	case KDGKBDIACRUC: {
		auto *a = static_cast<struct kbdiacrsuc __user *>(udp);
		auto *buf = static_cast<struct kbdiacruc *>(kmalloc(MAX_DIACR * sizeof(struct kbdiacruc), GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
		unsigned int asize;
		{
			SpinLockIrqSaveGuard guard(kbd_event_lock);
			asize = accent_table_size;
			memcpy(buf, accent_table, asize * sizeof(struct kbdiacruc));
		}
		int ret = 0;
		if (put_user(asize, &a->kb_cnt) || copy_to_user(a->kbdiacruc, buf, asize * sizeof(struct kbdiacruc)))
			ret = -EFAULT;
		kfree(buf);
		return ret;
	}
	case KDSKBDIACR: {
		auto *a = static_cast<struct kbdiacrs __user *>(udp);
		if (!perm)
			return -EPERM;
		unsigned int ct;
		struct kbdiacr *dia = copy_diacrits_in(&a->kb_cnt, a->kbdiacr, &ct);
		if (IS_ERR(dia))
			return static_cast<int>(PTR_ERR(dia));
		{
			SpinLockIrqSaveGuard guard(kbd_event_lock);
			accent_table_size = ct;
			for (unsigned int i = 0; i < ct; i++) {
				accent_table[i].diacr = conv_8bit_to_uni(dia[i].diacr);
				accent_table[i].base = conv_8bit_to_uni(dia[i].base);
				accent_table[i].result = conv_8bit_to_uni(dia[i].result);
			}
		}
		kfree(dia);
		return 0;
	}
	case KDSKBDIACRUC: {
		auto *a = static_cast<struct kbdiacrsuc __user *>(udp);
		if (!perm)
			return -EPERM;
		unsigned int ct;
		struct kbdiacruc *buf = copy_diacrits_in(&a->kb_cnt, a->kbdiacruc, &ct);
		if (IS_ERR(buf))
			return static_cast<int>(PTR_ERR(buf));
		{
			SpinLockIrqSaveGuard guard(kbd_event_lock);
			if (ct)
				memcpy(accent_table, buf, ct * sizeof(struct kbdiacruc));
			accent_table_size = ct;
		}
		kfree(buf);
		return 0;
	}
	default:
		return 0;
	}
}

extern "C" int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm)
{
	struct kbd_struct *kb = &kbd_table[console];
	switch (static_cast<unsigned int>(cmd)) {
	case KDGKBLED: {
		unsigned char ucval;
		{
			SpinLockIrqSaveGuard guard(kbd_event_lock);
			ucval = static_cast<unsigned char>(kb->ledflagstate | (kb->default_ledflagstate << 4));
		}
		return put_user(ucval, reinterpret_cast<unsigned char __user *>(arg)) ? -EFAULT : 0;
	}
	case KDSKBLED:
		if (!perm)
			return -EPERM;
		if (!kr::led_flags_valid(arg))
			return -EINVAL;
		{
			SpinLockIrqSaveGuard guard(led_lock);
			kb->ledflagstate = arg & kr::led_bits;
			kb->default_ledflagstate = (arg >> 4) & kr::led_bits;
		}
		set_leds();
		return 0;
	case KDGETLED: {
		unsigned char ucval = static_cast<unsigned char>(getledstate());
		return put_user(ucval, reinterpret_cast<unsigned char __user *>(arg)) ? -EFAULT : 0;
	}
	case KDSETLED:
		if (!perm)
			return -EPERM;
		setledstate(kb, arg);
		return 0;
	default:
		return -ENOIOCTLCMD;
	}
}

// ---- Start-up -------------------------------------------------------------

extern "C" int __init kbd_init(void)
{
	// Bit 5 of the boot loader's keyboard status byte: num lock was on.
	unsigned char leds = (boot_params.kbd_status & 0x20) ? LED_NUM : 0;
	for (struct kbd_struct &kb : kbd_table) {
		kb.ledflagstate = leds & 0xF;
		kb.default_ledflagstate = leds & 0xF;
		kb.ledmode = 0;
		kb.lockstate = 0;
		kb.slockstate = 0;
		kb.modeflags = (1u << kbd_modeflag::auto_repeat) | (1u << kbd_modeflag::meta_esc);
		kb.kbdmode = initial_kbdmode() & 7;
	}
	setup_timer(&kd_mksound_timer, kd_nosound, 0);
	kbd_started = true;
	if (int error = input_register_handler(&kbd_handler))
		return error;
	tasklet_enable(&keyboard_tasklet);
	tasklet_schedule(&keyboard_tasklet);
	return 0;
}
