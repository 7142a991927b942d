// The records a Xen guest shares with the hypervisor: the start-of-day
// page of a paravirtual guest, the shared-info page, the per-vCPU
// information record and its registration, and the initial domain's
// console description. Layouts are the hypervisor's guest ABI (x86-64,
// little-endian); every offset is pinned below its record.
#pragma once

#include <asm/pvclock.h>
#include <varno/types.h>

// A guest frame number as the hypervisor's records carry it.
typedef unsigned long xen_pfn_t;

// vCPUs whose information record lives in the shared-info page.
inline constexpr unsigned int MAX_VIRT_CPUS = 32;
inline constexpr size_t MAX_GUEST_CMDLINE = 1024;

// Flags of start_info.
inline constexpr u32 SIF_PRIVILEGED = 1u << 0;
// This domain is the initial (control) domain.
inline constexpr u32 SIF_INITDOMAIN = 1u << 1;

// The paravirtual start-of-day page, handed over in RSI at the entry.
struct start_info {
	char magic[32];
	u64 nr_pages;	 // pages given to the guest
	u64 shared_info; // machine address of the shared-info page
	u32 flags;	 // SIF_*
	u32 pad0;
	xen_pfn_t store_mfn; // the store's ring frame
	u32 store_evtchn;
	u32 pad1;
	union {
		struct {
			xen_pfn_t mfn; // the console's ring frame
			u32 evtchn;
			u32 pad;
		} domU;
		struct {
			u32 info_off;  // offset of dom0_vga_console_info in this page
			u32 info_size; // its length in bytes
		} dom0;
	} console;
	unsigned long pt_base;	    // virtual address of the initial top-level table
	unsigned long nr_pt_frames; // frames of the initial page tables
	unsigned long mfn_list;	    // virtual address of the initial frame list
	unsigned long mod_start;    // virtual address of the initial RAM disk
	unsigned long mod_len;
	char cmd_line[MAX_GUEST_CMDLINE];
};
static_assert(__builtin_offsetof(start_info, nr_pages) == 32);
static_assert(__builtin_offsetof(start_info, shared_info) == 40);
static_assert(__builtin_offsetof(start_info, flags) == 48);
static_assert(__builtin_offsetof(start_info, store_mfn) == 56);
static_assert(__builtin_offsetof(start_info, store_evtchn) == 64);
static_assert(__builtin_offsetof(start_info, console.domU.mfn) == 72);
static_assert(__builtin_offsetof(start_info, console.domU.evtchn) == 80);
static_assert(__builtin_offsetof(start_info, console.dom0.info_off) == 72);
static_assert(__builtin_offsetof(start_info, console.dom0.info_size) == 76);
static_assert(__builtin_offsetof(start_info, pt_base) == 88);
static_assert(__builtin_offsetof(start_info, nr_pt_frames) == 96);
static_assert(__builtin_offsetof(start_info, mfn_list) == 104);
static_assert(__builtin_offsetof(start_info, mod_start) == 112);
static_assert(__builtin_offsetof(start_info, mod_len) == 120);
static_assert(__builtin_offsetof(start_info, cmd_line) == 128);
static_assert(sizeof(start_info) == 1152);

struct arch_vcpu_info {
	unsigned long cr2;
	unsigned long pad;
};
static_assert(sizeof(arch_vcpu_info) == 16);

// One vCPU's record. evtchn_upcall_mask non-zero masks event delivery:
// that is the guest's interrupt flag being off.
struct vcpu_info {
	u8 evtchn_upcall_pending;
	u8 evtchn_upcall_mask;
	u8 pad0[6];
	unsigned long evtchn_pending_sel; // one bit per word of evtchn_pending
	struct arch_vcpu_info arch;
	struct pvclock_vcpu_time_info time;
};
static_assert(__builtin_offsetof(vcpu_info, evtchn_upcall_pending) == 0);
static_assert(__builtin_offsetof(vcpu_info, evtchn_upcall_mask) == 1);
static_assert(__builtin_offsetof(vcpu_info, evtchn_pending_sel) == 8);
static_assert(__builtin_offsetof(vcpu_info, arch) == 16);
static_assert(__builtin_offsetof(vcpu_info, time) == 32);
static_assert(sizeof(vcpu_info) == 64);

struct arch_shared_info {
	unsigned long max_pfn;
	// Frame of the page that lists the frame-list pages of the
	// physical-to-machine map.
	xen_pfn_t pfn_to_mfn_frame_list_list;
	unsigned long nmi_reason;
};
static_assert(sizeof(arch_shared_info) == 24);

// The page the hypervisor shares with the guest.
struct shared_info {
	struct vcpu_info vcpu_info[MAX_VIRT_CPUS];
	unsigned long evtchn_pending[sizeof(unsigned long) * 8];
	unsigned long evtchn_mask[sizeof(unsigned long) * 8];
	// Wall clock at system time 0; the hypervisor changes it under
	// wc_version (odd while it writes).
	u32 wc_version;
	u32 wc_sec;
	u32 wc_nsec;
	u32 pad0;
	struct arch_shared_info arch;
};
static_assert(__builtin_offsetof(shared_info, evtchn_pending) == 2048);
static_assert(__builtin_offsetof(shared_info, evtchn_mask) == 2560);
static_assert(__builtin_offsetof(shared_info, wc_version) == 3072);
static_assert(__builtin_offsetof(shared_info, wc_sec) == 3076);
static_assert(__builtin_offsetof(shared_info, wc_nsec) == 3080);
static_assert(__builtin_offsetof(shared_info, arch) == 3088);
static_assert(sizeof(shared_info) == 3112);

// vcpu_op register_vcpu_info: the vCPU's record moves to `offset` within
// machine frame `mfn`.
struct vcpu_register_vcpu_info {
	u64 mfn;
	u32 offset;
	u32 rsvd;
};
static_assert(__builtin_offsetof(vcpu_register_vcpu_info, offset) == 8);
static_assert(sizeof(vcpu_register_vcpu_info) == 16);

// The initial domain's console, at console.dom0.info_off of start_info.
inline constexpr u8 XEN_VGATYPE_TEXT_MODE_3 = 0x03;
inline constexpr u8 XEN_VGATYPE_VESA_LFB = 0x23;
inline constexpr u8 XEN_VGATYPE_EFI_LFB = 0x70;

struct dom0_vga_console_info {
	u8 video_type; // XEN_VGATYPE_*
	union {
		struct {
			u16 font_height;
			u16 cursor_x;
			u16 cursor_y;
			u16 rows;
			u16 columns;
		} text_mode_3;
		struct {
			u16 width;
			u16 height;
			u16 bytes_per_line;
			u16 bits_per_pixel;
			u32 lfb_base;
			u32 lfb_size;
			u8 red_pos;
			u8 red_size;
			u8 green_pos;
			u8 green_size;
			u8 blue_pos;
			u8 blue_size;
			u8 rsvd_pos;
			u8 rsvd_size;
			u32 gbl_caps;
			u16 mode_attrs;
		} vesa_lfb;
	} u;
};
static_assert(__builtin_offsetof(dom0_vga_console_info, u.text_mode_3.font_height) == 4);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.text_mode_3.cursor_x) == 6);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.text_mode_3.cursor_y) == 8);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.text_mode_3.rows) == 10);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.text_mode_3.columns) == 12);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.vesa_lfb.width) == 4);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.vesa_lfb.bytes_per_line) == 8);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.vesa_lfb.bits_per_pixel) == 10);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.vesa_lfb.lfb_base) == 12);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.vesa_lfb.lfb_size) == 16);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.vesa_lfb.red_pos) == 20);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.vesa_lfb.rsvd_size) == 27);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.vesa_lfb.gbl_caps) == 28);
static_assert(__builtin_offsetof(dom0_vga_console_info, u.vesa_lfb.mode_attrs) == 32);
