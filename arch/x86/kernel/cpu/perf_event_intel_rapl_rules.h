// The RAPL energy PMU's pure rules: which counters a model has, how an
// event's config names one, the 32-bit wrap and the scaling of hardware
// energy units to 2^-32 Joules, and the polling period that keeps a wrap
// from being missed. Shared by the driver and its host tests.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace rapl {

// The energy domains: config 1-4, counter bits 0-3.
inline constexpr int RAPL_IDX_PP0_NRG_STAT = 0;  // all cores
inline constexpr int RAPL_IDX_PKG_NRG_STAT = 1;  // whole package
inline constexpr int RAPL_IDX_RAM_NRG_STAT = 2;  // DRAM
inline constexpr int RAPL_IDX_PP1_NRG_STAT = 3;  // graphics
inline constexpr int NR_RAPL_DOMAINS = 4;

inline constexpr u32 MSR_RAPL_POWER_UNIT = 0x606;
inline constexpr u32 MSR_PP0_ENERGY_STATUS = 0x639;
inline constexpr u32 MSR_PKG_ENERGY_STATUS = 0x611;
inline constexpr u32 MSR_DRAM_ENERGY_STATUS = 0x619;
inline constexpr u32 MSR_PP1_ENERGY_STATUS = 0x641;

// The energy-status register of counter bit idx.
constexpr u32 rapl_domain_msr(int idx)
{
	constexpr u32 msrs[NR_RAPL_DOMAINS] = {MSR_PP0_ENERGY_STATUS, MSR_PKG_ENERGY_STATUS, MSR_DRAM_ENERGY_STATUS,
					       MSR_PP1_ENERGY_STATUS};
	return msrs[idx];
}

inline constexpr unsigned int RAPL_CNTR_CLN = 0xb; // cores, package, graphics
inline constexpr unsigned int RAPL_CNTR_SRV = 0x7; // cores, package, DRAM
inline constexpr unsigned int RAPL_CNTR_HSW = 0xf; // all four

// The counters of a family-6 model; 0: no RAPL PMU.
constexpr unsigned int rapl_model_cntr_mask(unsigned int model)
{
	switch (model) {
	case 42: // Sandy Bridge
	case 58: // Ivy Bridge
		return RAPL_CNTR_CLN;
	case 45: // Sandy Bridge-EP
	case 62: // Ivy Bridge-EP
		return RAPL_CNTR_SRV;
	case 60: // Haswell
	case 69: // Haswell ULT
		return RAPL_CNTR_HSW;
	default:
		return 0;
	}
}

// The counter bit an event config names, or -EINVAL: config bits 0-7
// only, values 1-4, and a counter the model has.
constexpr int rapl_config_to_counter(u64 config, unsigned int cntr_mask)
{
	if (config & ~0xffULL)
		return -EINVAL;
	if (config < 1 || config > NR_RAPL_DOMAINS)
		return -EINVAL;
	const int bit = static_cast<int>(config) - 1;
	if (!(cntr_mask & (1U << bit)))
		return -EINVAL;
	return bit;
}

// The energy unit exponent (one count = 2^-unit Joules): bits 8-12 of
// the unit register.
constexpr int rapl_hw_unit(u64 power_unit_msr) { return static_cast<int>((power_unit_msr >> 8) & 0x1f); }

// The energy between two readings of a 32-bit counter, in 2^-32 Joules:
// the difference taken on 32 bits with sign extension (so a wrap between
// the readings still gives the true positive amount), shifted up by
// 32 - unit.
constexpr s64 rapl_scale_delta(u64 prev_raw, u64 new_raw, int hw_unit)
{
	constexpr int shift = 32;
	s64 delta = static_cast<s64>((new_raw << shift) - (prev_raw << shift));
	delta >>= shift;
	return static_cast<s64>(static_cast<u64>(delta) << (32 - hw_unit));
}

// The polling period in milliseconds: 5 x 2^(31 - unit), well within the
// time the counter takes to wrap at full power.
constexpr u64 rapl_timer_ms(int hw_unit) { return 5ULL << (31 - hw_unit); }

} // namespace rapl
