// Hand-over to a crash kernel and the memory reserved for it.
#pragma once

#include <varno/kexec_rules.h>
#include <varno/compat_abi.h>
#include <varno/crash_reserve.h>
#include <varno/list.h>
#include <varno/types.h>

struct pt_regs;
struct resource;
struct page;
struct mutex;

// The page tables of the relocation code's transition mapping: each the
// address of a page allocated for it, or null.
struct kimage_arch {
	void *pud;
	void *pmd;
	void *pte;
};

enum : unsigned int {
	KEXEC_TYPE_DEFAULT = 0,
	KEXEC_TYPE_CRASH = 1,
};

// One loaded image. Its pages are marked reserved and keep their
// allocation order in their private word; lists link them through lru.
struct kimage {
	kimage_entry_t head;
	kimage_entry_t *entry;
	kimage_entry_t *last_entry;
	unsigned long destination;
	unsigned long start;
	struct page *control_code_page;
	struct page *swap_page;
	unsigned long nr_segments;
	struct kexec_segment segment[KEXEC_SEGMENT_MAX];
	struct list_head control_pages;
	struct list_head dest_pages;
	struct list_head unuseable_pages;
	// Crash images: where the search for control pages resumes.
	unsigned long control_page;
	unsigned int type : 1;
	unsigned int preserve_context : 1;
	struct kimage_arch arch;
};

extern "C" {

// The loaded images; swapped whole under kexec_mutex, read by the crash
// path, which only ever tries the mutex.
extern struct kimage *kexec_image;
extern struct kimage *kexec_crash_image;
extern struct mutex kexec_mutex;
// One-way switch: once set, no image can be loaded.
extern int kexec_load_disabled;
// Set when the jump into a normal image starts.
extern bool kexec_in_progress;

long sys_kexec_load(unsigned long entry, unsigned long nr_segments, struct kexec_segment __user *segments,
		    unsigned long flags);
long compat_sys_kexec_load(compat_ulong_t entry, compat_ulong_t nr_segments,
			   struct compat_kexec_segment __user *segments, compat_ulong_t flags);

// The load with its flags checked and its segments in kernel memory (their
// buf still user pointers): 0 or the load call's error.
int kexec_load_segments(unsigned long entry, unsigned long nr_segments, const struct kexec_segment *segments,
			unsigned long flags);

// Starts the loaded normal image; returns only with -EBUSY or -EINVAL.
int kernel_kexec(void);

// A page for the image's control code: order 2^order contiguous pages,
// placed where no segment goes (normal images) or found in the crash
// region (crash images). Null when there is none.
struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order);

// A source page for a normal image that will land at destination: the
// page is either that destination itself or no destination of the image.
struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp_mask, unsigned long destination);

// The architecture's half (arch/x86/kernel/machine_kexec_64.cpp).
int machine_kexec_prepare(struct kimage *image);
void machine_kexec_cleanup(struct kimage *image);
[[noreturn]] void machine_kexec(struct kimage *image);

// Around writes into the crash region; nothing to do on this machine.
void crash_map_reserved_pages(void);
void crash_unmap_reserved_pages(void);

// Starts the loaded crash kernel and does not return; returns at once when
// none is loaded or a hand-over is already under way.
void crash_kexec(struct pt_regs *regs);

}
