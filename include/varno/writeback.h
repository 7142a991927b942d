// Dirty-page accounting as the page allocator asks it.
#pragma once

struct zone;

extern "C" {
// Whether the zone is within its share of dirty pages.
bool zone_dirty_ok(struct zone *zone);
}
