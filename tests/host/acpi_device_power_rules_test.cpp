// The device power-state arithmetic: a state read from power resources and
// "_PSC", the plan of a state change (refusals, D3cold through D3hot), the
// low-power choice from "_SxD" and "_SxW", and the state the resource
// lists imply.
#include <gtest/gtest.h>

#include <vector>

#include "../../drivers/acpi/device_pm_rules.h"
#include "../../drivers/acpi/power_rules.h"

namespace {

namespace pm = acpi_device_pm_rules;
namespace pw = acpi_power_rules;

constexpr unsigned int all_states = 0x1f;
constexpr unsigned int no_d3cold_d1_d2 = 0x09; // D0 and D3hot only

TEST(acpi_device_pm_rules, power_state_from_resources_and_psc)
{
	struct Case {
		int resources;
		bool has_psc;
		unsigned long long psc;
		int expected;
	} cases[] = {
		{pm::unknown, false, 0, pm::unknown}, // nothing says anything
		{pm::unknown, true, 0, pm::d0},
		{pm::unknown, true, 2, pm::d2},
		{pm::unknown, true, 3, pm::d3cold}, // "_PSC" 3 without resources
		{pm::unknown, true, 7, pm::d3cold},
		{pm::d0, true, 3, pm::d3hot}, // deeper and at most D3hot
		{pm::d1, true, 0, pm::d1},    // shallower: resources stand
		{pm::d3cold, true, 3, pm::d3cold},
		{pm::d0, true, 4, pm::d0}, // beyond D3hot does not replace
		{pm::d2, false, 0, pm::d2},
	};
	for (const Case &c : cases)
		EXPECT_EQ(pm::combine_power_state(c.resources, c.has_psc, c.psc), c.expected)
			<< c.resources << " " << c.psc;
}

TEST(acpi_device_pm_rules, plan_of_a_state_change)
{
	struct Case {
		int current, target;
		unsigned int valid;
		bool os_accessible, check_parent;
		int parent;
		pm::Refusal refusal;
		int first;
		bool cut;
	} cases[] = {
		{pm::d3hot, pm::d1, all_states, false, false, 0, pm::Refusal::from_d3, pm::d1, false},
		{pm::d3hot, pm::d0, all_states, false, false, 0, pm::Refusal::none, pm::d0, false},
		{pm::d3cold, pm::d3hot, all_states, false, false, 0, pm::Refusal::from_d3, pm::d3hot, false},
		{pm::d3hot, pm::d0, all_states, false, true, pm::d3hot, pm::Refusal::parent, pm::d0, false},
		{pm::d3hot, pm::d0, all_states, false, false, pm::d3hot, pm::Refusal::none, pm::d0, false},
		{pm::d0, pm::d1, no_d3cold_d1_d2, false, false, 0, pm::Refusal::not_supported, pm::d1, false},
		{pm::d0, pm::d3cold, all_states, true, false, 0, pm::Refusal::none, pm::d3hot, true},
		{pm::d0, pm::d3cold, all_states, false, false, 0, pm::Refusal::none, pm::d3cold, false},
		{pm::d3hot, pm::d3cold, all_states, true, false, 0, pm::Refusal::none, pm::d3hot, true},
		{pm::d0, pm::d2, all_states, false, true, pm::d0, pm::Refusal::none, pm::d2, false},
		{pm::d3hot, pm::d0, all_states, false, true, pm::unknown, pm::Refusal::none, pm::d0, false},
	};
	for (const Case &c : cases) {
		const pm::SetPowerPlan plan =
			pm::plan_set_power(c.current, c.target, c.valid, c.os_accessible, c.check_parent, c.parent);
		EXPECT_EQ(plan.refusal, c.refusal) << c.current << "->" << c.target;
		if (plan.refusal == pm::Refusal::none) {
			EXPECT_EQ(plan.first_target, c.first);
			EXPECT_EQ(plan.cut_power, c.cut);
		}
	}
}

TEST(acpi_device_pm_rules, sleep_d_min_from_sxd)
{
	using R = pm::MethodRead;
	struct Case {
		R read;
		unsigned long long value;
		unsigned int valid;
		bool ok;
		int state;
	} cases[] = {
		{R::missing, 0, all_states, true, pm::d0},
		{R::failed, 0, all_states, false, 0},
		{R::value, 5, all_states, false, 0},
		{R::value, 2, all_states, true, pm::d2},
		{R::value, 3, no_d3cold_d1_d2, true, pm::d3hot},
		{R::value, 3, 0x11, true, pm::d3cold}, // "_S3D" 3 without "_PR3"
		{R::value, 1, no_d3cold_d1_d2, false, 0},
	};
	for (const Case &c : cases) {
		const pm::StateResult r = pm::sleep_d_min(c.read, c.value, c.valid);
		EXPECT_EQ(r.ok, c.ok) << c.value;
		if (c.ok) {
			EXPECT_EQ(r.state, c.state) << c.value;
		}
	}
}

TEST(acpi_device_pm_rules, wake_d_max_from_sxw)
{
	using R = pm::MethodRead;
	// Missing "_S3W" with wake-up wanted: d_max is d_min.
	EXPECT_EQ(pm::wake_d_max(R::missing, 0, all_states, pm::d2, true).state, pm::d2);
	// Missing "_S0W": D3cold stays.
	EXPECT_EQ(pm::wake_d_max(R::missing, 0, all_states, pm::d0, false).state, pm::d3cold);
	EXPECT_EQ(pm::wake_d_max(R::value, 1, all_states, pm::d2, true).state, pm::d2);
	EXPECT_EQ(pm::wake_d_max(R::value, 3, all_states, pm::d0, true).state, pm::d3hot);
	EXPECT_EQ(pm::wake_d_max(R::value, 2, no_d3cold_d1_d2, pm::d0, true).state, pm::d3cold);
	EXPECT_FALSE(pm::wake_d_max(R::value, 9, all_states, pm::d0, true).ok);
	EXPECT_FALSE(pm::wake_d_max(R::failed, 0, all_states, pm::d0, true).ok);
}

TEST(acpi_device_pm_rules, chosen_sleep_state)
{
	EXPECT_EQ(pm::choose_sleep_state(pm::d0, pm::d3cold, pm::d3cold, all_states), pm::d3cold);
	EXPECT_EQ(pm::choose_sleep_state(pm::d0, pm::d2, pm::d3hot, all_states), pm::d2);
	// Limited by the caller: the deepest valid state under its limit.
	EXPECT_EQ(pm::choose_sleep_state(pm::d0, pm::d3cold, pm::d2, no_d3cold_d1_d2), pm::d0);
	EXPECT_EQ(pm::choose_sleep_state(pm::d0, pm::d3cold, pm::d3hot, no_d3cold_d1_d2), pm::d3hot);
	EXPECT_EQ(pm::choose_sleep_state(pm::d1, pm::d3cold, pm::d2, 0x03), pm::d1);
}

// The lists of D0..D3hot: empty, all on, or some off.
struct Lists {
	std::vector<pw::ListState> states;
	std::vector<int> read;
	pw::InferredState infer()
	{
		return pw::inferred_state([this](int s) {
			read.push_back(s);
			return states[static_cast<size_t>(s)];
		});
	}
};

TEST(acpi_power_rules, inferred_state_of_the_lists)
{
	constexpr pw::ListState empty{0, true, false}, on{0, false, true}, off{0, false, false};
	Lists d1_on{{empty, on, off, off}, {}};
	EXPECT_EQ(d1_on.infer().state, 1); // D0 empty, D1 all on
	EXPECT_EQ(d1_on.read, (std::vector<int>{0, 1}));
	Lists none{{off, empty, off, off}, {}};
	EXPECT_EQ(none.infer().state, pw::d3cold);
	Lists d0{{on, on, off, off}, {}};
	EXPECT_EQ(d0.infer().state, pw::d0);
	Lists broken{{off, {-19, false, false}, on, on}, {}};
	EXPECT_EQ(broken.infer().error, -19);
	EXPECT_EQ(broken.read, (std::vector<int>{0, 1}));
}

TEST(acpi_power_rules, equal_orders_keep_the_package_order)
{
	EXPECT_TRUE(pw::goes_before(1, 2));
	EXPECT_FALSE(pw::goes_before(2, 2));
	EXPECT_FALSE(pw::goes_before(3, 2));
}

} // namespace
