// The GART IOMMU's words of the "iommu=" option: one item, an optional
// leading byte count for the IOMMU area, then prefix-matched words.
#pragma once

#include <asm/pci_dma_rules.h>
#include <varno/types.h>

namespace gart_rules {

struct GartSwitches {
	unsigned long &iommu_size;
	int &iommu_fullflush;
	int &no_agp;
	int &fix_aperture;
	int &gart_iommu_aperture_allowed;
	int &fallback_aper_force;
	int &fallback_aper_order;
};

// parse_number(p, &end) reads an unsigned number at p (any base the
// kernel's number parser takes) and sets end past it.
template <typename ParseNumber>
void parse_gart_option(const char *p, const GartSwitches &s, ParseNumber parse_number)
{
	using pci_dma_rules::starts_with;
	if (*p >= '0' && *p <= '9') {
		const char *end = p;
		const unsigned long long n = parse_number(p, &end);
		if (end > p) {
			s.iommu_size = static_cast<unsigned long>(n);
			p = end;
		}
	}
	if (starts_with(p, "fullflush"))
		s.iommu_fullflush = 1;
	if (starts_with(p, "nofullflush"))
		s.iommu_fullflush = 0;
	if (starts_with(p, "noagp"))
		s.no_agp = 1;
	if (starts_with(p, "noaperture"))
		s.fix_aperture = 0;
	// "force" also says the aperture may stay where a quirk would drop it.
	if (starts_with(p, "force"))
		s.gart_iommu_aperture_allowed = 1;
	if (starts_with(p, "allowed"))
		s.gart_iommu_aperture_allowed = 1;
	if (starts_with(p, "memaper")) {
		s.fallback_aper_force = 1;
		p += sizeof("memaper") - 1;
		if (*p == '=') {
			p++;
			const char *end = p;
			const unsigned long long n = parse_number(p, &end);
			if (end > p)
				s.fallback_aper_order = static_cast<int>(n);
		}
	}
}

} // namespace gart_rules
