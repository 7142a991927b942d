// LED triggers: the registered event sources, binding them to LEDs (by
// the "trigger" file or an LED's default trigger name) and passing their
// events to the bound LEDs.
//
// Lock order: triggers_list_lock (or leds_list_lock), then an LED's
// trigger_lock, then a trigger's leddev_list_lock. Events take only the
// last, for reading, so they may come from any context.
#include "leds.h"

#include <asm/page.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kobject.h>
#include <varno/lockdep.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>

DECLARE_RWSEM(triggers_list_lock);
LIST_HEAD(trigger_list);

namespace {

// The longest trigger name the "trigger" file takes, newline included.
constexpr size_t TRIG_NAME_MAX = 50;

struct led_classdev *led_of(struct device *dev) { return static_cast<struct led_classdev *>(dev_get_drvdata(dev)); }

// Binds every registered trigger named like led_cdev's default; the
// caller holds triggers_list_lock.
void bind_default_trigger_locked(struct led_classdev *led_cdev)
{
	lockdep_assert_held(&triggers_list_lock);
	struct led_trigger *trig;
	list_for_each_entry(trig, &trigger_list, next_trig) {
		if (strcmp(led_cdev->default_trigger, trig->name) == 0) {
			WriteSemGuard guard(led_cdev->trigger_lock);
			led_trigger_set(led_cdev, trig);
		}
	}
}

// Calls fn on every LED bound to trigger.
template <typename Fn>
void for_each_bound_led(struct led_trigger *trigger, Fn fn)
{
	if (!trigger)
		return;
	ReadLockGuard guard(trigger->leddev_list_lock);
	struct led_classdev *led_cdev;
	list_for_each_entry(led_cdev, &trigger->led_cdevs, trig_list)
		fn(led_cdev);
}

} // namespace

extern "C" {

ssize_t led_trigger_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct led_classdev *led_cdev = led_of(dev);
	char trigger_name[TRIG_NAME_MAX];
	strlcpy(trigger_name, buf, sizeof(trigger_name));
	const size_t len = strlen(trigger_name);
	if (len && trigger_name[len - 1] == '\n')
		trigger_name[len - 1] = '\0';

	if (strcmp(trigger_name, "none") == 0) {
		led_trigger_remove(led_cdev);
		return static_cast<ssize_t>(count);
	}
	ReadSemGuard list_guard(triggers_list_lock);
	struct led_trigger *trig;
	list_for_each_entry(trig, &trigger_list, next_trig) {
		if (strcmp(trigger_name, trig->name) == 0) {
			WriteSemGuard guard(led_cdev->trigger_lock);
			led_trigger_set(led_cdev, trig);
			return static_cast<ssize_t>(count);
		}
	}
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(led_trigger_store);

// The list stays within the one-page buffer: a name that would not fit
// (with room for the newline) ends it.
ssize_t led_trigger_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct led_classdev *led_cdev = led_of(dev);
	constexpr int room = static_cast<int>(PAGE_SIZE) - 1; // the newline always fits
	ReadSemGuard list_guard(triggers_list_lock);
	ReadSemGuard guard(led_cdev->trigger_lock);
	int len = snprintf(buf, static_cast<size_t>(room), led_cdev->trigger ? "none " : "[none] ");
	struct led_trigger *trig;
	list_for_each_entry(trig, &trigger_list, next_trig) {
		const bool bound = led_cdev->trigger && strcmp(led_cdev->trigger->name, trig->name) == 0;
		const int n = snprintf(buf + len, static_cast<size_t>(room - len), bound ? "[%s] " : "%s ", trig->name);
		if (n >= room - len)
			break;
		len += n;
	}
	buf[len++] = '\n';
	buf[len] = '\0';
	return len;
}
EXPORT_SYMBOL_GPL(led_trigger_show);

void led_trigger_set(struct led_classdev *led_cdev, struct led_trigger *trigger)
{
	char *event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trigger ? trigger->name : "none");
	if (led_cdev->trigger) {
		{
			WriteLockIrqSaveGuard guard(led_cdev->trigger->leddev_list_lock);
			list_del(&led_cdev->trig_list);
		}
		flush_work(&led_cdev->set_brightness_work);
		led_stop_software_blink(led_cdev);
		if (led_cdev->trigger->deactivate)
			led_cdev->trigger->deactivate(led_cdev);
		led_cdev->trigger = nullptr;
		led_set_brightness(led_cdev, LED_OFF);
	}
	if (trigger) {
		{
			WriteLockIrqSaveGuard guard(trigger->leddev_list_lock);
			list_add_tail(&led_cdev->trig_list, &trigger->led_cdevs);
		}
		led_cdev->trigger = trigger;
		if (trigger->activate)
			trigger->activate(led_cdev);
	}
	if (event) {
		char *envp[] = {event, nullptr};
		kobject_uevent_env(&led_cdev->dev->kobj, KOBJ_CHANGE, envp);
		kfree(event);
	}
}
EXPORT_SYMBOL_GPL(led_trigger_set);

void led_trigger_remove(struct led_classdev *led_cdev)
{
	WriteSemGuard guard(led_cdev->trigger_lock);
	led_trigger_set(led_cdev, nullptr);
}
EXPORT_SYMBOL_GPL(led_trigger_remove);

void led_trigger_set_default(struct led_classdev *led_cdev)
{
	if (!led_cdev->default_trigger)
		return;
	ReadSemGuard guard(triggers_list_lock);
	bind_default_trigger_locked(led_cdev);
}
EXPORT_SYMBOL_GPL(led_trigger_set_default);

void led_trigger_rename_static(const char *name, struct led_trigger *trigger)
{
	// The name storage is the trigger's own, writable and large enough.
	WriteSemGuard guard(triggers_list_lock);
	strcpy(const_cast<char *>(trigger->name), name);
}
EXPORT_SYMBOL_GPL(led_trigger_rename_static);

int led_trigger_register(struct led_trigger *trigger)
{
	rwlock_init(&trigger->leddev_list_lock);
	INIT_LIST_HEAD(&trigger->led_cdevs);
	{
		WriteSemGuard guard(triggers_list_lock);
		struct led_trigger *trig;
		list_for_each_entry(trig, &trigger_list, next_trig) {
			if (strcmp(trig->name, trigger->name) == 0)
				return -EEXIST;
		}
		list_add_tail(&trigger->next_trig, &trigger_list);
	}
	ReadSemGuard guard(leds_list_lock);
	struct led_classdev *led_cdev;
	list_for_each_entry(led_cdev, &leds_list, node) {
		WriteSemGuard led_guard(led_cdev->trigger_lock);
		if (!led_cdev->trigger && led_cdev->default_trigger &&
		    strcmp(led_cdev->default_trigger, trigger->name) == 0)
			led_trigger_set(led_cdev, trigger);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(led_trigger_register);

void led_trigger_unregister(struct led_trigger *trigger)
{
	// A trigger never registered (or refused) has no list link.
	if (!trigger->next_trig.next || list_empty(&trigger->next_trig))
		return;
	{
		WriteSemGuard guard(triggers_list_lock);
		list_del_init(&trigger->next_trig);
	}
	ReadSemGuard guard(leds_list_lock);
	struct led_classdev *led_cdev;
	list_for_each_entry(led_cdev, &leds_list, node) {
		WriteSemGuard led_guard(led_cdev->trigger_lock);
		if (led_cdev->trigger == trigger)
			led_trigger_set(led_cdev, nullptr);
	}
}
EXPORT_SYMBOL_GPL(led_trigger_unregister);

void led_trigger_event(struct led_trigger *trigger, enum led_brightness brightness)
{
	for_each_bound_led(trigger, [&](struct led_classdev *led_cdev) { led_set_brightness(led_cdev, brightness); });
}
EXPORT_SYMBOL_GPL(led_trigger_event);

void led_trigger_blink(struct led_trigger *trigger, unsigned long *delay_on, unsigned long *delay_off)
{
	for_each_bound_led(trigger, [&](struct led_classdev *led_cdev) { led_blink_set(led_cdev, delay_on, delay_off); });
}
EXPORT_SYMBOL_GPL(led_trigger_blink);

void led_trigger_blink_oneshot(struct led_trigger *trigger, unsigned long *delay_on, unsigned long *delay_off,
			       int invert)
{
	for_each_bound_led(trigger, [&](struct led_classdev *led_cdev) {
		led_blink_set_oneshot(led_cdev, delay_on, delay_off, invert);
	});
}
EXPORT_SYMBOL_GPL(led_trigger_blink_oneshot);

void led_trigger_register_simple(const char *name, struct led_trigger **trigger)
{
	auto *trig = static_cast<struct led_trigger *>(kzalloc(sizeof(struct led_trigger), GFP_KERNEL));
	if (trig) {
		trig->name = name;
		if (int err = led_trigger_register(trig)) {
			kfree(trig);
			trig = nullptr;
			pr_warn("LED trigger %s failed to register (%d)\n", name, err);
		}
	} else {
		pr_warn("LED trigger %s failed to register (no memory)\n", name);
	}
	*trigger = trig;
}
EXPORT_SYMBOL_GPL(led_trigger_register_simple);

void led_trigger_unregister_simple(struct led_trigger *trigger)
{
	if (trigger)
		led_trigger_unregister(trigger);
	kfree(trigger);
}
EXPORT_SYMBOL_GPL(led_trigger_unregister_simple);

} // extern "C"
