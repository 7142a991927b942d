// LEDs and their triggers: every LED a driver registers becomes a device
// of the class "leds" with "brightness", "max_brightness" and "trigger"
// files; a trigger (a kernel event source) bound to an LED sets its
// brightness or makes it blink, in hardware when the driver can, else
// with a software timer.
//
// Lock order: triggers_list_lock (or leds_list_lock), then an LED's
// trigger_lock, then a trigger's leddev_list_lock.
#pragma once

#include <varno/list.h>
#include <varno/rwsem.h>
#include <varno/spinlock_types.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct device;
struct led_trigger;

enum led_brightness {
	LED_OFF = 0,
	LED_HALF = 127,
	LED_FULL = 255,
};

// Bits of led_classdev::flags.
inline constexpr int LED_SUSPENDED = 1 << 0;
inline constexpr int LED_CORE_SUSPENDRESUME = 1 << 16; // the class suspends and resumes it
inline constexpr int LED_BLINK_ONESHOT = 1 << 17;
inline constexpr int LED_BLINK_ONESHOT_STOP = 1 << 18;
inline constexpr int LED_BLINK_INVERT = 1 << 19;

struct led_classdev {
	const char *name;
	int brightness;
	int max_brightness; // 0 at registration means 255
	int flags;

	// Must not sleep: triggers call it from any context.
	void (*brightness_set)(struct led_classdev *led_cdev, enum led_brightness brightness);
	enum led_brightness (*brightness_get)(struct led_classdev *led_cdev);
	// 0 when the hardware blinks with the delays (ms) it may adjust.
	int (*blink_set)(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off);

	struct device *dev;
	struct list_head node; // in leds_list, under leds_list_lock
	const char *default_trigger;

	// Software blinking: both delays 0 when not blinking in software.
	unsigned long blink_delay_on, blink_delay_off;
	struct timer_list blink_timer;
	int blink_brightness;

	struct work_struct set_brightness_work; // stops blinking, then applies delayed_set_value
	int delayed_set_value;

	struct rw_semaphore trigger_lock; // guards trigger
	struct led_trigger *trigger;
	struct list_head trig_list; // in trigger->led_cdevs, under its leddev_list_lock
	void *trigger_data;
	bool activated;
};

struct led_trigger {
	const char *name;
	void (*activate)(struct led_classdev *led_cdev);
	void (*deactivate)(struct led_classdev *led_cdev);
	rwlock_t leddev_list_lock; // guards led_cdevs; taken with interrupts off for writing
	struct list_head led_cdevs;
	struct list_head next_trig; // in trigger_list, under triggers_list_lock
};

// Events of the processor activity trigger.
enum cpu_led_event {
	CPU_LED_IDLE_START = 0,
	CPU_LED_IDLE_END = 1,
	CPU_LED_START = 2,
	CPU_LED_STOP = 3,
	CPU_LED_HALTED = 4,
};

extern "C" {
extern struct rw_semaphore leds_list_lock; // guards leds_list
extern struct list_head leds_list;

int led_classdev_register(struct device *parent, struct led_classdev *led_cdev);
void led_classdev_unregister(struct led_classdev *led_cdev);
void led_classdev_suspend(struct led_classdev *led_cdev);
void led_classdev_resume(struct led_classdev *led_cdev);

void led_set_brightness(struct led_classdev *led_cdev, enum led_brightness brightness);
// Delays in ms, by address: updated with the values used. Both 0 ask for
// the default of 500 ms on and 500 ms off.
void led_blink_set(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off);
void led_blink_set_oneshot(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off,
			   int invert);
void led_stop_software_blink(struct led_classdev *led_cdev);

int led_trigger_register(struct led_trigger *trigger);
void led_trigger_unregister(struct led_trigger *trigger);
// The name is not copied; *trigger is the registered trigger or null.
void led_trigger_register_simple(const char *name, struct led_trigger **trigger);
void led_trigger_unregister_simple(struct led_trigger *trigger);
void led_trigger_event(struct led_trigger *trigger, enum led_brightness event);
void led_trigger_blink(struct led_trigger *trigger, unsigned long *delay_on, unsigned long *delay_off);
void led_trigger_blink_oneshot(struct led_trigger *trigger, unsigned long *delay_on, unsigned long *delay_off,
			       int invert);
// The caller holds led_cdev->trigger_lock for writing.
void led_trigger_set(struct led_classdev *led_cdev, struct led_trigger *trigger);
void led_trigger_remove(struct led_classdev *led_cdev);
void led_trigger_set_default(struct led_classdev *led_cdev);
// Copies name over the trigger's own writable name storage.
void led_trigger_rename_static(const char *name, struct led_trigger *trigger);

struct device_attribute;
ssize_t led_trigger_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t led_trigger_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);

// The calling processor's activity trigger ("cpu%d").
void ledtrig_cpu(enum cpu_led_event event);
}
