// Processor microcode updates: the vendor-independent loader, its vendor
// drivers and the early hooks that run on each processor as it starts.
#pragma once

#include <asm/microcode_rules.h>
#include <varno/types.h>

struct device;
struct mutex;
struct subsys_interface;

// Per possible processor. Written on the processor itself or under
// microcode_mutex; the early hooks write it before the processor is
// online.
struct ucode_cpu_info {
	struct cpu_signature cpu_sig;
	int valid; // cpu_sig was collected
	void *mc;  // the vendor's selected patch, or null
};

// A vendor driver. apply_microcode and collect_cpu_info run on the
// processor they name.
struct microcode_ops {
	enum ucode_state (*request_microcode_user)(int cpu, const void __user *buf, size_t size);
	enum ucode_state (*request_microcode_fw)(int cpu, struct device *device, bool refresh_fw);
	void (*microcode_fini_cpu)(int cpu);
	int (*apply_microcode)(int cpu); // 0 or -1
	int (*collect_cpu_info)(int cpu, struct cpu_signature *csig);
};

extern "C" {
extern struct ucode_cpu_info ucode_cpu_info[];
extern bool dis_ucode_ldr;

// This processor's vendor from its CPUID leaf 0 string: X86_VENDOR_INTEL,
// X86_VENDOR_AMD or X86_VENDOR_UNKNOWN.
int x86_vendor(void);
// The family of this processor (CPUID leaf 1).
unsigned int x86_family(void);

// The vendor drivers' operations, and the drivers as the loader takes
// them: null when the boot processor is not theirs.
extern struct microcode_ops microcode_intel_ops;
extern struct microcode_ops microcode_amd_ops;
struct microcode_ops *init_intel_microcode(void);
struct microcode_ops *init_amd_microcode(void);
void exit_amd_microcode(void);
void exit_intel_microcode(void);

// Early loading: the boot processor from the 64-bit start-up code, each
// other processor from cpu_init, and the move of what the initial RAM
// disk held into kernel memory before that disk is freed (returns 0).
void load_ucode_bsp(void);
void load_ucode_ap(void);
int save_microcode_in_initrd(void);

void load_ucode_intel_bsp(void);
void load_ucode_intel_ap(void);
int save_microcode_in_initrd_intel(void);
void load_ucode_amd_bsp(void);
void load_ucode_amd_ap(void);
int save_microcode_in_initrd_amd(void);

// 0 for an Intel update (of as many bytes as its header says) that passes
// its integrity check, else -EINVAL or -EFAULT, printed when asked.
int microcode_sanity_check(void *mc, int print_err);
// Keeps an update for processors that start or resume later (Intel).
int save_mc_for_early(u8 *mc);
// The kept updates once they are in kernel memory, for the loader's
// tests: their count (0 before the initial RAM disk was saved), with
// room for MAX_UCODE_COUNT of them in list.
unsigned int intel_saved_updates(const u8 **list);

// The loader's state and entry points, for its tests.
extern struct microcode_ops *microcode_ops;
extern struct mutex microcode_mutex;
// The CPU-subsystem interface that adds and removes each processor's
// "microcode" group; its operations run with the hotplug hold-off and
// microcode_mutex held.
extern struct subsys_interface mc_cpu_interface;
int microcode_init(void);
void microcode_exit(void);
enum ucode_state load_microcode_amd(u8 family, const u8 *data, size_t size);
int __apply_microcode_amd(struct microcode_header_amd *mc_amd);
}
