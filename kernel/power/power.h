// Hibernation's internal records and calls: the image in memory
// (snapshot.cpp), the image on swap (swap.cpp) and the control and
// architecture code that drive them (hibernate.cpp, user.cpp,
// arch/x86/power/hibernate_64.cpp).
//
// The image is a stream of pages: one header page (struct swsusp_info),
// the metadata pages listing the numbers of the saved frames, then the
// data pages in the same order. Everything here runs in the one task that
// drives hibernation under pm_mutex, except swsusp_save (one processor,
// interrupts off).
#pragma once

#include <uapi/varno/utsname.h>
#include <varno/fs.h>
#include <varno/types.h>

struct page;
struct zone;
struct block_device;

// The image header, the first page of every image (little-endian). The
// architecture's record (restore jump address, page-table root, magic)
// overlays the start of uts, which is otherwise zero.
struct swsusp_info {
	struct new_utsname uts;
	u32 version_code;
	unsigned long num_physpages;
	int cpus;
	unsigned long image_pages;
	unsigned long pages;
	unsigned long size;
	u8 padding[3656];
} __attribute__((aligned(4096)));
static_assert(sizeof(struct swsusp_info) == 4096);
static_assert(__builtin_offsetof(struct swsusp_info, version_code) == 392);
static_assert(__builtin_offsetof(struct swsusp_info, num_physpages) == 400);
static_assert(__builtin_offsetof(struct swsusp_info, cpus) == 408);
static_assert(__builtin_offsetof(struct swsusp_info, image_pages) == 416);
static_assert(__builtin_offsetof(struct swsusp_info, pages) == 424);
static_assert(__builtin_offsetof(struct swsusp_info, size) == 432);
static_assert(__builtin_offsetof(struct swsusp_info, padding) == 440);

// The cursor of a page stream. cur: index of the next page (0 the
// header); buffer: the page to read from or fill; sync_read: 1 when the
// caller must finish filling buffer before the next call (the same page is
// reused), 0 when buffer is a final destination that may fill
// asynchronously.
struct snapshot_handle {
	unsigned int cur;
	void *buffer;
	int sync_read;
};

// A page loaded into a safe frame, copied to orig_address by the
// architecture's restore code just before it jumps into the image.
struct pbe {
	void *address;
	void *orig_address;
	struct pbe *next;
};
static_assert(sizeof(struct pbe) == 24);

// Image flags kept in the swap header.
inline constexpr unsigned int SF_PLATFORM_MODE = 1;
inline constexpr unsigned int SF_NOCOMPRESS_MODE = 2;
inline constexpr unsigned int SF_CRC32_MODE = 4;

extern "C" {

// ---- The image in memory (snapshot.cpp) ----------------------------------

// Preferred maximum image size and the room kept free for drivers, in
// bytes (/sys/power/image_size and reserved_size).
extern unsigned long image_size;
extern unsigned long reserved_size;
// Pages loaded into safe frames, for the architecture's final copy.
extern struct pbe *restore_pblist;

void hibernate_image_size_init(void);
void hibernate_reserved_size_init(void);

// The two basic bitmaps: 0 or -ENOMEM; returns 0 when both exist.
int create_basic_memory_bitmaps(void);
void free_basic_memory_bitmaps(void);

// Tests and changes of a page's marks; nothing (false) while the basic
// bitmaps do not exist. The page allocator's mark_free_pages calls them.
int swsusp_page_is_forbidden(struct page *page);
void swsusp_set_page_forbidden(struct page *page);
void swsusp_unset_page_forbidden(struct page *page);
int swsusp_page_is_free(struct page *page);
void swsusp_set_page_free(struct page *page);
void swsusp_unset_page_free(struct page *page);

// A zeroed page that no image data will overwrite, or 0.
unsigned long get_safe_page(gfp_t gfp_mask);

int hibernate_preallocate_memory(void);
// The copy itself, called by the architecture code with interrupts off
// on one processor.
int swsusp_save(void);
void swsusp_free(void);

unsigned long snapshot_get_image_size(void);
unsigned int snapshot_additional_pages(struct zone *zone);
// 4096, 0 at the end, or a negative errno.
int snapshot_read_next(struct snapshot_handle *handle);
int snapshot_write_next(struct snapshot_handle *handle);
void snapshot_write_finalize(struct snapshot_handle *handle);
int snapshot_image_loaded(struct snapshot_handle *handle);

// A frame range never saved; the firmware memory map and the aperture
// code record them at start-up.
void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc);

// ---- The image on swap (swap.cpp) ----------------------------------------

// Where the swap header lies: the resume device and the header's sector
// (set by the boot options resume= and resume_offset= and the resume file).
extern dev_t swsusp_resume_device;
extern sector_t swsusp_resume_block;

int swsusp_write(unsigned int flags);
int swsusp_read(unsigned int *flags_p);
int swsusp_check(void);
void swsusp_close(fmode_t mode);
int swsusp_unmark(void);

// Swap slots taken for an image, given back together.
sector_t alloc_swapdev_block(int swap);
void free_all_swap_pages(int swap);
int swsusp_swap_in_use(void);

// ---- Kept by the hibernation control (hibernate.cpp) ---------------------

// 1 in the kernel that has just made the image, 0 after a restore.
extern int in_suspend;
// The throughput report of a long step ("Wrote", "Read", "Allocated").
void swsusp_show_speed(s64 start_ns, s64 stop_ns, unsigned int nr_pages, const char *msg);

// ---- The architecture (arch/x86/power/) ----------------------------------

// Fill or check the architecture's record at the start of the header:
// 0, or -EOVERFLOW when it does not fit, -EINVAL when it is not this
// kernel's.
int arch_hibernation_header_save(void *addr, unsigned int max_size);
int arch_hibernation_header_restore(void *addr);
// The frame holds the kernel's no-save data, which no image contains.
int pfn_is_nosave(unsigned long pfn);
int swsusp_arch_suspend(void);
int swsusp_arch_resume(void);

} // extern "C"
