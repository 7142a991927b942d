// The AT and PS/2 keyboard: identifies the keyboard behind a serio port,
// chooses its scancode set, sets LEDs and typematic rate, and turns the
// scancode stream into key events of an input device.
//
// Bytes arrive in interrupt context under the port's lock; commands run in
// process context through the PS/2 library, with processing switched off
// (under the port's lock) so that command answers are never taken for keys.
// `mutex` serialises reconnect, the event work and attribute changes.
#include <varno/atkbd_rules.h>
#include <varno/bitmap.h>
#include <varno/dmi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/input.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/libps2.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/scope_exit.h>
#include <varno/serio.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/workqueue.h>

#include <asm/bitops.h>
#include <asm/page.h>

#include <initializer_list>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "atkbd."
#include <varno/moduleparam.h>

namespace {

int atkbd_set = 2;
bool atkbd_reset;
bool atkbd_softrepeat;
bool atkbd_softraw = true;
bool atkbd_scroll;
bool atkbd_extra;
bool atkbd_terminal;

} // namespace

module_param_named(set, atkbd_set, int, 0);
module_param_named(reset, atkbd_reset, bool, 0);
module_param_named(softrepeat, atkbd_softrepeat, bool, 0);
module_param_named(softraw, atkbd_softraw, bool, 0);
module_param_named(scroll, atkbd_scroll, bool, 0);
module_param_named(extra, atkbd_extra, bool, 0);
module_param_named(terminal, atkbd_terminal, bool, 0);

namespace {

using atkbd_rules::mask_words;

constexpr unsigned int ATKBD_LED_EVENT_BIT = 0;
constexpr unsigned int ATKBD_REP_EVENT_BIT = 1;

struct atkbd {
	struct ps2dev ps2dev; // first: the library's state
	struct input_dev *dev;

	char name[64];
	char phys[32];

	unsigned short id; // identifier bytes, the first one high
	atkbd_rules::Keymap keycode;
	unsigned long force_release_mask[mask_words];
	unsigned char set;
	bool translated;
	bool extra;
	bool write;
	bool softrepeat;
	bool softraw;
	bool scroll;
	bool enabled; // under the port's lock

	// Scancode state of the interrupt path.
	unsigned char emul;
	bool resend;
	bool release;
	unsigned long xl_bit;
	unsigned int last;
	unsigned long time;
	unsigned long err_count;

	struct delayed_work event_work;
	unsigned long event_jiffies;
	unsigned long event_mask;

	struct mutex mutex;
};

DEFINE_RATELIMIT_STATE(atkbd_spurious_ratelimit, 5 * HZ, 10);

// Workarounds chosen at start-up from the machine's identification.
using atkbd_fixup_fn = void (*)(struct atkbd *atkbd, const void *data);
using atkbd_scancode_fixup_fn = unsigned int (*)(struct atkbd *atkbd, unsigned int code);
constinit atkbd_fixup_fn atkbd_platform_fixup = nullptr;
constinit const void *atkbd_platform_fixup_data = nullptr;
constinit atkbd_scancode_fixup_fn atkbd_platform_scancode_fixup = nullptr;
constinit bool atkbd_skip_deactivate;

void atkbd_enable(struct atkbd *atkbd)
{
	SerioPauseRx pause(atkbd->ps2dev.serio);
	atkbd->enabled = true;
}

void atkbd_disable(struct atkbd *atkbd)
{
	SerioPauseRx pause(atkbd->ps2dev.serio);
	atkbd->enabled = false;
}

void report(struct input_dev *dev, unsigned int type, unsigned int code, int value) { input_event(dev, type, code, value); }
void sync(struct input_dev *dev) { input_event(dev, input_ev::syn, input_code::syn_report, 0); }

irqreturn_t atkbd_interrupt(struct serio *serio, unsigned char data, unsigned int)
{
	auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
	if ((atkbd->ps2dev.flags & PS2_FLAG_ACK) && ps2_handle_ack(&atkbd->ps2dev, data))
		return IRQ_HANDLED;
	if ((atkbd->ps2dev.flags & PS2_FLAG_CMD) && ps2_handle_response(&atkbd->ps2dev, data))
		return IRQ_HANDLED;
	if (!atkbd->enabled)
		return IRQ_HANDLED;

	struct input_dev *dev = atkbd->dev;
	report(dev, input_ev::msc, input_code::msc_raw, data);
	unsigned int code = data;
	if (atkbd_platform_scancode_fixup)
		code = atkbd_platform_scancode_fixup(atkbd, code);

	if (atkbd->translated) {
		if (atkbd->emul || atkbd_rules::need_xlate(atkbd->xl_bit, data)) {
			atkbd->release = code >> 7;
			code &= 0x7f;
		}
		if (!atkbd->emul)
			atkbd->xl_bit = atkbd_rules::update_xl_bit(atkbd->xl_bit, data);
	}

	switch (code) {
	case ATKBD_RET_BAT:
		// The keyboard was reset or plugged in again.
		atkbd->enabled = false;
		serio_reconnect(serio);
		return IRQ_HANDLED;
	case ATKBD_RET_EMUL0:
		atkbd->emul = 1;
		return IRQ_HANDLED;
	case ATKBD_RET_EMUL1:
		atkbd->emul = 2;
		return IRQ_HANDLED;
	case ATKBD_RET_RELEASE:
		atkbd->release = true;
		return IRQ_HANDLED;
	case ATKBD_RET_ACK:
	case ATKBD_RET_NAK:
		if (__ratelimit(&atkbd_spurious_ratelimit))
			dev_warn(&serio->dev,
				 "Spurious %s on %s. Some program might be trying to access hardware directly.\n",
				 data == ATKBD_RET_ACK ? "ACK" : "NAK", serio->phys);
		return IRQ_HANDLED;
	case ATKBD_RET_ERR:
		atkbd->err_count++;
		dev_dbg(&serio->dev, "Keyboard on %s reports too many keys pressed.\n", serio->phys);
		return IRQ_HANDLED;
	default:
		break;
	}

	code = atkbd_rules::keymap_index(code, atkbd->set, atkbd->emul == 1);
	// The 0xe1 sequence swallows the byte after its prefix.
	if (atkbd->emul && --atkbd->emul)
		return IRQ_HANDLED;

	const u16 keycode = atkbd->keycode.v[code];
	if (keycode != ATKBD_KEY_NULL)
		report(dev, input_ev::msc, input_code::msc_scan, static_cast<int>(code));

	int scroll = 0, hscroll = 0, click = -1;
	switch (keycode) {
	case ATKBD_KEY_NULL:
		break;
	case ATKBD_KEY_UNKNOWN:
		dev_warn(&serio->dev, "Unknown key %s (%s set %d, code %#x on %s).\n",
			 atkbd->release ? "released" : "pressed", atkbd->translated ? "translated" : "raw",
			 atkbd->set, code, serio->phys);
		dev_warn(&serio->dev, "Use 'setkeycodes %s%02x <keycode>' to make it known.\n",
			 code & 0x80 ? "e0" : "", code & 0x7f);
		sync(dev);
		break;
	case ATKBD_SCR_1:
		scroll = 1;
		break;
	case ATKBD_SCR_2:
		scroll = 2;
		break;
	case ATKBD_SCR_4:
		scroll = 4;
		break;
	case ATKBD_SCR_8:
		scroll = 8;
		break;
	case ATKBD_SCR_CLICK:
		click = !atkbd->release;
		break;
	case ATKBD_SCR_LEFT:
		hscroll = -1;
		break;
	case ATKBD_SCR_RIGHT:
		hscroll = 1;
		break;
	default: {
		int value;
		if (atkbd->release) {
			value = 0;
			atkbd->last = 0;
		} else if (!atkbd->softrepeat && test_bit(keycode, dev->key)) {
			// A second make code within half the delay is the same
			// press seen again, not yet the keyboard's repeat.
			value = time_before(jiffies, atkbd->time) && atkbd->last == code ? 1 : 2;
		} else {
			value = 1;
			atkbd->last = code;
			atkbd->time = jiffies + msecs_to_jiffies(static_cast<unsigned int>(dev->rep[input_code::rep_delay])) / 2;
		}
		report(dev, input_ev::key, keycode, value);
		sync(dev);
		if (value && atkbd_rules::mask_bit(atkbd->force_release_mask, code)) {
			report(dev, input_ev::key, keycode, 0);
			sync(dev);
		}
	}
	}

	if (atkbd->scroll) {
		if (click != -1)
			report(dev, input_ev::key, input_code::btn_middle, click);
		report(dev, input_ev::rel, input_code::rel_wheel, atkbd->release ? -scroll : scroll);
		report(dev, input_ev::rel, input_code::rel_hwheel, hscroll);
		sync(dev);
	}
	atkbd->release = false;
	return IRQ_HANDLED;
}

int atkbd_set_repeat_rate(struct atkbd *atkbd)
{
	struct input_dev *dev = atkbd->dev;
	const atkbd_rules::Repeat r =
		atkbd_rules::choose_repeat(dev->rep[input_code::rep_period], dev->rep[input_code::rep_delay]);
	dev->rep[input_code::rep_period] = r.period_ms;
	dev->rep[input_code::rep_delay] = r.delay_ms;
	unsigned char param = r.param;
	return ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETREP);
}

int atkbd_set_leds(struct atkbd *atkbd)
{
	struct input_dev *dev = atkbd->dev;
	unsigned char param[2];
	param[0] = atkbd_rules::led_byte(test_bit(input_code::led_scrolll, dev->led),
					 test_bit(input_code::led_numl, dev->led),
					 test_bit(input_code::led_capsl, dev->led));
	if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_SETLEDS))
		return -1;
	if (atkbd->extra) {
		param[0] = 0;
		param[1] = atkbd_rules::extra_led_byte(
			test_bit(input_code::led_compose, dev->led), test_bit(input_code::led_sleep, dev->led),
			test_bit(input_code::led_suspend, dev->led), test_bit(input_code::led_misc, dev->led),
			test_bit(input_code::led_mute, dev->led));
		if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_EX_SETLEDS))
			return -1;
	}
	return 0;
}

// The LED and repeat updates the input device asked for; a keyboard that
// is reconnecting gets them once it is back.
void atkbd_event_work(struct work_struct *work)
{
	struct atkbd *atkbd = container_of(work, struct atkbd, event_work.work);
	MutexGuard guard(atkbd->mutex);
	if (!atkbd->enabled) {
		schedule_delayed_work(&atkbd->event_work, msecs_to_jiffies(100));
		return;
	}
	if (test_and_clear_bit(ATKBD_LED_EVENT_BIT, &atkbd->event_mask))
		atkbd_set_leds(atkbd);
	if (test_and_clear_bit(ATKBD_REP_EVENT_BIT, &atkbd->event_mask))
		atkbd_set_repeat_rate(atkbd);
}

// Updates come at most every 50 ms; a run already pending is not moved.
void atkbd_schedule_event_work(struct atkbd *atkbd, unsigned int event_bit)
{
	unsigned long delay = msecs_to_jiffies(50);
	if (time_after(jiffies, atkbd->event_jiffies + delay))
		delay = 0;
	atkbd->event_jiffies = jiffies;
	set_bit(event_bit, &atkbd->event_mask);
	smp_mb();
	schedule_delayed_work(&atkbd->event_work, delay);
}

int atkbd_event(struct input_dev *dev, unsigned int type, unsigned int, int)
{
	auto *atkbd = static_cast<struct atkbd *>(dev_get_drvdata(&dev->dev));
	if (!atkbd->write)
		return -1;
	switch (type) {
	case input_ev::led:
		atkbd_schedule_event_work(atkbd, ATKBD_LED_EVENT_BIT);
		return 0;
	case input_ev::rep:
		if (!atkbd->softrepeat)
			atkbd_schedule_event_work(atkbd, ATKBD_REP_EVENT_BIT);
		return 0;
	default:
		return -1;
	}
}

// Identifies the keyboard: -1 when what answers is no keyboard.
int atkbd_probe(struct atkbd *atkbd)
{
	struct ps2dev *ps2dev = &atkbd->ps2dev;
	struct serio *serio = ps2dev->serio;
	unsigned char param[2];
	if (atkbd_reset && ps2_command(ps2dev, param, ATKBD_CMD_RESET_BAT))
		dev_warn(&serio->dev, "keyboard reset failed on %s\n", serio->phys);
	// Some keyboards answer no identifier but take LED commands.
	param[0] = param[1] = 0xa5;
	if (ps2_command(ps2dev, param, ATKBD_CMD_GETID)) {
		param[0] = 0;
		if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
			return -1;
		atkbd->id = 0xabba;
		return 0;
	}
	if (!ps2_is_keyboard_id(param[0]))
		return -1;
	atkbd->id = static_cast<unsigned short>((param[0] << 8) | param[1]);
	if (atkbd->id == 0xaca1 && atkbd->translated) {
		dev_err(&serio->dev, "NCD terminal keyboards are only supported on non-translating controllers. "
				     "Use i8042.direct=1 to disable translation.\n");
		return -1;
	}
	if (!atkbd_skip_deactivate && ps2_command(ps2dev, nullptr, ATKBD_CMD_RESET_DIS))
		dev_err(&serio->dev, "Failed to deactivate keyboard on %s\n", serio->phys);
	return 0;
}

unsigned int atkbd_select_set(struct atkbd *atkbd, unsigned int target_set, bool allow_extra)
{
	const atkbd_rules::SetChoice choice = atkbd_rules::select_set(
		[atkbd](unsigned char *param, int command) { return ps2_command(&atkbd->ps2dev, param, command); },
		target_set, allow_extra, atkbd->translated, atkbd_terminal, atkbd->id);
	atkbd->extra = choice.extra;
	atkbd->id = choice.id;
	return choice.set;
}

int atkbd_reset_state(struct atkbd *atkbd)
{
	unsigned char param = 0;
	if (ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETLEDS))
		return -1;
	param = 0; // the fastest rate and shortest delay
	if (ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETREP))
		return -1;
	return 0;
}

void atkbd_activate(struct atkbd *atkbd)
{
	if (ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_ENABLE))
		dev_err(&atkbd->ps2dev.serio->dev, "Failed to enable keyboard on %s\n", atkbd->ps2dev.serio->phys);
}

void atkbd_set_keycode_table(struct atkbd *atkbd)
{
	atkbd_rules::build_keymap(atkbd->keycode, atkbd->force_release_mask, atkbd->set, atkbd->translated,
				  atkbd->scroll);
	if (atkbd_platform_fixup)
		atkbd_platform_fixup(atkbd, atkbd_platform_fixup_data);
}

void atkbd_set_device_attrs(struct atkbd *atkbd)
{
	struct input_dev *input_dev = atkbd->dev;
	struct serio *serio = atkbd->ps2dev.serio;
	if (atkbd->extra)
		snprintf(atkbd->name, sizeof(atkbd->name), "AT Set 2 Extra keyboard");
	else
		snprintf(atkbd->name, sizeof(atkbd->name), "AT %s Set %d keyboard",
			 atkbd->translated ? "Translated" : "Raw", atkbd->set);
	snprintf(atkbd->phys, sizeof(atkbd->phys), "%s/input0", serio->phys);
	input_dev->name = atkbd->name;
	input_dev->phys = atkbd->phys;
	input_dev->id.bustype = input_code::bus_i8042;
	input_dev->id.vendor = 0x0001;
	input_dev->id.product = atkbd->translated ? 1 : atkbd->set;
	input_dev->id.version = atkbd->id;
	input_dev->event = atkbd_event;
	input_dev->dev.parent = &serio->dev;
	dev_set_drvdata(&input_dev->dev, atkbd);

	set_bit(input_ev::key, input_dev->evbit);
	set_bit(input_ev::msc, input_dev->evbit);
	set_bit(input_ev::rep, input_dev->evbit);
	if (atkbd->write) {
		set_bit(input_ev::led, input_dev->evbit);
		for (unsigned int led : {input_code::led_numl, input_code::led_capsl, input_code::led_scrolll})
			set_bit(led, input_dev->ledbit);
	}
	if (atkbd->extra)
		for (unsigned int led : {input_code::led_compose, input_code::led_suspend, input_code::led_sleep,
					 input_code::led_mute, input_code::led_misc})
			set_bit(led, input_dev->ledbit);
	if (!atkbd->softrepeat) {
		input_dev->rep[input_code::rep_delay] = 250;
		input_dev->rep[input_code::rep_period] = 33;
	}
	set_bit(input_code::msc_scan, input_dev->mscbit);
	if (!atkbd->softraw)
		set_bit(input_code::msc_raw, input_dev->mscbit);
	if (atkbd->scroll) {
		set_bit(input_ev::rel, input_dev->evbit);
		set_bit(input_code::rel_wheel, input_dev->relbit);
		set_bit(input_code::rel_hwheel, input_dev->relbit);
		set_bit(input_code::btn_middle, input_dev->keybit);
	}
	input_dev->keycode = atkbd->keycode.v;
	input_dev->keycodesize = sizeof(u16);
	input_dev->keycodemax = ATKBD_KEYMAP_SIZE;
	for (u16 keycode : atkbd->keycode.v)
		if (keycode != ATKBD_KEY_UNKNOWN && keycode != ATKBD_KEY_NULL && keycode < ATKBD_SPECIAL)
			set_bit(keycode, input_dev->keybit);
}

// Attributes of the port while the keyboard is bound.

struct atkbd *atkbd_of(struct device *dev) { return static_cast<struct atkbd *>(serio_get_drvdata(to_serio_port(dev))); }

// Every change runs with processing off and `mutex` held.
template <ssize_t (*Handler)(struct atkbd *, const char *, size_t)>
ssize_t atkbd_attr_set(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct atkbd *atkbd = atkbd_of(dev);
	InterruptibleMutexGuard guard(atkbd->mutex);
	if (int error = guard.error())
		return error;
	atkbd_disable(atkbd);
	ssize_t retval = Handler(atkbd, buf, count);
	atkbd_enable(atkbd);
	return retval;
}

enum class AtkbdSetting { extra, set, scroll, softraw, softrepeat };

// Parses the value of a setting: 0 or 1, or 2 or 3 for the set.
int atkbd_parse_setting(AtkbdSetting which, const char *buf, unsigned int *value)
{
	if (int error = kstrtouint(buf, 10, value))
		return error;
	if (which == AtkbdSetting::set)
		return *value == 2 || *value == 3 ? 0 : -EINVAL;
	return *value <= 1 ? 0 : -EINVAL;
}

// Switches one setting: the new input device is registered before the
// old one goes, and a failed registration restores the old state.
template <AtkbdSetting Which>
ssize_t atkbd_switch(struct atkbd *atkbd, const char *buf, size_t count)
{
	if ((Which == AtkbdSetting::extra || Which == AtkbdSetting::set || Which == AtkbdSetting::softrepeat) &&
	    !atkbd->write)
		return -EIO;
	unsigned int value;
	if (int error = atkbd_parse_setting(Which, buf, &value))
		return error;
	const bool old_extra = atkbd->extra, old_scroll = atkbd->scroll, old_softraw = atkbd->softraw,
		   old_softrepeat = atkbd->softrepeat;
	const unsigned char old_set = atkbd->set;
	unsigned int present = 0;
	switch (Which) {
	case AtkbdSetting::extra: present = old_extra; break;
	case AtkbdSetting::set: present = old_set; break;
	case AtkbdSetting::scroll: present = old_scroll; break;
	case AtkbdSetting::softraw: present = old_softraw; break;
	case AtkbdSetting::softrepeat: present = old_softrepeat; break;
	}
	if (value == present)
		return count;
	struct input_dev *new_dev = input_allocate_device();
	if (!new_dev)
		return -ENOMEM;
	struct input_dev *old_dev = atkbd->dev;
	constexpr bool reselect = Which == AtkbdSetting::extra || Which == AtkbdSetting::set;
	switch (Which) {
	case AtkbdSetting::extra:
		atkbd->set = static_cast<unsigned char>(atkbd_select_set(atkbd, atkbd->set, value));
		break;
	case AtkbdSetting::set:
		atkbd->set = static_cast<unsigned char>(atkbd_select_set(atkbd, value, atkbd->extra));
		break;
	case AtkbdSetting::scroll: atkbd->scroll = value; break;
	case AtkbdSetting::softraw: atkbd->softraw = value; break;
	case AtkbdSetting::softrepeat:
		atkbd->softrepeat = value;
		if (atkbd->softrepeat)
			atkbd->softraw = true;
		break;
	}
	if (reselect) {
		atkbd_reset_state(atkbd);
		atkbd_activate(atkbd);
	}
	if (reselect || Which == AtkbdSetting::scroll)
		atkbd_set_keycode_table(atkbd);
	atkbd->dev = new_dev;
	atkbd_set_device_attrs(atkbd);
	if (int error = input_register_device(atkbd->dev)) {
		input_free_device(new_dev);
		atkbd->dev = old_dev;
		atkbd->extra = old_extra;
		atkbd->scroll = old_scroll;
		atkbd->softraw = old_softraw;
		atkbd->softrepeat = old_softrepeat;
		if (reselect)
			atkbd->set = static_cast<unsigned char>(atkbd_select_set(atkbd, old_set, old_extra));
		atkbd_set_keycode_table(atkbd);
		atkbd_set_device_attrs(atkbd);
		return error;
	}
	input_unregister_device(old_dev);
	return count;
}

ssize_t atkbd_force_release(struct atkbd *atkbd, const char *buf, size_t count)
{
	unsigned long mask[mask_words] = {};
	if (int error = bitmap_parselist(buf, mask, ATKBD_KEYMAP_SIZE))
		return error;
	memcpy(atkbd->force_release_mask, mask, sizeof(mask));
	return count;
}

ssize_t atkbd_show_extra(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", atkbd_of(dev)->extra ? 1 : 0);
}
ssize_t atkbd_show_set(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", atkbd_of(dev)->set);
}
ssize_t atkbd_show_scroll(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", atkbd_of(dev)->scroll ? 1 : 0);
}
ssize_t atkbd_show_softraw(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", atkbd_of(dev)->softraw ? 1 : 0);
}
ssize_t atkbd_show_softrepeat(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", atkbd_of(dev)->softrepeat ? 1 : 0);
}
ssize_t atkbd_show_err_count(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", atkbd_of(dev)->err_count);
}
ssize_t atkbd_show_force_release(struct device *dev, struct device_attribute *, char *buf)
{
	int len = bitmap_scnlistprintf(buf, PAGE_SIZE - 2, atkbd_of(dev)->force_release_mask, ATKBD_KEYMAP_SIZE);
	buf[len++] = '\n';
	buf[len] = '\0';
	return len;
}

DEVICE_ATTR(extra, 0644, atkbd_show_extra, atkbd_attr_set<atkbd_switch<AtkbdSetting::extra>>);
DEVICE_ATTR(set, 0644, atkbd_show_set, atkbd_attr_set<atkbd_switch<AtkbdSetting::set>>);
DEVICE_ATTR(scroll, 0644, atkbd_show_scroll, atkbd_attr_set<atkbd_switch<AtkbdSetting::scroll>>);
DEVICE_ATTR(softraw, 0644, atkbd_show_softraw, atkbd_attr_set<atkbd_switch<AtkbdSetting::softraw>>);
DEVICE_ATTR(softrepeat, 0644, atkbd_show_softrepeat, atkbd_attr_set<atkbd_switch<AtkbdSetting::softrepeat>>);
DEVICE_ATTR(force_release, 0644, atkbd_show_force_release, atkbd_attr_set<atkbd_force_release>);
DEVICE_ATTR(err_count, 0444, atkbd_show_err_count, nullptr);

struct attribute *atkbd_attributes[] = {
	&dev_attr_extra.attr,	   &dev_attr_force_release.attr, &dev_attr_scroll.attr,	  &dev_attr_set.attr,
	&dev_attr_softrepeat.attr, &dev_attr_softraw.attr,	 &dev_attr_err_count.attr, nullptr,
};
const struct attribute_group atkbd_attribute_group = {nullptr, nullptr, atkbd_attributes, nullptr};

int atkbd_connect(struct serio *serio, struct serio_driver *drv)
{
	auto *atkbd = static_cast<struct atkbd *>(kzalloc(sizeof(struct atkbd), GFP_KERNEL));
	struct input_dev *dev = input_allocate_device();
	bool committed = false;
	UndoUnless free_records(committed, [&] {
		input_free_device(dev);
		kfree(atkbd);
	});
	if (!atkbd || !dev)
		return -ENOMEM;
	atkbd->dev = dev;
	ps2_init(&atkbd->ps2dev, serio);
	INIT_DELAYED_WORK(&atkbd->event_work, atkbd_event_work);
	mutex_init(&atkbd->mutex);
	switch (serio->id.type) {
	case SERIO_8042_XL:
		atkbd->translated = true;
		[[fallthrough]];
	case SERIO_8042:
		if (serio->write)
			atkbd->write = true;
		break;
	default:
		break;
	}
	atkbd->softraw = atkbd_softraw;
	atkbd->softrepeat = atkbd_softrepeat;
	atkbd->scroll = atkbd_scroll;
	if (atkbd->softrepeat)
		atkbd->softraw = true;

	serio_set_drvdata(serio, atkbd);
	UndoUnless clear_drvdata(committed, [serio] { serio_set_drvdata(serio, nullptr); });
	if (int error = serio_open(serio, drv))
		return error;
	UndoUnless close_port(committed, [serio] { serio_close(serio); });

	if (atkbd->write) {
		if (atkbd_probe(atkbd))
			return -ENODEV;
		atkbd->set = static_cast<unsigned char>(
			atkbd_select_set(atkbd, static_cast<unsigned int>(atkbd_set), atkbd_extra));
		atkbd_reset_state(atkbd);
	} else {
		atkbd->set = 2;
		atkbd->id = 0xab00;
	}
	atkbd_set_keycode_table(atkbd);
	atkbd_set_device_attrs(atkbd);

	if (int error = sysfs_create_group(&serio->dev.kobj, &atkbd_attribute_group))
		return error;
	UndoUnless remove_group(committed, [serio] { sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group); });
	atkbd_enable(atkbd);
	if (serio->write)
		atkbd_activate(atkbd);
	if (int error = input_register_device(atkbd->dev)) {
		atkbd_disable(atkbd);
		return error;
	}
	committed = true;
	return 0;
}

// After resume or a self-test byte: the same keyboard must answer, in the
// same set, or the bus probes the port afresh.
int atkbd_reconnect(struct serio *serio)
{
	auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
	if (!atkbd || !serio->drv) {
		dev_dbg(&serio->dev, "reconnect request, but serio is disconnected, ignoring...\n");
		return -1;
	}
	MutexGuard guard(atkbd->mutex);
	atkbd_disable(atkbd);
	if (atkbd->write) {
		if (atkbd_probe(atkbd))
			return -1;
		if (atkbd->set != atkbd_select_set(atkbd, atkbd->set, atkbd->extra))
			return -1;
		atkbd_set_leds(atkbd);
		if (!atkbd->softrepeat)
			atkbd_set_repeat_rate(atkbd);
	}
	{
		SerioPauseRx pause(serio);
		atkbd->xl_bit = 0;
		atkbd->emul = 0;
	}
	atkbd_enable(atkbd);
	if (atkbd->write)
		atkbd_activate(atkbd);
	return 0;
}

// Before suspend, power-off and shutdown: defaults, for the firmware.
void atkbd_cleanup(struct serio *serio)
{
	auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
	atkbd_disable(atkbd);
	ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_RESET_DEF);
}

void atkbd_disconnect(struct serio *serio)
{
	auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
	sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
	{
		// An event pass talks to the keyboard and its input device under
		// the mutex: one in progress ends before the device goes, and the
		// next finds processing off.
		MutexGuard guard(atkbd->mutex);
		atkbd_disable(atkbd);
	}
	input_unregister_device(atkbd->dev);
	// The work reschedules itself while processing is off; cancelling
	// waits for it and leaves none behind.
	cancel_delayed_work_sync(&atkbd->event_work);
	serio_close(serio);
	serio_set_drvdata(serio, nullptr);
	kfree(atkbd);
}

constinit const struct serio_device_id atkbd_serio_ids[] = {
	{SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY},
	{SERIO_8042_XL, SERIO_ANY, SERIO_ANY, SERIO_ANY},
	{SERIO_RS232, SERIO_ANY, SERIO_ANY, SERIO_PS2SER},
	{0, 0, 0, 0},
};

struct serio_driver atkbd_drv = {
	.description = "AT and PS/2 keyboard driver",
	.id_table = atkbd_serio_ids,
	.interrupt = atkbd_interrupt,
	.connect = atkbd_connect,
	.reconnect = atkbd_reconnect,
	.disconnect = atkbd_disconnect,
	.cleanup = atkbd_cleanup,
	.driver = {.name = "atkbd"},
};


// Keys of these machines that send no release, as keymap indices of set 2;
// each list ends with 0xffff.
constexpr u16 atkbd_dell_laptop_forced_release_keys[] = {0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8f, 0x93, 0xffff};
constexpr u16 atkbd_hp_forced_release_keys[] = {0x94, 0xffff};
constexpr u16 atkbd_volume_forced_release_keys[] = {0xae, 0xb0, 0xffff};
constexpr u16 atkbd_samsung_forced_release_keys[] = {0x82, 0x83, 0x84, 0x86, 0x88, 0x89, 0xb3, 0xf7, 0xf9, 0xffff};
constexpr u16 atkbd_amilo_pi3525_forced_release_keys[] = {0x20, 0xa0, 0x2e, 0xae, 0x30, 0xb0, 0xffff};
constexpr u16 atkbd_amilo_xi3650_forced_release_keys[] = {0x67, 0xed, 0x90, 0xa2, 0x99, 0xa4, 0xae, 0xb0, 0xffff};
constexpr u16 atkbd_soltech_ta12_forced_release_keys[] = {0xa0, 0xae, 0xb0, 0xffff};

void atkbd_apply_forced_release_keylist(struct atkbd *atkbd, const void *data)
{
	if (atkbd->set != 2)
		return;
	for (const u16 *key = static_cast<const u16 *>(data); *key != 0xffff; key++)
		atkbd_rules::set_mask_bit(atkbd->force_release_mask, *key);
}

unsigned int atkbd_oqo_01plus_scancode_fixup(struct atkbd *atkbd, unsigned int code)
{
	const atkbd_rules::Fixup f = atkbd_rules::oqo_scancode_fixup(atkbd->translated, atkbd->emul, code);
	atkbd->emul = f.emul;
	return f.code;
}

int __init atkbd_setup_forced_release(const struct dmi_system_id *id)
{
	atkbd_platform_fixup = atkbd_apply_forced_release_keylist;
	atkbd_platform_fixup_data = id->driver_data;
	return 1;
}

int __init atkbd_setup_oqo_scancode_fixup(const struct dmi_system_id *)
{
	atkbd_platform_scancode_fixup = atkbd_oqo_01plus_scancode_fixup;
	return 1;
}

int __init atkbd_deactivate_fixup(const struct dmi_system_id *)
{
	atkbd_skip_deactivate = true;
	return 1;
}

constexpr struct dmi_system_id quirk(int (*callback)(const struct dmi_system_id *), enum dmi_field f1,
				     const char *s1, enum dmi_field f2, const char *s2, const void *data)
{
	return dmi_row(callback, s2 ? s2 : s1, f1, s1, f2, s2, const_cast<void *>(data));
}

constexpr struct dmi_system_id released(const char *vendor, const char *product, const u16 *keys)
{
	return quirk(atkbd_setup_forced_release, DMI_SYS_VENDOR, vendor, DMI_PRODUCT_NAME, product, keys);
}

constinit const struct dmi_system_id atkbd_dmi_quirk_table[] __initconst = {
	quirk(atkbd_setup_forced_release, DMI_SYS_VENDOR, "Dell Inc.", DMI_CHASSIS_TYPE, "8",
	      atkbd_dell_laptop_forced_release_keys),
	quirk(atkbd_setup_forced_release, DMI_SYS_VENDOR, "Dell Computer Corporation", DMI_CHASSIS_TYPE, "8",
	      atkbd_dell_laptop_forced_release_keys),
	released("Hewlett-Packard", "HP 2133", atkbd_hp_forced_release_keys),
	released("Hewlett-Packard", "Pavilion ZV6100", atkbd_volume_forced_release_keys),
	released("Hewlett-Packard", "Presario R4000", atkbd_volume_forced_release_keys),
	released("Hewlett-Packard", "Presario R4100", atkbd_volume_forced_release_keys),
	released("Hewlett-Packard", "Presario R4200", atkbd_volume_forced_release_keys),
	released("INVENTEC", "SYMPHONY 6.0/7.0", atkbd_volume_forced_release_keys),
	released("SAMSUNG ELECTRONICS CO., LTD.", "NC10", atkbd_samsung_forced_release_keys),
	released("SAMSUNG ELECTRONICS CO., LTD.", "NC20", atkbd_samsung_forced_release_keys),
	released("SAMSUNG ELECTRONICS CO., LTD.", "SQ45S70S", atkbd_samsung_forced_release_keys),
	released("FUJITSU SIEMENS", "AMILO Pa 1510", atkbd_volume_forced_release_keys),
	released("FUJITSU SIEMENS", "AMILO Pi 3525", atkbd_amilo_pi3525_forced_release_keys),
	released("FUJITSU SIEMENS", "AMILO Xi 3650", atkbd_amilo_xi3650_forced_release_keys),
	released("Soltech Corporation", "TA12", atkbd_soltech_ta12_forced_release_keys),
	quirk(atkbd_setup_oqo_scancode_fixup, DMI_SYS_VENDOR, "OQO", DMI_PRODUCT_NAME, "ZEPTO", nullptr),
	quirk(atkbd_deactivate_fixup, DMI_SYS_VENDOR, "LG Electronics", DMI_NONE, nullptr, nullptr),
	{},
};

} // namespace

static int __init atkbd_init()
{
	dmi_check_system(atkbd_dmi_quirk_table);
	return serio_register_driver(&atkbd_drv);
}
device_initcall(atkbd_init);
