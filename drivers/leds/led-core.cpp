// Brightness and blinking of an LED: the value a driver is told, the
// hardware blink offer, and the software blink timer on the system timer
// wheel. A brightness change while blinking in software is deferred to a
// work item, because stopping the timer waits for a running callback.
#include "leds.h"

#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/rwsem.h>

extern "C" {
DECLARE_RWSEM(leds_list_lock);
EXPORT_SYMBOL_GPL(leds_list_lock);
LIST_HEAD(leds_list);
EXPORT_SYMBOL_GPL(leds_list);
}

void led_apply_brightness(struct led_classdev *led_cdev, int value)
{
	led_cdev->brightness = value < led_cdev->max_brightness ? value : led_cdev->max_brightness;
	if (!(led_cdev->flags & LED_SUSPENDED))
		led_cdev->brightness_set(led_cdev, static_cast<enum led_brightness>(led_cdev->brightness));
}

namespace {

bool blinking_in_software(const struct led_classdev *led_cdev)
{
	return led_cdev->blink_delay_on || led_cdev->blink_delay_off;
}

void arm_blink_timer(struct led_classdev *led_cdev, unsigned long delay_ms)
{
	mod_timer(&led_cdev->blink_timer, jiffies + msecs_to_jiffies(static_cast<unsigned int>(delay_ms)));
}

void led_set_software_blink(struct led_classdev *led_cdev, unsigned long delay_on, unsigned long delay_off)
{
	if (led_cdev->brightness)
		led_cdev->blink_brightness = led_cdev->brightness;
	else if (!led_cdev->blink_brightness)
		led_cdev->blink_brightness = led_cdev->max_brightness;
	led_cdev->blink_delay_on = delay_on;
	led_cdev->blink_delay_off = delay_off;
	if (!delay_on) {
		led_apply_brightness(led_cdev, LED_OFF);
		return;
	}
	if (!delay_off) {
		led_apply_brightness(led_cdev, led_cdev->blink_brightness);
		return;
	}
	mod_timer(&led_cdev->blink_timer, jiffies + 1);
}

void led_blink_setup(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off)
{
	if (!(led_cdev->flags & LED_BLINK_ONESHOT) && led_cdev->blink_set &&
	    led_cdev->blink_set(led_cdev, delay_on, delay_off) == 0)
		return;
	if (!*delay_on && !*delay_off) {
		*delay_on = 500;
		*delay_off = 500;
	}
	led_set_software_blink(led_cdev, *delay_on, *delay_off);
}

} // namespace

// The software blink step: toggles between off and the remembered "on"
// level and re-arms itself; a one-shot blink ends after one cycle.
void led_timer_function(unsigned long data)
{
	auto *led_cdev = reinterpret_cast<struct led_classdev *>(data);
	if (!led_cdev->blink_delay_on || !led_cdev->blink_delay_off) {
		led_cdev->brightness = LED_OFF;
		if (!(led_cdev->flags & LED_SUSPENDED))
			led_cdev->brightness_set(led_cdev, LED_OFF);
		return;
	}
	if (led_cdev->flags & LED_BLINK_ONESHOT_STOP) {
		led_cdev->flags &= ~LED_BLINK_ONESHOT_STOP;
		return;
	}
	int level;
	unsigned long delay;
	if (led_cdev->brightness) {
		led_cdev->blink_brightness = led_cdev->brightness;
		level = LED_OFF;
		delay = led_cdev->blink_delay_off;
	} else {
		level = led_cdev->blink_brightness;
		delay = led_cdev->blink_delay_on;
	}
	led_apply_brightness(led_cdev, level);
	if (led_cdev->flags & LED_BLINK_ONESHOT) {
		const bool inverted = led_cdev->flags & LED_BLINK_INVERT;
		if ((inverted && level) || (!inverted && !level))
			led_cdev->flags |= LED_BLINK_ONESHOT_STOP;
	}
	arm_blink_timer(led_cdev, delay);
}

void led_set_brightness_work(struct work_struct *work)
{
	struct led_classdev *led_cdev = container_of(work, struct led_classdev, set_brightness_work);
	led_stop_software_blink(led_cdev);
	led_apply_brightness(led_cdev, led_cdev->delayed_set_value);
}

extern "C" {

void led_blink_set(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off)
{
	del_timer_sync(&led_cdev->blink_timer);
	led_cdev->flags &= ~(LED_BLINK_ONESHOT | LED_BLINK_ONESHOT_STOP);
	led_blink_setup(led_cdev, delay_on, delay_off);
}
EXPORT_SYMBOL(led_blink_set);

void led_blink_set_oneshot(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off,
			   int invert)
{
	if ((led_cdev->flags & LED_BLINK_ONESHOT) && timer_pending(&led_cdev->blink_timer))
		return;
	led_cdev->flags |= LED_BLINK_ONESHOT;
	led_cdev->flags &= ~LED_BLINK_ONESHOT_STOP;
	if (invert)
		led_cdev->flags |= LED_BLINK_INVERT;
	else
		led_cdev->flags &= ~LED_BLINK_INVERT;
	led_blink_setup(led_cdev, delay_on, delay_off);
}
EXPORT_SYMBOL(led_blink_set_oneshot);

void led_stop_software_blink(struct led_classdev *led_cdev)
{
	del_timer_sync(&led_cdev->blink_timer);
	led_cdev->blink_delay_on = 0;
	led_cdev->blink_delay_off = 0;
}
EXPORT_SYMBOL_GPL(led_stop_software_blink);

void led_set_brightness(struct led_classdev *led_cdev, enum led_brightness brightness)
{
	if (blinking_in_software(led_cdev)) {
		led_cdev->delayed_set_value = brightness;
		schedule_work(&led_cdev->set_brightness_work);
		return;
	}
	led_apply_brightness(led_cdev, brightness);
}
EXPORT_SYMBOL(led_set_brightness);

} // extern "C"
