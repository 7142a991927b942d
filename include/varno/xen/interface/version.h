// The hypervisor's version and build information (xen_version hypercall):
// sub-commands and the records they fill.
#pragma once

#include <varno/types.h>

// Result: major version in bits 31..16, minor in bits 15..0.
inline constexpr int XENVER_version = 0;
inline constexpr int XENVER_extraversion = 1;
inline constexpr int XENVER_compile_info = 2;
inline constexpr int XENVER_capabilities = 3;
inline constexpr int XENVER_changeset = 4;
inline constexpr int XENVER_platform_parameters = 5;
inline constexpr int XENVER_get_features = 6;
// Result: the page size.
inline constexpr int XENVER_pagesize = 7;
inline constexpr int XENVER_guest_handle = 8;
inline constexpr int XENVER_commandline = 9;

inline constexpr size_t XEN_EXTRAVERSION_LEN = 16;
typedef char xen_extraversion_t[XEN_EXTRAVERSION_LEN];

struct xen_compile_info {
	char compiler[64];
	char compile_by[16];
	char compile_domain[32];
	char compile_date[32];
};
static_assert(sizeof(xen_compile_info) == 144);
static_assert(__builtin_offsetof(xen_compile_info, compile_by) == 64);
static_assert(__builtin_offsetof(xen_compile_info, compile_domain) == 80);
static_assert(__builtin_offsetof(xen_compile_info, compile_date) == 112);

inline constexpr size_t XEN_CAPABILITIES_INFO_LEN = 1024;
typedef char xen_capabilities_info_t[XEN_CAPABILITIES_INFO_LEN];

inline constexpr size_t XEN_CHANGESET_INFO_LEN = 64;
typedef char xen_changeset_info_t[XEN_CHANGESET_INFO_LEN];

struct xen_platform_parameters {
	u64 virt_start;
};
static_assert(sizeof(xen_platform_parameters) == 8);

// submap_idx in: which 32 feature bits; submap out.
struct xen_feature_info {
	u32 submap_idx;
	u32 submap;
};
static_assert(sizeof(xen_feature_info) == 8);
static_assert(__builtin_offsetof(xen_feature_info, submap) == 4);

// The domain's handle: its UUID.
inline constexpr size_t XEN_DOMAIN_HANDLE_LEN = 16;
typedef u8 xen_domain_handle_t[XEN_DOMAIN_HANDLE_LEN];

inline constexpr size_t XEN_COMMANDLINE_LEN = 1024;
typedef char xen_commandline_t[XEN_COMMANDLINE_LEN];
