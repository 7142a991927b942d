// Thermal monitoring decisions over plain values: whether a CPU's thermal
// interrupt is the firmware's or already set up, which thermal monitor is
// in use, what the interrupt-control registers get, and the rate limit of
// throttling reports and threshold notifications. The kernel and the host
// tests call these.
#pragma once

#include <varno/jiffies.h>
#include <varno/types.h>

namespace therm_throt_rules {

// Status bits of the core (0x19c) and package (0x1b1) thermal status.
inline constexpr u64 THERM_STATUS_PROCHOT = 1ull << 0;
inline constexpr u64 THERM_LOG_THRESHOLD0 = 1ull << 7;
inline constexpr u64 THERM_LOG_THRESHOLD1 = 1ull << 9;
inline constexpr u64 THERM_STATUS_POWER_LIMIT = 1ull << 10;
// Interrupt control (0x19b, 0x1b2): high and low temperature, power limit.
inline constexpr u64 THERM_INT_HIGH_ENABLE = 1ull << 0;
inline constexpr u64 THERM_INT_LOW_ENABLE = 1ull << 1;
inline constexpr u64 THERM_INT_PLN_ENABLE = 1ull << 24;
// MISC_ENABLE's thermal monitor bits, and THERM2_CTL's TM select.
inline constexpr u64 MISC_ENABLE_TM1 = 1ull << 3;
inline constexpr u64 MISC_ENABLE_TM2 = 1ull << 13;
inline constexpr u64 THERM2_CTL_TM_SELECT = 1ull << 16;
// The APIC thermal LVT: vector, delivery mode (0x200 is SMI), mask.
inline constexpr u32 LVT_VECTOR_MASK = 0xff;
inline constexpr u32 LVT_DELIVERY_MODE_MASK = 0x700;
inline constexpr u32 LVT_DM_SMI = 0x200;
inline constexpr u32 LVT_MASKED = 0x10000;

// The quiet period between reports: 300 seconds at 250 ticks a second.
inline constexpr unsigned long CHECK_INTERVAL = 75000;

// One condition's rate-limit state.
struct _thermal_state {
	bool new_event;		  // active at the last interrupt
	int event;
	unsigned long next_check; // jiffies: end of the quiet period
	unsigned long count;	  // interrupts with the condition active
	unsigned long last_count; // count when last reported
};

// What the set-up of a CPU's thermal interrupt does, given MISC_ENABLE
// and the thermal LVT the firmware left.
enum class ThermalSetup : int { firmware_smi, vector_installed, program };

constexpr ThermalSetup thermal_setup(u64 misc_enable, u32 lvt)
{
	if ((misc_enable & MISC_ENABLE_TM1) && (lvt & LVT_DM_SMI))
		return ThermalSetup::firmware_smi;
	if (lvt & LVT_VECTOR_MASK)
		return ThermalSetup::vector_installed;
	return ThermalSetup::program;
}

// A firmware LVT with another delivery mode than fixed is written back to
// every CPU: a secondary CPU's LVT is reset by its start-up.
constexpr bool restore_firmware_lvt(u32 lvt) { return (lvt & LVT_DELIVERY_MODE_MASK) != 0; }

// Whether TM2 is in use on a CPU with the tm2 feature: family 6 models 9
// and 13 select it in THERM2_CTL, the others in MISC_ENABLE.
constexpr bool tm2_in_use(unsigned int family, unsigned int model, u64 therm2_ctl, u64 misc_enable)
{
	if (family == 6 && (model == 9 || model == 13))
		return therm2_ctl & THERM2_CTL_TM_SELECT;
	return misc_enable & MISC_ENABLE_TM2;
}

// An interrupt-control register with the high and low temperature
// interrupts on and, on a CPU with power-limit notification, that
// interrupt as the "int_pln_enable" option asks.
constexpr u64 interrupt_control(u64 value, bool has_pln, bool int_pln_enable)
{
	value |= THERM_INT_HIGH_ENABLE | THERM_INT_LOW_ENABLE;
	if (has_pln)
		value = int_pln_enable ? value | THERM_INT_PLN_ENABLE : value & ~THERM_INT_PLN_ENABLE;
	return value;
}

// A throttling or power-limit condition seen at an interrupt at `now`.
// Counts it while active; says whether it is reported, and how.
enum class ThrottleReport : int { none, active, normal };

constexpr ThrottleReport throttle_step(_thermal_state &s, bool new_event, unsigned long now)
{
	const bool old_event = s.new_event;
	s.new_event = new_event;
	if (new_event)
		s.count++;
	if (time_before(now, s.next_check) && s.count != s.last_count)
		return ThrottleReport::none;
	s.next_check = now + CHECK_INTERVAL;
	s.last_count = s.count;
	if (new_event)
		return ThrottleReport::active;
	if (old_event)
		return ThrottleReport::normal;
	return ThrottleReport::none;
}

// A threshold notification is passed on at most once a quiet period.
constexpr bool thresh_event_valid(_thermal_state &s, unsigned long now)
{
	if (time_before(now, s.next_check))
		return false;
	s.next_check = now + CHECK_INTERVAL;
	return true;
}

} // namespace therm_throt_rules
