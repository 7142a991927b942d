// The stand-in hypervisor's page-table calls (standin_mmu.cpp): what the
// guest asked of mmu_update, mmuext_op, update_va_mapping and vm_assist,
// kept for the tests, and the memory maps it answers. The stand-in is the
// hypervisor the kernel runs over under QEMU; nothing here is a feature.
#pragma once

#include <varno/types.h>

// One request the guest made.
enum class xen_standin_mmu_kind : u8 { mmu_update, mmuext_op, update_va_mapping, vm_assist };

struct xen_standin_mmu_request {
	enum xen_standin_mmu_kind kind;
	unsigned int call;  // number of the hypercall that carried it (from 1)
	unsigned int count; // requests that hypercall carried
	// mmu_update: machine address with command, value, domain.
	// mmuext_op: command, arg1, first word of the CPU mask (0 without).
	// update_va_mapping: address, value, flags.
	// vm_assist: command, type, 0.
	u64 a, b, c;
};

inline constexpr unsigned int XEN_STANDIN_MMU_LOG = 256;

extern "C" {
// Forgets the requests and the hypercall count.
void xen_standin_mmu_reset(void);
// Copies up to max requests in order into out; the number there are (at
// most XEN_STANDIN_MMU_LOG are kept).
unsigned int xen_standin_mmu_requests(struct xen_standin_mmu_request *out, unsigned int max);
// Hypercalls of the four kinds seen since the reset.
unsigned int xen_standin_mmu_calls(void);
// Makes the two memory-map requests answer -ENOSYS (a hypervisor without
// memory maps) while on.
void xen_standin_memory_map_enosys(bool on);
}
