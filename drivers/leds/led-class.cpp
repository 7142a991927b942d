// The class "leds": registration of LEDs, their sysfs files and the
// class's suspend and resume.
#include "leds.h"

#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/sprintf.h>

void led_timer_function(unsigned long data);
void led_set_brightness_work(struct work_struct *work);

namespace {

struct class_ *leds_class;

struct led_classdev *led_of(struct device *dev) { return static_cast<struct led_classdev *>(dev_get_drvdata(dev)); }

ssize_t brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct led_classdev *led_cdev = led_of(dev);
	if (led_cdev->brightness_get)
		led_cdev->brightness = led_cdev->brightness_get(led_cdev);
	return sprintf(buf, "%u\n", static_cast<unsigned int>(led_cdev->brightness));
}

// 0 also unbinds the trigger; larger values than the maximum are clamped.
ssize_t brightness_store(struct device *dev, struct device_attribute *, const char *buf, size_t size)
{
	struct led_classdev *led_cdev = led_of(dev);
	unsigned long state;
	if (int rc = kstrtoul(buf, 10, &state))
		return rc;
	if (state == LED_OFF)
		led_trigger_remove(led_cdev);
	// Only the low 32 bits count; a value above the maximum is clamped.
	unsigned int value = static_cast<unsigned int>(state);
	if (value > static_cast<unsigned int>(led_cdev->max_brightness))
		value = static_cast<unsigned int>(led_cdev->max_brightness);
	led_apply_brightness(led_cdev, static_cast<int>(value));
	return static_cast<ssize_t>(size);
}

ssize_t max_brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", static_cast<unsigned int>(led_of(dev)->max_brightness));
}

DEVICE_ATTR(brightness, 0644, brightness_show, brightness_store);
DEVICE_ATTR(max_brightness, 0444, max_brightness_show, nullptr);
DEVICE_ATTR(trigger, 0644, led_trigger_show, led_trigger_store);

struct attribute *led_class_attrs[] = {&dev_attr_brightness.attr, &dev_attr_max_brightness.attr, nullptr};
struct attribute *led_trigger_attrs[] = {&dev_attr_trigger.attr, nullptr};
struct attribute_group led_group = {.name = nullptr, .is_visible = nullptr, .attrs = led_class_attrs, .bin_attrs = nullptr};
struct attribute_group led_trigger_group = {
	.name = nullptr, .is_visible = nullptr, .attrs = led_trigger_attrs, .bin_attrs = nullptr};

// Only for drivers that ask the class to handle their sleep.
int led_suspend(struct device *dev)
{
	struct led_classdev *led_cdev = led_of(dev);
	if (led_cdev->flags & LED_CORE_SUSPENDRESUME)
		led_classdev_suspend(led_cdev);
	return 0;
}

int led_resume(struct device *dev)
{
	struct led_classdev *led_cdev = led_of(dev);
	if (led_cdev->flags & LED_CORE_SUSPENDRESUME)
		led_classdev_resume(led_cdev);
	return 0;
}

constinit const struct dev_pm_ops leds_class_dev_pm_ops = {
	.suspend = led_suspend,
	.resume = led_resume,
};

} // namespace

const struct attribute_group *led_groups[] = {&led_group, &led_trigger_group, nullptr};

extern "C" {

void led_classdev_suspend(struct led_classdev *led_cdev)
{
	led_cdev->flags |= LED_SUSPENDED;
	led_cdev->brightness_set(led_cdev, LED_OFF);
}
EXPORT_SYMBOL_GPL(led_classdev_suspend);

void led_classdev_resume(struct led_classdev *led_cdev)
{
	led_cdev->brightness_set(led_cdev, static_cast<enum led_brightness>(led_cdev->brightness));
	led_cdev->flags &= ~LED_SUSPENDED;
}
EXPORT_SYMBOL_GPL(led_classdev_resume);

int led_classdev_register(struct device *parent, struct led_classdev *led_cdev)
{
	if (!leds_class)
		return -ENODEV;
	// Everything the files and a trigger bound from the list use is ready
	// before the LED shows in either.
	init_rwsem(&led_cdev->trigger_lock);
	if (!led_cdev->max_brightness)
		led_cdev->max_brightness = LED_FULL;
	INIT_WORK(&led_cdev->set_brightness_work, led_set_brightness_work);
	init_timer(&led_cdev->blink_timer);
	led_cdev->blink_timer.function = led_timer_function;
	led_cdev->blink_timer.data = reinterpret_cast<unsigned long>(led_cdev);
	led_cdev->dev = device_create(leds_class, parent, 0, led_cdev, "%s", led_cdev->name);
	if (IS_ERR(led_cdev->dev))
		return static_cast<int>(PTR_ERR(led_cdev->dev));
	{
		WriteSemGuard guard(leds_list_lock);
		list_add_tail(&led_cdev->node, &leds_list);
	}
	if (led_cdev->brightness_get)
		led_cdev->brightness = led_cdev->brightness_get(led_cdev);
	led_trigger_set_default(led_cdev);
	dev_dbg(parent, "Registered led device: %s\n", led_cdev->name);
	return 0;
}
EXPORT_SYMBOL_GPL(led_classdev_register);

void led_classdev_unregister(struct led_classdev *led_cdev)
{
	{
		WriteSemGuard guard(led_cdev->trigger_lock);
		if (led_cdev->trigger)
			led_trigger_set(led_cdev, nullptr);
	}
	flush_work(&led_cdev->set_brightness_work);
	led_stop_software_blink(led_cdev);
	led_apply_brightness(led_cdev, LED_OFF);
	device_unregister(led_cdev->dev);
	WriteSemGuard guard(leds_list_lock);
	list_del(&led_cdev->node);
}
EXPORT_SYMBOL_GPL(led_classdev_unregister);

} // extern "C"

static int __init leds_init(void)
{
	leds_class = class_create(nullptr, "leds");
	if (IS_ERR(leds_class)) {
		const int err = static_cast<int>(PTR_ERR(leds_class));
		leds_class = nullptr;
		return err;
	}
	leds_class->pm = &leds_class_dev_pm_ops;
	leds_class->dev_groups = led_groups;
	return 0;
}
subsys_initcall(leds_init);

// Built into the image, so it never runs; a loadable build would use it.
[[maybe_unused]] static void __exit leds_exit(void) { class_destroy(leds_class); }
module_exit(leds_exit);
