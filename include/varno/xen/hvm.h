// HVM parameters of a hardware-virtual Xen guest, read through hvm_op.
#pragma once

#include <asm/xen/hypercall.h>
#include <varno/types.h>
#include <varno/xen/interface/hvm_params.h>

// 0 and the value, or the hypervisor's negative error.
static inline int hvm_get_parameter(int idx, u64 *value)
{
	struct xen_hvm_param xhv = {DOMID_SELF, static_cast<u32>(idx), 0};
	const int r = HYPERVISOR_hvm_op(HVMOP_get_param, &xhv);
	if (r < 0)
		return r;
	*value = xhv.value;
	return r;
}

static inline int hvm_set_parameter(int idx, u64 value)
{
	struct xen_hvm_param xhv = {DOMID_SELF, static_cast<u32>(idx), value};
	return HYPERVISOR_hvm_op(HVMOP_set_param, &xhv);
}
