// What the EFI boot loader uses of the firmware while its boot services
// run: the boot services table, the text console and the graphics output
// protocol (UEFI layouts, x86-64, the firmware's calling convention).
#pragma once

#include <cstddef>
#include <cstdint>

#include <varno/efi.h>

#define EFIAPI __attribute__((ms_abi))

using efi_handle_t = void *;

inline constexpr std::uint32_t EFI_ALLOCATE_ANY_PAGES = 0;
inline constexpr std::uint32_t EFI_ALLOCATE_MAX_ADDRESS = 1;
inline constexpr std::uint32_t EFI_ALLOCATE_ADDRESS = 2;

struct efi_boot_services_t {
	efi_table_hdr_t hdr;
	void *raise_tpl;
	void *restore_tpl;
	efi_status_t(EFIAPI *allocate_pages)(std::uint32_t type, std::uint32_t memory_type, std::uint64_t pages,
					     std::uint64_t *addr);
	efi_status_t(EFIAPI *free_pages)(std::uint64_t addr, std::uint64_t pages);
	efi_status_t(EFIAPI *get_memory_map)(std::uint64_t *map_size, void *map, std::uint64_t *map_key,
					     std::uint64_t *desc_size, std::uint32_t *desc_version);
	void *allocate_pool;
	void *free_pool;
	void *create_event;
	void *set_timer;
	void *wait_for_event;
	void *signal_event;
	void *close_event;
	void *check_event;
	void *install_protocol_interface;
	void *reinstall_protocol_interface;
	void *uninstall_protocol_interface;
	efi_status_t(EFIAPI *handle_protocol)(efi_handle_t handle, const efi_guid_t *guid, void **iface);
	void *reserved;
	void *register_protocol_notify;
	void *locate_handle;
	void *locate_device_path;
	void *install_configuration_table;
	void *load_image;
	void *start_image;
	void *exit;
	void *unload_image;
	efi_status_t(EFIAPI *exit_boot_services)(efi_handle_t image, std::uint64_t map_key);
	void *get_next_monotonic_count;
	void *stall;
	efi_status_t(EFIAPI *set_watchdog_timer)(std::uint64_t timeout, std::uint64_t code, std::uint64_t size,
						 const std::uint16_t *data);
	void *connect_controller;
	void *disconnect_controller;
	void *open_protocol;
	void *close_protocol;
	void *open_protocol_information;
	void *protocols_per_handle;
	void *locate_handle_buffer;
	efi_status_t(EFIAPI *locate_protocol)(const efi_guid_t *guid, void *registration, void **iface);
};
static_assert(offsetof(efi_boot_services_t, allocate_pages) == 40);
static_assert(offsetof(efi_boot_services_t, get_memory_map) == 56);
static_assert(offsetof(efi_boot_services_t, handle_protocol) == 152);
static_assert(offsetof(efi_boot_services_t, exit_boot_services) == 232);
static_assert(offsetof(efi_boot_services_t, set_watchdog_timer) == 256);
static_assert(offsetof(efi_boot_services_t, locate_protocol) == 320);

struct efi_simple_text_output_t {
	void *reset;
	efi_status_t(EFIAPI *output_string)(efi_simple_text_output_t *self, const char16_t *text);
};
static_assert(offsetof(efi_simple_text_output_t, output_string) == 8);

inline constexpr efi_guid_t EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
	EFI_GUID(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);

inline constexpr std::uint32_t PIXEL_RGB_RESERVED_8BIT = 0;
inline constexpr std::uint32_t PIXEL_BGR_RESERVED_8BIT = 1;
inline constexpr std::uint32_t PIXEL_BIT_MASK = 2;
inline constexpr std::uint32_t PIXEL_BLT_ONLY = 3;

struct efi_pixel_bitmask_t {
	std::uint32_t red_mask;
	std::uint32_t green_mask;
	std::uint32_t blue_mask;
	std::uint32_t reserved_mask;
};

struct efi_graphics_output_mode_info_t {
	std::uint32_t version;
	std::uint32_t horizontal_resolution;
	std::uint32_t vertical_resolution;
	std::uint32_t pixel_format;
	efi_pixel_bitmask_t pixel_information;
	std::uint32_t pixels_per_scan_line;
};
static_assert(offsetof(efi_graphics_output_mode_info_t, pixel_format) == 12);
static_assert(offsetof(efi_graphics_output_mode_info_t, pixels_per_scan_line) == 32);

struct efi_graphics_output_mode_t {
	std::uint32_t max_mode;
	std::uint32_t mode;
	efi_graphics_output_mode_info_t *info;
	std::uint64_t size_of_info;
	std::uint64_t frame_buffer_base;
	std::uint64_t frame_buffer_size;
};
static_assert(offsetof(efi_graphics_output_mode_t, info) == 8);
static_assert(offsetof(efi_graphics_output_mode_t, frame_buffer_base) == 24);
static_assert(offsetof(efi_graphics_output_mode_t, frame_buffer_size) == 32);

struct efi_graphics_output_protocol_t {
	void *query_mode;
	void *set_mode;
	void *blt;
	efi_graphics_output_mode_t *mode;
};
static_assert(offsetof(efi_graphics_output_protocol_t, mode) == 24);
