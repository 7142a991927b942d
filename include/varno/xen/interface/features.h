// The hypervisor's feature bits (xen_version get_features, submap 0).
#pragma once

inline constexpr unsigned int XENFEAT_writable_page_tables = 0;
inline constexpr unsigned int XENFEAT_writable_descriptor_tables = 1;
inline constexpr unsigned int XENFEAT_auto_translated_physmap = 2;
inline constexpr unsigned int XENFEAT_supervisor_mode_kernel = 3;
inline constexpr unsigned int XENFEAT_pae_pgdir_above_4gb = 4;
inline constexpr unsigned int XENFEAT_mmu_pt_update_preserve_ad = 5;
inline constexpr unsigned int XENFEAT_highmem_assist = 6;
inline constexpr unsigned int XENFEAT_gnttab_map_avail_bits = 7;
inline constexpr unsigned int XENFEAT_hvm_callback_vector = 8;
inline constexpr unsigned int XENFEAT_hvm_safe_pvclock = 9;
inline constexpr unsigned int XENFEAT_hvm_pirqs = 10;
inline constexpr unsigned int XENFEAT_dom0 = 11;

// Submaps of 32 bits each that this kernel reads.
inline constexpr unsigned int XENFEAT_NR_SUBMAPS = 1;
