// Interrupt remapping: what chipset quirks report about it.
#pragma once

extern "C" {
// Set for chipsets with a remapping erratum: remapping is never enabled.
extern int irq_remap_broken;
void set_irq_remapping_broken(void);
}
