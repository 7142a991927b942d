// The power-supply class with test supplies: the property files (texts,
// numbers, strings, writable ones, driver errors), the uevent variables,
// change propagation to fed supplies and the notifier chain (two changes
// before the work runs make one pass), the LED triggers, and whether the
// system counts as supplied.
#include <varno/device.h>
#include <varno/err.h>
#include <varno/sysfs.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_seq.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_uevent.h>
#include <varno/leds.h>
#include <varno/notifier.h>
#include <varno/pm_wakeup.h>
#include <varno/power_supply.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>

#include <uapi/varno/fcntl.h>

namespace {

constexpr const char *SYSFS_DIR = "/ktest_power_supply_sysfs";

enum power_supply_property battery_props[] = {
	POWER_SUPPLY_PROP_STATUS,     POWER_SUPPLY_PROP_HEALTH,	      POWER_SUPPLY_PROP_CAPACITY,
	POWER_SUPPLY_PROP_TEMP,	      POWER_SUPPLY_PROP_MODEL_NAME,   POWER_SUPPLY_PROP_CHARGE_NOW,
	POWER_SUPPLY_PROP_TECHNOLOGY,
};
enum power_supply_property mains_props[] = {POWER_SUPPLY_PROP_ONLINE};

// A test supply: the values it reports and what the class did to it.
struct TestSupply {
	struct power_supply psy = {};
	int status = POWER_SUPPLY_STATUS_CHARGING;
	int capacity = 57;
	int online = 1;
	int technology = 2;
	int external_changes = 0;
	int sets = 0;

	TestSupply(const char *name, enum power_supply_type type)
	{
		psy.name = name;
		psy.type = type;
		if (type == POWER_SUPPLY_TYPE_BATTERY) {
			psy.properties = battery_props;
			psy.num_properties = sizeof(battery_props) / sizeof(battery_props[0]);
		} else {
			psy.properties = mains_props;
			psy.num_properties = 1;
		}
		psy.get_property = [](struct power_supply *p, enum power_supply_property prop,
				      union power_supply_propval *val) {
			TestSupply *t = of(p);
			switch (prop) {
			case POWER_SUPPLY_PROP_STATUS:
				val->intval = t->status;
				return 0;
			case POWER_SUPPLY_PROP_HEALTH:
				val->intval = 1;
				return 0;
			case POWER_SUPPLY_PROP_CAPACITY:
				val->intval = t->capacity;
				return 0;
			case POWER_SUPPLY_PROP_TEMP:
				return -ENODATA; // no sensor: left out of uevents
			case POWER_SUPPLY_PROP_MODEL_NAME:
				val->strval = "KT-1";
				return 0;
			case POWER_SUPPLY_PROP_CHARGE_NOW:
				val->intval = -1500;
				return 0;
			case POWER_SUPPLY_PROP_TECHNOLOGY:
				val->intval = t->technology;
				return 0;
			case POWER_SUPPLY_PROP_ONLINE:
				val->intval = t->online;
				return 0;
			default:
				return -EINVAL;
			}
		};
		psy.set_property = [](struct power_supply *p, enum power_supply_property prop,
				      const union power_supply_propval *val) {
			TestSupply *t = of(p);
			t->sets++;
			if (prop != POWER_SUPPLY_PROP_CAPACITY || val->intval < 0)
				return -EINVAL;
			t->capacity = val->intval;
			return 0;
		};
		psy.property_is_writeable = [](struct power_supply *, enum power_supply_property prop) {
			return prop == POWER_SUPPLY_PROP_CAPACITY ? 1 : 0;
		};
		psy.external_power_changed = [](struct power_supply *p) { of(p)->external_changes++; };
	}
	static TestSupply *of(struct power_supply *p) { return reinterpret_cast<TestSupply *>(p); }
};
static_assert(__builtin_offsetof(TestSupply, psy) == 0);

struct RegisteredSupply : TestSupply {
	int registered;
	RegisteredSupply(const char *name, enum power_supply_type type, char **supplied_to = nullptr, size_t n = 0)
		: TestSupply(name, type), registered((psy.supplied_to = supplied_to, psy.num_supplicants = n,
						      power_supply_register(nullptr, &psy)))
	{
	}
	~RegisteredSupply()
	{
		if (registered == 0)
			power_supply_unregister(&psy);
	}
};

struct FilePath {
	char text[128];
	FilePath(const char *name, const char *file)
	{
		snprintf(text, sizeof(text), "%s/class/power_supply/%s/%s", SYSFS_DIR, name, file);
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

bool contains(const char *text, int n, const char *needle)
{
	const int len = static_cast<int>(strlen(needle));
	for (int i = 0; i + len <= n; i++)
		if (memcmp(text + i, needle, static_cast<size_t>(len)) == 0)
			return true;
	return false;
}

struct NotifierSeen {
	int calls;
	unsigned long event;
	struct power_supply *last;
} seen;

int count_changes(struct notifier_block *, unsigned long event, void *data)
{
	seen.calls++;
	seen.event = event;
	seen.last = static_cast<struct power_supply *>(data);
	return NOTIFY_OK;
}

// Runs every queued change of psy.
void settle(struct power_supply *psy) { flush_work(&psy->changed_work); }

} // namespace

KTEST(power_supply, with_no_supply_the_system_counts_as_supplied)
{
	KT_EXPECT_EQ(power_supply_is_system_supplied(), 1);
	KT_EXPECT(power_supply_get_by_name("ktest-absent") == nullptr);
}

KTEST(power_supply, a_refused_registration_leaves_no_wakeup_source)
{
	RegisteredSupply first("ktest-psy-dup", POWER_SUPPLY_TYPE_MAINS);
	KT_ASSERT_EQ(first.registered, 0);
	// The same name again: the device cannot be added.
	RegisteredSupply second("ktest-psy-dup", POWER_SUPPLY_TYPE_MAINS);
	KT_EXPECT(second.registered < 0);
	KT_EXPECT(second.psy.dev == nullptr);
	char *listing = ktest_seq_show(16384, [](struct seq_file *m) { wakeup_sources_stats_show(m, nullptr); });
	KT_ASSERT(listing != nullptr);
	int sources = 0;
	for (const char *p = listing; (p = strstr(p, "ktest-psy-dup")) != nullptr; p++)
		sources++;
	kfree(listing);
	KT_EXPECT_EQ(sources, 1);
	settle(&first.psy);
}

KTEST(power_supply, property_files_show_texts_numbers_and_strings)
{
	KtestSysfsMount mount(SYSFS_DIR);
	KT_ASSERT(mount.mounted());
	RegisteredSupply bat("ktest-bat-files", POWER_SUPPLY_TYPE_BATTERY);
	KT_ASSERT_EQ(bat.registered, 0);
	settle(&bat.psy);
	KT_EXPECT(power_supply_get_by_name("ktest-bat-files") == &bat.psy);

	const struct {
		const char *file, *text;
	} files[] = {
		{"status", "Charging\n"},   {"health", "Good\n"},	  {"capacity", "57\n"},
		{"model_name", "KT-1\n"},   {"charge_now", "-1500\n"},	  {"type", "Battery\n"},
		{"technology", "Li-ion\n"},
	};
	char buf[64];
	for (const auto &f : files) {
		KT_EXPECT(read_file("ktest-bat-files", f.file, buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(buf, f.text);
	}
	// A property the driver has no data for reads as its error; one it
	// does not list has no file.
	KT_EXPECT_EQ(read_file("ktest-bat-files", "temp", buf, sizeof(buf)), -ENODATA);
	KT_EXPECT_EQ(read_file("ktest-bat-files", "online", buf, sizeof(buf)), -ENOENT);
	// A value outside its text table is shown as the number.
	bat.technology = 40;
	KT_EXPECT(read_file("ktest-bat-files", "technology", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "40\n");

	// Only the writable property takes writes, and only numbers.
	KT_EXPECT_EQ(write_file("ktest-bat-files", "capacity", "80\n"), 3);
	KT_EXPECT_EQ(bat.capacity, 80);
	KT_EXPECT_EQ(write_file("ktest-bat-files", "capacity", "full"), -EINVAL);
	KT_EXPECT_EQ(write_file("ktest-bat-files", "capacity", "-3"), -EINVAL);
	KT_EXPECT_EQ(bat.capacity, 80);
	KT_EXPECT(write_file("ktest-bat-files", "status", "1") < 0);

	// A link to a device the supply powers.
	struct device *powered = root_device_register("ktest_psy_powered");
	KT_ASSERT(!IS_ERR(powered));
	KT_EXPECT_EQ(power_supply_powers(&bat.psy, powered), 0);
	KT_EXPECT(ktest_sysfs_read(FilePath("ktest-bat-files", "powers/uevent").text, buf, sizeof(buf)) >= 0);
	sysfs_remove_link(&bat.psy.dev->kobj, "powers");
	root_device_unregister(powered);
}

KTEST(power_supply, a_change_sends_a_uevent_with_the_properties)
{
	KtestUeventListener listener;
	KT_ASSERT(listener.ok());
	RegisteredSupply bat("ktest-bat-uevent", POWER_SUPPLY_TYPE_BATTERY);
	KT_ASSERT_EQ(bat.registered, 0);
	settle(&bat.psy);
	listener.count_heard([](const char *, int) { return false; });

	power_supply_changed(&bat.psy);
	settle(&bat.psy);
	int heard_good = 0, heard_temp = 0;
	listener.count_heard([&](const char *text, int n) {
		if (!contains(text, n, "change@") || !contains(text, n, "ktest-bat-uevent"))
			return false;
		if (contains(text, n, "POWER_SUPPLY_NAME=ktest-bat-uevent") &&
		    contains(text, n, "POWER_SUPPLY_STATUS=Charging") && contains(text, n, "POWER_SUPPLY_CAPACITY=57") &&
		    contains(text, n, "POWER_SUPPLY_MODEL_NAME=KT-1"))
			heard_good++;
		if (contains(text, n, "POWER_SUPPLY_TEMP="))
			heard_temp++;
		return true;
	});
	KT_EXPECT_EQ(heard_good, 1);
	KT_EXPECT_EQ(heard_temp, 0);
}

KTEST(power_supply, changes_reach_fed_supplies_and_the_notifier_once_per_run)
{
	char bat_name[] = "ktest-bat-fed";
	char *fed[] = {bat_name};
	RegisteredSupply bat(bat_name, POWER_SUPPLY_TYPE_BATTERY);
	KT_ASSERT_EQ(bat.registered, 0);
	RegisteredSupply ac("ktest-ac-feeds", POWER_SUPPLY_TYPE_MAINS, fed, 1);
	KT_ASSERT_EQ(ac.registered, 0);
	settle(&ac.psy);
	settle(&bat.psy);

	struct notifier_block nb = {count_changes, nullptr, 0};
	KT_ASSERT_EQ(power_supply_reg_notifier(&nb), 0);
	seen = {};
	const int external = bat.external_changes;
	{
		// Two changes before the work can run make one pass: the work is
		// queued on this processor, whose worker cannot run meanwhile.
		PreemptDisableGuard no_preempt;
		power_supply_changed(&ac.psy);
		power_supply_changed(&ac.psy);
	}
	settle(&ac.psy);
	power_supply_unreg_notifier(&nb);
	KT_EXPECT_EQ(seen.calls, 1);
	KT_EXPECT_EQ(seen.event, PSY_EVENT_PROP_CHANGED);
	KT_EXPECT(seen.last == &ac.psy);
	KT_EXPECT_EQ(bat.external_changes, external + 1);
	KT_EXPECT_EQ(ac.external_changes, 0);

	KT_EXPECT_EQ(power_supply_am_i_supplied(&bat.psy), 1);
	KT_EXPECT_EQ(power_supply_am_i_supplied(&ac.psy), 0);
	KT_EXPECT_EQ(power_supply_is_system_supplied(), 1);
	ac.online = 0;
	KT_EXPECT_EQ(power_supply_am_i_supplied(&bat.psy), 0);
	KT_EXPECT_EQ(power_supply_is_system_supplied(), 0);
	KT_EXPECT_EQ(power_supply_set_battery_charged(&ac.psy), -EINVAL);
}

namespace {

struct TestLed {
	struct led_classdev cdev = {};
	int last_set = -1;
	TestLed(const char *name, const char *trigger)
	{
		cdev.name = name;
		cdev.default_trigger = trigger;
		cdev.brightness_set = [](struct led_classdev *c, enum led_brightness b) {
			reinterpret_cast<TestLed *>(c)->last_set = b;
		};
	}
};

} // namespace

KTEST(power_supply, battery_status_drives_its_led_triggers)
{
	TestLed charging("ktest-psy-led-chg", "ktest-bat-led-charging");
	TestLed full("ktest-psy-led-full", "ktest-bat-led-full");
	TestLed blink("ktest-psy-led-blink", "ktest-bat-led-charging-blink-full-solid");
	TestLed online("ktest-psy-led-online", "ktest-ac-led-online");
	TestLed *leds[] = {&charging, &full, &blink, &online};
	for (TestLed *l : leds)
		KT_ASSERT_EQ(led_classdev_register(nullptr, &l->cdev), 0);
	{
		RegisteredSupply bat("ktest-bat-led", POWER_SUPPLY_TYPE_BATTERY);
		KT_ASSERT_EQ(bat.registered, 0);
		RegisteredSupply ac("ktest-ac-led", POWER_SUPPLY_TYPE_MAINS);
		KT_ASSERT_EQ(ac.registered, 0);
		KT_EXPECT_STREQ(bat.psy.charging_full_trig_name, "ktest-bat-led-charging-or-full");
		KT_EXPECT(bat.psy.online_trig == nullptr);
		KT_EXPECT(ac.psy.charging_trig == nullptr);
		settle(&bat.psy);
		settle(&ac.psy);
		KT_EXPECT(charging.cdev.trigger == bat.psy.charging_trig);
		KT_EXPECT_EQ(charging.last_set, LED_FULL);
		KT_EXPECT_EQ(full.last_set, LED_OFF);
		KT_EXPECT(blink.cdev.blink_delay_on == 500 && blink.cdev.blink_delay_off == 500);
		KT_EXPECT_EQ(online.last_set, LED_FULL);

		bat.status = POWER_SUPPLY_STATUS_FULL;
		power_supply_changed(&bat.psy);
		settle(&bat.psy);
		flush_work(&blink.cdev.set_brightness_work);
		KT_EXPECT_EQ(charging.last_set, LED_OFF);
		KT_EXPECT_EQ(full.last_set, LED_FULL);
		KT_EXPECT_EQ(blink.cdev.blink_delay_on, 0UL);
		KT_EXPECT_EQ(blink.last_set, LED_FULL);

		bat.status = POWER_SUPPLY_STATUS_DISCHARGING;
		ac.online = 0;
		power_supply_changed(&bat.psy);
		power_supply_changed(&ac.psy);
		settle(&bat.psy);
		settle(&ac.psy);
		KT_EXPECT_EQ(full.last_set, LED_OFF);
		KT_EXPECT_EQ(blink.last_set, LED_OFF);
		KT_EXPECT_EQ(online.last_set, LED_OFF);
	}
	// Unregistering the supplies removed their triggers.
	for (TestLed *l : leds) {
		KT_EXPECT(l->cdev.trigger == nullptr);
		led_classdev_unregister(&l->cdev);
	}
}
