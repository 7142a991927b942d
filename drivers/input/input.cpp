// The input core: registration of devices and handlers and their pairing
// into handles, the dispatch of events in packets, auto-repeat, keymaps,
// handler minors, and the files that publish devices and handlers
// (/proc/bus/input, the class "input" and its uevents).
//
// Lock order: input_mutex, then a device's mutex, then its event_lock.
// Dispatch reads a device's handle list and grab under RCU with the event
// lock held; every writer of either waits for a grace period before the
// handle can go, so no handler is reached after its handle is unlinked,
// its grab ended or its last close returned.
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/idr.h>
#include <varno/init.h>
#include <varno/input.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/lockdep.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/random.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/wait.h>

#include <asm/page.h>
#include <asm/thread_info.h>
#include <varno/err.h>

namespace {

// Guards both lists and every attach and detach, so connect and
// disconnect never race; the proc files read under it.
DEFINE_MUTEX(input_mutex);
LIST_HEAD(input_dev_list);
LIST_HEAD(input_handler_list);
DEFINE_IDA(input_ida);

// Bumped on every change of either list; pollers of the devices file
// compare it with what they last saw.
constinit unsigned int input_devices_state;
DECLARE_WAIT_QUEUE_HEAD(input_devices_poll_wait);

// Device names count up across the system's life and are never reused.
constinit unsigned long input_no;

constexpr input_value input_value_sync = {input_ev::syn, input_code::syn_report, 1};

void input_wakeup_procfs_readers()
{
	input_devices_state++;
	wake_up(&input_devices_poll_wait);
}

bool is_event_supported(unsigned int code, const unsigned long *bm, unsigned int max)
{
	return code <= max && test_bit(code, bm);
}

// The bitmap lines of the devices file and the uevent variables after
// "PROP" and "EV", in their order, each only when its type is declared.
struct InputBitmapLine {
	unsigned int type;
	const char *tag;
	const char *uevent_name;
	const unsigned long *(*map)(const struct input_dev *dev);
	unsigned int max;
};

constexpr InputBitmapLine input_bitmap_lines[] = {
	{input_ev::key, "KEY", "KEY=", [](const struct input_dev *d) -> const unsigned long * { return d->keybit; }, input_max::key},
	{input_ev::rel, "REL", "REL=", [](const struct input_dev *d) -> const unsigned long * { return d->relbit; }, input_max::rel},
	{input_ev::abs, "ABS", "ABS=", [](const struct input_dev *d) -> const unsigned long * { return d->absbit; }, input_max::abs},
	{input_ev::msc, "MSC", "MSC=", [](const struct input_dev *d) -> const unsigned long * { return d->mscbit; }, input_max::msc},
	{input_ev::led, "LED", "LED=", [](const struct input_dev *d) -> const unsigned long * { return d->ledbit; }, input_max::led},
	{input_ev::snd, "SND", "SND=", [](const struct input_dev *d) -> const unsigned long * { return d->sndbit; }, input_max::snd},
	{input_ev::ff, "FF", "FF=", [](const struct input_dev *d) -> const unsigned long * { return d->ffbit; }, input_max::ff},
	{input_ev::sw, "SW", "SW=", [](const struct input_dev *d) -> const unsigned long * { return d->swbit; }, input_max::sw},
};

// What becomes of one event.
namespace disposition {
constexpr unsigned int ignore = 0;
constexpr unsigned int to_device = 1 << 0;
constexpr unsigned int to_handlers = 1 << 1;
constexpr unsigned int flush = 1 << 2;
constexpr unsigned int slot = 1 << 3; // the current slot goes before the value
constexpr unsigned int both = to_device | to_handlers;
} // namespace disposition

// ------------------------------------------------------------ dispatch

// Gives the values to one handle: a filter removes what it swallows, in
// place; what remains goes to the handler and is what the next handle
// receives.
unsigned int input_to_handler(struct input_handle *handle, struct input_value *vals, unsigned int count)
{
	struct input_handler *handler = handle->handler;
	if (handler->filter) {
		unsigned int kept = 0;
		for (unsigned int i = 0; i < count; i++) {
			if (handler->filter(handle, vals[i].type, vals[i].code, vals[i].value))
				continue;
			if (kept != i)
				vals[kept] = vals[i];
			kept++;
		}
		count = kept;
	}
	if (!count)
		return 0;
	if (handler->events) {
		handler->events(handle, vals, count);
	} else if (handler->event) {
		for (unsigned int i = 0; i < count; i++)
			handler->event(handle, vals[i].type, vals[i].code, vals[i].value);
	}
	return count;
}

void input_start_autorepeat(struct input_dev *dev, unsigned int code)
{
	if (test_bit(input_ev::rep, dev->evbit) && dev->rep[input_code::rep_period] &&
	    dev->rep[input_code::rep_delay] && dev->timer.data) {
		dev->repeat_key = code;
		mod_timer(&dev->timer, jiffies + msecs_to_jiffies(static_cast<unsigned int>(dev->rep[input_code::rep_delay])));
	}
}

void input_stop_autorepeat(struct input_dev *dev) { del_timer(&dev->timer); }

// Hands a packet to the grabbing handle, or to every open handle in list
// order. Called with the event lock held.
void input_pass_values(struct input_dev *dev, struct input_value *vals, unsigned int count)
{
	lockdep_assert_held(&dev->event_lock);
	if (!count)
		return;
	{
		RcuReadGuard rcu;
		struct input_handle *handle = rcu_dereference(dev->grab);
		if (handle) {
			count = input_to_handler(handle, vals, count);
		} else {
			list_for_each_entry_rcu(handle, &dev->h_list, d_node) {
				if (!READ_ONCE(handle->open))
					continue;
				count = input_to_handler(handle, vals, count);
				if (!count)
					break;
			}
		}
	}
	// One sample per packet.
	add_input_randomness(vals[0].type, vals[0].code, static_cast<unsigned int>(vals[0].value));

	for (unsigned int i = 0; i < count; i++) {
		if (vals[i].type != input_ev::key || vals[i].value == 2)
			continue;
		if (vals[i].value)
			input_start_autorepeat(dev, vals[i].code);
		else
			input_stop_autorepeat(dev);
	}
}

void input_pass_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	struct input_value v = {static_cast<u16>(type), static_cast<u16>(code), value};
	input_pass_values(dev, &v, 1);
}

unsigned int input_get_disposition(struct input_dev *dev, unsigned int type, unsigned int code, int *pval)
{
	using namespace disposition;
	const int value = *pval;
	switch (type) {
	case input_ev::syn:
		switch (code) {
		case input_code::syn_report:
			return to_handlers | flush;
		case input_code::syn_config:
			return both;
		case input_code::syn_mt_report:
			return to_handlers;
		}
		return ignore;
	case input_ev::key:
		if (!is_event_supported(code, dev->keybit, input_max::key))
			return ignore;
		// A repeat reaches the handlers whatever the key's state.
		if (value == 2)
			return to_handlers;
		if (!!test_bit(code, dev->key) != !!value) {
			__change_bit(code, dev->key);
			return to_handlers;
		}
		return ignore;
	case input_ev::sw:
		if (is_event_supported(code, dev->swbit, input_max::sw) && !!test_bit(code, dev->sw) != !!value) {
			__change_bit(code, dev->sw);
			return to_handlers;
		}
		return ignore;
	case input_ev::abs: {
		if (!is_event_supported(code, dev->absbit, input_max::abs))
			return ignore;
		struct input_mt *mt = dev->mt;
		// A slot selection is staged: it goes out only before the next
		// changed value of that slot. A slot past the count is ignored.
		if (code == input_code::abs_mt_slot) {
			if (mt && value >= 0 && value < mt->num_slots)
				mt->slot = value;
			return ignore;
		}
		const bool mt_axis = input_rules::is_mt_axis(code);
		// Multi-touch axes without multi-touch state pass unfiltered.
		if ((mt_axis && !mt) || !dev->absinfo)
			return to_handlers;
		int *stored = mt_axis ? &mt->slots[mt->slot].abs[code - input_code::abs_mt_first] : &dev->absinfo[code].value;
		const int filtered = input_rules::defuzz(*stored, value, dev->absinfo[code].fuzz);
		if (filtered == *stored)
			return ignore;
		*stored = filtered;
		*pval = filtered;
		if (mt_axis) {
			struct input_absinfo &slot_axis = dev->absinfo[input_code::abs_mt_slot];
			if (slot_axis.value != mt->slot) {
				slot_axis.value = mt->slot;
				return to_handlers | slot;
			}
		}
		return to_handlers;
	}
	case input_ev::rel:
		if (is_event_supported(code, dev->relbit, input_max::rel) && value)
			return to_handlers;
		return ignore;
	case input_ev::msc:
		if (is_event_supported(code, dev->mscbit, input_max::msc))
			return both;
		return ignore;
	case input_ev::led:
		if (is_event_supported(code, dev->ledbit, input_max::led) && !!test_bit(code, dev->led) != !!value) {
			__change_bit(code, dev->led);
			return both;
		}
		return ignore;
	case input_ev::snd:
		if (is_event_supported(code, dev->sndbit, input_max::snd)) {
			if (!!test_bit(code, dev->snd) != !!value)
				__change_bit(code, dev->snd);
			return both;
		}
		return ignore;
	case input_ev::rep:
		if (code <= input_max::rep && value >= 0 && dev->rep[code] != value) {
			dev->rep[code] = value;
			return both;
		}
		return ignore;
	case input_ev::ff:
		if (value >= 0)
			return both;
		return ignore;
	case input_ev::pwr:
		return both;
	}
	return ignore;
}

void input_handle_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	lockdep_assert_held(&dev->event_lock);
	const unsigned int d = input_get_disposition(dev, type, code, &value);
	if ((d & disposition::to_device) && dev->event)
		dev->event(dev, type, code, value);
	if (!dev->vals)
		return;
	if (d & disposition::to_handlers) {
		if (d & disposition::slot)
			dev->vals[dev->num_vals++] = {input_ev::abs, input_code::abs_mt_slot, dev->mt->slot};
		dev->vals[dev->num_vals++] = {static_cast<u16>(type), static_cast<u16>(code), value};
	}
	if (d & disposition::flush) {
		// A report with nothing before it is never delivered.
		if (dev->num_vals >= 2)
			input_pass_values(dev, dev->vals, dev->num_vals);
		dev->num_vals = 0;
	} else if (dev->num_vals >= dev->max_vals - 2) {
		// A driver that never reports still gets its values delivered.
		dev->vals[dev->num_vals++] = input_value_sync;
		input_pass_values(dev, dev->vals, dev->num_vals);
		dev->num_vals = 0;
	}
}

void input_repeat_key(unsigned long data)
{
	auto *dev = reinterpret_cast<struct input_dev *>(data);
	SpinLockIrqSaveGuard guard(dev->event_lock);
	if (test_bit(dev->repeat_key, dev->key) && is_event_supported(dev->repeat_key, dev->keybit, input_max::key)) {
		struct input_value vals[] = {{input_ev::key, static_cast<u16>(dev->repeat_key), 2}, input_value_sync};
		input_pass_values(dev, vals, 2);
		if (dev->rep[input_code::rep_period])
			mod_timer(&dev->timer, jiffies + msecs_to_jiffies(static_cast<unsigned int>(dev->rep[input_code::rep_period])));
	}
}

// Releases every declared key that is down, then reports, so handlers
// see no key left pressed. Called with the event lock held.
void input_dev_release_keys(struct input_dev *dev)
{
	lockdep_assert_held(&dev->event_lock);
	if (!test_bit(input_ev::key, dev->evbit))
		return;
	for (unsigned int code = 0; code <= input_max::key; code++) {
		if (is_event_supported(code, dev->keybit, input_max::key) && test_bit(code, dev->key)) {
			__clear_bit(code, dev->key);
			input_pass_event(dev, input_ev::key, code, 0);
		}
	}
	input_pass_event(dev, input_ev::syn, input_code::syn_report, 1);
}

// Sends the LED, sound and repeat state to the device (activate), or
// switches the lit LEDs and sounding sounds off.
void input_dev_toggle(struct input_dev *dev, bool activate)
{
	if (!dev->event)
		return;
	if (test_bit(input_ev::led, dev->evbit)) {
		for (unsigned int code = 0; code < input_max::led; code++)
			if (test_bit(code, dev->ledbit) && (activate || test_bit(code, dev->led)))
				dev->event(dev, input_ev::led, code, activate ? !!test_bit(code, dev->led) : 0);
	}
	if (test_bit(input_ev::snd, dev->evbit)) {
		for (unsigned int code = 0; code < input_max::snd; code++)
			if (test_bit(code, dev->sndbit) && (activate || test_bit(code, dev->snd)))
				dev->event(dev, input_ev::snd, code, activate ? !!test_bit(code, dev->snd) : 0);
	}
	if (activate && test_bit(input_ev::rep, dev->evbit)) {
		dev->event(dev, input_ev::rep, input_code::rep_period, dev->rep[input_code::rep_period]);
		dev->event(dev, input_ev::rep, input_code::rep_delay, dev->rep[input_code::rep_delay]);
	}
}

// ------------------------------------------------------------ keymaps

unsigned int input_fetch_keycode(struct input_dev *dev, unsigned int index)
{
	switch (dev->keycodesize) {
	case 1:
		return static_cast<const u8 *>(dev->keycode)[index];
	case 2:
		return static_cast<const u16 *>(dev->keycode)[index];
	default:
		return static_cast<const u32 *>(dev->keycode)[index];
	}
}

int input_keymap_index(struct input_dev *dev, const struct input_keymap_entry *ke, unsigned int *index)
{
	if (!dev->keycodesize)
		return -EINVAL;
	if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
		*index = ke->index;
	} else if (int error = input_scancode_to_scalar(ke, index)) {
		return error;
	}
	if (*index >= dev->keycodemax)
		return -EINVAL;
	return 0;
}

int input_default_getkeycode(struct input_dev *dev, struct input_keymap_entry *ke)
{
	unsigned int index;
	if (int error = input_keymap_index(dev, ke, &index))
		return error;
	ke->keycode = input_fetch_keycode(dev, index);
	ke->index = static_cast<u16>(index);
	ke->len = sizeof(index);
	memcpy(ke->scancode, &index, sizeof(index));
	return 0;
}

int input_default_setkeycode(struct input_dev *dev, const struct input_keymap_entry *ke, unsigned int *old_keycode)
{
	unsigned int index;
	if (int error = input_keymap_index(dev, ke, &index))
		return error;
	if (dev->keycodesize < sizeof(ke->keycode) && (ke->keycode >> (dev->keycodesize * 8)))
		return -EINVAL;

	switch (dev->keycodesize) {
	case 1: {
		u8 *k = static_cast<u8 *>(dev->keycode);
		*old_keycode = k[index];
		k[index] = static_cast<u8>(ke->keycode);
		break;
	}
	case 2: {
		u16 *k = static_cast<u16 *>(dev->keycode);
		*old_keycode = k[index];
		k[index] = static_cast<u16>(ke->keycode);
		break;
	}
	default: {
		u32 *k = static_cast<u32 *>(dev->keycode);
		*old_keycode = k[index];
		k[index] = ke->keycode;
		break;
	}
	}

	if (*old_keycode <= input_max::key) {
		__clear_bit(*old_keycode, dev->keybit);
		// Another entry may still map to the old code.
		for (unsigned int i = 0; i < dev->keycodemax; i++) {
			if (input_fetch_keycode(dev, i) == *old_keycode) {
				__set_bit(*old_keycode, dev->keybit);
				break;
			}
		}
	}
	if (ke->keycode <= input_max::key)
		__set_bit(ke->keycode, dev->keybit);
	return 0;
}

// ------------------------------------------------------------ attaching

bool input_match_bitmaps(const struct input_device_id *id, struct input_dev *dev)
{
	using input_rules::bitmap_covers;
	return bitmap_covers(id->evbit, dev->evbit, input_max::ev) &&
	       bitmap_covers(id->keybit, dev->keybit, input_max::key) &&
	       bitmap_covers(id->relbit, dev->relbit, input_max::rel) &&
	       bitmap_covers(id->absbit, dev->absbit, input_max::abs) &&
	       bitmap_covers(id->mscbit, dev->mscbit, input_max::msc) &&
	       bitmap_covers(id->ledbit, dev->ledbit, input_max::led) &&
	       bitmap_covers(id->sndbit, dev->sndbit, input_max::snd) &&
	       bitmap_covers(id->ffbit, dev->ffbit, input_max::ff) &&
	       bitmap_covers(id->swbit, dev->swbit, input_max::sw);
}

const struct input_device_id *input_match_device(struct input_handler *handler, struct input_dev *dev)
{
	for (const struct input_device_id *id = handler->id_table; id->flags || id->driver_info; id++) {
		if ((id->flags & INPUT_DEVICE_ID_MATCH_BUS) && id->bustype != dev->id.bustype)
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_VENDOR) && id->vendor != dev->id.vendor)
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_PRODUCT) && id->product != dev->id.product)
			continue;
		if ((id->flags & INPUT_DEVICE_ID_MATCH_VERSION) && id->version != dev->id.version)
			continue;
		if (!input_match_bitmaps(id, dev))
			continue;
		if (!handler->match || handler->match(handler, dev))
			return id;
	}
	return nullptr;
}

// Called with input_mutex held.
void input_attach_handler(struct input_dev *dev, struct input_handler *handler)
{
	const struct input_device_id *id = input_match_device(handler, dev);
	if (!id)
		return;
	const int error = handler->connect(handler, dev, id);
	if (error && error != -ENODEV)
		pr_err("input: failed to attach handler %s to device %s, error: %d\n", handler->name,
		       dev_name(&dev->dev), error);
}

// ------------------------------------------------------------ the device record

void input_dev_release(struct device *device)
{
	struct input_dev *dev = to_input_dev(device);
	input_ff_destroy(dev);
	input_mt_destroy_slots(dev);
	kfree(dev->absinfo);
	kfree(dev->vals);
	kfree(dev);
}

// ------------------------------------------------------------ sysfs and uevents

using input_rules::TextSink;

// The bitmap text and "\n" into a sysfs page.
ssize_t input_print_bitmap_page(char *buf, const unsigned long *map, unsigned int max)
{
	TextSink out{buf, PAGE_SIZE};
	input_rules::format_bitmap(out, map, max, in_compat_call());
	out.put('\n');
	return static_cast<ssize_t>(out.len < PAGE_SIZE ? out.len : PAGE_SIZE - 1);
}

input_rules::ModaliasSource modalias_source(const struct input_dev *dev)
{
	return {dev->id.bustype, dev->id.vendor, dev->id.product, dev->id.version, dev->evbit, dev->keybit, dev->relbit,
		dev->absbit,	 dev->mscbit,	 dev->ledbit,	  dev->sndbit,	   dev->ffbit, dev->swbit};
}

ssize_t input_dev_show_string(const char *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%s\n", s ? s : "");
}

ssize_t input_dev_show_name(struct device *d, struct device_attribute *, char *buf)
{
	return input_dev_show_string(to_input_dev(d)->name, buf);
}
ssize_t input_dev_show_phys(struct device *d, struct device_attribute *, char *buf)
{
	return input_dev_show_string(to_input_dev(d)->phys, buf);
}
ssize_t input_dev_show_uniq(struct device *d, struct device_attribute *, char *buf)
{
	return input_dev_show_string(to_input_dev(d)->uniq, buf);
}
ssize_t input_dev_show_modalias(struct device *d, struct device_attribute *, char *buf)
{
	TextSink out{buf, PAGE_SIZE};
	input_rules::format_modalias(out, modalias_source(to_input_dev(d)));
	out.put('\n');
	return static_cast<ssize_t>(out.len < PAGE_SIZE ? out.len : PAGE_SIZE - 1);
}
ssize_t input_dev_show_properties(struct device *d, struct device_attribute *, char *buf)
{
	return input_print_bitmap_page(buf, to_input_dev(d)->propbit, input_max::prop);
}

DEVICE_ATTR(name, 0444, input_dev_show_name, nullptr);
DEVICE_ATTR(phys, 0444, input_dev_show_phys, nullptr);
DEVICE_ATTR(uniq, 0444, input_dev_show_uniq, nullptr);
DEVICE_ATTR(modalias, 0444, input_dev_show_modalias, nullptr);
DEVICE_ATTR(properties, 0444, input_dev_show_properties, nullptr);

struct attribute *input_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_phys.attr, &dev_attr_uniq.attr,
				       &dev_attr_modalias.attr, &dev_attr_properties.attr, nullptr};
const struct attribute_group input_dev_attr_group = {nullptr, nullptr, input_dev_attrs, nullptr};

// One file of the id group, "%04x\n" of one identifier.
template <u16 input_id::*Field>
ssize_t input_dev_show_id(struct device *d, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%04x\n", to_input_dev(d)->id.*Field);
}

constinit struct device_attribute dev_attr_bustype = {{"bustype", 0444}, input_dev_show_id<&input_id::bustype>, nullptr};
constinit struct device_attribute dev_attr_vendor = {{"vendor", 0444}, input_dev_show_id<&input_id::vendor>, nullptr};
constinit struct device_attribute dev_attr_product = {{"product", 0444}, input_dev_show_id<&input_id::product>, nullptr};
constinit struct device_attribute dev_attr_version = {{"version", 0444}, input_dev_show_id<&input_id::version>, nullptr};

struct attribute *input_dev_id_attrs[] = {&dev_attr_bustype.attr, &dev_attr_vendor.attr, &dev_attr_product.attr,
					  &dev_attr_version.attr, nullptr};
const struct attribute_group input_dev_id_attr_group = {"id", nullptr, input_dev_id_attrs, nullptr};

// One file of the capabilities group: the bitmap whatever evbit says.
template <auto Map, unsigned int Max>
ssize_t input_dev_show_cap(struct device *d, struct device_attribute *, char *buf)
{
	return input_print_bitmap_page(buf, to_input_dev(d)->*Map, Max);
}

template <auto Map, unsigned int Max>
constexpr struct device_attribute cap_attr(const char *name)
{
	return {{name, 0444}, input_dev_show_cap<Map, Max>, nullptr};
}

constinit struct device_attribute dev_attr_cap_ev = cap_attr<&input_dev::evbit, input_max::ev>("ev");
constinit struct device_attribute dev_attr_cap_key = cap_attr<&input_dev::keybit, input_max::key>("key");
constinit struct device_attribute dev_attr_cap_rel = cap_attr<&input_dev::relbit, input_max::rel>("rel");
constinit struct device_attribute dev_attr_cap_abs = cap_attr<&input_dev::absbit, input_max::abs>("abs");
constinit struct device_attribute dev_attr_cap_msc = cap_attr<&input_dev::mscbit, input_max::msc>("msc");
constinit struct device_attribute dev_attr_cap_led = cap_attr<&input_dev::ledbit, input_max::led>("led");
constinit struct device_attribute dev_attr_cap_snd = cap_attr<&input_dev::sndbit, input_max::snd>("snd");
constinit struct device_attribute dev_attr_cap_ff = cap_attr<&input_dev::ffbit, input_max::ff>("ff");
constinit struct device_attribute dev_attr_cap_sw = cap_attr<&input_dev::swbit, input_max::sw>("sw");

struct attribute *input_dev_caps_attrs[] = {&dev_attr_cap_ev.attr,  &dev_attr_cap_key.attr, &dev_attr_cap_rel.attr,
					    &dev_attr_cap_abs.attr, &dev_attr_cap_msc.attr, &dev_attr_cap_led.attr,
					    &dev_attr_cap_snd.attr, &dev_attr_cap_ff.attr,  &dev_attr_cap_sw.attr,
					    nullptr};
const struct attribute_group input_dev_caps_attr_group = {"capabilities", nullptr, input_dev_caps_attrs, nullptr};

const struct attribute_group *input_dev_attr_groups[] = {&input_dev_attr_group, &input_dev_id_attr_group,
							 &input_dev_caps_attr_group, nullptr};

// Writes "NAME=" and a text made by Fill straight into the rest of the
// uevent buffer; -ENOMEM when it does not fit.
template <typename Fill>
int input_add_uevent_text_var(struct kobj_uevent_env *env, const char *name, Fill &&fill)
{
	if (add_uevent_var(env, "%s", name))
		return -ENOMEM;
	// add_uevent_var counted the name and its terminator: write the
	// value over that terminator.
	env->buflen--;
	TextSink out{&env->buf[env->buflen], static_cast<size_t>(UEVENT_BUFFER_SIZE - env->buflen)};
	fill(out);
	if (out.len >= out.size)
		return -ENOMEM;
	env->buflen += static_cast<int>(out.len) + 1;
	return 0;
}

int input_add_uevent_bm_var(struct kobj_uevent_env *env, const char *name, const unsigned long *map, unsigned int max)
{
	return input_add_uevent_text_var(env, name, [&](TextSink &out) {
		input_rules::format_bitmap(out, map, max, false);
	});
}

int input_dev_uevent(struct device *device, struct kobj_uevent_env *env)
{
	struct input_dev *dev = to_input_dev(device);
	if (add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor, dev->id.product,
			   dev->id.version))
		return -ENOMEM;
	if (dev->name && add_uevent_var(env, "NAME=\"%s\"", dev->name))
		return -ENOMEM;
	if (dev->phys && add_uevent_var(env, "PHYS=\"%s\"", dev->phys))
		return -ENOMEM;
	if (dev->uniq && add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq))
		return -ENOMEM;
	if (input_add_uevent_bm_var(env, "PROP=", dev->propbit, input_max::prop) ||
	    input_add_uevent_bm_var(env, "EV=", dev->evbit, input_max::ev))
		return -ENOMEM;
	for (const InputBitmapLine &line : input_bitmap_lines) {
		if (test_bit(line.type, dev->evbit) && input_add_uevent_bm_var(env, line.uevent_name, line.map(dev), line.max))
			return -ENOMEM;
	}
	return input_add_uevent_text_var(env, "MODALIAS=", [&](TextSink &out) {
		input_rules::format_modalias(out, modalias_source(dev));
	});
}

// ------------------------------------------------------------ power management

int input_dev_suspend(struct device *device)
{
	struct input_dev *dev = to_input_dev(device);
	SpinLockIrqSaveGuard guard(dev->event_lock);
	input_dev_release_keys(dev);
	input_dev_toggle(dev, false);
	return 0;
}

int input_dev_resume(struct device *device)
{
	struct input_dev *dev = to_input_dev(device);
	SpinLockIrqSaveGuard guard(dev->event_lock);
	input_dev_toggle(dev, true);
	return 0;
}

int input_dev_freeze(struct device *device)
{
	struct input_dev *dev = to_input_dev(device);
	SpinLockIrqSaveGuard guard(dev->event_lock);
	input_dev_release_keys(dev);
	return 0;
}

int input_dev_poweroff(struct device *device)
{
	struct input_dev *dev = to_input_dev(device);
	SpinLockIrqSaveGuard guard(dev->event_lock);
	input_dev_toggle(dev, false);
	return 0;
}

int input_dev_thaw(struct device *) { return 0; }

const struct dev_pm_ops input_dev_pm_ops = {
	.suspend = input_dev_suspend,
	.resume = input_dev_resume,
	.freeze = input_dev_freeze,
	.thaw = input_dev_thaw,
	.poweroff = input_dev_poweroff,
	.restore = input_dev_resume,
};

const struct device_type input_dev_type = {
	.name = nullptr,
	.groups = input_dev_attr_groups,
	.uevent = input_dev_uevent,
	.devnode = nullptr,
	.release = input_dev_release,
	.pm = &input_dev_pm_ops,
};

char *input_devnode(struct device *dev, u16 *)
{
	return kasprintf(GFP_KERNEL, "input/%s", dev_name(dev));
}

// ------------------------------------------------------------ managed devices

struct input_devres {
	struct input_dev *input;
};

int devm_input_device_match(struct device *, void *res, void *data)
{
	return static_cast<struct input_devres *>(res)->input == data;
}

void devm_input_device_release(struct device *parent, void *res)
{
	struct input_dev *dev = static_cast<struct input_devres *>(res)->input;
	dev_dbg(parent, "%s: dropping reference to %s\n", __func__, dev_name(&dev->dev));
	(void)parent;
	put_device(&dev->dev);
}

void __input_unregister_device(struct input_dev *dev);

void devm_input_device_unregister(struct device *, void *res)
{
	struct input_dev *dev = static_cast<struct input_devres *>(res)->input;
	__input_unregister_device(dev);
}

// ------------------------------------------------------------ unregistration

void __input_unregister_device(struct input_dev *dev)
{
	{
		MutexGuard guard(dev->mutex);
		dev->going_away = true;
	}
	{
		SpinLockIrqSaveGuard guard(dev->event_lock);
		// Handlers see every held key released before they are cut off.
		input_dev_release_keys(dev);
		struct input_handle *handle;
		list_for_each_entry(handle, &dev->h_list, d_node) WRITE_ONCE(handle->open, 0);
	}
	{
		MutexGuard guard(input_mutex);
		struct input_handle *handle, *next;
		list_for_each_entry_safe(handle, next, &dev->h_list, d_node) handle->handler->disconnect(handle);
		WARN_ON(!list_empty(&dev->h_list));
		del_timer_sync(&dev->timer);
		list_del_init(&dev->node);
		input_wakeup_procfs_readers();
	}
	device_del(&dev->dev);
}

} // namespace

// ------------------------------------------------------------ proc files

namespace {

struct proc_dir_entry *proc_bus_input_dir;

// Takes input_mutex for a read pass, interruptibly; the seq file's
// private word says whether it was had, so stop releases only then.
int input_seq_lock(struct seq_file *seq)
{
	// Held across the pass: input_seq_stop releases it.
	const int error = mutex_lock_interruptible(&input_mutex);
	seq->private_ = error ? nullptr : reinterpret_cast<void *>(1);
	return error;
}

void *input_devices_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (int error = input_seq_lock(seq))
		return ERR_PTR(error);
	return seq_list_start(&input_dev_list, *pos);
}

void *input_devices_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	return seq_list_next(v, &input_dev_list, pos);
}

void input_seq_stop(struct seq_file *seq, void *)
{
	if (seq->private_) {
		seq->private_ = nullptr;
		mutex_unlock(&input_mutex);
	}
}

void input_seq_print_bitmap(struct seq_file *seq, const char *name, const unsigned long *map, unsigned int max)
{
	// The longest text: twelve 64-bit words as 32-bit halves.
	char text[12 * 2 * 9 + 2];
	TextSink out{text, sizeof(text)};
	input_rules::format_bitmap(out, map, max, in_compat_call());
	seq_printf(seq, "B: %s=%s\n", name, text);
}

int input_devices_seq_show(struct seq_file *seq, void *v)
{
	struct input_dev *dev = container_of(static_cast<struct list_head *>(v), struct input_dev, node);
	seq_printf(seq, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype, dev->id.vendor,
		   dev->id.product, dev->id.version);
	seq_printf(seq, "N: Name=\"%s\"\n", dev->name ? dev->name : "");
	seq_printf(seq, "P: Phys=%s\n", dev->phys ? dev->phys : "");
	char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
	seq_printf(seq, "S: Sysfs=%s\n", path ? path : "");
	kfree(path);
	seq_printf(seq, "U: Uniq=%s\n", dev->uniq ? dev->uniq : "");
	seq_puts(seq, "H: Handlers=");
	struct input_handle *handle;
	list_for_each_entry(handle, &dev->h_list, d_node) seq_printf(seq, "%s ", handle->name);
	seq_putc(seq, '\n');
	input_seq_print_bitmap(seq, "PROP", dev->propbit, input_max::prop);
	input_seq_print_bitmap(seq, "EV", dev->evbit, input_max::ev);
	for (const InputBitmapLine &line : input_bitmap_lines)
		if (test_bit(line.type, dev->evbit))
			input_seq_print_bitmap(seq, line.tag, line.map(dev), line.max);
	seq_putc(seq, '\n');
	return 0;
}

const struct seq_operations input_devices_seq_ops = {input_devices_seq_start, input_seq_stop,
						     input_devices_seq_next, input_devices_seq_show};

// The devices file remembers the list state it last reported.
struct input_devices_file {
	struct seq_file seq;
	unsigned int state;
};

int input_proc_devices_open(struct inode *, struct file *file)
{
	auto *p = static_cast<struct input_devices_file *>(kzalloc(sizeof(struct input_devices_file), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	// seq_open fills the iterator in place.
	file->private_data = &p->seq;
	const int error = seq_open(file, &input_devices_seq_ops);
	if (error) {
		file->private_data = nullptr;
		kfree(p);
		return error;
	}
	// Frees p with its iterator on release.
	static_assert(__builtin_offsetof(input_devices_file, seq) == 0);
	return 0;
}

unsigned int input_proc_devices_poll(struct file *file, poll_table *wait)
{
	auto *p = reinterpret_cast<struct input_devices_file *>(file->private_data);
	poll_wait(file, &input_devices_poll_wait, wait);
	const unsigned int state = READ_ONCE(input_devices_state);
	if (p->state != state) {
		p->state = state;
		return POLLIN | POLLRDNORM;
	}
	return 0;
}

const struct file_operations input_devices_fileops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = input_proc_devices_poll,
	.open = input_proc_devices_open,
	.release = seq_release,
};

void *input_handlers_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (int error = input_seq_lock(seq))
		return ERR_PTR(error);
	return seq_list_start(&input_handler_list, *pos);
}

void *input_handlers_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	return seq_list_next(v, &input_handler_list, pos);
}

int input_handlers_seq_show(struct seq_file *seq, void *v)
{
	struct input_handler *handler = container_of(static_cast<struct list_head *>(v), struct input_handler, node);
	// The handler's position in the list, which start holds still.
	unsigned int number = 0;
	for (struct list_head *p = input_handler_list.next; p != &handler->node; p = p->next)
		number++;
	seq_printf(seq, "N: Number=%u Name=%s", number, handler->name);
	if (handler->filter)
		seq_puts(seq, " (filter)");
	if (handler->legacy_minors)
		seq_printf(seq, " Minor=%d", handler->minor);
	seq_putc(seq, '\n');
	return 0;
}

const struct seq_operations input_handlers_seq_ops = {input_handlers_seq_start, input_seq_stop,
						      input_handlers_seq_next, input_handlers_seq_show};

const struct file_operations input_handlers_fileops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = [](struct inode *, struct file *file) { return seq_open(file, &input_handlers_seq_ops); },
	.release = seq_release,
};

int __init input_proc_init()
{
	proc_bus_input_dir = proc_mkdir("bus/input", nullptr);
	if (!proc_bus_input_dir)
		return -ENOMEM;
	if (!proc_create("devices", 0444, proc_bus_input_dir, &input_devices_fileops) ||
	    !proc_create("handlers", 0444, proc_bus_input_dir, &input_handlers_fileops)) {
		remove_proc_subtree("bus/input", nullptr);
		return -ENOMEM;
	}
	return 0;
}

void input_proc_exit()
{
	remove_proc_entry("devices", proc_bus_input_dir);
	remove_proc_entry("handlers", proc_bus_input_dir);
	remove_proc_entry("bus/input", nullptr);
}

} // namespace

// ------------------------------------------------------------ interfaces

struct class_ input_class = {
	.name = "input",
	.devnode = input_devnode,
};
EXPORT_SYMBOL(input_class);

extern "C" struct input_dev *input_allocate_device(void)
{
	auto *dev = static_cast<struct input_dev *>(kzalloc(sizeof(struct input_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;
	dev->dev.type = &input_dev_type;
	dev->dev.class_ = &input_class;
	device_initialize(&dev->dev);
	mutex_init(&dev->mutex);
	spin_lock_init(&dev->event_lock);
	setup_timer(&dev->timer, nullptr, 0);
	INIT_LIST_HEAD(&dev->h_list);
	INIT_LIST_HEAD(&dev->node);
	const unsigned long no = __atomic_fetch_add(&input_no, 1, __ATOMIC_RELAXED);
	if (dev_set_name(&dev->dev, "input%lu", no)) {
		put_device(&dev->dev);
		return nullptr;
	}
	return dev;
}
EXPORT_SYMBOL(input_allocate_device);

extern "C" struct input_dev *devm_input_allocate_device(struct device *parent)
{
	auto *devres = static_cast<struct input_devres *>(
		devres_alloc(devm_input_device_release, sizeof(struct input_devres), GFP_KERNEL));
	if (!devres)
		return nullptr;
	struct input_dev *input = input_allocate_device();
	if (!input) {
		devres_free(devres);
		return nullptr;
	}
	input->dev.parent = parent;
	input->devres_managed = true;
	devres->input = input;
	devres_add(parent, devres);
	return input;
}
EXPORT_SYMBOL(devm_input_allocate_device);

extern "C" void input_free_device(struct input_dev *dev)
{
	if (!dev)
		return;
	if (dev->devres_managed)
		WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_release, devm_input_device_match, dev));
	put_device(&dev->dev);
}
EXPORT_SYMBOL(input_free_device);

extern "C" void input_alloc_absinfo(struct input_dev *dev)
{
	if (dev->absinfo)
		return;
	dev->absinfo = static_cast<struct input_absinfo *>(
		kcalloc(input_max::abs + 1, sizeof(struct input_absinfo), GFP_KERNEL));
	if (!dev->absinfo)
		pr_warn("%s(): kcalloc() failed?\n", __func__);
}
EXPORT_SYMBOL(input_alloc_absinfo);

extern "C" void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max, int fuzz, int flat)
{
	// An axis beyond the table has nowhere to go.
	if (axis > input_max::abs)
		return;
	input_alloc_absinfo(dev);
	if (!dev->absinfo)
		return;
	struct input_absinfo &abs = dev->absinfo[axis];
	abs.minimum = min;
	abs.maximum = max;
	abs.fuzz = fuzz;
	abs.flat = flat;
	__set_bit(axis, dev->absbit);
}
EXPORT_SYMBOL(input_set_abs_params);

extern "C" void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code)
{
	unsigned long *map = nullptr;
	unsigned int max = 0;
	switch (type) {
	case input_ev::key:
		map = dev->keybit, max = input_max::key;
		break;
	case input_ev::rel:
		map = dev->relbit, max = input_max::rel;
		break;
	case input_ev::abs:
		input_alloc_absinfo(dev);
		if (!dev->absinfo)
			return;
		map = dev->absbit, max = input_max::abs;
		break;
	case input_ev::msc:
		map = dev->mscbit, max = input_max::msc;
		break;
	case input_ev::sw:
		map = dev->swbit, max = input_max::sw;
		break;
	case input_ev::led:
		map = dev->ledbit, max = input_max::led;
		break;
	case input_ev::snd:
		map = dev->sndbit, max = input_max::snd;
		break;
	case input_ev::ff:
		map = dev->ffbit, max = input_max::ff;
		break;
	case input_ev::pwr:
		break;
	default:
		pr_err("input: input_set_capability: unknown type %u (code %u)\n", type, code);
		dump_stack();
		return;
	}
	if (map) {
		// A code past the bitmap would write beyond it.
		if (WARN_ON(code > max))
			return;
		__set_bit(code, map);
	}
	__set_bit(type, dev->evbit);
}
EXPORT_SYMBOL(input_set_capability);

extern "C" int input_register_device(struct input_dev *dev)
{
	struct input_devres *devres = nullptr;
	if (dev->devres_managed) {
		devres = static_cast<struct input_devres *>(
			devres_alloc(devm_input_device_unregister, sizeof(struct input_devres), GFP_KERNEL));
		if (!devres)
			return -ENOMEM;
		devres->input = dev;
	}
	struct DevresGuard {
		struct input_devres *&res;
		~DevresGuard()
		{
			if (res)
				devres_free(res);
		}
	} devres_guard{devres};

	__set_bit(input_ev::syn, dev->evbit);
	__clear_bit(input_code::key_reserved, dev->keybit);

	// Capabilities of types not declared are cleared.
	struct TypeMap {
		unsigned int type;
		unsigned long *map;
		unsigned int words;
	};
	const TypeMap maps[] = {
		{input_ev::key, dev->keybit, input_words(input_max::key)},
		{input_ev::rel, dev->relbit, input_words(input_max::rel)},
		{input_ev::abs, dev->absbit, input_words(input_max::abs)},
		{input_ev::msc, dev->mscbit, input_words(input_max::msc)},
		{input_ev::led, dev->ledbit, input_words(input_max::led)},
		{input_ev::snd, dev->sndbit, input_words(input_max::snd)},
		{input_ev::ff, dev->ffbit, input_words(input_max::ff)},
		{input_ev::sw, dev->swbit, input_words(input_max::sw)},
	};
	for (const TypeMap &m : maps)
		if (!test_bit(m.type, dev->evbit))
			memset(m.map, 0, m.words * sizeof(unsigned long));

	input_rules::PacketShape shape = {dev->absbit, dev->relbit, dev->mt ? dev->mt->num_slots : -1, 0, 0};
	if (dev->absinfo) {
		shape.tracking_min = dev->absinfo[input_code::abs_mt_tracking_id].minimum;
		shape.tracking_max = dev->absinfo[input_code::abs_mt_tracking_id].maximum;
	}
	const unsigned int estimate = input_rules::estimate_events_per_packet(shape);
	if (dev->hint_events_per_packet < estimate)
		dev->hint_events_per_packet = estimate;

	dev->max_vals = dev->hint_events_per_packet + 2;
	dev->vals = static_cast<struct input_value *>(kcalloc(dev->max_vals, sizeof(struct input_value), GFP_KERNEL));
	if (!dev->vals)
		return -ENOMEM;
	struct ValsGuard {
		struct input_dev *dev;
		~ValsGuard()
		{
			if (dev) {
				kfree(dev->vals);
				dev->vals = nullptr;
			}
		}
	} vals_guard{dev};

	// The core repeats only for a device whose driver left rep alone.
	if (!dev->rep[input_code::rep_delay] && !dev->rep[input_code::rep_period]) {
		dev->timer.function = input_repeat_key;
		dev->timer.data = reinterpret_cast<unsigned long>(dev);
		dev->rep[input_code::rep_delay] = 250;
		dev->rep[input_code::rep_period] = 33;
	}
	if (!dev->getkeycode)
		dev->getkeycode = input_default_getkeycode;
	if (!dev->setkeycode)
		dev->setkeycode = input_default_setkeycode;

	if (int error = device_add(&dev->dev))
		return error;

	char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
	pr_info("input: %s as %s\n", dev->name ? dev->name : "Unspecified device", path ? path : "N/A");
	kfree(path);

	{
		InterruptibleMutexGuard guard(input_mutex);
		if (int error = guard.error()) {
			device_del(&dev->dev);
			return error;
		}
		list_add_tail(&dev->node, &input_dev_list);
		struct input_handler *handler;
		list_for_each_entry(handler, &input_handler_list, node) input_attach_handler(dev, handler);
		input_wakeup_procfs_readers();
	}

	vals_guard.dev = nullptr;
	if (devres) {
		dev_dbg(dev->dev.parent, "%s: registering %s with devres.\n", __func__, dev_name(&dev->dev));
		devres_add(dev->dev.parent, devres);
		devres = nullptr;
	}
	return 0;
}
EXPORT_SYMBOL(input_register_device);

extern "C" void input_unregister_device(struct input_dev *dev)
{
	if (dev->devres_managed) {
		WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_unregister, devm_input_device_match, dev));
		__input_unregister_device(dev);
		// The allocation record drops the reference.
	} else {
		__input_unregister_device(dev);
		put_device(&dev->dev);
	}
}
EXPORT_SYMBOL(input_unregister_device);

extern "C" int input_register_handler(struct input_handler *handler)
{
	InterruptibleMutexGuard guard(input_mutex);
	if (int error = guard.error())
		return error;
	INIT_LIST_HEAD(&handler->h_list);
	list_add_tail(&handler->node, &input_handler_list);
	struct input_dev *dev;
	list_for_each_entry(dev, &input_dev_list, node) input_attach_handler(dev, handler);
	input_wakeup_procfs_readers();
	return 0;
}
EXPORT_SYMBOL(input_register_handler);

extern "C" void input_unregister_handler(struct input_handler *handler)
{
	MutexGuard guard(input_mutex);
	struct input_handle *handle, *next;
	list_for_each_entry_safe(handle, next, &handler->h_list, h_node) handler->disconnect(handle);
	WARN_ON(!list_empty(&handler->h_list));
	list_del_init(&handler->node);
	input_wakeup_procfs_readers();
}
EXPORT_SYMBOL(input_unregister_handler);

extern "C" int input_handler_for_each_handle(struct input_handler *handler, void *data,
					     int (*fn)(struct input_handle *, void *))
{
	RcuReadGuard rcu;
	struct input_handle *handle;
	list_for_each_entry_rcu(handle, &handler->h_list, h_node) {
		if (int ret = fn(handle, data))
			return ret;
	}
	return 0;
}
EXPORT_SYMBOL(input_handler_for_each_handle);

extern "C" int input_register_handle(struct input_handle *handle)
{
	struct input_handler *handler = handle->handler;
	struct input_dev *dev = handle->dev;
	{
		InterruptibleMutexGuard guard(dev->mutex);
		if (int error = guard.error())
			return error;
		// Filters go first so they see every event before ordinary
		// handlers.
		if (handler->filter)
			list_add_rcu(&handle->d_node, &dev->h_list);
		else
			list_add_tail_rcu(&handle->d_node, &dev->h_list);
	}
	// No lock: connect runs under input_mutex.
	list_add_tail_rcu(&handle->h_node, &handler->h_list);
	if (handler->start)
		handler->start(handle);
	return 0;
}
EXPORT_SYMBOL(input_register_handle);

extern "C" void input_unregister_handle(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	list_del_rcu(&handle->h_node);
	{
		MutexGuard guard(dev->mutex);
		list_del_rcu(&handle->d_node);
	}
	synchronize_rcu();
}
EXPORT_SYMBOL(input_unregister_handle);

namespace {
// Ends the grab when this handle holds it; called with the device's
// mutex held.
void input_release_device_locked(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	if (dev->grab != handle)
		return;
	rcu_assign_pointer(dev->grab, nullptr);
	synchronize_rcu();
	struct input_handle *h;
	list_for_each_entry(h, &dev->h_list, d_node) if (h->open && h->handler->start) h->handler->start(h);
}
} // namespace

extern "C" int input_open_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	InterruptibleMutexGuard guard(dev->mutex);
	if (int error = guard.error())
		return error;
	if (dev->going_away)
		return -ENODEV;
	handle->open++;
	if (!dev->users++ && dev->open) {
		if (int error = dev->open(dev)) {
			dev->users--;
			if (!--handle->open)
				synchronize_rcu();
			return error;
		}
	}
	return 0;
}
EXPORT_SYMBOL(input_open_device);

extern "C" void input_close_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	MutexGuard guard(dev->mutex);
	input_release_device_locked(handle);
	if (!--dev->users && dev->close)
		dev->close(dev);
	// An unregistration has already zeroed the count of every handle (so
	// that no event reaches it): such a handle is closed as it is.
	if (handle->open > 0 && !--handle->open)
		synchronize_rcu();
}
EXPORT_SYMBOL(input_close_device);

extern "C" int input_flush_device(struct input_handle *handle, struct file *file)
{
	struct input_dev *dev = handle->dev;
	InterruptibleMutexGuard guard(dev->mutex);
	if (int error = guard.error())
		return error;
	return dev->flush ? dev->flush(dev, file) : 0;
}
EXPORT_SYMBOL(input_flush_device);

extern "C" int input_grab_device(struct input_handle *handle)
{
	struct input_dev *dev = handle->dev;
	InterruptibleMutexGuard guard(dev->mutex);
	if (int error = guard.error())
		return error;
	if (dev->grab)
		return -EBUSY;
	rcu_assign_pointer(dev->grab, handle);
	return 0;
}
EXPORT_SYMBOL(input_grab_device);

extern "C" void input_release_device(struct input_handle *handle)
{
	MutexGuard guard(handle->dev->mutex);
	input_release_device_locked(handle);
}
EXPORT_SYMBOL(input_release_device);

extern "C" void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	if (type > input_max::ev || !test_bit(type, dev->evbit))
		return;
	SpinLockIrqSaveGuard guard(dev->event_lock);
	input_handle_event(dev, type, code, value);
}
EXPORT_SYMBOL(input_event);

extern "C" void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	struct input_dev *dev = handle->dev;
	if (type > input_max::ev || !test_bit(type, dev->evbit))
		return;
	SpinLockIrqSaveGuard guard(dev->event_lock);
	RcuReadGuard rcu;
	struct input_handle *grab = rcu_dereference(dev->grab);
	if (!grab || grab == handle)
		input_handle_event(dev, type, code, value);
}
EXPORT_SYMBOL(input_inject_event);

extern "C" int input_scancode_to_scalar(const struct input_keymap_entry *ke, unsigned int *scancode)
{
	switch (ke->len) {
	case 1:
		*scancode = ke->scancode[0];
		return 0;
	case 2: {
		u16 v;
		memcpy(&v, ke->scancode, sizeof(v));
		*scancode = v;
		return 0;
	}
	case 4:
		memcpy(scancode, ke->scancode, sizeof(*scancode));
		return 0;
	}
	return -EINVAL;
}
EXPORT_SYMBOL(input_scancode_to_scalar);

extern "C" int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *ke)
{
	SpinLockIrqSaveGuard guard(dev->event_lock);
	return dev->getkeycode(dev, ke);
}
EXPORT_SYMBOL(input_get_keycode);

extern "C" int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *ke)
{
	if (ke->keycode > input_max::key)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(dev->event_lock);
	unsigned int old_keycode;
	if (int error = dev->setkeycode(dev, ke, &old_keycode))
		return error;
	__clear_bit(input_code::key_reserved, dev->keybit);
	// The last mapping of a pressed key moved away: release it.
	if (test_bit(input_ev::key, dev->evbit) && old_keycode <= input_max::key &&
	    !is_event_supported(old_keycode, dev->keybit, input_max::key) && test_bit(old_keycode, dev->key)) {
		__clear_bit(old_keycode, dev->key);
		input_pass_event(dev, input_ev::key, old_keycode, 0);
		input_pass_event(dev, input_ev::syn, input_code::syn_report, 1);
	}
	return 0;
}
EXPORT_SYMBOL(input_set_keycode);

extern "C" void input_reset_device(struct input_dev *dev)
{
	MutexGuard guard(dev->mutex);
	SpinLockIrqSaveGuard events(dev->event_lock);
	input_dev_toggle(dev, true);
	input_dev_release_keys(dev);
}
EXPORT_SYMBOL(input_reset_device);

extern "C" int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic)
{
	// Serialised by input_mutex through connect; the allocator has its
	// own lock all the same.
	if (legacy_base >= 0) {
		const int minor = ida_simple_get(&input_ida, static_cast<unsigned int>(legacy_base),
						 static_cast<unsigned int>(legacy_base) + legacy_num, GFP_KERNEL);
		if (minor >= 0 || !allow_dynamic)
			return minor;
	}
	return ida_simple_get(&input_ida, INPUT_FIRST_DYNAMIC_DEV, INPUT_DEVICES, GFP_KERNEL);
}
EXPORT_SYMBOL(input_get_new_minor);

extern "C" void input_free_minor(unsigned int minor) { ida_simple_remove(&input_ida, minor); }
EXPORT_SYMBOL(input_free_minor);

namespace {

int __init input_init()
{
	if (int error = class_register(&input_class)) {
		pr_err("input: unable to register input_dev class\n");
		return error;
	}
	if (int error = input_proc_init()) {
		class_unregister(&input_class);
		return error;
	}
	if (int error = register_chrdev_region(MKDEV(INPUT_MAJOR, 0), INPUT_DEVICES, "input")) {
		pr_err("input: unable to register char major %d", INPUT_MAJOR);
		input_proc_exit();
		class_unregister(&input_class);
		return error;
	}
	return 0;
}
subsys_initcall(input_init);

} // namespace

// Undoes input_init; the core is built in, so nothing calls it yet.
extern "C" void input_exit(void)
{
	input_proc_exit();
	unregister_chrdev_region(MKDEV(INPUT_MAJOR, 0), INPUT_DEVICES);
	class_unregister(&input_class);
}
