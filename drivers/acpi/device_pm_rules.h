// The arithmetic of ACPI device power states: reading a state from power
// resources and "_PSC", the checks and steps of a state change, and the
// choice of the low-power state for a system sleep state or for run-time
// idle from "_SxD" and "_SxW". Valid states are given as a bit mask (bit
// n: Dn is valid, bit 4: D3cold). Freestanding, so that the host tests run
// the routines the kernel runs.
#pragma once

namespace acpi_device_pm_rules {

constexpr int d0 = 0, d1 = 1, d2 = 2, d3hot = 3, d3cold = 4;
constexpr int unknown = 0xff;

constexpr bool is_valid(unsigned int valid_mask, int state)
{
	return state >= d0 && state <= d3cold && (valid_mask & (1u << state));
}

// The state read from the power resources (resource_state, unknown when
// the device has none) and "_PSC" (when has_psc): a "_PSC" value deeper
// than the resource state and at most D3hot replaces it; with no state
// from resources, values up to D2 stand as they are and any higher one
// reads as D3cold.
constexpr int combine_power_state(int resource_state, bool has_psc, unsigned long long psc)
{
	int result = resource_state;
	if (!has_psc)
		return result;
	if (result != unknown && psc > static_cast<unsigned long long>(result) && psc <= d3hot)
		result = static_cast<int>(psc);
	if (result == unknown)
		result = psc <= d2 ? static_cast<int>(psc) : d3cold;
	return result;
}

// Why a state change is refused (after the arguments were found sound).
enum class Refusal {
	none,
	not_supported, // the target state is not valid
	parent,	       // shallower than the parent
	from_d3,       // a non-D0 state entered from D3hot or D3cold
};

struct SetPowerPlan {
	Refusal refusal;
	int first_target; // reached with resources and the state's method
	bool cut_power;	  // then D3cold: the D3hot resources go off
};

// The plan of a change from current to target (both D0..D3cold, not
// equal). parent_state is only looked at with check_parent; a parent
// whose state is not known (one whose power is not managed, or not read
// yet) sets no bound.
constexpr SetPowerPlan plan_set_power(int current, int target, unsigned int valid_mask, bool d3cold_os_accessible,
				      bool check_parent, int parent_state)
{
	if (!is_valid(valid_mask, target))
		return {Refusal::not_supported, target, false};
	if (check_parent && parent_state != unknown && target < parent_state)
		return {Refusal::parent, target, false};
	int first = target;
	bool cut = false;
	if (target == d3cold && d3cold_os_accessible) {
		first = d3hot;
		cut = true;
	}
	if (current >= d3hot && current <= d3cold && first < current && first != d0)
		return {Refusal::from_d3, first, false};
	return {Refusal::none, first, cut};
}

// How an "_SxD" or "_SxW" method evaluated.
enum class MethodRead {
	missing,
	failed,
	value,
};

struct StateResult {
	bool ok; // false: no usable data (-ENODATA)
	int state;
};

// d_min for a sleep state from its "_SxD": missing keeps D0; a value that
// is no state fails; a state that is not valid reads as D3cold when it is
// D3hot (older firmware returns 3 for both) and fails otherwise.
constexpr StateResult sleep_d_min(MethodRead read, unsigned long long value, unsigned int valid_mask)
{
	switch (read) {
	case MethodRead::missing:
		return {true, d0};
	case MethodRead::failed:
		return {false, d0};
	case MethodRead::value:
		break;
	}
	if (value > d3cold)
		return {false, d0};
	const int state = static_cast<int>(value);
	if (!is_valid(valid_mask, state)) {
		if (state == d3hot)
			return {true, d3cold};
		return {false, d0};
	}
	return {true, state};
}

// d_max when wake-up is wanted, from "_SxW": missing gives d_min for a
// sleep state and keeps D3cold for the working state; a value up to
// D3cold (one not valid counts as D3cold) gives the deeper of it and
// d_min; anything else fails.
constexpr StateResult wake_d_max(MethodRead read, unsigned long long value, unsigned int valid_mask, int d_min,
				 bool sleep_state)
{
	switch (read) {
	case MethodRead::missing:
		return {true, sleep_state ? d_min : d3cold};
	case MethodRead::failed:
		return {false, d0};
	case MethodRead::value:
		break;
	}
	if (value > d3cold)
		return {false, d0};
	int state = static_cast<int>(value);
	if (!is_valid(valid_mask, state))
		state = d3cold;
	return {true, state > d_min ? state : d_min};
}

// The state a device goes to: d_max when the caller allows it; when d_max
// is deeper than d_max_in, the deepest valid state from d_max_in up to
// (not including) d_min, or d_min when there is none. The caller has
// refused a d_max_in shallower than d_min.
constexpr int choose_sleep_state(int d_min, int d_max, int d_max_in, unsigned int valid_mask)
{
	if (d_max <= d_max_in)
		return d_max;
	for (int state = d_max_in; state > d_min; state--)
		if (is_valid(valid_mask, state))
			return state;
	return d_min;
}

} // namespace acpi_device_pm_rules
