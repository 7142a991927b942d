// Mobile IPv6 route optimisation's start-up and tear-down: its two
// transform types and the raw Mobility Header filter.
#pragma once

extern "C" {
int mip6_init(void);
void mip6_fini(void);
}
