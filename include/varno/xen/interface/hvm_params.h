// HVM parameters (hvm_op get_param and set_param): values the hypervisor
// keeps per domain for a hardware-virtual guest.
#pragma once

#include <varno/types.h>

inline constexpr int HVMOP_set_param = 0;
inline constexpr int HVMOP_get_param = 1;
inline constexpr int HVMOP_pagetable_dying = 9;

struct xen_hvm_param {
	u16 domid; // DOMID_SELF
	u32 index;
	u64 value;
};
static_assert(sizeof(xen_hvm_param) == 16);
static_assert(__builtin_offsetof(xen_hvm_param, index) == 4);
static_assert(__builtin_offsetof(xen_hvm_param, value) == 8);

// How event notifications reach the guest: bits 63..56 the type, the rest
// its argument (for the vector type, the interrupt vector in bits 7..0).
inline constexpr unsigned int HVM_PARAM_CALLBACK_IRQ = 0;
inline constexpr u64 HVM_PARAM_CALLBACK_TYPE_GSI = 0;
inline constexpr u64 HVM_PARAM_CALLBACK_TYPE_PCI_INTX = 1;
inline constexpr u64 HVM_PARAM_CALLBACK_TYPE_VECTOR = 2;
inline constexpr unsigned int HVM_PARAM_CALLBACK_TYPE_SHIFT = 56;

inline constexpr unsigned int HVM_PARAM_STORE_PFN = 1;
inline constexpr unsigned int HVM_PARAM_STORE_EVTCHN = 2;
inline constexpr unsigned int HVM_PARAM_PAE_ENABLED = 4;
inline constexpr unsigned int HVM_PARAM_IOREQ_PFN = 5;
inline constexpr unsigned int HVM_PARAM_BUFIOREQ_PFN = 6;
inline constexpr unsigned int HVM_PARAM_TIMER_MODE = 10;
inline constexpr unsigned int HVM_PARAM_HPET_ENABLED = 11;
inline constexpr unsigned int HVM_PARAM_IDENT_PT = 12;
inline constexpr unsigned int HVM_PARAM_DM_DOMAIN = 13;
inline constexpr unsigned int HVM_PARAM_ACPI_S_STATE = 14;
inline constexpr unsigned int HVM_PARAM_VM86_TSS = 15;
inline constexpr unsigned int HVM_PARAM_VPT_ALIGN = 16;
inline constexpr unsigned int HVM_PARAM_CONSOLE_PFN = 17;
inline constexpr unsigned int HVM_PARAM_CONSOLE_EVTCHN = 18;
inline constexpr unsigned int HVM_NR_PARAMS = 20;
