// The pin-control core over a test controller of eight pins and two
// groups: registration and its refusals, generated pin names, mapping
// tables, shared handles, states and their selection, hogs, GPIO ranges,
// the device core's binding of pins before a probe, the map-building
// helpers and the debug files.
#include "core.h"

#include "../base/base.h"

#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gpio/driver.h>
#include <varno/ktest.h>
#include <varno/ktest_debugfs.h>
#include <varno/ktest_named_device.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr struct pinctrl_pin_desc test_pins[] = {
	{0, "A0", nullptr}, {1, "A1", nullptr}, {2, "A2", nullptr}, {3, "A3", nullptr},
	{4, "B0", nullptr}, {5, "B1", nullptr}, {6, "B2", nullptr}, {7, nullptr, nullptr},
};
constexpr unsigned group0_pins[] = {0, 1};
constexpr unsigned group1_pins[] = {2, 3};

int test_groups_count(struct pinctrl_dev *) { return 2; }
const char *test_group_name(struct pinctrl_dev *, unsigned selector) { return selector ? "grp1" : "grp0"; }
int test_group_pins(struct pinctrl_dev *, unsigned selector, const unsigned **pins, unsigned *num_pins)
{
	*pins = selector ? group1_pins : group0_pins;
	*num_pins = 2;
	return 0;
}

constexpr struct pinctrl_ops test_ops = {
	.get_groups_count = test_groups_count,
	.get_group_name = test_group_name,
	.get_group_pins = test_group_pins,
};

using NamedDevice = KtestNamedDevice;

// A registered test controller on its own named device.
struct TestController {
	NamedDevice device;
	struct pinctrl_desc desc = {};
	struct pinctrl_dev *pctldev;
	explicit TestController(const char *name, const struct pinctrl_ops *ops = &test_ops,
				const struct pinctrl_pin_desc *pins = test_pins, unsigned npins = 8)
		: device(name)
	{
		desc.name = name;
		desc.pins = pins;
		desc.npins = npins;
		desc.pctlops = ops;
		pctldev = pinctrl_register(&desc, &device.dev, this);
	}
	~TestController() { pinctrl_unregister(pctldev); }
};

} // namespace

// Defined first so that it runs last (suites run their cases from the
// last defined): dummies stay on once provided.
KTEST(pinctrl, with_dummies_a_missing_state_is_an_empty_one)
{
	NamedDevice dev("ktpctl-dummy");
	struct pinctrl *p = pinctrl_get(&dev.dev);
	KT_ASSERT(!IS_ERR(p));
	KT_EXPECT_EQ(PTR_ERR(pinctrl_lookup_state(p, "default")), -ENODEV);
	pinctrl_provide_dummies();
	struct pinctrl_state *state = pinctrl_lookup_state(p, "default");
	KT_ASSERT(!IS_ERR(state));
	KT_EXPECT(list_empty(&state->settings));
	KT_EXPECT(pinctrl_lookup_state(p, "default") == state);
	KT_EXPECT_EQ(pinctrl_select_state(p, state), 0);
	pinctrl_put(p);
}

KTEST(pinctrl, a_pin_listed_twice_fails_registration_and_leaves_no_controller)
{
	const struct pinctrl_pin_desc twice[] = {{5, "P5", nullptr}, {6, "P6", nullptr}, {5, "again", nullptr}};
	TestController ctl("ktpctl-twice", &test_ops, twice, 3);
	KT_EXPECT(ctl.pctldev == nullptr);
	struct pinctrl_gpio_range range = {};
	KT_EXPECT_EQ(PTR_ERR(pinctrl_find_and_add_gpio_range("ktpctl-twice", &range)), -EPROBE_DEFER);
}

KTEST(pinctrl, registration_needs_a_name_and_the_group_operations)
{
	constexpr struct pinctrl_ops no_names = {.get_groups_count = test_groups_count};
	TestController lacking("ktpctl-lacking", &no_names);
	KT_EXPECT(lacking.pctldev == nullptr);
	NamedDevice dev("ktpctl-noname");
	struct pinctrl_desc unnamed = {};
	unnamed.pctlops = &test_ops;
	KT_EXPECT(pinctrl_register(&unnamed, &dev.dev, nullptr) == nullptr);
	KT_EXPECT(pinctrl_register(nullptr, &dev.dev, nullptr) == nullptr);
}

KTEST(pinctrl, pins_are_known_by_number_and_an_unnamed_pin_is_named_after_it)
{
	TestController ctl("ktpctl-names");
	KT_ASSERT(ctl.pctldev);
	KT_EXPECT(pin_is_valid(ctl.pctldev, 0));
	KT_EXPECT(pin_is_valid(ctl.pctldev, 7));
	KT_EXPECT(!pin_is_valid(ctl.pctldev, 8));
	KT_EXPECT(!pin_is_valid(ctl.pctldev, -1));
	KT_EXPECT_STREQ(pin_get_name(ctl.pctldev, 7), "PIN7");
	KT_EXPECT_STREQ(pin_get_name(ctl.pctldev, 4), "B0");
	KT_EXPECT(pin_get_name(ctl.pctldev, 9) == nullptr);
	KT_EXPECT_EQ(pinctrl_pin_number_by_name(ctl.pctldev, "A2"), 2);
	KT_EXPECT_EQ(pinctrl_pin_number_by_name(ctl.pctldev, "nope"), -EINVAL);
	KT_EXPECT_STREQ(pinctrl_dev_get_name(ctl.pctldev), "ktpctl-names");
	KT_EXPECT_STREQ(pinctrl_dev_get_devname(ctl.pctldev), "ktpctl-names");
	KT_EXPECT(pinctrl_dev_get_drvdata(ctl.pctldev) == &ctl);

	const unsigned *pins = nullptr;
	unsigned num = 0;
	KT_EXPECT_EQ(pinctrl_get_group_pins(ctl.pctldev, "grp1", &pins, &num), 0);
	KT_EXPECT_EQ(num, 2u);
	KT_EXPECT(pins == group1_pins);
	KT_EXPECT_EQ(pinctrl_get_group_pins(ctl.pctldev, "grp9", &pins, &num), -EINVAL);
}

KTEST(pinctrl, malformed_map_entries_are_refused)
{
	struct Case {
		const char *why;
		struct pinctrl_map map;
	};
	const Case cases[] = {
		{"no device", {nullptr, "default", PIN_MAP_TYPE_MUX_GROUP, "ktpctl", {}}},
		{"no state name", {"ktdev", nullptr, PIN_MAP_TYPE_MUX_GROUP, "ktpctl", {}}},
		{"no controller", {"ktdev", "default", PIN_MAP_TYPE_CONFIGS_PIN, nullptr, {}}},
		{"invalid type", {"ktdev", "default", PIN_MAP_TYPE_INVALID, "ktpctl", {}}},
		{"type past the last", {"ktdev", "default", static_cast<enum pinctrl_map_type>(5), "ktpctl", {}}},
	};
	for (const Case &c : cases) {
		const struct pinctrl_map maps[] = {{"ktdev", "default", PIN_MAP_TYPE_DUMMY_STATE, nullptr, {}}, c.map};
		KT_EXPECT_EQ(pinctrl_register_mappings(maps, 2), -EINVAL);
	}
}

KTEST(pinctrl, a_map_naming_a_missing_controller_defers_and_a_hog_before_registration_is_no_device)
{
	static const struct pinctrl_map maps[] = {
		{"ktpctl-waiter", "default", PIN_MAP_TYPE_MUX_GROUP, "ktpctl-absent", {.mux = {"grp0", "f"}}},
		{"ktpctl-hogger", "default", PIN_MAP_TYPE_MUX_GROUP, "ktpctl-hogger", {.mux = {"grp0", "f"}}},
	};
	KT_ASSERT_EQ(pinctrl_register_mappings(maps, 2), 0);
	NamedDevice waiter("ktpctl-waiter");
	KT_EXPECT_EQ(PTR_ERR(pinctrl_get(&waiter.dev)), -EPROBE_DEFER);
	NamedDevice hogger("ktpctl-hogger");
	KT_EXPECT_EQ(PTR_ERR(pinctrl_get(&hogger.dev)), -ENODEV);
	KT_EXPECT_EQ(PTR_ERR(pinctrl_get(nullptr)), -EINVAL);
}

KTEST(pinctrl, one_device_shares_one_handle_until_its_last_put)
{
	KtestDebugfs debugfs("/ktpctlfs");
	KT_ASSERT(debugfs.ok());
	NamedDevice dev("ktpctl-shared");
	struct pinctrl *first = pinctrl_get(&dev.dev);
	KT_ASSERT(!IS_ERR(first));
	struct pinctrl *second = pinctrl_get(&dev.dev);
	KT_EXPECT(second == first);
	static char text[4096];
	pinctrl_put(first);
	debugfs.read("pinctrl/pinctrl-handles", text, sizeof(text));
	KT_EXPECT(strstr(text, "device: ktpctl-shared current state: none\n") != nullptr);
	pinctrl_put(second);
	debugfs.read("pinctrl/pinctrl-handles", text, sizeof(text));
	KT_EXPECT(strstr(text, "ktpctl-shared") == nullptr);
}

KTEST(pinctrl, states_come_from_the_maps_and_selection_records_the_state)
{
	TestController ctl("ktpctl-states");
	KT_ASSERT(ctl.pctldev);
	static unsigned long configs[] = {0x11, 0x22};
	static const struct pinctrl_map maps[] = {
		{"ktpctl-user", "default", PIN_MAP_TYPE_MUX_GROUP, "ktpctl-states", {.mux = {"grp0", "uart"}}},
		{"ktpctl-user", "default", PIN_MAP_TYPE_CONFIGS_PIN, "ktpctl-states", {.configs = {"A0", configs, 2}}},
		{"ktpctl-user", "sleep", PIN_MAP_TYPE_CONFIGS_GROUP, "ktpctl-states", {.configs = {"grp1", configs, 1}}},
		{"ktpctl-user", "idle", PIN_MAP_TYPE_DUMMY_STATE, nullptr, {}},
	};
	KT_ASSERT_EQ(pinctrl_register_mappings(maps, 4), 0);
	NamedDevice dev("ktpctl-user");
	struct pinctrl *p = pinctrl_get(&dev.dev);
	KT_ASSERT(!IS_ERR(p));
	struct pinctrl_state *def = pinctrl_lookup_state(p, "default");
	struct pinctrl_state *sleep = pinctrl_lookup_state(p, "sleep");
	struct pinctrl_state *idle = pinctrl_lookup_state(p, "idle");
	KT_ASSERT(!IS_ERR(def) && !IS_ERR(sleep) && !IS_ERR(idle));
	KT_EXPECT_EQ(PTR_ERR(pinctrl_lookup_state(p, "missing")), -ENODEV);
	KT_EXPECT(list_empty(&idle->settings)); // a dummy state holds no setting
	unsigned default_settings = 0;
	struct pinctrl_setting *setting;
	list_for_each_entry(setting, &def->settings, node) default_settings++;
	KT_EXPECT_EQ(default_settings, 2u);
	KT_EXPECT(p->state == nullptr);
	KT_EXPECT_EQ(pinctrl_select_state(p, def), 0);
	KT_EXPECT(p->state == def);
	KT_EXPECT_EQ(pinctrl_select_state(p, def), 0);
	KT_EXPECT_EQ(pinctrl_select_state(p, sleep), 0);
	KT_EXPECT(p->state == sleep);
	KT_EXPECT_EQ(pinctrl_select_state(p, idle), 0);

	KtestDebugfs debugfs("/ktpctlfs");
	KT_ASSERT(debugfs.ok());
	static char text[8192];
	debugfs.read("pinctrl/pinctrl-handles", text, sizeof(text));
	KT_EXPECT(strstr(text, "device: ktpctl-user current state: idle\n"
			       "  state: default\n"
			       "    type: MUX_GROUP controller ktpctl-states     type: CONFIGS_PIN controller ktpctl-states "
			       "  state: sleep\n"
			       "    type: CONFIGS_GROUP controller ktpctl-states   state: idle\n") != nullptr);
	debugfs.read("pinctrl/pinctrl-maps", text, sizeof(text));
	KT_EXPECT(strstr(text, "device ktpctl-user\nstate default\ntype MUX_GROUP (2)\ncontrolling device ktpctl-states\n\n"
			       "device ktpctl-user\nstate default\ntype CONFIGS_PIN (3)\ncontrolling device ktpctl-states\n\n"
			       "device ktpctl-user\nstate sleep\ntype CONFIGS_GROUP (4)\ncontrolling device ktpctl-states\n\n"
			       "device ktpctl-user\nstate idle\ntype DUMMY_STATE (1)\n\n") != nullptr);
	pinctrl_put(p);
}

KTEST(pinctrl, a_controllers_own_entries_are_selected_at_registration)
{
	static const struct pinctrl_map maps[] = {
		{"ktpctl-hogs", "default", PIN_MAP_TYPE_MUX_GROUP, "ktpctl-hogs", {.mux = {"grp1", "gpio"}}},
		{"ktpctl-hogs", "sleep", PIN_MAP_TYPE_MUX_GROUP, "ktpctl-hogs", {.mux = {"grp0", "gpio"}}},
	};
	KT_ASSERT_EQ(pinctrl_register_mappings(maps, 2), 0);
	TestController ctl("ktpctl-hogs");
	KT_ASSERT(ctl.pctldev);
	KT_ASSERT(!IS_ERR(ctl.pctldev->p));
	KT_ASSERT(!IS_ERR(ctl.pctldev->hog_default) && !IS_ERR(ctl.pctldev->hog_sleep));
	KT_EXPECT(ctl.pctldev->p->state == ctl.pctldev->hog_default);
	KT_EXPECT_EQ(pinctrl_force_sleep(ctl.pctldev), 0);
	KT_EXPECT(ctl.pctldev->p->state == ctl.pctldev->hog_sleep);
	KT_EXPECT_EQ(pinctrl_force_default(ctl.pctldev), 0);
	KT_EXPECT(ctl.pctldev->p->state == ctl.pctldev->hog_default);

	// A controller without hogs forces nothing.
	TestController plain("ktpctl-nohogs");
	KT_ASSERT(plain.pctldev);
	KT_EXPECT(IS_ERR(plain.pctldev->hog_default));
	KT_EXPECT_EQ(pinctrl_force_default(plain.pctldev), 0);
	KT_EXPECT_EQ(pinctrl_force_sleep(plain.pctldev), 0);
}

namespace {

int probes;
int count_probe(struct device *)
{
	probes++;
	return 0;
}

} // namespace

KTEST(pinctrl, the_device_core_binds_pins_and_selects_default_before_the_probe)
{
	TestController ctl("ktpctl-bindctl");
	KT_ASSERT(ctl.pctldev);
	static const struct pinctrl_map maps[] = {
		{"ktpctl-bound", "default", PIN_MAP_TYPE_MUX_GROUP, "ktpctl-bindctl", {.mux = {"grp0", "spi"}}},
		{"ktpctl-bound", "sleep", PIN_MAP_TYPE_MUX_GROUP, "ktpctl-bindctl", {.mux = {"grp1", "spi"}}},
		{"ktpctl-deferred", "default", PIN_MAP_TYPE_MUX_GROUP, "ktpctl-notyet", {.mux = {"grp0", "spi"}}},
		{"ktpctl-nodefault", "sleep", PIN_MAP_TYPE_MUX_GROUP, "ktpctl-bindctl", {.mux = {"grp1", "spi"}}},
	};
	KT_ASSERT_EQ(pinctrl_register_mappings(maps, 4), 0);
	struct bus_type bus = {};
	bus.name = "ktpinbus";
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct device_driver drv = {};
	drv.name = "ktpindrv";
	drv.bus = &bus;
	drv.probe = count_probe;
	KT_ASSERT_EQ(driver_register(&drv), 0);
	probes = 0;

	struct device bound = {}, deferred = {}, nodefault = {};
	struct device *const all[] = {&bound, &deferred, &nodefault};
	for (struct device *d : all) {
		device_initialize(d);
		d->bus = &bus;
		d->release = [](struct device *) {};
	}
	bound.init_name = "ktpctl-bound";
	deferred.init_name = "ktpctl-deferred";
	nodefault.init_name = "ktpctl-nodefault";
	KT_ASSERT_EQ(device_add(&bound), 0);
	KT_ASSERT_EQ(device_add(&deferred), 0);
	KT_ASSERT_EQ(device_add(&nodefault), 0);
	// The probes that bound retry the deferred device: wait them out.
	driver_deferred_probe_flush();
	KT_EXPECT_EQ(probes, 2);
	// A handle without a "default" state binds nothing: the device probes
	// without pin information, and its handle was given back.
	KT_EXPECT(nodefault.driver == &drv);
	KT_EXPECT(nodefault.pins == nullptr);
	KT_EXPECT_EQ(pinctrl_pm_select_sleep_state(&nodefault), 0);
	{
		struct pinctrl *again = pinctrl_get(&nodefault);
		KT_ASSERT(!IS_ERR(again));
		KT_EXPECT_EQ(again->users, 1);
		pinctrl_put(again);
	}
	KT_EXPECT(bound.driver == &drv);
	KT_EXPECT(deferred.driver == nullptr);
	KT_EXPECT(deferred.pins == nullptr);
	KT_ASSERT(bound.pins != nullptr);
	KT_EXPECT(bound.pins->p->state == bound.pins->default_state);
	KT_EXPECT(!IS_ERR(bound.pins->sleep_state));
	KT_EXPECT(IS_ERR(bound.pins->idle_state));
	KT_EXPECT_EQ(pinctrl_pm_select_sleep_state(&bound), 0);
	KT_EXPECT(bound.pins->p->state == bound.pins->sleep_state);
	KT_EXPECT_EQ(pinctrl_pm_select_idle_state(&bound), 0); // no idle state: nothing to do
	KT_EXPECT(bound.pins->p->state == bound.pins->sleep_state);
	KT_EXPECT_EQ(pinctrl_pm_select_default_state(&bound), 0);
	KT_EXPECT(bound.pins->p->state == bound.pins->default_state);
	KT_EXPECT_EQ(pinctrl_pm_select_default_state(&deferred), 0); // no pin information

	device_del(&nodefault);
	device_del(&deferred);
	device_del(&bound);
	// Unbinding released the handle and the record.
	KT_EXPECT(bound.pins == nullptr);
	driver_unregister(&drv);
	bus_unregister(&bus);
	put_device(&nodefault);
	put_device(&deferred);
	put_device(&bound);
}

KTEST(pinctrl, gpio_ranges_map_numbers_to_the_first_covering_controller)
{
	TestController low("ktpctl-low"), high("ktpctl-high");
	KT_ASSERT(low.pctldev && high.pctldev);
	struct pinctrl_gpio_range r1 = {}, r2 = {};
	r1.name = "r1";
	r1.base = 90;
	r1.pin_base = 0;
	r1.npins = 10;
	r2.name = "r2";
	r2.id = 1;
	r2.base = 100;
	r2.pin_base = 2;
	r2.npins = 16;
	pinctrl_add_gpio_range(low.pctldev, &r1);
	KT_EXPECT(pinctrl_find_and_add_gpio_range("ktpctl-high", &r2) == high.pctldev);
	KT_EXPECT(pinctrl_find_gpio_range_from_pin(high.pctldev, 2) == &r2);
	KT_EXPECT(pinctrl_find_gpio_range_from_pin(high.pctldev, 17) == &r2);
	KT_EXPECT(pinctrl_find_gpio_range_from_pin(high.pctldev, 18) == nullptr);
	KT_EXPECT(pinctrl_find_gpio_range_from_pin(low.pctldev, 9) == &r1);
	struct Case {
		unsigned gpio;
		int result;
	};
	const Case cases[] = {{89, -EPROBE_DEFER}, {90, 0}, {99, 0}, {100, 0}, {115, 0}, {116, -EPROBE_DEFER}};
	for (const Case &c : cases) {
		KT_EXPECT_EQ(pinctrl_gpio_direction_input(c.gpio), c.result);
		KT_EXPECT_EQ(pinctrl_gpio_direction_output(c.gpio), c.result);
		KT_EXPECT_EQ(pinctrl_request_gpio(c.gpio), c.result);
		pinctrl_free_gpio(c.gpio);
	}

	KtestDebugfs debugfs("/ktpctlfs");
	KT_ASSERT(debugfs.ok());
	static char text[4096];
	debugfs.read("pinctrl/ktpctl-high/gpio-ranges", text, sizeof(text));
	KT_EXPECT_STREQ(text, "GPIO ranges handled:\n1: r2 GPIOS [100 - 115] PINS [2 - 17]\n");

	// A range through a pin array.
	static const unsigned listed[] = {30, 21, 40};
	struct pinctrl_gpio_range r3 = {};
	r3.name = "r3";
	r3.id = 2;
	r3.base = 120;
	r3.pins = listed;
	r3.npins = 3;
	pinctrl_add_gpio_range(high.pctldev, &r3);
	KT_EXPECT(pinctrl_find_gpio_range_from_pin(high.pctldev, 21) == &r3);
	KT_EXPECT(pinctrl_find_gpio_range_from_pin(high.pctldev, 6) == &r2);
	debugfs.read("pinctrl/ktpctl-high/gpio-ranges", text, sizeof(text));
	KT_EXPECT_STREQ(text, "GPIO ranges handled:\n1: r2 GPIOS [100 - 115] PINS [2 - 17]\n"
			      "2: r3 GPIOS [120 - 122] PINS {30, 21, 40}\n");
	pinctrl_remove_gpio_range(high.pctldev, &r3);
	pinctrl_remove_gpio_range(high.pctldev, &r2);
	KT_EXPECT_EQ(pinctrl_gpio_direction_input(100), -EPROBE_DEFER);
	// r1 goes with its controller.
}

KTEST(pinctrl, the_debug_files_list_controllers_pins_and_groups)
{
	TestController ctl("ktpctl-debug");
	KT_ASSERT(ctl.pctldev);
	KtestDebugfs debugfs("/ktpctlfs");
	KT_ASSERT(debugfs.ok());
	static char text[4096];
	debugfs.read("pinctrl/ktpctl-debug/pins", text, sizeof(text));
	KT_EXPECT_STREQ(text, "registered pins: 8\npin 0 (A0) \npin 1 (A1) \npin 2 (A2) \npin 3 (A3) \n"
			      "pin 4 (B0) \npin 5 (B1) \npin 6 (B2) \npin 7 (PIN7) \n");
	debugfs.read("pinctrl/ktpctl-debug/pingroups", text, sizeof(text));
	KT_EXPECT_STREQ(text, "registered pin groups:\ngroup: grp0\npin 0 (A0)\npin 1 (A1)\n\n"
			      "group: grp1\npin 2 (A2)\npin 3 (A3)\n\n");
	debugfs.read("pinctrl/ktpctl-debug/gpio-ranges", text, sizeof(text));
	KT_EXPECT_STREQ(text, "GPIO ranges handled:\n");
	debugfs.read("pinctrl/pinctrl-devices", text, sizeof(text));
	KT_EXPECT(!strncmp(text, "name [pinmux] [pinconf]\n", 24));
	KT_EXPECT(strstr(text, "ktpctl-debug no no\n") != nullptr);
	pinctrl_unregister(ctl.pctldev);
	ctl.pctldev = nullptr;
	KT_EXPECT(debugfs.read("pinctrl/ktpctl-debug/pins", text, sizeof(text)) < 0);
	debugfs.read("pinctrl/pinctrl-devices", text, sizeof(text));
	KT_EXPECT(strstr(text, "ktpctl-debug") == nullptr);
}

KTEST(pinctrl, the_debug_files_report_engines_and_groups_without_pins)
{
	// A group whose pins cannot be had, and one naming a pin the
	// controller does not have.
	static constexpr struct pinctrl_ops odd_ops = {
		.get_groups_count = [](struct pinctrl_dev *) { return 2; },
		.get_group_name = [](struct pinctrl_dev *, unsigned selector) { return selector ? "ghost" : "broken"; },
		.get_group_pins =
			[](struct pinctrl_dev *, unsigned selector, const unsigned **pins, unsigned *num_pins) {
				static const unsigned missing[] = {42};
				*pins = missing;
				*num_pins = 1;
				return selector ? 0 : -EIO;
			},
	};
	NamedDevice dev("ktpctl-odd");
	struct pinctrl_desc desc = {};
	desc.name = "ktpctl-odd";
	desc.pins = test_pins;
	desc.npins = 2;
	desc.pctlops = &odd_ops;
	static const int mux_table = 0;
	desc.pmxops = &mux_table;
	struct pinctrl_dev *pctldev = pinctrl_register(&desc, &dev.dev, nullptr);
	KT_ASSERT(pctldev);
	KtestDebugfs debugfs("/ktpctlfs");
	KT_ASSERT(debugfs.ok());
	static char text[4096];
	debugfs.read("pinctrl/pinctrl-devices", text, sizeof(text));
	KT_EXPECT(strstr(text, "ktpctl-odd yes no\n") != nullptr);
	// The missing pin ends the file with an error after what was shown.
	KT_EXPECT(debugfs.read("pinctrl/ktpctl-odd/pingroups", text, sizeof(text)) < 0);
	pinctrl_unregister(pctldev);
}

KTEST(pinctrl, the_map_helpers_grow_fill_and_free_a_table)
{
	TestController ctl("ktpctl-utils");
	KT_ASSERT(ctl.pctldev);
	struct pinctrl_map *map = nullptr;
	unsigned reserved = 0, used = 0;
	KT_ASSERT_EQ(pinctrl_utils_reserve_map(ctl.pctldev, &map, &reserved, &used, 2), 0);
	KT_EXPECT_EQ(reserved, 2u);
	KT_EXPECT_EQ(pinctrl_utils_reserve_map(ctl.pctldev, &map, &reserved, &used, 1), 0);
	KT_EXPECT_EQ(reserved, 2u);
	KT_EXPECT_EQ(pinctrl_utils_add_map_mux(ctl.pctldev, &map, &reserved, &used, "grp0", "uart"), 0);
	unsigned long *configs = nullptr;
	unsigned nconfigs = 0;
	KT_ASSERT_EQ(pinctrl_utils_add_config(ctl.pctldev, &configs, &nconfigs, 0x5), 0);
	KT_ASSERT_EQ(pinctrl_utils_add_config(ctl.pctldev, &configs, &nconfigs, 0x6), 0);
	KT_EXPECT_EQ(nconfigs, 2u);
	KT_EXPECT_EQ(pinctrl_utils_add_map_configs(ctl.pctldev, &map, &reserved, &used, "A1", configs, nconfigs,
						   PIN_MAP_TYPE_CONFIGS_PIN),
		     0);
	KT_EXPECT_EQ(pinctrl_utils_add_map_mux(ctl.pctldev, &map, &reserved, &used, "grp1", "x"), -ENOSPC);
	KT_EXPECT_EQ(used, 2u);
	KT_EXPECT_EQ(map[0].type, PIN_MAP_TYPE_MUX_GROUP);
	KT_EXPECT_STREQ(map[0].data.mux.function, "uart");
	KT_EXPECT_EQ(map[1].type, PIN_MAP_TYPE_CONFIGS_PIN);
	KT_EXPECT(map[1].data.configs.configs != configs); // a copy
	KT_EXPECT_EQ(map[1].data.configs.configs[1], 0x6UL);
	kfree(configs);
	pinctrl_utils_dt_free_map(ctl.pctldev, map, used);
}
