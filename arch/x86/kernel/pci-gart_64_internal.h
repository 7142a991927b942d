// The GART IOMMU's allocator and resume state, for its own tests: the
// kernel reaches them only through the mapping operations and resume.
#pragma once

#include <asm/gart_rules.h>
#include <varno/spinlock.h>

namespace gart_internal {

// Under iommu_bitmap_lock with interrupts off.
extern gart_rules::AllocState alloc_state;
extern spinlock_t iommu_bitmap_lock;

// What set_up_gart_resume recorded: the aperture the start-up programmed
// into the northbridges, to be written again on resume.
struct ResumeState {
	bool fix_up_north_bridges;
	u32 aperture_order;
	u32 aperture_alloc;
};
extern ResumeState resume_state;

} // namespace gart_internal
