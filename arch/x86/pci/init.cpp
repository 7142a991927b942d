// The choice of configuration mechanism at the "arch" level: a working
// port mechanism serves the first 256 bytes of segment 0, MMCONFIG (when
// the early set-up finds usable windows) the extended registers and the
// other segments, and every access where no port mechanism answers.
#include <asm/pci-direct.h>
#include <asm/pci_x86.h>
#include <asm/x86_init.h>
#include <varno/dmi.h>
#include <varno/init.h>
#include <varno/printk.h>

// The machine tables of the x86 set-up (arch/x86/pci/common.cpp): the
// breadth-first sort and scan rules, and the machines that may skip ISA
// alignment.
extern "C" {
extern const struct dmi_system_id pciprobe_dmi_table[];
extern const struct dmi_system_id can_skip_pciprobe_dmi_table[];
}

static int __init pci_arch_init(void)
{
	const int type = pci_direct_probe();
	if (!(pci_probe & PCI_PROBE_NOEARLY))
		pci_mmcfg_early_init();
	// A platform that takes configuration access over (a hypervisor)
	// answers 0: neither the port mechanism nor the machine tables apply.
	if (x86_init.pci.arch_init && !x86_init.pci.arch_init())
		return 0;
	pci_direct_init(type);
	if (!raw_pci_ops && !raw_pci_ext_ops)
		printk(KERN_ERR "PCI: Fatal: No config space access function found\n");
	dmi_check_system(pciprobe_dmi_table);
	dmi_check_system(can_skip_pciprobe_dmi_table);
	return 0;
}
arch_initcall(pci_arch_init);
