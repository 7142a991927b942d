// The pure rules of the power-supply class: the file name of each
// property, the texts of the text properties, and whether one supply
// feeds another. The class calls these; host tests check them.
#pragma once

#include <varno/types.h>

namespace power_supply_rules {

inline constexpr int property_count = 58;

inline constexpr const char *property_names[property_count] = {
	"status", "charge_type", "health", "present", "online", "authentic", "technology", "cycle_count",
	"voltage_max", "voltage_min", "voltage_max_design", "voltage_min_design", "voltage_now", "voltage_avg",
	"voltage_ocv", "current_max", "current_now", "current_avg", "power_now", "power_avg",
	"charge_full_design", "charge_empty_design", "charge_full", "charge_empty", "charge_now", "charge_avg",
	"charge_counter", "constant_charge_current", "constant_charge_current_max", "constant_charge_voltage",
	"constant_charge_voltage_max", "charge_control_limit", "charge_control_limit_max", "energy_full_design",
	"energy_empty_design", "energy_full", "energy_empty", "energy_now", "energy_avg", "capacity",
	"capacity_alert_min", "capacity_alert_max", "capacity_level", "temp", "temp_alert_min", "temp_alert_max",
	"temp_ambient", "temp_ambient_alert_min", "temp_ambient_alert_max", "time_to_empty_now",
	"time_to_empty_avg", "time_to_full_now", "time_to_full_avg", "type", "scope", "model_name",
	"manufacturer", "serial_number",
};

inline constexpr const char *status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
inline constexpr const char *charge_type_text[] = {"Unknown", "N/A", "Trickle", "Fast"};
inline constexpr const char *health_text[] = {"Unknown", "Good", "Overheat", "Dead", "Over voltage",
					      "Unspecified failure", "Cold", "Watchdog timer expire",
					      "Safety timer expire"};
inline constexpr const char *technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
inline constexpr const char *capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
inline constexpr const char *type_text[] = {"Unknown", "Battery", "UPS", "Mains", "USB", "USB_DCP", "USB_CDP", "USB_ACA"};
inline constexpr const char *scope_text[] = {"Unknown", "System", "Device"};

// Property numbers of the special kinds.
inline constexpr int prop_status = 0, prop_charge_type = 1, prop_health = 2, prop_technology = 6,
		     prop_capacity_level = 42, prop_type = 53, prop_scope = 54, prop_model_name = 55,
		     prop_serial_number = 57;

enum class ValueKind { integer, text, string };

constexpr ValueKind kind_of(int prop)
{
	switch (prop) {
	case prop_status:
	case prop_charge_type:
	case prop_health:
	case prop_technology:
	case prop_capacity_level:
	case prop_type:
	case prop_scope:
		return ValueKind::text;
	default:
		return prop >= prop_model_name && prop <= prop_serial_number ? ValueKind::string : ValueKind::integer;
	}
}

template <size_t N>
constexpr const char *pick(const char *const (&table)[N], int value)
{
	return value >= 0 && static_cast<size_t>(value) < N ? table[value] : nullptr;
}

// The text of a text property's value; null for a value outside its table
// (the class then shows the number) or a property that is not text.
constexpr const char *value_text(int prop, int value)
{
	switch (prop) {
	case prop_status:
		return pick(status_text, value);
	case prop_charge_type:
		return pick(charge_type_text, value);
	case prop_health:
		return pick(health_text, value);
	case prop_technology:
		return pick(technology_text, value);
	case prop_capacity_level:
		return pick(capacity_level_text, value);
	case prop_type:
		return pick(type_text, value);
	case prop_scope:
		return pick(scope_text, value);
	default:
		return nullptr;
	}
}

constexpr bool same_name(const char *a, const char *b)
{
	if (!a || !b)
		return false;
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

// Whether supply A feeds supply B: B's own list of suppliers decides when
// it has one, else A's list of the supplies it feeds. Missing names never
// match.
constexpr bool feeds(const char *a_name, char *const *a_supplied_to, size_t a_num_supplicants, const char *b_name,
		     char *const *b_supplied_from, size_t b_num_supplies)
{
	if (b_supplied_from) {
		for (size_t i = 0; i < b_num_supplies; i++)
			if (same_name(a_name, b_supplied_from[i]))
				return true;
		return false;
	}
	if (!a_supplied_to)
		return false;
	for (size_t i = 0; i < a_num_supplicants; i++)
		if (same_name(a_supplied_to[i], b_name))
			return true;
	return false;
}

} // namespace power_supply_rules
