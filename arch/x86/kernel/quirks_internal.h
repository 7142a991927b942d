// The chipset fix-ups' forced-HPET state, as their in-kernel tests see it.
#pragma once

#include <varno/types.h>

struct pci_dev;

// Which register turns a forced HPET on again after a suspend.
enum class ForceHpetResume : int { none = 0, old_ich = 1, ich = 2, vt8237 = 3, nvidia = 4, ati = 5 };

extern "C" {
void e6xx_force_enable_hpet(struct pci_dev *dev);
void old_ich_force_enable_hpet(struct pci_dev *dev);
void old_ich_force_enable_hpet_user(struct pci_dev *dev);
void ich_force_enable_hpet(struct pci_dev *dev);
void vt8237_force_enable_hpet(struct pci_dev *dev);
void nvidia_force_enable_hpet(struct pci_dev *dev);
void ati_force_enable_hpet(struct pci_dev *dev);
void force_disable_hpet_msi(struct pci_dev *dev);
void amd_disable_seq_and_redirect_scrub(struct pci_dev *dev);
void quirk_intel_irqbalance(struct pci_dev *dev);
void quirk_amd_nb_node(struct pci_dev *dev);

// The resume type and the device kept for resume.
ForceHpetResume force_hpet_resume_state(struct pci_dev **dev);
// Drops the forced-HPET state; only for tests, which force an HPET on a
// stand-in and must not leave it for the machine's own resume.
void force_hpet_forget(void);
}
