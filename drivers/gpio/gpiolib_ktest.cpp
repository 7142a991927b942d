// The GPIO library over test chips whose lines are memory: number-space
// placement and its refusals, claims and their conflicts, directions and
// values (active low, open drain and source), the interrupt lock, legacy
// requests, lookup tables, managed claims, pin ranges, trace events and
// the debug listing.
#include "gpiolib.h"
#include "ktest_gpio_chip.h"

#include <trace/events/gpio.h>
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_debugfs.h>
#include <varno/ktest_named_device.h>
#include <varno/ktest_module.h>
#include <varno/ktest_tracepoint.h>
#include <varno/module.h>
#include <varno/pinctrl/consumer.h>
#include <varno/seq_file.h>
#include <varno/string.h>

namespace {

using NamedDevice = KtestNamedDevice;

} // namespace

KTEST(gpiolib, dynamic_bases_are_taken_from_the_top_down)
{
	AddedChip first("kt-dyn0", -1, 32), second("kt-dyn1", -1, 32);
	KT_ASSERT_EQ(first.added, 0);
	KT_ASSERT_EQ(second.added, 0);
	KT_EXPECT_EQ(first.chip.base, 224);
	KT_EXPECT_EQ(second.chip.base, 192);
	KT_EXPECT(gpio_to_desc(224) == first.chip.desc);
	KT_EXPECT(gpiod_to_chip(gpio_to_desc(200)) == &second.chip);
	KT_EXPECT_EQ(desc_to_gpio(gpiochip_get_desc(&second.chip, 5)), 197);
	KT_EXPECT_EQ(PTR_ERR(gpiochip_get_desc(&second.chip, 32)), -EINVAL);
	// No room for a bank as large as the whole space.
	TestChip whole("kt-whole", -1, 256);
	KT_EXPECT_EQ(gpiochip_add(&whole.chip), -ENOSPC);
}

KTEST(gpiolib, fixed_bases_outside_the_space_or_overlapping_are_refused)
{
	AddedChip low("kt-fixed", 10, 8);
	KT_ASSERT_EQ(low.added, 0);
	struct Case {
		int base;
		u16 ngpio;
		int result;
	};
	const Case cases[] = {
		{250, 8, -EINVAL}, {256, 1, -EINVAL}, {14, 8, -EBUSY}, {5, 6, -EBUSY}, {17, 2, -EBUSY},
	};
	for (const Case &c : cases) {
		TestChip t("kt-refused", c.base, c.ngpio);
		KT_EXPECT_EQ(gpiochip_add(&t.chip), c.result);
	}
	// Touching ranges on both sides fit.
	AddedChip below("kt-below", 2, 8), above("kt-above", 18, 4);
	KT_EXPECT_EQ(below.added, 0);
	KT_EXPECT_EQ(above.added, 0);
	KT_EXPECT(gpiochip_find(const_cast<char *>("kt-above"), gpiochip_match_name) == &above.chip);
	KT_EXPECT(gpiochip_find(const_cast<char *>("kt-none"), gpiochip_match_name) == nullptr);
}

KTEST(gpiolib, numbers_outside_the_space_have_no_descriptor)
{
	KT_EXPECT(gpio_to_desc(256) == nullptr);
	KT_EXPECT(gpio_to_desc(~0u) == nullptr);
	KT_EXPECT(gpio_to_desc(255) != nullptr);
	KT_EXPECT_EQ(gpio_request(300, "kt"), -EINVAL);
	KT_EXPECT_EQ(gpiod_request(nullptr, "kt"), -EINVAL);
	KT_EXPECT_EQ(gpiod_direction_input(nullptr), -EINVAL);
	KT_EXPECT_EQ(gpiod_direction_output(nullptr, 1), -EINVAL);
	KT_EXPECT_EQ(gpiod_get_value(nullptr), 0);
	KT_EXPECT_EQ(gpiod_to_irq(nullptr), -EINVAL);
	KT_EXPECT_EQ(gpiod_lock_as_irq(nullptr), -EINVAL);
	gpio_free(400);
	gpiod_set_value(nullptr, 1);
}

KTEST(gpiolib, a_claimed_line_is_busy_until_freed)
{
	TestModule owner;
	KT_ASSERT(owner.get());
	AddedChip t("kt-claim", 40, 8, owner.get());
	KT_ASSERT_EQ(t.added, 0);
	KT_EXPECT_EQ(gpio_request(t.gpio(3), "first"), 0);
	KT_EXPECT_EQ(t.requests, 1);
	KT_EXPECT_EQ(module_refcount(owner.get()), 1UL);
	KT_EXPECT_EQ(gpio_request(t.gpio(3), "second"), -EBUSY);
	KT_EXPECT_EQ(module_refcount(owner.get()), 1UL);
	KT_EXPECT_STREQ(gpiochip_is_requested(&t.chip, 3), "first");
	KT_EXPECT(gpiochip_is_requested(&t.chip, 4) == nullptr);
	KT_EXPECT(gpiochip_is_requested(&t.chip, 8) == nullptr);
	KT_EXPECT_EQ(gpiochip_remove(&t.chip), -EBUSY);
	gpio_free(t.gpio(3));
	KT_EXPECT_EQ(t.frees, 1);
	KT_EXPECT_EQ(module_refcount(owner.get()), 0UL);
	KT_EXPECT(gpiochip_is_requested(&t.chip, 3) == nullptr);
	KT_EXPECT_EQ(gpio_request(t.gpio(3), nullptr), 0);
	KT_EXPECT_STREQ(gpiochip_is_requested(&t.chip, 3), "?");
	gpio_free(t.gpio(3));

	// A failing chip request leaves the line free and the module unpinned.
	t.request_result = -EIO;
	KT_EXPECT_EQ(gpio_request(t.gpio(4), "refused"), -EIO);
	KT_EXPECT(gpiochip_is_requested(&t.chip, 4) == nullptr);
	KT_EXPECT_EQ(module_refcount(owner.get()), 0UL);
	t.request_result = 0;

	// The chip's own claim takes no module reference.
	KT_EXPECT_EQ(gpiochip_request_own_desc(t.desc(5), "own"), 0);
	KT_EXPECT_EQ(module_refcount(owner.get()), 0UL);
	gpiochip_free_own_desc(t.desc(5));
	KT_EXPECT_EQ(gpiochip_request_own_desc(nullptr, "own"), -EINVAL);

	// A module going away lends no line; nor does a number without chip.
	owner.get()->state = MODULE_STATE_GOING;
	KT_EXPECT_EQ(gpio_request(t.gpio(6), "late"), -EPROBE_DEFER);
	owner.get()->state = MODULE_STATE_LIVE;
	KT_EXPECT_EQ(gpio_request(39, "nochip"), -EPROBE_DEFER);
}

KTEST(gpiolib, directions_and_values_follow_the_line_flags)
{
	AddedChip t("kt-values", 60, 8);
	KT_ASSERT_EQ(t.added, 0);
	struct gpio_desc *d = t.desc(0);
	KT_ASSERT_EQ(gpiod_request(d, "kt"), 0);
	KT_EXPECT_EQ(gpiod_direction_output(d, 1), 0);
	KT_EXPECT(t.output[0] && t.driven[0] == 1);
	KT_EXPECT_EQ(gpiod_get_direction(d), 0);
	gpiod_set_value(d, 0);
	KT_EXPECT_EQ(t.driven[0], 0);
	KT_EXPECT_EQ(gpiod_direction_input(d), 0);
	KT_EXPECT(!t.output[0]);
	t.external[0] = 5; // any non-zero level reads as 1
	KT_EXPECT_EQ(gpiod_get_raw_value(d), 1);
	KT_EXPECT_EQ(gpiod_get_value_cansleep(d), 1);
	KT_EXPECT_EQ(gpiod_get_direction(d), 1);
	KT_EXPECT_EQ(gpiod_set_debounce(d, 300), 0);
	KT_EXPECT_EQ(t.debounce[0], 300u);
	KT_EXPECT_EQ(gpiod_to_irq(d), -ENXIO);
	t.irq_base = 40;
	KT_EXPECT_EQ(gpiod_to_irq(d), 40);
	KT_EXPECT(!gpiod_cansleep(d));
	gpiod_free(d);
}

KTEST(gpiolib, an_active_low_line_drives_the_wire_low_for_a_logical_one)
{
	AddedChip t("kt-actlow", 70, 8);
	KT_ASSERT_EQ(t.added, 0);
	static const struct gpiod_lookup entries[] = {
		{"kt-actlow", 2, "reset", 0, GPIO_ACTIVE_LOW},
		{nullptr, 0, nullptr, 0, GPIO_ACTIVE_HIGH},
	};
	static struct gpiod_lookup_table table = {{}, "kt-actlow-user", entries};
	gpiod_add_lookup_table(&table);
	NamedDevice user("kt-actlow-user");
	struct gpio_desc *d = gpiod_get(&user.dev, "reset");
	KT_ASSERT(!IS_ERR(d));
	KT_EXPECT(d == t.desc(2));
	KT_EXPECT(gpiod_is_active_low(d));
	KT_EXPECT_STREQ(gpiochip_is_requested(&t.chip, 2), "reset");
	KT_EXPECT_EQ(gpiod_direction_output(d, 1), 0);
	KT_EXPECT_EQ(t.driven[2], 0);
	KT_EXPECT_EQ(gpiod_get_value(d), 1);
	KT_EXPECT_EQ(gpiod_get_raw_value(d), 0);
	gpiod_set_value(d, 0);
	KT_EXPECT_EQ(t.driven[2], 1);
	KT_EXPECT_EQ(gpiod_direction_output_raw(d, 1), 0);
	KT_EXPECT_EQ(t.driven[2], 1);
	gpiod_put(d);
	// Release clears the claim's flags.
	KT_EXPECT(!gpiod_is_active_low(d));
}

KTEST(gpiolib, open_drain_and_open_source_lines_float_instead_of_driving)
{
	AddedChip t("kt-open", 80, 8);
	KT_ASSERT_EQ(t.added, 0);
	KT_ASSERT_EQ(gpio_request_one(t.gpio(0), GPIO_REQUEST_OPEN_DRAIN, "drain"), 0);
	KT_EXPECT(t.output[0] && t.driven[0] == 0);
	t.external[0] = 1; // the pull-up
	gpiod_set_raw_value(t.desc(0), 1);
	KT_EXPECT(!t.output[0]);
	KT_EXPECT_EQ(gpiod_get_raw_value(t.desc(0)), 1);
	gpiod_set_raw_value(t.desc(0), 0);
	KT_EXPECT(t.output[0] && t.driven[0] == 0);
	// Asking it to drive 1 makes it an input.
	KT_EXPECT_EQ(gpiod_direction_output_raw(t.desc(0), 1), 0);
	KT_EXPECT(!t.output[0]);

	KT_ASSERT_EQ(gpio_request_one(t.gpio(1), GPIO_REQUEST_OPEN_SOURCE | GPIO_REQUEST_INIT_HIGH, "source"), 0);
	KT_EXPECT(t.output[1] && t.driven[1] == 1);
	gpiod_set_raw_value(t.desc(1), 0);
	KT_EXPECT(!t.output[1]);
	gpiod_set_raw_value(t.desc(1), 1);
	KT_EXPECT(t.output[1] && t.driven[1] == 1);
	gpio_free(t.gpio(0));
	gpio_free(t.gpio(1));
}

KTEST(gpiolib, an_interrupt_line_cannot_drive_and_an_output_cannot_be_an_interrupt)
{
	AddedChip t("kt-irqlock", 90, 8);
	KT_ASSERT_EQ(t.added, 0);
	KT_ASSERT_EQ(gpio_request_one(t.gpio(0), GPIO_REQUEST_INPUT, "irq"), 0);
	KT_EXPECT_EQ(gpio_lock_as_irq(&t.chip, 0), 0);
	KT_EXPECT_EQ(gpiod_direction_output(t.desc(0), 1), -EIO);
	KT_EXPECT(!t.output[0]);
	gpio_unlock_as_irq(&t.chip, 0);
	KT_EXPECT_EQ(gpiod_direction_output(t.desc(0), 1), 0);
	KT_EXPECT_EQ(gpiod_lock_as_irq(t.desc(0)), -EIO);
	KT_EXPECT_EQ(gpio_lock_as_irq(&t.chip, 8), -EINVAL);
	gpio_unlock_as_irq(&t.chip, 8);
	gpio_free(t.gpio(0));
}

KTEST(gpiolib, legacy_requests_set_up_lines_and_undo_on_failure)
{
	AddedChip t("kt-legacy", 100, 8);
	KT_ASSERT_EQ(t.added, 0);
	// No per-line file interface: the export flag fails and frees.
	KT_EXPECT_EQ(gpio_request_one(t.gpio(0), GPIO_REQUEST_INPUT | GPIO_REQUEST_EXPORT, "export"), -ENOSYS);
	KT_EXPECT(gpiochip_is_requested(&t.chip, 0) == nullptr);

	KT_ASSERT_EQ(gpio_request(t.gpio(3), "holder"), 0);
	const struct gpio array[] = {
		{static_cast<unsigned>(t.gpio(1)), GPIO_REQUEST_INIT_HIGH, "a"},
		{static_cast<unsigned>(t.gpio(2)), GPIO_REQUEST_INPUT, "b"},
		{static_cast<unsigned>(t.gpio(3)), GPIO_REQUEST_INPUT, "c"},
	};
	KT_EXPECT_EQ(gpio_request_array(array, 3), -EBUSY);
	KT_EXPECT(gpiochip_is_requested(&t.chip, 1) == nullptr);
	KT_EXPECT(gpiochip_is_requested(&t.chip, 2) == nullptr);
	KT_EXPECT_STREQ(gpiochip_is_requested(&t.chip, 3), "holder");
	gpio_free(t.gpio(3));
	KT_ASSERT_EQ(gpio_request_array(array, 3), 0);
	KT_EXPECT(t.output[1] && t.driven[1] == 1);
	KT_EXPECT(!t.output[2]);
	gpio_free_array(array, 3);
	for (unsigned i = 1; i <= 3; i++)
		KT_EXPECT(gpiochip_is_requested(&t.chip, i) == nullptr);
}

KTEST(gpiolib, setting_an_unclaimed_line_claims_it_automatically)
{
	AddedChip t("kt-auto", 110, 8);
	KT_ASSERT_EQ(t.added, 0);
	KT_EXPECT_EQ(gpiod_direction_input(t.desc(0)), 0);
	KT_EXPECT_STREQ(gpiochip_is_requested(&t.chip, 0), "[auto]");
	KT_EXPECT_EQ(t.requests, 1);
	gpiod_free(t.desc(0));
	// A chip refusing the automatic claim leaves the line free.
	t.request_result = -EBUSY;
	KT_EXPECT_EQ(gpiod_direction_output(t.desc(1), 0), -EBUSY);
	KT_EXPECT(gpiochip_is_requested(&t.chip, 1) == nullptr);
	KT_EXPECT(!t.output[1]);
}

KTEST(gpiolib, lookup_tables_find_lines_by_device_connection_and_index)
{
	AddedChip t("kt-lookup", 120, 8);
	KT_ASSERT_EQ(t.added, 0);
	static const struct gpiod_lookup entries[] = {
		{"kt-lookup", 1, "led", 0, GPIO_ACTIVE_HIGH},
		{"kt-lookup", 2, "led", 1, GPIO_OPEN_DRAIN},
		{"kt-lookup", 3, nullptr, 2, GPIO_ACTIVE_HIGH},
		{"kt-missing-chip", 0, "ghost", 0, GPIO_ACTIVE_HIGH},
		{"kt-lookup", 9, "far", 0, GPIO_ACTIVE_HIGH},
		{nullptr, 0, nullptr, 0, GPIO_ACTIVE_HIGH},
	};
	static struct gpiod_lookup_table table = {{}, "kt-lookup-user", entries};
	gpiod_add_lookup_table(&table);
	static const struct gpiod_lookup anonymous_entries[] = {
		{"kt-lookup", 7, "nodev", 0, GPIO_ACTIVE_HIGH},
		{nullptr, 0, nullptr, 0, GPIO_ACTIVE_HIGH},
	};
	static struct gpiod_lookup_table anonymous = {{}, nullptr, anonymous_entries};
	gpiod_add_lookup_table(&anonymous);

	NamedDevice user("kt-lookup-user");
	struct Case {
		const char *con_id;
		unsigned idx;
		int offset; // or a negative error
	};
	const Case cases[] = {
		{"led", 0, 1}, {"led", 1, 2}, {"led", 2, 3}, {"other", 2, 3}, {"led", 3, -ENOENT},
		{"ghost", 0, -ENODEV}, {"far", 0, -EINVAL}, {nullptr, 0, -ENOENT},
	};
	for (const Case &c : cases) {
		struct gpio_desc *d = gpiod_get_index(&user.dev, c.con_id, c.idx);
		if (c.offset < 0) {
			KT_EXPECT_EQ(PTR_ERR(d), static_cast<long>(c.offset));
			continue;
		}
		KT_EXPECT(d == t.desc(static_cast<unsigned>(c.offset)));
		if (!IS_ERR(d))
			gpiod_put(d);
	}
	struct gpio_desc *drain = gpiod_get_index(&user.dev, "led", 1);
	KT_ASSERT(!IS_ERR(drain));
	KT_EXPECT(gpio_flag_test(drain, GpioFlag::open_drain));
	gpiod_put(drain);
	KT_EXPECT(gpiod_get_optional(&user.dev, "absent") == nullptr);
	KT_EXPECT(gpiod_get_index_optional(&user.dev, "led", 3) == nullptr);
	KT_EXPECT_EQ(PTR_ERR(gpiod_get_optional(&user.dev, "ghost")), -ENODEV);

	// A table without device serves lookups without one, and only those.
	struct gpio_desc *d = gpiod_get(nullptr, "nodev");
	KT_EXPECT(d == t.desc(7));
	if (!IS_ERR(d))
		gpiod_put(d);
	NamedDevice stranger("kt-lookup-stranger");
	KT_EXPECT_EQ(PTR_ERR(gpiod_get(&stranger.dev, "nodev")), -ENOENT);
}

KTEST(gpiolib, managed_claims_are_released_with_the_device)
{
	AddedChip t("kt-devm", 130, 8);
	KT_ASSERT_EQ(t.added, 0);
	static const struct gpiod_lookup entries[] = {
		{"kt-devm", 4, "enable", 0, GPIO_ACTIVE_HIGH},
		{nullptr, 0, nullptr, 0, GPIO_ACTIVE_HIGH},
	};
	static struct gpiod_lookup_table table = {{}, "kt-devm-user", entries};
	gpiod_add_lookup_table(&table);
	{
		NamedDevice user("kt-devm-user");
		KT_EXPECT_EQ(devm_gpio_request(&user.dev, static_cast<unsigned>(t.gpio(0)), "m0"), 0);
		KT_EXPECT_EQ(devm_gpio_request_one(&user.dev, static_cast<unsigned>(t.gpio(1)), GPIO_REQUEST_INIT_HIGH,
						   "m1"),
			     0);
		KT_EXPECT_EQ(devm_gpio_request(&user.dev, static_cast<unsigned>(t.gpio(0)), "again"), -EBUSY);
		struct gpio_desc *d = devm_gpiod_get(&user.dev, "enable");
		KT_EXPECT(d == t.desc(4));
		KT_EXPECT(devm_gpiod_get_optional(&user.dev, "none") == nullptr);
		KT_EXPECT(devm_gpiod_get_index_optional(&user.dev, "enable", 1) == nullptr);
		KT_EXPECT_EQ(PTR_ERR(devm_gpiod_get_index(&user.dev, "enable", 1)), -ENOENT);
		devm_gpio_free(&user.dev, static_cast<unsigned>(t.gpio(0)));
		KT_EXPECT(gpiochip_is_requested(&t.chip, 0) == nullptr);
		devm_gpiod_put(&user.dev, d);
		KT_EXPECT(gpiochip_is_requested(&t.chip, 4) == nullptr);
		KT_EXPECT_STREQ(gpiochip_is_requested(&t.chip, 1), "m1");
	}
	// The device's resources went with it.
	KT_EXPECT(gpiochip_is_requested(&t.chip, 1) == nullptr);
}

KTEST(gpiolib, pin_ranges_tie_a_chips_lines_to_a_pin_controller)
{
	static const struct pinctrl_pin_desc pins[] = {{0, "P0", nullptr}, {1, "P1", nullptr}, {2, "P2", nullptr},
						       {3, "P3", nullptr}};
	static const unsigned group_pins[] = {3, 1};
	static constexpr struct pinctrl_ops ops = {
		.get_groups_count = [](struct pinctrl_dev *) { return 1; },
		.get_group_name = [](struct pinctrl_dev *, unsigned) { return "pair"; },
		.get_group_pins =
			[](struct pinctrl_dev *, unsigned, const unsigned **p, unsigned *n) {
				*p = group_pins;
				*n = 2;
				return 0;
			},
	};
	NamedDevice ctl_dev("kt-gpio-pinctl");
	struct pinctrl_desc desc = {};
	desc.name = "kt-gpio-pinctl";
	desc.pins = pins;
	desc.npins = 4;
	desc.pctlops = &ops;
	struct pinctrl_dev *pctldev = pinctrl_register(&desc, &ctl_dev.dev, nullptr);
	KT_ASSERT(pctldev);
	{
		AddedChip t("kt-ranged", 140, 8);
		KT_ASSERT_EQ(t.added, 0);
		KT_EXPECT_EQ(gpiochip_add_pin_range(&t.chip, "kt-absent-pinctl", 0, 0, 2), -EPROBE_DEFER);
		KT_EXPECT_EQ(pinctrl_request_gpio(141), -EPROBE_DEFER);
		KT_ASSERT_EQ(gpiochip_add_pin_range(&t.chip, "kt-gpio-pinctl", 0, 0, 2), 0);
		KT_EXPECT_EQ(gpiochip_add_pingroup_range(&t.chip, pctldev, 4, "pair"), 0);
		KT_EXPECT_EQ(gpiochip_add_pingroup_range(&t.chip, pctldev, 6, "nogroup"), -EINVAL);
		KT_EXPECT(pinctrl_find_gpio_range_from_pin(pctldev, 1) != nullptr);
		KT_EXPECT_EQ(pinctrl_gpio_direction_input(141), 0);
		KT_EXPECT_EQ(pinctrl_gpio_direction_input(145), 0);
		// A line of the chip without a pin: its controller is there.
		KT_EXPECT_EQ(pinctrl_gpio_direction_input(143), -EPROBE_DEFER);
		KT_EXPECT_EQ(pinctrl_request_gpio(143), 0);

		KtestDebugfs debugfs("/ktgpiofs");
		KT_ASSERT(debugfs.ok());
		static char text[1024];
		debugfs.read("pinctrl/kt-gpio-pinctl/gpio-ranges", text, sizeof(text));
		KT_EXPECT_STREQ(text, "GPIO ranges handled:\n0: kt-ranged GPIOS [140 - 141] PINS [0 - 1]\n"
				      "4: kt-ranged GPIOS [144 - 145] PINS {3, 1}\n");
	}
	// Removing the chip took its ranges away.
	KT_EXPECT(pinctrl_find_gpio_range_from_pin(pctldev, 1) == nullptr);
	pinctrl_unregister(pctldev);
}

KTEST(gpiolib, a_chip_that_outlives_its_pin_controller_is_removed_cleanly)
{
	static const struct pinctrl_pin_desc pins[] = {{0, "Q0", nullptr}, {1, "Q1", nullptr}};
	static constexpr struct pinctrl_ops ops = {
		.get_groups_count = [](struct pinctrl_dev *) { return 0; },
		.get_group_name = [](struct pinctrl_dev *, unsigned) -> const char * { return nullptr; },
	};
	NamedDevice ctl_dev("kt-gone-pinctl");
	struct pinctrl_desc desc = {};
	desc.name = "kt-gone-pinctl";
	desc.pins = pins;
	desc.npins = 2;
	desc.pctlops = &ops;
	struct pinctrl_dev *pctldev = pinctrl_register(&desc, &ctl_dev.dev, nullptr);
	KT_ASSERT(pctldev);
	AddedChip t("kt-orphaned", 130, 4);
	KT_ASSERT_EQ(t.added, 0);
	KT_ASSERT_EQ(gpiochip_add_pin_range(&t.chip, "kt-gone-pinctl", 0, 0, 2), 0);
	KT_EXPECT_EQ(pinctrl_request_gpio(131), 0);
	// The controller goes first: its ranges are unlinked and the chip's
	// removal must neither touch the freed controller nor unlink again.
	pinctrl_unregister(pctldev);
	KT_EXPECT_EQ(pinctrl_request_gpio(131), -EPROBE_DEFER);
	gpiochip_remove_pin_ranges(&t.chip);
	KT_EXPECT(list_empty(&t.chip.pin_ranges));
}

namespace {

struct GpioTrace {
	ktest_trace_capture<gpio_direction_record> directions;
	ktest_trace_capture<gpio_value_record> values;
};

void capture_direction(void *data, unsigned gpio, int in, int err)
{
	static_cast<GpioTrace *>(data)->directions.add([&](gpio_direction_record &r) { r.assign(gpio, in, err); });
}

void capture_value(void *data, unsigned gpio, int get, int value)
{
	static_cast<GpioTrace *>(data)->values.add([&](gpio_value_record &r) { r.assign(gpio, get, value); });
}

} // namespace

KTEST(gpiolib, directions_and_values_are_traced)
{
	AddedChip t("kt-trace", 150, 8);
	KT_ASSERT_EQ(t.added, 0);
	GpioTrace trace;
	KtestProbe directions(trace_gpio_direction, capture_direction, &trace);
	KtestProbe values(trace_gpio_value, capture_value, &trace);
	KT_ASSERT_EQ(directions.result(), 0);
	KT_ASSERT_EQ(values.result(), 0);
	KT_ASSERT_EQ(gpio_request(t.gpio(2), "kt"), 0);
	KT_EXPECT_EQ(gpiod_direction_output_raw(t.desc(2), 1), 0);
	KT_EXPECT_EQ(gpiod_direction_input(t.desc(2)), 0);
	t.external[2] = 1;
	KT_EXPECT_EQ(gpiod_get_raw_value(t.desc(2)), 1);
	gpio_free(t.gpio(2));
	gpio_direction_record d = {};
	KT_EXPECT(trace.directions.find([](const gpio_direction_record &r) { return r.gpio == 152 && !r.in; }, &d));
	KT_EXPECT(trace.directions.find([](const gpio_direction_record &r) { return r.gpio == 152 && r.in; }, &d));
	KT_EXPECT_EQ(d.err, 0);
	gpio_value_record v = {};
	KT_EXPECT(trace.values.find([](const gpio_value_record &r) { return r.gpio == 152 && !r.get; }, &v));
	KT_EXPECT_EQ(v.value, 1);
	KT_EXPECT(trace.values.find([](const gpio_value_record &r) { return r.gpio == 152 && r.get; }, &v));
	KT_EXPECT_EQ(v.value, 1);
}

KTEST(gpiolib, the_debug_file_lists_chips_and_their_claimed_lines)
{
	AddedChip a("kt-list-a", 160, 4);
	AddedChip b("kt-list-b", 170, 4);
	KT_ASSERT_EQ(a.added, 0);
	KT_ASSERT_EQ(b.added, 0);
	b.chip.can_sleep = true;
	NamedDevice parent("kt-list-dev");
	a.chip.dev = &parent.dev;
	KT_ASSERT_EQ(gpio_request_one(a.gpio(1), GPIO_REQUEST_INIT_HIGH, "a-line-with-a-long-label"), 0);
	KT_ASSERT_EQ(gpio_request_one(a.gpio(2), GPIO_REQUEST_INPUT, "irq"), 0);
	KT_ASSERT_EQ(gpiod_lock_as_irq(a.desc(2)), 0);
	KtestDebugfs debugfs("/ktgpiofs");
	KT_ASSERT(debugfs.ok());
	static char text[4096];
	KT_ASSERT(debugfs.read("gpio", text, sizeof(text)) > 0);
	const char *expected = "GPIOs 160-163, no-bus/kt-list-dev, kt-list-a:\n"
			       " gpio-161 (a-line-with-a-long-l) out hi    \n"
			       " gpio-162 (irq                 ) in  lo IRQ\n"
			       "\nGPIOs 170-173, kt-list-b, can sleep:\n";
	KT_EXPECT(strstr(text, expected) != nullptr);
	gpiod_unlock_as_irq(a.desc(2));
	a.chip.dev = nullptr;
}

KTEST(gpiolib, the_debug_file_read_in_small_pieces_reads_as_a_whole)
{
	AddedChip a("kt-piece-a", 200, 2), b("kt-piece-b", 204, 2);
	KT_ASSERT_EQ(a.added, 0);
	KT_ASSERT_EQ(b.added, 0);
	KtestDebugfs debugfs("/ktgpiofs");
	KT_ASSERT(debugfs.ok());
	static char whole[4096], pieces[4096];
	KT_ASSERT(debugfs.read("gpio", whole, sizeof(whole)) > 0);
	const long fd = sys_open("/ktgpiofs/gpio", O_RDONLY, 0);
	KT_ASSERT(fd >= 0);
	size_t used = 0;
	// Each read ends inside a chip's record or at its end, so later chips
	// are listed by reads that start the walk again past the first.
	for (long n; used + 7 < sizeof(pieces) &&
		     (n = sys_read(static_cast<unsigned int>(fd), pieces + used, 7)) > 0;)
		used += static_cast<size_t>(n);
	sys_close(static_cast<unsigned int>(fd));
	pieces[used] = '\0';
	KT_EXPECT_STREQ(pieces, whole);
	KT_EXPECT(strstr(pieces, ":\n\nGPIOs 204-205, kt-piece-b:\n") != nullptr);
}

KTEST(gpiolib, a_chips_own_listing_replaces_the_line_listing)
{
	AddedChip t("kt-own-list", 180, 4);
	KT_ASSERT_EQ(t.added, 0);
	t.chip.dbg_show = [](struct seq_file *s, struct gpio_chip *chip) { seq_printf(s, " own view of %s\n", chip->label); };
	KT_ASSERT_EQ(gpio_request(t.gpio(0), "hidden"), 0);
	KtestDebugfs debugfs("/ktgpiofs");
	KT_ASSERT(debugfs.ok());
	static char text[4096];
	KT_ASSERT(debugfs.read("gpio", text, sizeof(text)) > 0);
	KT_EXPECT(strstr(text, "GPIOs 180-183, kt-own-list:\n own view of kt-own-list\n") != nullptr);
	KT_EXPECT(strstr(text, "hidden") == nullptr);
	gpio_free(t.gpio(0));
}

KTEST(gpiolib, the_non_sleeping_calls_still_act_on_a_chip_that_sleeps)
{
	AddedChip t("kt-sleepy", 190, 4);
	KT_ASSERT_EQ(t.added, 0);
	t.chip.can_sleep = true;
	KT_ASSERT_EQ(gpio_request_one(t.gpio(1), 0, "sleepy"), 0);
	KT_EXPECT(gpiod_cansleep(t.desc(1)));
	gpiod_set_value(t.desc(1), 1); // warns, and drives
	KT_EXPECT_EQ(t.driven[1], 1);
	KT_EXPECT_EQ(gpiod_get_value(t.desc(1)), 1);
	gpiod_set_value_cansleep(t.desc(1), 0);
	KT_EXPECT_EQ(gpiod_get_raw_value_cansleep(t.desc(1)), 0);
	gpio_free(t.gpio(1));
}
