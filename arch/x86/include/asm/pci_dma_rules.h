// The DMA back end's pure rules: the "iommu=" option words, the order of
// the IOMMU detection table (each entry after the one it depends on) and
// its consistency report, and the mask checks every back end shares.
#pragma once

#include <varno/types.h>

extern "C" {
// One IOMMU detection entry, collected by the linker from every back end.
// `depend` names the `detect` of the entry that must run first.
struct iommu_table_entry {
	int (*detect)(void);
	int (*depend)(void);
	void (*early_init)(void);
	void (*late_init)(void);
	u32 flags;
};
}

// Stop the walk once this entry has found its hardware.
inline constexpr u32 IOMMU_FINISH_IF_DETECTED = 1u << 0;
// Set by the walk: this entry found its hardware.
inline constexpr u32 IOMMU_DETECTED = 1u << 1;

namespace pci_dma_rules {

// The switches the "iommu=" words set; the kernel binds them to its
// globals, a test to its own.
struct IommuSwitches {
	int &no_iommu;
	int &force_iommu;
	int &iommu_merge;
	int &panic_on_overflow;
	int &iommu_sac_force;
	int &forbid_dac;
	int &iommu_pass_through;
	int &swiotlb;
	int &use_calgary;
};

template <size_t N> constexpr bool starts_with(const char *p, const char (&word)[N])
{
	for (size_t i = 0; i + 1 < N; i++)
		if (p[i] != word[i])
			return false;
	return true;
}

// The "iommu=" value: a comma-separated list, each item compared by
// prefix against every word, so one item may set several switches
// ("forcesac" also says "force"). Every item also goes to the GART's own
// parser. -22 without a value; "usedac" ends the list at once with 1.
template <typename GartParse>
int parse_iommu_option(const char *p, const IommuSwitches &s, GartParse gart_parse)
{
	s.iommu_merge = 1;
	if (!p)
		return -22;
	while (*p) {
		if (starts_with(p, "off"))
			s.no_iommu = 1;
		if (starts_with(p, "force"))
			s.force_iommu = 1;
		if (starts_with(p, "noforce")) {
			s.iommu_merge = 0;
			s.force_iommu = 0;
		}
		if (starts_with(p, "biomerge")) {
			s.iommu_merge = 1;
			s.force_iommu = 1;
		}
		if (starts_with(p, "panic"))
			s.panic_on_overflow = 1;
		if (starts_with(p, "nopanic"))
			s.panic_on_overflow = 0;
		if (starts_with(p, "merge")) {
			s.iommu_merge = 1;
			s.force_iommu = 1;
		}
		if (starts_with(p, "nomerge"))
			s.iommu_merge = 0;
		if (starts_with(p, "forcesac"))
			s.iommu_sac_force = 1;
		if (starts_with(p, "allowdac"))
			s.forbid_dac = 0;
		if (starts_with(p, "nodac"))
			s.forbid_dac = 1;
		if (starts_with(p, "usedac")) {
			s.forbid_dac = -1;
			return 1;
		}
		if (starts_with(p, "soft"))
			s.swiotlb = 1;
		if (starts_with(p, "pt"))
			s.iommu_pass_through = 1;
		gart_parse(p);
		if (starts_with(p, "calgary"))
			s.use_calgary = 1;
		while (*p && *p != ',')
			p++;
		if (*p == ',')
			p++;
	}
	return 0;
}

// The entry whose `detect` is q's dependency, first match from the start.
inline iommu_table_entry *find_dependents_of(iommu_table_entry *start, iommu_table_entry *finish,
					     const iommu_table_entry *q)
{
	if (!q || !q->depend)
		return nullptr;
	for (iommu_table_entry *p = start; p < finish; p++)
		if (p->detect == q->depend)
			return p;
	return nullptr;
}

// Moves each entry's dependency in front of it. A table whose entries
// depend on each other round a cycle would swap without end: the swaps at
// one position are bounded by the table's length, which no acyclic table
// reaches.
inline void sort_iommu_table(iommu_table_entry *start, iommu_table_entry *finish)
{
	const long entries = finish - start;
	for (iommu_table_entry *p = start; p < finish; p++) {
		for (long swaps = 0; swaps < entries; swaps++) {
			iommu_table_entry *q = find_dependents_of(start, finish, p);
			if (!q || q <= p)
				break;
			const iommu_table_entry tmp = *q;
			*q = *p;
			*p = tmp;
		}
	}
}

// Reports (and breaks) an entry whose dependency depends back on it, then
// any entry whose dependency still lies after it. Report has
// cyclic(detect, depend) and order(dependency's detect, entry's detect).
template <typename Report>
void check_iommu_entries(iommu_table_entry *start, iommu_table_entry *finish, Report &&report)
{
	for (iommu_table_entry *p = start; p < finish; p++) {
		iommu_table_entry *q = find_dependents_of(start, finish, p);
		iommu_table_entry *x = find_dependents_of(start, finish, q);
		if (q && x == p) {
			report.cyclic(p->detect, q->detect);
			p->depend = nullptr;
		}
	}
	for (iommu_table_entry *p = start; p < finish; p++) {
		iommu_table_entry *q = find_dependents_of(p, finish, p);
		if (q && q > p)
			report.order(q->detect, p->detect);
	}
}

// What the generic mask check says, for a back end without its own.
enum class MaskCheck {
	Usable,
	DacForbidden, // above 32 bits while DAC is forbidden
	BackendDecides,
	BelowIsa,     // narrower than the 24 bits of ISA DMA
	ForceSac,     // wide mask refused while single-address cycles are forced
};

constexpr MaskCheck check_dma_mask(u64 mask, int forbid_dac, bool backend_checks,
				   int iommu_sac_force)
{
	if (mask > 0xffffffffULL && forbid_dac > 0)
		return MaskCheck::DacForbidden;
	if (backend_checks)
		return MaskCheck::BackendDecides;
	if (mask < 0xffffffULL)
		return MaskCheck::BelowIsa;
	if (iommu_sac_force && mask >= 0xffffffffffULL)
		return MaskCheck::ForceSac;
	return MaskCheck::Usable;
}

// Whether [bus, bus + size) lies within the mask.
constexpr bool dma_range_fits(u64 bus, u64 size, u64 mask) { return bus + size - 1 <= mask; }

// An overflow is reported only for masks of 32 bits or more: narrower
// ones are expected to miss.
constexpr bool overflow_is_reported(u64 mask) { return mask >= 0xffffffffULL; }

// The memory above 4 GiB a 32-bit device cannot reach.
inline constexpr unsigned long MAX_DMA32_PFN = 0x100000;
constexpr bool memory_above_4g(unsigned long max_pfn) { return max_pfn > MAX_DMA32_PFN; }

} // namespace pci_dma_rules
