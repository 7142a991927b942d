// The boot-parameter block: the contract between the boot loader and the
// image. Offsets are fixed by the boot protocol; fields this kernel does not
// read are kept as opaque bytes so the block is carried unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest command line the kernel takes, its terminating NUL included:
// a boot loader is told cmdline_size = COMMAND_LINE_SIZE - 1.
inline constexpr std::uint32_t COMMAND_LINE_SIZE = 2048;

#define SETUP_NONE 0
#define SETUP_E820_EXT 1
#define SETUP_DTB 2
#define SETUP_PCI 3
#define SETUP_EFI 4

struct setup_data {
	std::uint64_t next;
	std::uint32_t type;
	std::uint32_t len;
	std::uint8_t data[];
};
static_assert(sizeof(setup_data) == 16);
static_assert(offsetof(setup_data, type) == 8);
static_assert(offsetof(setup_data, len) == 12);

struct __attribute__((packed)) setup_header {
	std::uint8_t setup_sects;        // 0x1f1
	std::uint16_t root_flags;        // 0x1f2
	std::uint32_t syssize;           // 0x1f4
	std::uint16_t ram_size;          // 0x1f8
	std::uint16_t vid_mode;          // 0x1fa
	std::uint16_t root_dev;          // 0x1fc
	std::uint16_t boot_flag;         // 0x1fe
	std::uint16_t jump;              // 0x200
	std::uint32_t header;            // 0x202
	std::uint16_t version;           // 0x206
	std::uint32_t realmode_swtch;    // 0x208
	std::uint16_t start_sys;         // 0x20c
	std::uint16_t kernel_version;    // 0x20e
	std::uint8_t type_of_loader;     // 0x210
	std::uint8_t loadflags;          // 0x211
	std::uint16_t setup_move_size;   // 0x212
	std::uint32_t code32_start;      // 0x214
	std::uint32_t ramdisk_image;     // 0x218
	std::uint32_t ramdisk_size;      // 0x21c
	std::uint32_t bootsect_kludge;   // 0x220
	std::uint16_t heap_end_ptr;      // 0x224
	std::uint8_t ext_loader_ver;     // 0x226
	std::uint8_t ext_loader_type;    // 0x227
	std::uint32_t cmd_line_ptr;      // 0x228
	std::uint32_t initrd_addr_max;   // 0x22c
	std::uint32_t kernel_alignment;  // 0x230
	std::uint8_t relocatable_kernel; // 0x234
	std::uint8_t min_alignment;      // 0x235
	std::uint16_t xloadflags;        // 0x236
	std::uint32_t cmdline_size;      // 0x238
	std::uint32_t hardware_subarch;  // 0x23c
	std::uint64_t hardware_subarch_data; // 0x240
	std::uint32_t payload_offset;    // 0x248
	std::uint32_t payload_length;    // 0x24c
	std::uint64_t setup_data;        // 0x250
	std::uint64_t pref_address;      // 0x258
	std::uint32_t init_size;         // 0x260
	std::uint32_t handover_offset;   // 0x264
};
static_assert(sizeof(setup_header) == 0x268 - 0x1f1);

// One entry of the firmware memory map as the boot loader hands it over.
struct __attribute__((packed)) e820entry {
	std::uint64_t addr;
	std::uint64_t size;
	std::uint32_t type;
};
static_assert(sizeof(e820entry) == 20);

// The screen the boot loader left, the 64 bytes at offset 0 of the block.
struct __attribute__((packed)) screen_info {
	std::uint8_t orig_x;             // 0x00 cursor column at hand-over
	std::uint8_t orig_y;             // 0x01 cursor row
	std::uint16_t ext_mem_k;         // 0x02
	std::uint16_t orig_video_page;   // 0x04
	std::uint8_t orig_video_mode;    // 0x06
	std::uint8_t orig_video_cols;    // 0x07
	std::uint8_t flags;              // 0x08 VIDEO_FLAGS_NOCURSOR
	std::uint8_t _unused2;           // 0x09
	std::uint16_t orig_video_ega_bx; // 0x0a low byte 0x10 on MDA and CGA
	std::uint16_t _unused3;          // 0x0c
	std::uint8_t orig_video_lines;   // 0x0e
	std::uint8_t orig_video_isVGA;   // 0x0f adapter kind
	std::uint16_t orig_video_points; // 0x10 character height in scan lines
	std::uint16_t lfb_width;         // 0x12
	std::uint16_t lfb_height;        // 0x14
	std::uint16_t lfb_depth;         // 0x16
	std::uint32_t lfb_base;          // 0x18
	std::uint32_t lfb_size;          // 0x1c, in 64 KiB units
	std::uint16_t cl_magic, cl_offset; // 0x20
	std::uint16_t lfb_linelength;    // 0x24
	std::uint8_t red_size;           // 0x26
	std::uint8_t red_pos;
	std::uint8_t green_size;
	std::uint8_t green_pos;
	std::uint8_t blue_size;
	std::uint8_t blue_pos;
	std::uint8_t rsvd_size;
	std::uint8_t rsvd_pos;           // 0x2d
	std::uint16_t vesapm_seg;        // 0x2e
	std::uint16_t vesapm_off;        // 0x30
	std::uint16_t pages;             // 0x32
	std::uint16_t vesa_attributes;   // 0x34
	std::uint32_t capabilities;      // 0x36
	std::uint8_t _reserved[6];       // 0x3a
};
static_assert(sizeof(screen_info) == 64);
static_assert(offsetof(screen_info, orig_y) == 0x01);
static_assert(offsetof(screen_info, ext_mem_k) == 0x02);
static_assert(offsetof(screen_info, orig_video_page) == 0x04);
static_assert(offsetof(screen_info, orig_video_mode) == 0x06);
static_assert(offsetof(screen_info, orig_video_cols) == 0x07);
static_assert(offsetof(screen_info, flags) == 0x08);
static_assert(offsetof(screen_info, orig_video_ega_bx) == 0x0a);
static_assert(offsetof(screen_info, orig_video_lines) == 0x0e);
static_assert(offsetof(screen_info, orig_video_isVGA) == 0x0f);
static_assert(offsetof(screen_info, orig_video_points) == 0x10);
static_assert(offsetof(screen_info, lfb_width) == 0x12);
static_assert(offsetof(screen_info, lfb_height) == 0x14);
static_assert(offsetof(screen_info, lfb_depth) == 0x16);
static_assert(offsetof(screen_info, lfb_base) == 0x18);
static_assert(offsetof(screen_info, lfb_size) == 0x1c);
static_assert(offsetof(screen_info, lfb_linelength) == 0x24);
static_assert(offsetof(screen_info, red_size) == 0x26);
static_assert(offsetof(screen_info, rsvd_pos) == 0x2d);
static_assert(offsetof(screen_info, vesapm_seg) == 0x2e);
static_assert(offsetof(screen_info, vesapm_off) == 0x30);
static_assert(offsetof(screen_info, pages) == 0x32);
static_assert(offsetof(screen_info, capabilities) == 0x36);

// screen_info.flags: the boot loader's screen shows no cursor.
inline constexpr std::uint8_t VIDEO_FLAGS_NOCURSOR = 1u << 0;
// orig_video_isVGA: a VGA text adapter; a VESA linear framebuffer; an EFI
// framebuffer.
inline constexpr std::uint8_t VIDEO_TYPE_VGA_TEXT = 0x01;
inline constexpr std::uint8_t VIDEO_TYPE_VLFB = 0x23;
inline constexpr std::uint8_t VIDEO_TYPE_EFI = 0x70;
// orig_video_mode: the monochrome text mode, whose text is at
// MONOCHROME_TEXT_WINDOW; every other text mode has it at
// COLOUR_TEXT_WINDOW (physical addresses).
inline constexpr std::uint8_t MONOCHROME_TEXT_MODE = 7;
inline constexpr std::uint32_t MONOCHROME_TEXT_WINDOW = 0xB0000;
inline constexpr std::uint32_t COLOUR_TEXT_WINDOW = 0xB8000;
// Low byte of orig_video_ega_bx without an EGA BIOS (an MDA or a CGA):
// what the video BIOS's EGA information call leaves in BL then.
inline constexpr std::uint8_t NO_EGA_BX = 0x10;

// What an EFI boot loader hands over: its signature ("EL32" or "EL64"), the
// system table and the firmware's memory map; addresses split in halves.
struct efi_info {
	std::uint32_t efi_loader_signature;
	std::uint32_t efi_systab;
	std::uint32_t efi_memdesc_size;
	std::uint32_t efi_memdesc_version;
	std::uint32_t efi_memmap;
	std::uint32_t efi_memmap_size;
	std::uint32_t efi_systab_hi;
	std::uint32_t efi_memmap_hi;
};
static_assert(sizeof(efi_info) == 0x20);
static_assert(offsetof(efi_info, efi_systab) == 4);
static_assert(offsetof(efi_info, efi_memdesc_size) == 8);
static_assert(offsetof(efi_info, efi_memdesc_version) == 12);
static_assert(offsetof(efi_info, efi_memmap) == 16);
static_assert(offsetof(efi_info, efi_memmap_size) == 20);
static_assert(offsetof(efi_info, efi_systab_hi) == 24);
static_assert(offsetof(efi_info, efi_memmap_hi) == 28);

#define E820MAX 128
#define EDDMAXNR 6
#define EDD_MBR_SIG_MAX 16

struct __attribute__((packed)) boot_params {
	std::uint8_t screen_info[0x40];          // 0x000
	std::uint8_t apm_bios_info[0x14];        // 0x040
	std::uint8_t _pad2[4];                   // 0x054
	std::uint64_t tboot_addr;                // 0x058
	std::uint8_t ist_info[0x10];             // 0x060
	std::uint8_t _pad3[16];                  // 0x070
	std::uint8_t hd0_info[16];               // 0x080
	std::uint8_t hd1_info[16];               // 0x090
	std::uint8_t sys_desc_table[0x10];       // 0x0a0
	std::uint8_t olpc_ofw_header[0x10];      // 0x0b0
	std::uint32_t ext_ramdisk_image;         // 0x0c0
	std::uint32_t ext_ramdisk_size;          // 0x0c4
	std::uint32_t ext_cmd_line_ptr;          // 0x0c8
	std::uint8_t _pad4[116];                 // 0x0cc
	std::uint8_t edid_info[0x80];            // 0x140
	struct efi_info efi_info;                // 0x1c0
	std::uint32_t alt_mem_k;                 // 0x1e0
	std::uint32_t scratch;                   // 0x1e4
	std::uint8_t e820_entries;               // 0x1e8
	std::uint8_t eddbuf_entries;             // 0x1e9
	std::uint8_t edd_mbr_sig_buf_entries;    // 0x1ea
	std::uint8_t kbd_status;                 // 0x1eb
	std::uint8_t _pad5[3];                   // 0x1ec
	std::uint8_t sentinel;                   // 0x1ef
	std::uint8_t _pad6[1];                   // 0x1f0
	struct setup_header hdr;                 // 0x1f1
	std::uint8_t _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)];
	std::uint32_t edd_mbr_sig_buffer[EDD_MBR_SIG_MAX]; // 0x290
	struct e820entry e820_map[E820MAX];      // 0x2d0
	std::uint8_t _pad8[48];                  // 0xcd0
	std::uint8_t eddbuf[EDDMAXNR * 82];      // 0xd00
	std::uint8_t _pad9[276];                 // 0xeec
};

static_assert(sizeof(boot_params) == 4096);
static_assert(offsetof(boot_params, screen_info) == 0x000);
static_assert(offsetof(boot_params, ext_ramdisk_image) == 0x0c0);
static_assert(offsetof(boot_params, ext_ramdisk_size) == 0x0c4);
static_assert(offsetof(boot_params, ext_cmd_line_ptr) == 0x0c8);
static_assert(offsetof(boot_params, edid_info) == 0x140);
static_assert(offsetof(boot_params, efi_info) == 0x1c0);
static_assert(offsetof(boot_params, alt_mem_k) == 0x1e0);
static_assert(offsetof(boot_params, e820_entries) == 0x1e8);
static_assert(offsetof(boot_params, eddbuf_entries) == 0x1e9);
static_assert(offsetof(boot_params, edd_mbr_sig_buf_entries) == 0x1ea);
static_assert(offsetof(boot_params, kbd_status) == 0x1eb);
static_assert(offsetof(boot_params, sentinel) == 0x1ef);
static_assert(offsetof(boot_params, hdr) == 0x1f1);
static_assert(offsetof(boot_params, hdr.root_flags) == 0x1f2);
static_assert(offsetof(boot_params, hdr.vid_mode) == 0x1fa);
static_assert(offsetof(boot_params, hdr.root_dev) == 0x1fc);
static_assert(offsetof(boot_params, hdr.version) == 0x206);
static_assert(offsetof(boot_params, hdr.type_of_loader) == 0x210);
static_assert(offsetof(boot_params, hdr.ramdisk_image) == 0x218);
static_assert(offsetof(boot_params, hdr.ramdisk_size) == 0x21c);
static_assert(offsetof(boot_params, hdr.ext_loader_ver) == 0x226);
static_assert(offsetof(boot_params, hdr.ext_loader_type) == 0x227);
static_assert(offsetof(boot_params, hdr.cmd_line_ptr) == 0x228);
static_assert(offsetof(boot_params, hdr.setup_data) == 0x250);
static_assert(offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(offsetof(boot_params, e820_map) == 0x2d0);
static_assert(offsetof(boot_params, eddbuf) == 0xd00);
static_assert(sizeof(boot_params::hdr) == 119);
