// The GART IOMMU's boot switches: the size of its area in the aperture,
// whether every mapping flushes the GART, and whether the AGP driver may
// keep the aperture. The "iommu=" option hands each of its items here.
#include <asm/gart.h>
#include <asm/gart_rules.h>
#include <varno/init.h>
#include <varno/sprintf.h>

using namespace gart_rules;

extern "C" {

// Bytes of the aperture for the IOMMU; 0 lets the start-up choose.
unsigned long iommu_size;
// Flush the GART for every mapping, not only when the allocator wraps.
int iommu_fullflush = 1;
// Keep the aperture from the AGP driver.
int no_agp;

void __init gart_parse_options(char *p)
{
	const GartSwitches switches = {iommu_size,	   iommu_fullflush,
				       no_agp,		   fix_aperture,
				       gart_iommu_aperture_allowed, fallback_aper_force,
				       fallback_aper_order};
	parse_gart_option(p, switches, [](const char *s, const char **end) {
		char *e = const_cast<char *>(s);
		const unsigned long long n = simple_strtoull(s, &e, 0);
		*end = e;
		return n;
	});
}

} // extern "C"
