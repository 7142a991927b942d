// Congestion of the devices behind pages.
#pragma once

struct zone;

extern "C" {
// Sleeps up to timeout jiffies when writeback is congested; the time left.
long wait_iff_congested(struct zone *zone, int sync, long timeout);
}
