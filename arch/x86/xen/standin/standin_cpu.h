// What the stand-in hypervisor (the model the kernel runs over under QEMU)
// keeps of the guest's CPU requests, for the in-kernel tests: each handler
// of standin_cpu.cpp records its last request and counts them.
#pragma once

#include <varno/types.h>
#include <varno/xen/interface/vcpu.h>

inline constexpr unsigned int XEN_STANDIN_TRAPS = 257;
inline constexpr unsigned int XEN_STANDIN_GDT_FRAMES = 16;
inline constexpr unsigned int XEN_STANDIN_VCPUS = 64;

struct xen_standin_cpu_record {
	// set_trap_table: the entries before the terminator.
	unsigned int trap_tables;
	unsigned int trap_count;
	struct trap_info traps[XEN_STANDIN_TRAPS];
	// set_gdt
	unsigned int gdts;
	unsigned long gdt_frames[XEN_STANDIN_GDT_FRAMES];
	unsigned long gdt_entries;
	// stack_switch
	unsigned int stack_switches;
	unsigned long kernel_ss, kernel_sp;
	// fpu_taskswitch
	unsigned int fpu_taskswitches;
	int fpu_ts;
	// update_descriptor (performed: the descriptor is written)
	unsigned int descriptors;
	u64 descriptor_ma, descriptor;
	// set_segment_base (recorded only: the kernel's own bases stay)
	unsigned int segment_bases;
	int segment_reg;
	unsigned long segment_value;
	// set_debugreg / get_debugreg
	unsigned long debugreg[8];
	// callback_op register
	unsigned long callbacks[16];
	unsigned int callback_flags[16];
	// vcpu_op
	unsigned int downs, ups, initialises;
	unsigned int last_vcpu;
	bool initialised[XEN_STANDIN_VCPUS];
	struct vcpu_guest_context context; // the last initialise
	// iret: the flags word of the last return through the hypercall.
	unsigned int irets;
	u64 iret_flags;
};

// A test's capture of the next iret: the six words of the hypervisor's
// frame are copied to `frame`, and instead of returning through the frame
// the stand-in resumes at `resume_ip` with the stack `resume_sp`. Armed by
// a non-zero resume_ip; the capture disarms it.
struct xen_standin_iret_capture {
	u64 resume_ip;
	u64 resume_sp;
	u64 frame[6];
};

extern "C" {
extern struct xen_standin_cpu_record xen_standin_cpu;
extern struct xen_standin_iret_capture xen_standin_iret_capture;
// Clears the record (the debug registers too).
void xen_standin_cpu_reset(void);
// The iret slot's target (assembly): returns through the frame on the
// stack to kernel mode, or hands it to an armed capture.
void xen_standin_iret(void);
}
