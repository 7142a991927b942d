// Chipset quirks applied to bus 0 before the PCI subsystem exists.
#pragma once

extern "C" void early_quirks(void);
