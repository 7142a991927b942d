// The backlight class with a test driver: registration and the notifier,
// the sysfs files read and written through a mount (bounds, parse errors
// and the uevents they send), framebuffer blank events switching it off
// with the last framebuffer and on with the first, system sleep, a forced
// update, files that outlive the driver, and managed registration.
#include <varno/backlight.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/ktest_uevent.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include <uapi/varno/fcntl.h>

namespace {

constexpr const char *SYSFS_DIR = "/ktest_backlight_sysfs";

// What the test driver saw.
struct TestPanel {
	int updates;
	int brightness; // props as the last update saw them
	int power;
	unsigned int state;
	int fb_blank;
	int hardware_brightness; // what get_brightness reports
	bool lights_fb1_only;	 // check_fb refuses every framebuffer but fb1
};

TestPanel *panel_of(struct backlight_device *bd) { return static_cast<TestPanel *>(bl_get_data(bd)); }

int panel_update_status(struct backlight_device *bd)
{
	TestPanel *panel = panel_of(bd);
	panel->updates++;
	panel->brightness = bd->props.brightness;
	panel->power = bd->props.power;
	panel->state = bd->props.state;
	panel->fb_blank = bd->props.fb_blank;
	return 0;
}

int panel_get_brightness(struct backlight_device *bd) { return panel_of(bd)->hardware_brightness; }

int panel_check_fb(struct backlight_device *bd, struct fb_info *info)
{
	return !panel_of(bd)->lights_fb1_only || info->node == 1;
}

const struct backlight_ops panel_ops = {
	.options = 0,
	.update_status = panel_update_status,
	.get_brightness = panel_get_brightness,
	.check_fb = panel_check_fb,
};

const struct backlight_ops sleeping_panel_ops = {
	.options = backlight_option::update_on_suspend_resume,
	.update_status = panel_update_status,
	.get_brightness = nullptr,
	.check_fb = nullptr,
};

struct backlight_properties panel_props(int brightness, int max_brightness, int type)
{
	struct backlight_properties props = {};
	props.brightness = brightness;
	props.max_brightness = max_brightness;
	props.type = static_cast<enum backlight_type>(type);
	return props;
}

// A registered test backlight, unregistered at the end of the scope
// unless the test did so itself.
class TestBacklight {
public:
	TestBacklight(const char *name, TestPanel *panel, const struct backlight_ops *ops,
		      const struct backlight_properties &props)
		: bd_(backlight_device_register(name, nullptr, panel, ops, &props))
	{
	}
	~TestBacklight() { unregister(); }
	TestBacklight(const TestBacklight &) = delete;
	TestBacklight &operator=(const TestBacklight &) = delete;
	bool ok() const { return !IS_ERR(bd_); }
	struct backlight_device *get() const { return bd_; }
	void unregister()
	{
		if (!IS_ERR_OR_NULL(bd_))
			backlight_device_unregister(bd_);
		bd_ = nullptr;
	}

private:
	struct backlight_device *bd_;
};

// The path of a file of a backlight under the test's sysfs mount.
struct FilePath {
	char text[128];
	FilePath(const char *name, const char *file)
	{
		snprintf(text, sizeof(text), "%s/class/backlight/%s/%s", SYSFS_DIR, name, file);
	}
};

long write_file(const char *name, const char *file, const char *value)
{
	KernelAddrLimitGuard kernel;
	const long fd = sys_open(FilePath(name, file).text, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	const long n = sys_write(static_cast<unsigned>(fd), value, strlen(value));
	sys_close(static_cast<unsigned>(fd));
	return n;
}

// Reads the file's text into buf: its length, or the error.
long read_file(const char *name, const char *file, char *buf, size_t size)
{
	KernelAddrLimitGuard kernel;
	const long fd = sys_open(FilePath(name, file).text, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	const long n = sys_read(static_cast<unsigned>(fd), buf, size - 1);
	buf[n > 0 ? n : 0] = '\0';
	sys_close(static_cast<unsigned>(fd));
	return n;
}

bool contains(const char *text, int n, const char *needle)
{
	const int len = static_cast<int>(strlen(needle));
	for (int i = 0; i + len <= n; i++)
		if (memcmp(text + i, needle, static_cast<size_t>(len)) == 0)
			return true;
	return false;
}

// Change events of the backlight `name` carrying `source`.
int change_events(KtestUeventListener &listener, const char *name, const char *source)
{
	return listener.count_heard([&](const char *text, int n) {
		return contains(text, n, "change@") && contains(text, n, name) && contains(text, n, source);
	});
}

struct NotifierSeen {
	int registered;
	int unregistered;
	struct backlight_device *last;
} notifier_seen;

int count_backlight_events(struct notifier_block *, unsigned long event, void *data)
{
	if (event == BACKLIGHT_REGISTERED)
		notifier_seen.registered++;
	else if (event == BACKLIGHT_UNREGISTERED)
		notifier_seen.unregistered++;
	notifier_seen.last = static_cast<struct backlight_device *>(data);
	return 0;
}

// Posts a blank event for framebuffer `node` at `level` on the
// framebuffer event chain, as the framebuffer core does after blanking.
void post_blank(struct fb_info *info, int node, int level, unsigned long event = FB_NOTIFY_BLANK)
{
	info->node = node;
	struct fb_event ev = {info, &level};
	fb_notifier_call_chain(event, &ev);
}

} // namespace

KTEST(backlight, registration_posts_the_notifier_and_shows_the_files)
{
	KtestSysfsMount mount(SYSFS_DIR);
	KT_ASSERT(mount.mounted());
	struct notifier_block nb = {};
	nb.notifier_call = count_backlight_events;
	KT_ASSERT_EQ(backlight_register_notifier(&nb), 0);
	notifier_seen = {};

	TestPanel panel = {};
	TestBacklight bl("ktest_bl_reg", &panel, &panel_ops, panel_props(3, 10, BACKLIGHT_PLATFORM));
	KT_ASSERT(bl.ok());
	KT_EXPECT_EQ(notifier_seen.registered, 1);
	KT_EXPECT(notifier_seen.last == bl.get());
	KT_EXPECT(backlight_device_registered(BACKLIGHT_PLATFORM));
	KT_EXPECT(bl_get_data(bl.get()) == &panel);

	const struct {
		const char *file, *text;
	} files[] = {
		{"type", "platform\n"},   {"max_brightness", "10\n"}, {"brightness", "3\n"},
		{"bl_power", "0\n"},	  {"actual_brightness", "0\n"},
	};
	char buf[32];
	for (const auto &f : files) {
		KT_EXPECT(read_file("ktest_bl_reg", f.file, buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(buf, f.text);
	}

	bl.unregister();
	KT_EXPECT_EQ(notifier_seen.unregistered, 1);
	KT_EXPECT(!backlight_device_registered(BACKLIGHT_PLATFORM));
	KT_EXPECT(read_file("ktest_bl_reg", "type", buf, sizeof(buf)) < 0);
	KT_EXPECT_EQ(backlight_unregister_notifier(&nb), 0);
}

KTEST(backlight, an_invalid_type_becomes_raw)
{
	KtestSysfsMount mount(SYSFS_DIR);
	KT_ASSERT(mount.mounted());
	const int types[] = {0, BACKLIGHT_TYPE_MAX};
	for (int type : types) {
		TestPanel panel = {};
		const int warned = ktest_log_count("ktest_bl_type: invalid backlight type");
		TestBacklight bl("ktest_bl_type", &panel, &panel_ops, panel_props(0, 1, type));
		KT_ASSERT(bl.ok());
		KT_EXPECT_EQ(ktest_log_count("ktest_bl_type: invalid backlight type"), warned + 1);
		KT_EXPECT_EQ(static_cast<int>(bl.get()->props.type), static_cast<int>(BACKLIGHT_RAW));
		char buf[32];
		KT_EXPECT(read_file("ktest_bl_type", "type", buf, sizeof(buf)) > 0);
		KT_EXPECT_STREQ(buf, "raw\n");
	}
}

KTEST(backlight, brightness_writes_are_bounded_and_reported)
{
	KtestSysfsMount mount(SYSFS_DIR);
	KT_ASSERT(mount.mounted());
	KtestUeventListener listener;
	KT_ASSERT(listener.ok());
	TestPanel panel = {};
	panel.hardware_brightness = 6;
	TestBacklight bl("ktest_bl_bright", &panel, &panel_ops, panel_props(2, 10, BACKLIGHT_RAW));
	KT_ASSERT(bl.ok());
	change_events(listener, "ktest_bl_bright", "SOURCE=");

	const struct {
		const char *what, *text;
		long result;
		int brightness;	 // the stored brightness afterwards
		int sysfs_events; // change events with SOURCE=sysfs
	} cases[] = {
		{"the maximum is accepted", "10\n", 3, 10, 1},
		{"one more is refused and still reported", "11", -EINVAL, 10, 1},
		{"a hexadecimal number", "0x4", 3, 4, 1},
		{"text that is not a number is refused unreported", "bright", -EINVAL, 4, 0},
		{"a negative number does not parse", "-1", -EINVAL, 4, 0},
	};
	for (const auto &c : cases) {
		const int updates = panel.updates;
		KT_EXPECT_EQ(write_file("ktest_bl_bright", "brightness", c.text), c.result);
		KT_EXPECT_EQ(bl.get()->props.brightness, c.brightness);
		KT_EXPECT_EQ(panel.updates - updates, c.result > 0 ? 1 : 0);
		if (c.result > 0)
			KT_EXPECT_EQ(panel.brightness, c.brightness);
		KT_EXPECT_EQ(change_events(listener, "ktest_bl_bright", "SOURCE=sysfs"), c.sysfs_events);
	}

	char buf[32];
	KT_EXPECT(read_file("ktest_bl_bright", "actual_brightness", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "6\n");

	// Power: a change updates the hardware, the same value again does not.
	KT_EXPECT_EQ(write_file("ktest_bl_bright", "bl_power", "4"), 1L);
	KT_EXPECT_EQ(panel.power, 4);
	const int updates = panel.updates;
	KT_EXPECT_EQ(write_file("ktest_bl_bright", "bl_power", "4"), 1L);
	KT_EXPECT_EQ(panel.updates, updates);
	KT_EXPECT(read_file("ktest_bl_bright", "bl_power", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "4\n");
	KT_EXPECT_EQ(write_file("ktest_bl_bright", "bl_power", "off"), static_cast<long>(-EINVAL));

	// A read-only file refuses writes.
	KT_EXPECT(write_file("ktest_bl_bright", "max_brightness", "5") < 0);

	// A forced update reads the hardware and reports the hot key.
	panel.hardware_brightness = 7;
	backlight_force_update(bl.get(), BACKLIGHT_UPDATE_HOTKEY);
	KT_EXPECT_EQ(bl.get()->props.brightness, 7);
	KT_EXPECT_EQ(change_events(listener, "ktest_bl_bright", "SOURCE=hotkey"), 1);
}

KTEST(backlight, follows_the_blanking_of_its_framebuffers)
{
	auto *info = static_cast<struct fb_info *>(kzalloc(sizeof(struct fb_info), GFP_KERNEL));
	KT_ASSERT(info);
	TestPanel panel = {};
	TestBacklight bl("ktest_bl_blank", &panel, &panel_ops, panel_props(5, 10, BACKLIGHT_RAW));
	KT_ASSERT(bl.ok());
	struct backlight_device *bd = bl.get();

	// Both framebuffers unblank: the first switches it on.
	post_blank(info, 0, FB_BLANK_UNBLANK);
	KT_EXPECT_EQ(panel.updates, 1);
	KT_EXPECT_EQ(panel.state & backlight_state::framebuffer_blanked, 0u);
	post_blank(info, 1, FB_BLANK_UNBLANK);
	KT_EXPECT_EQ(bd->use_count, 2);
	KT_EXPECT_EQ(panel.updates, 1);

	// Blanking fb0 keeps it on; twice counts once.
	post_blank(info, 0, FB_BLANK_NORMAL);
	post_blank(info, 0, FB_BLANK_NORMAL);
	KT_EXPECT_EQ(bd->use_count, 1);
	KT_EXPECT_EQ(panel.updates, 1);

	// Events other than blanking change nothing.
	post_blank(info, 1, FB_BLANK_POWERDOWN, FB_NOTIFY_MODE_CHANGE);
	post_blank(info, 1, FB_BLANK_POWERDOWN, FB_NOTIFY_EARLY_BLANK);
	KT_EXPECT_EQ(bd->use_count, 1);

	// The last one to blank switches it off, with its level.
	post_blank(info, 1, FB_BLANK_POWERDOWN);
	KT_EXPECT_EQ(bd->use_count, 0);
	KT_EXPECT_EQ(panel.updates, 2);
	KT_EXPECT(panel.state & backlight_state::framebuffer_blanked);
	KT_EXPECT_EQ(panel.fb_blank, static_cast<int>(FB_BLANK_POWERDOWN));

	// The console's software blanking counts too: unblanking either
	// framebuffer switches it on again.
	post_blank(info, 0, FB_BLANK_UNBLANK, FB_NOTIFY_CONSOLE_BLANK);
	KT_EXPECT_EQ(panel.updates, 3);
	KT_EXPECT_EQ(panel.state & backlight_state::framebuffer_blanked, 0u);
	KT_EXPECT_EQ(panel.fb_blank, static_cast<int>(FB_BLANK_UNBLANK));

	// A backlight that does not light fb0 ignores it.
	panel.lights_fb1_only = true;
	post_blank(info, 0, FB_BLANK_NORMAL);
	KT_EXPECT_EQ(bd->use_count, 1);
	KT_EXPECT_EQ(panel.updates, 3);

	// After unregistration the events reach it no more.
	bl.unregister();
	post_blank(info, 1, FB_BLANK_UNBLANK);
	KT_EXPECT_EQ(panel.updates, 3);
	kfree(info);
}

KTEST(backlight, system_sleep_updates_drivers_that_ask_for_it)
{
	const struct dev_pm_ops *pm = backlight_class->pm;
	KT_ASSERT(pm && pm->suspend && pm->resume && pm->freeze && pm->thaw && pm->poweroff && pm->restore);
	TestPanel asked = {}, not_asked = {};
	TestBacklight sleeping("ktest_bl_sleep", &asked, &sleeping_panel_ops, panel_props(1, 2, BACKLIGHT_RAW));
	TestBacklight awake("ktest_bl_awake", &not_asked, &panel_ops, panel_props(1, 2, BACKLIGHT_RAW));
	KT_ASSERT(sleeping.ok() && awake.ok());

	const struct {
		int (*call)(struct device *);
		bool suspended;
	} steps[] = {{pm->suspend, true}, {pm->resume, false}, {pm->freeze, true},
		     {pm->thaw, false},	  {pm->poweroff, true}, {pm->restore, false}};
	int n = 0;
	for (const auto &s : steps) {
		KT_EXPECT_EQ(s.call(&sleeping.get()->dev), 0);
		KT_EXPECT_EQ(s.call(&awake.get()->dev), 0);
		n++;
		KT_EXPECT_EQ(asked.updates, n);
		KT_EXPECT_EQ((asked.state & backlight_state::system_suspended) != 0, s.suspended);
		KT_EXPECT_EQ(not_asked.updates, 0);
	}
}

// Through a real open file, this system's kernfs answers -ENODEV once the
// device is removed and never reaches the attribute: the class's own show
// and store are called here, on a record still referenced, to check what
// they do once the driver is gone.
KTEST(backlight, show_and_store_after_unregistration_find_no_driver)
{
	TestPanel panel = {};
	panel.hardware_brightness = 2;
	TestBacklight bl("ktest_bl_gone", &panel, &panel_ops, panel_props(1, 2, BACKLIGHT_RAW));
	KT_ASSERT(bl.ok());
	struct device *dev = get_device(&bl.get()->dev);

	const struct attribute_group *group = backlight_class->dev_groups[0];
	struct device_attribute *actual = nullptr, *brightness = nullptr, *power = nullptr;
	for (struct attribute **a = group->attrs; *a; a++) {
		auto *attr = container_of(*a, struct device_attribute, attr);
		if (!strcmp((*a)->name, "actual_brightness"))
			actual = attr;
		else if (!strcmp((*a)->name, "brightness"))
			brightness = attr;
		else if (!strcmp((*a)->name, "bl_power"))
			power = attr;
	}
	KT_ASSERT(actual && brightness && power);
	static char page[4096];
	KT_EXPECT_EQ(actual->show(dev, actual, page), 2L);

	bl.unregister();
	KT_EXPECT_EQ(actual->show(dev, actual, page), static_cast<long>(-ENXIO));
	KT_EXPECT_EQ(brightness->store(dev, brightness, "1", 1), static_cast<long>(-ENXIO));
	KT_EXPECT_EQ(power->store(dev, power, "1", 1), static_cast<long>(-ENXIO));
	KT_EXPECT_EQ(panel.updates, 0);
	put_device(dev);
}

KTEST(backlight, managed_registration_goes_with_its_device)
{
	TestPanel panel = {};
	const struct backlight_properties props = panel_props(1, 2, BACKLIGHT_FIRMWARE);
	KT_ASSERT(!backlight_device_registered(BACKLIGHT_FIRMWARE));

	// Released early by hand.
	struct device *owner = root_device_register("ktest_bl_owner");
	KT_ASSERT(!IS_ERR(owner));
	struct backlight_device *bd =
		devm_backlight_device_register(owner, "ktest_bl_managed", nullptr, &panel, &panel_ops, &props);
	KT_ASSERT(!IS_ERR(bd));
	KT_EXPECT(backlight_device_registered(BACKLIGHT_FIRMWARE));
	devm_backlight_device_unregister(owner, bd);
	KT_EXPECT(!backlight_device_registered(BACKLIGHT_FIRMWARE));

	// Released with the device's other managed resources.
	bd = devm_backlight_device_register(owner, "ktest_bl_managed", nullptr, &panel, &panel_ops, &props);
	KT_ASSERT(!IS_ERR(bd));
	KT_EXPECT(backlight_device_registered(BACKLIGHT_FIRMWARE));
	root_device_unregister(owner);
	KT_EXPECT(!backlight_device_registered(BACKLIGHT_FIRMWARE));
}
