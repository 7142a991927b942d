// What the LED class, core and trigger files share.
#pragma once

#include <varno/leds.h>

// Sets brightness (clamped to the maximum) and tells the driver, unless
// the LED is suspended.
void led_apply_brightness(struct led_classdev *led_cdev, int value);

extern struct rw_semaphore triggers_list_lock; // guards trigger_list
extern struct list_head trigger_list;
extern const struct attribute_group *led_groups[];
