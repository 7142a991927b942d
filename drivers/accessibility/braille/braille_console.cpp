// The braille console: a 40-cell line of text on a braille display behind
// a serial console. The console view shows the last line written to the
// foreground console; the screen view shows a 40-cell window onto its
// screen, moved with the cursor keys. Text comes from the virtual-terminal
// notifier, keys from the keyboard notifier.
//
// braille_lock guards all the state below. It is taken with
// interrupts saved: the keyboard notifier runs in interrupt context under
// kbd_event_lock, the virtual-terminal notifier under the console lock in
// any context. Inside it the display is written through the console's
// write (the port's lock) and the LEDs are read (led_lock); nothing takes
// braille_lock inside either.
#include "braille_console_internal.h"

#include <varno/atomic.h>
#include <varno/braille.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kbd_kern.h>
#include <varno/keyboard.h>
#include <varno/lockdep.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>

#include "../../tty/vt/keyboard_rules.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "braille_console."

namespace br = braille_console_rules;

namespace braille_console {

DEFINE_SPINLOCK(braille_lock);
// The console the display is written through; none while detached.
constinit struct console *braille_co;
constinit int console_show = 1;
constinit br::Window window;
constinit bool sound;

namespace {

constinit br::ConsoleLine console_line = {{}, 0, 1};
// The cursor position the window last followed.
constinit int lastvc_x, lastvc_y;
// The console the console view was last cleared for.
constinit int lastVC = -1;
// The cells last sent, so that a repeat is not sent again.
constinit u16 lastwrite[br::WIDTH];
// What the display shows after an attach is unknown, whatever lastwrite
// holds: the first frame after it is always sent.
constinit bool lastwrite_valid;

// A tone of 25 ticks. The keyboard's sound operation injects events into
// every keyboard, the one whose key is being handled among them, and
// waits for its own timer: neither may happen on the key path, so the
// tone is sent from a work item.
inline constexpr unsigned int BEEP_TICKS = 25;
constinit atomic_t beep_hz;

void beep_work_fn(struct work_struct *)
{
	kd_mksound(static_cast<unsigned int>(atomic_read(&beep_hz)), BEEP_TICKS);
}
DECLARE_WORK(beep_work, beep_work_fn);

void beep(unsigned int hz)
{
	if (!hz || !READ_ONCE(sound))
		return;
	atomic_set(&beep_hz, static_cast<int>(hz));
	schedule_work(&beep_work);
}

void braille_write_locked(const u16 (&cells)[br::WIDTH])
{
	lockdep_assert_held(&braille_lock);
	if (!braille_co || !braille_co->write)
		return;
	if (lastwrite_valid && memcmp(cells, lastwrite, sizeof(lastwrite)) == 0)
		return;
	memcpy(lastwrite, cells, sizeof(lastwrite));
	lastwrite_valid = true;
	u8 frame[br::FRAME_MAX];
	const size_t len = br::encode_frame(cells, frame);
	braille_co->write(braille_co, reinterpret_cast<const char *>(frame), static_cast<unsigned int>(len));
}

// The window's cells read from the console's shown screen, each glyph
// turned back into the character it shows.
void vc_refresh_locked(struct vc_data *vc)
{
	lockdep_assert_held(&braille_lock);
	const int cols = static_cast<int>(vc->vc_cols), rows = static_cast<int>(vc->vc_rows);
	u16 cells[br::WIDTH];
	for (int i = 0; i < br::WIDTH; i++) {
		const int offset = br::window_cell_offset(window, i, cols, rows);
		cells[i] = 0;
		if (offset >= 0)
			cells[i] = inverse_translate(vc, screen_glyph(vc, 2 * offset), 1);
	}
	braille_write_locked(cells);
}

void vc_follow_cursor_locked(struct vc_data *vc)
{
	lockdep_assert_held(&braille_lock);
	window = br::window_at_cursor(static_cast<int>(vc->vc_x), static_cast<int>(vc->vc_y));
	lastvc_x = static_cast<int>(vc->vc_x);
	lastvc_y = static_cast<int>(vc->vc_y);
}

void vc_maybe_cursor_moved_locked(struct vc_data *vc)
{
	lockdep_assert_held(&braille_lock);
	if (static_cast<int>(vc->vc_x) != lastvc_x || static_cast<int>(vc->vc_y) != lastvc_y)
		vc_follow_cursor_locked(vc);
}

void console_view_write_locked() { braille_write_locked(console_line.console_buf); }

int screen_view_key_locked(struct vc_data *vc, unsigned int key)
{
	lockdep_assert_held(&braille_lock);
	const br::ScreenKey k =
		br::screen_view_key(window, key, static_cast<int>(vc->vc_cols), static_cast<int>(vc->vc_rows));
	beep(k.beep);
	switch (k.action) {
	case br::ScreenKeyAction::pass:
		return NOTIFY_OK;
	case br::ScreenKeyAction::console_view:
		// The console view shows its line, not the window.
		console_show = 1;
		lastVC = -1;
		console_view_write_locked();
		return NOTIFY_STOP;
	case br::ScreenKeyAction::follow_cursor:
		vc_follow_cursor_locked(vc);
		break;
	case br::ScreenKeyAction::refresh:
		break;
	}
	vc_refresh_locked(vc);
	return NOTIFY_STOP;
}

int keyboard_notifier_call(struct notifier_block *, unsigned long code, void *data)
{
	const auto *param = static_cast<struct keyboard_notifier_param *>(data);
	struct vc_data *vc = param->vc;
	if (!param->down)
		return NOTIFY_OK;

	SpinLockIrqSaveGuard guard(braille_lock);
	if (!braille_co)
		return NOTIFY_OK;
	switch (code) {
	case keyboard_event::keycode:
		if (!console_show)
			return screen_view_key_locked(vc, param->value);
		if (param->value != br::keycode::insert)
			return NOTIFY_OK;
		console_show = 0;
		beep(br::BEEP_HIGH);
		vc_maybe_cursor_moved_locked(vc);
		vc_refresh_locked(vc);
		return NOTIFY_STOP;
	case keyboard_event::post_keysym: {
		const u16 keysym = static_cast<u16>(param->value);
		if (!keyboard_rules::is_typed(keysym) || keyboard_rules::entry_type(keysym) != kbd_key_type::spec)
			return NOTIFY_OK;
		unsigned int led;
		switch (br::lock_key_led(keyboard_rules::entry_value(keysym))) {
		case br::LockLed::caps_lock:
			led = kbd_led::caps_lock;
			break;
		case br::LockLed::num_lock:
			led = kbd_led::num_lock;
			break;
		case br::LockLed::scroll_lock:
			led = kbd_led::scroll_lock;
			break;
		default:
			return NOTIFY_OK;
		}
		beep(vt_get_leds(fg_console, static_cast<int>(led)) ? br::BEEP_HIGH : br::BEEP_LOW);
		return NOTIFY_OK;
	}
	default:
		return NOTIFY_OK;
	}
}

// Only the foreground console is followed: a write to, or a redraw of, a
// console in the background leaves the display alone.
int vt_notifier_call(struct notifier_block *, unsigned long code, void *data)
{
	const auto *param = static_cast<struct vt_notifier_param *>(data);
	struct vc_data *vc = param->vc;
	if (code != VT_WRITE && code != VT_UPDATE)
		return NOTIFY_OK;

	SpinLockIrqSaveGuard guard(braille_lock);
	if (!braille_co || vc->vc_num != fg_console)
		return NOTIFY_OK;
	if (code == VT_WRITE) {
		br::console_line_write(console_line, param->c);
	} else if (console_show) {
		if (vc->vc_num == lastVC)
			return NOTIFY_OK;
		lastVC = vc->vc_num;
		br::clear_line(console_line);
	}
	if (console_show) {
		console_view_write_locked();
	} else {
		vc_maybe_cursor_moved_locked(vc);
		vc_refresh_locked(vc);
	}
	return NOTIFY_OK;
}

constinit struct notifier_block keyboard_notifier_block = {.notifier_call = keyboard_notifier_call, .next = nullptr, .priority = 0};
constinit struct notifier_block vt_notifier_block = {.notifier_call = vt_notifier_call, .next = nullptr, .priority = 0};

// Serialises attaching and detaching, across the console's setup.
DEFINE_MUTEX(braille_register_mutex);

// The line settings when the console choice gave none. Setup takes a
// writable string and may edit it: each attach hands it a fresh copy.
constexpr char default_options[] = "57600o8";

} // namespace
} // namespace braille_console

module_param_named(sound, braille_console::sound, bool, 0);

using namespace braille_console;

extern "C" int braille_register_console(struct console *console, int index, char *console_options,
					char *braille_options)
{
	(void)braille_options;
	if (!(console->flags & CON_BRL))
		return 0;
	MutexGuard attach(braille_register_mutex);
	if (READ_ONCE(braille_co))
		return -ENODEV;
	char fresh_options[sizeof(default_options)];
	if (!console_options) {
		memcpy(fresh_options, default_options, sizeof(fresh_options));
		console_options = fresh_options;
	}
	if (console->setup) {
		if (int ret = console->setup(console, console_options))
			return ret;
	}
	console->flags |= CON_ENABLED;
	console->index = static_cast<short>(index);
	{
		SpinLockIrqSaveGuard guard(braille_lock);
		braille_co = console;
		console_show = 1;
		lastVC = -1;
		console_line = {{}, 0, 1};
		window = {0, 0};
		lastvc_x = lastvc_y = 0;
		lastwrite_valid = false;
	}
	register_keyboard_notifier(&keyboard_notifier_block);
	register_vt_notifier(&vt_notifier_block);
	return 1;
}
EXPORT_SYMBOL_GPL(braille_register_console);

extern "C" int braille_unregister_console(struct console *console)
{
	MutexGuard detach(braille_register_mutex);
	if (console != READ_ONCE(braille_co))
		return -EINVAL;
	if (!(console->flags & CON_BRL))
		return 0;
	// Removal waits for callbacks still running; after it none starts.
	unregister_keyboard_notifier(&keyboard_notifier_block);
	unregister_vt_notifier(&vt_notifier_block);
	{
		SpinLockIrqSaveGuard guard(braille_lock);
		braille_co = nullptr;
	}
	cancel_work_sync(&beep_work);
	return 1;
}
EXPORT_SYMBOL_GPL(braille_unregister_console);
