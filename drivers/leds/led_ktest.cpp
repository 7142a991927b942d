// The LED class with test LEDs: registration and the sysfs files (good and
// bad writes), brightness clamping, software and hardware blinking,
// one-shot blinks, triggers bound by name, by default and through the
// "trigger" file, their events, and the processor triggers.
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_uevent.h>
#include <varno/leds.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>

#include <uapi/varno/fcntl.h>

namespace {

constexpr const char *SYSFS_DIR = "/ktest_leds_sysfs";

// A test LED: what the driver was told.
struct TestLed {
	struct led_classdev cdev = {};
	int last_set = -1;
	int sets = 0;
	bool hardware_blink = false;
	unsigned long hw_on = 0, hw_off = 0;

	explicit TestLed(const char *name, const char *default_trigger = nullptr)
	{
		cdev.name = name;
		cdev.default_trigger = default_trigger;
		cdev.brightness_set = [](struct led_classdev *c, enum led_brightness b) {
			TestLed *t = of(c);
			t->last_set = b;
			t->sets++;
		};
		cdev.blink_set = [](struct led_classdev *c, unsigned long *on, unsigned long *off) {
			TestLed *t = of(c);
			if (!t->hardware_blink)
				return -EINVAL;
			t->hw_on = *on;
			t->hw_off = *off;
			return 0;
		};
	}
	static TestLed *of(struct led_classdev *c) { return reinterpret_cast<TestLed *>(c); }
};
static_assert(__builtin_offsetof(TestLed, cdev) == 0);

// A registered test LED, unregistered at the end of the scope.
struct RegisteredLed : TestLed {
	int registered;
	explicit RegisteredLed(const char *name, const char *default_trigger = nullptr)
		: TestLed(name, default_trigger), registered(led_classdev_register(nullptr, &cdev))
	{
	}
	~RegisteredLed()
	{
		if (registered == 0)
			led_classdev_unregister(&cdev);
	}
};

struct FilePath {
	char text[128];
	FilePath(const char *name, const char *file)
	{
		snprintf(text, sizeof(text), "%s/class/leds/%s/%s", SYSFS_DIR, name, file);
	}
};

long write_file(const char *name, const char *file, const char *value)
{
	return ktest_sysfs_write(FilePath(name, file).text, value);
}

long read_file(const char *name, const char *file, char *buf, size_t size)
{
	return ktest_sysfs_read(FilePath(name, file).text, buf, size);
}

// Waits (sleeping) until cond holds; false after about ten seconds.
template <typename Cond>
bool wait_until(Cond cond)
{
	for (int i = 0; i < 1000; i++) {
		if (cond())
			return true;
		schedule_timeout_uninterruptible(msecs_to_jiffies(10));
	}
	return cond();
}

struct TestTrigger {
	struct led_trigger trig = {};
	int activations = 0, deactivations = 0;
	explicit TestTrigger(const char *name)
	{
		trig.name = name;
		trig.activate = [](struct led_classdev *c) { of(c->trigger)->activations++; };
		trig.deactivate = [](struct led_classdev *c) { of(c->trigger)->deactivations++; };
	}
	static TestTrigger *of(struct led_trigger *t) { return reinterpret_cast<TestTrigger *>(t); }
};
static_assert(__builtin_offsetof(TestTrigger, trig) == 0);

} // namespace

KTEST(leds, registration_shows_the_files_and_clamps_brightness)
{
	KtestSysfsMount mount(SYSFS_DIR);
	KT_ASSERT(mount.mounted());
	RegisteredLed led("ktest-led-files");
	KT_ASSERT_EQ(led.registered, 0);
	KT_EXPECT_EQ(led.cdev.max_brightness, LED_FULL);

	char buf[64];
	KT_ASSERT(read_file("ktest-led-files", "max_brightness", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "255\n");
	const struct {
		const char *what, *text;
		long result;
		int brightness;
	} cases[] = {
		{"a plain value", "17\n", 3, 17},
		{"above the maximum is clamped", "300", 3, 255},
		{"not a number", "bright", -EINVAL, 255},
		{"a negative number", "-1", -EINVAL, 255},
		{"zero turns it off", "0", 1, 0},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(write_file("ktest-led-files", "brightness", c.text), c.result);
		KT_EXPECT_EQ(led.cdev.brightness, c.brightness);
		KT_EXPECT_EQ(led.last_set, c.brightness);
		KT_ASSERT(read_file("ktest-led-files", "brightness", buf, sizeof(buf)) > 0);
		char expect[16];
		snprintf(expect, sizeof(expect), "%d\n", c.brightness);
		KT_EXPECT_STREQ(buf, expect);
	}
}

KTEST(leds, the_trigger_file_lists_binds_and_refuses_unknown_names)
{
	KtestSysfsMount mount(SYSFS_DIR);
	KT_ASSERT(mount.mounted());
	RegisteredLed led("ktest-led-trig");
	KT_ASSERT_EQ(led.registered, 0);
	TestTrigger trig("ktest-trig-a");
	KT_ASSERT_EQ(led_trigger_register(&trig.trig), 0);

	char buf[4096];
	KT_ASSERT(read_file("ktest-led-trig", "trigger", buf, sizeof(buf)) > 0);
	KT_EXPECT(strncmp(buf, "[none] ", 7) == 0);
	KT_EXPECT(strstr(buf, "cpu0 ") != nullptr);
	KT_EXPECT(strstr(buf, " ktest-trig-a ") != nullptr);
	KT_EXPECT(buf[strlen(buf) - 1] == '\n');

	KT_EXPECT_EQ(write_file("ktest-led-trig", "trigger", "ktest-trig-a\n"), 13);
	KT_EXPECT(led.cdev.trigger == &trig.trig);
	KT_EXPECT_EQ(trig.activations, 1);
	KT_ASSERT(read_file("ktest-led-trig", "trigger", buf, sizeof(buf)) > 0);
	KT_EXPECT(strncmp(buf, "none ", 5) == 0);
	KT_EXPECT(strstr(buf, "[ktest-trig-a] ") != nullptr);

	led_trigger_event(&trig.trig, LED_HALF);
	KT_EXPECT_EQ(led.last_set, LED_HALF);

	KT_EXPECT_EQ(write_file("ktest-led-trig", "trigger", "no-such-trigger"), -EINVAL);
	KT_EXPECT(led.cdev.trigger == &trig.trig);
	KT_EXPECT_EQ(write_file("ktest-led-trig", "trigger", "none\n"), 5);
	KT_EXPECT(led.cdev.trigger == nullptr);
	KT_EXPECT_EQ(trig.deactivations, 1);
	KT_EXPECT_EQ(led.last_set, LED_OFF);

	// Writing 0 to the brightness unbinds a bound trigger first.
	KT_EXPECT_EQ(write_file("ktest-led-trig", "trigger", "ktest-trig-a"), 12);
	KT_EXPECT(led.cdev.trigger == &trig.trig);
	KT_EXPECT_EQ(write_file("ktest-led-trig", "brightness", "0"), 1);
	KT_EXPECT(led.cdev.trigger == nullptr);
	KT_EXPECT_EQ(trig.deactivations, 2);
	led_trigger_unregister(&trig.trig);
}

KTEST(leds, default_triggers_bind_both_ways_and_duplicates_are_refused)
{
	TestTrigger trig("ktest-trig-default");
	KT_ASSERT_EQ(led_trigger_register(&trig.trig), 0);
	TestTrigger twin("ktest-trig-default");
	KT_EXPECT_EQ(led_trigger_register(&twin.trig), -EEXIST);
	{
		// The trigger exists: registration binds it.
		RegisteredLed led("ktest-led-default1", "ktest-trig-default");
		KT_ASSERT_EQ(led.registered, 0);
		KT_EXPECT(led.cdev.trigger == &trig.trig);
	}
	KT_EXPECT_EQ(trig.deactivations, 1);
	led_trigger_unregister(&trig.trig);

	// The LED comes first: the trigger's registration binds it, and its
	// unregistration unbinds it.
	RegisteredLed led("ktest-led-default2", "ktest-trig-default");
	KT_ASSERT_EQ(led.registered, 0);
	KT_EXPECT(led.cdev.trigger == nullptr);
	struct led_trigger *simple = nullptr;
	led_trigger_register_simple("ktest-trig-default", &simple);
	KT_ASSERT(simple != nullptr);
	KT_EXPECT(led.cdev.trigger == simple);
	led_trigger_event(simple, LED_FULL);
	KT_EXPECT_EQ(led.last_set, LED_FULL);
	led_trigger_unregister_simple(simple);
	KT_EXPECT(led.cdev.trigger == nullptr);
	KT_EXPECT_EQ(led.last_set, LED_OFF);
}

KTEST(leds, blinking_defaults_to_half_a_second_in_software)
{
	RegisteredLed led("ktest-led-blink");
	KT_ASSERT_EQ(led.registered, 0);
	unsigned long on = 0, off = 0;
	led_blink_set(&led.cdev, &on, &off);
	KT_EXPECT_EQ(on, 500UL);
	KT_EXPECT_EQ(off, 500UL);
	KT_EXPECT_EQ(led.cdev.blink_delay_on, 500UL);
	KT_EXPECT_EQ(led.cdev.blink_brightness, LED_FULL);
	// The timer lights it, then turns it off again.
	KT_EXPECT(wait_until([&] { return led.last_set == LED_FULL; }));
	KT_EXPECT(wait_until([&] { return led.last_set == LED_OFF; }));

	// A brightness set while blinking is deferred: the work stops the
	// blinking and applies it.
	led_set_brightness(&led.cdev, static_cast<enum led_brightness>(42));
	flush_work(&led.cdev.set_brightness_work);
	KT_EXPECT_EQ(led.cdev.blink_delay_on, 0UL);
	KT_EXPECT_EQ(led.cdev.blink_delay_off, 0UL);
	KT_EXPECT_EQ(led.last_set, 42);

	// A delay of 0 on (or off) is a steady level, not a blink.
	on = 0;
	off = 100;
	led_blink_set(&led.cdev, &on, &off);
	KT_EXPECT_EQ(led.last_set, LED_OFF);
	led_stop_software_blink(&led.cdev);
}

KTEST(leds, hardware_blinking_is_preferred_and_one_shots_end_by_themselves)
{
	RegisteredLed led("ktest-led-hwblink");
	KT_ASSERT_EQ(led.registered, 0);
	led.hardware_blink = true;
	unsigned long on = 30, off = 70;
	led_blink_set(&led.cdev, &on, &off);
	KT_EXPECT_EQ(led.hw_on, 30UL);
	KT_EXPECT_EQ(led.hw_off, 70UL);
	KT_EXPECT_EQ(led.cdev.blink_delay_on, 0UL);

	// One-shots always blink in software, once: on, then off, then stop.
	on = 20;
	off = 20;
	const int sets = led.sets;
	led_blink_set_oneshot(&led.cdev, &on, &off, 0);
	KT_EXPECT(led.cdev.flags & LED_BLINK_ONESHOT);
	KT_EXPECT(wait_until([&] { return led.sets >= sets + 2 && led.last_set == LED_OFF && !timer_pending(&led.cdev.blink_timer); }));
	KT_EXPECT(!(led.cdev.flags & LED_BLINK_ONESHOT_STOP));
	// Nothing is left to come: once a callback still running has
	// finished, no timer is armed again and no brightness work is queued.
	const int after = led.sets;
	KT_EXPECT_EQ(del_timer_sync(&led.cdev.blink_timer), 0);
	flush_work(&led.cdev.set_brightness_work);
	KT_EXPECT_EQ(led.sets, after);
	led_stop_software_blink(&led.cdev);
}

KTEST(leds, suspend_turns_the_led_off_and_resume_restores_it)
{
	RegisteredLed led("ktest-led-sleep");
	KT_ASSERT_EQ(led.registered, 0);
	led_set_brightness(&led.cdev, static_cast<enum led_brightness>(99));
	led_classdev_suspend(&led.cdev);
	KT_EXPECT_EQ(led.last_set, LED_OFF);
	// While suspended, changes are kept but not passed on.
	const int sets = led.sets;
	led_set_brightness(&led.cdev, static_cast<enum led_brightness>(77));
	KT_EXPECT_EQ(led.sets, sets);
	led_classdev_resume(&led.cdev);
	KT_EXPECT_EQ(led.last_set, 77);
	KT_EXPECT(!(led.cdev.flags & LED_SUSPENDED));
}

KTEST(leds, the_class_suspends_only_leds_that_ask_for_it)
{
	RegisteredLed led("ktest-led-class-sleep");
	KT_ASSERT_EQ(led.registered, 0);
	const struct dev_pm_ops *pm = led.cdev.dev->class_->pm;
	KT_ASSERT(pm != nullptr && pm->suspend != nullptr && pm->resume != nullptr);
	led_set_brightness(&led.cdev, static_cast<enum led_brightness>(42));
	// A driver that handles its own sleep is left alone.
	const int sets = led.sets;
	KT_EXPECT_EQ(pm->suspend(led.cdev.dev), 0);
	KT_EXPECT_EQ(led.sets, sets);
	KT_EXPECT(!(led.cdev.flags & LED_SUSPENDED));
	KT_EXPECT_EQ(pm->resume(led.cdev.dev), 0);
	KT_EXPECT_EQ(led.sets, sets);
	// One that asks the class is turned off and back on.
	led.cdev.flags |= LED_CORE_SUSPENDRESUME;
	KT_EXPECT_EQ(pm->suspend(led.cdev.dev), 0);
	KT_EXPECT_EQ(led.last_set, LED_OFF);
	KT_EXPECT(led.cdev.flags & LED_SUSPENDED);
	KT_EXPECT_EQ(pm->resume(led.cdev.dev), 0);
	KT_EXPECT_EQ(led.last_set, 42);
	KT_EXPECT(!(led.cdev.flags & LED_SUSPENDED));
}

KTEST(leds, the_processor_trigger_follows_idle_and_stop_events)
{
	RegisteredLed led("ktest-led-cpu");
	KT_ASSERT_EQ(led.registered, 0);
	// Bound through the file's own path: the trigger of processor 0.
	{
		KtestSysfsMount mount(SYSFS_DIR);
		KT_ASSERT(mount.mounted());
		KT_ASSERT_EQ(write_file("ktest-led-cpu", "trigger", "cpu0"), 4);
	}
	KT_ASSERT(led.cdev.trigger != nullptr);
	KT_EXPECT_STREQ(led.cdev.trigger->name, "cpu0");
	KtestStayOnProcessor stay(0);
	const struct {
		enum cpu_led_event event;
		int level;
	} cases[] = {
		{CPU_LED_IDLE_END, LED_FULL}, {CPU_LED_IDLE_START, LED_OFF}, {CPU_LED_START, LED_FULL},
		{CPU_LED_STOP, LED_OFF},      {CPU_LED_START, LED_FULL},     {CPU_LED_HALTED, LED_OFF},
	};
	for (const auto &c : cases) {
		ledtrig_cpu(c.event);
		KT_EXPECT_EQ(led.last_set, c.level);
	}
	const int sets = led.sets;
	ledtrig_cpu(static_cast<enum cpu_led_event>(99));
	KT_EXPECT_EQ(led.sets, sets);
}

KTEST(leds, binding_a_trigger_sends_a_change_uevent)
{
	KtestUeventListener listener;
	KT_ASSERT(listener.ok());
	RegisteredLed led("ktest-led-uevent");
	KT_ASSERT_EQ(led.registered, 0);
	TestTrigger trig("ktest-trig-uevent");
	KT_ASSERT_EQ(led_trigger_register(&trig.trig), 0);
	listener.count_heard([](const char *, int) { return false; });
	{
		WriteSemGuard guard(led.cdev.trigger_lock);
		led_trigger_set(&led.cdev, &trig.trig);
	}
	led_trigger_remove(&led.cdev);
	const auto heard = [&](const char *needle) {
		return [needle](const char *text, int n) {
			for (int i = 0; i + 1 < n; i++) {
				if (strcmp(text + i, needle) == 0)
					return true;
				i += static_cast<int>(strlen(text + i));
			}
			return false;
		};
	};
	// Both events are queued; read them one kind at a time.
	int bound = 0, unbound = 0;
	listener.count_heard([&](const char *text, int n) {
		bound += heard("TRIGGER=ktest-trig-uevent")(text, n) ? 1 : 0;
		unbound += heard("TRIGGER=none")(text, n) ? 1 : 0;
		return true;
	});
	KT_EXPECT_EQ(bound, 1);
	KT_EXPECT_EQ(unbound, 1);
	led_trigger_unregister(&trig.trig);
}
