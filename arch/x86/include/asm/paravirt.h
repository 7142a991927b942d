// Paravirtual operation tables: native values unless a hypervisor's guest
// support replaces them at boot.
#pragma once

struct pv_info {
	unsigned int kernel_rpl;
	int shared_kernel_pmd;
	int paravirt_enabled;
	const char *name;
};

extern "C" struct pv_info pv_info;

static inline bool paravirt_enabled() { return pv_info.paravirt_enabled != 0; }
