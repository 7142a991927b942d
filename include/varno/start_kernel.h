// The generic start-up sequence, entered once from the architecture's entry
// code, and the banner it prints first.
#pragma once

extern "C" {
void start_kernel(void);
extern const char varno_banner[];
}
