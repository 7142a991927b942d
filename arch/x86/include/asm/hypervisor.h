// Hypervisor detection: each known hypervisor says whether the kernel runs
// under it, the most specific answer is kept, and the chosen one adjusts
// processor features and platform hooks at set-up.
#pragma once

#include <varno/types.h>

struct cpuinfo_x86;
struct clocksource;
struct pt_regs;
struct pv_irq_ops;
struct pv_init_ops;

struct hypervisor_x86 {
	const char *name;
	// The priority of this hypervisor; 0 when not running under it.
	u32 (*detect)(void);
	void (*set_cpu_features)(struct cpuinfo_x86 *c);
	void (*init_platform)(void);
	bool (*x2apic_available)(void);
};

// Every read of a hypervisor's interfaces, and the one kernel service
// whose effect must not outlive a test, go through this table. It holds the
// processor's own instructions; in-kernel tests put a stand-in hypervisor
// behind it and restore it afterwards.
struct hypervisor_access {
	void (*cpuid)(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
	// The VMware backdoor: command in, the four result registers out.
	void (*vmware_backdoor)(u32 command, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
	// 0, or -EIO when the access faults.
	int (*read_msr)(u32 msr, u64 *value);
	int (*write_msr)(u32 msr, u64 value);
	int (*register_clocksource)(struct clocksource *cs, u32 hz);
	// Early PCI configuration reads and the mapping of a controller's
	// registers, for the vSMP controller.
	u32 (*read_pci_config)(u8 bus, u8 slot, u8 func, u8 offset);
	void *(*map_registers)(u64 phys, unsigned long size);
	void (*unmap_registers)(void *addr, unsigned long size);
};

// Hyper-V's published features and hints.
struct ms_hyperv_info {
	u32 features;
	u32 hints;
};

extern "C" {
extern struct hypervisor_access hypervisor_access;

extern const struct hypervisor_x86 *x86_hyper;
extern const struct hypervisor_x86 x86_hyper_vmware;
extern const struct hypervisor_x86 x86_hyper_ms_hyperv;
extern const struct hypervisor_x86 x86_hyper_kvm;
extern const struct hypervisor_x86 x86_hyper_xen_hvm;
extern struct ms_hyperv_info ms_hyperv;

// Once at set-up, after the firmware tables are read.
void init_hypervisor_platform(void);
// From identify_cpu: the chosen hypervisor's feature adjustments.
void init_hypervisor(struct cpuinfo_x86 *c);
bool hypervisor_x2apic_available(void);

// Hyper-V's VMBus interrupt on HYPERVISOR_CALLBACK_VECTOR.
void hv_setup_vmbus_irq(void (*handler)(void));
void hv_remove_vmbus_irq(void);
void hyperv_vector_handler(struct pt_regs *regs);
void hyperv_callback_vector(void);

// vSMP: machines of several boards joined by a vSMP controller.
// is_vsmp is -1 until probed, then 0 or 1.
extern int is_vsmp;
extern int irq_routing_comply;
void vsmp_init(void);
int is_vsmp_box(void);
// The vSMP interrupt-flag operations, which treat the alignment-check
// flag as the interrupt mask, and the patcher that calls them directly.
unsigned long vsmp_save_fl(void);
void vsmp_restore_fl(unsigned long flags);
void vsmp_irq_disable(void);
void vsmp_irq_enable(void);
unsigned int vsmp_patch(u8 type, u16 clobbers, void *ibuf, unsigned long addr, unsigned int len);
// Installs them in the given tables (the live ones at set-up).
void vsmp_set_irq_ops(struct pv_irq_ops *irq, struct pv_init_ops *init);
}
