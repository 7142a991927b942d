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
struct task_struct;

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

// A processor's crash note: one "CORE" status note and the end note.
inline constexpr char KEXEC_CORE_NOTE_NAME[] = "CORE";
inline constexpr size_t KEXEC_NOTE_BYTES = elf_note_area_size(sizeof(KEXEC_CORE_NOTE_NAME) - 1, 336);
typedef u32 note_buf_t[KEXEC_NOTE_BYTES / 4];

// The crash-dump information: text, and the note that carries it.
inline constexpr char VMCOREINFO_NOTE_NAME[] = "VMCOREINFO";
inline constexpr size_t VMCOREINFO_BYTES = 4096;
inline constexpr size_t VMCOREINFO_NOTE_SIZE = elf_note_area_size(sizeof(VMCOREINFO_NOTE_NAME) - 1, VMCOREINFO_BYTES);
// One appended line is formatted into this many bytes (its NUL included).
inline constexpr size_t VMCOREINFO_LINE_BYTES = 80;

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

// Whether an oops of task p must end in the crash kernel: in interrupt,
// softirq or NMI context, for the idle task or process 1, or when every
// oops panics.
bool kexec_should_crash(struct task_struct *p);

// Per-processor crash notes, written by crash_save_cpu (null when the
// allocation failed).
extern note_buf_t *crash_notes;
void crash_save_cpu(struct pt_regs *regs, int cpu);

extern char vmcoreinfo_data[VMCOREINFO_BYTES];
extern size_t vmcoreinfo_size;
extern size_t vmcoreinfo_max_size;
extern u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];
// Appends one formatted line (at most 79 characters) to the crash-dump
// information; what does not fit is cut.
__printf(1, 2) void vmcoreinfo_append_str(const char *fmt, ...);
// Appends the crash time and rebuilds the note.
void crash_save_vmcoreinfo(void);
unsigned long paddr_vmcoreinfo_note(void);
// The lines of the log buffer and of the architecture.
void log_buf_kexec_setup(void);
void arch_crash_save_vmcoreinfo(void);

// The crash region's size, 0 when none; shrinking it gives the pages
// beyond the new size back: 0, -ENOENT while a crash image is loaded,
// -EINVAL for a larger size, -ENOMEM.
size_t crash_get_memory_size(void);
int crash_shrink_memory(unsigned long new_size);

// Around writes into the crash region; nothing to do on this machine.
void crash_map_reserved_pages(void);
void crash_unmap_reserved_pages(void);

// Starts the loaded crash kernel and does not return; returns at once when
// none is loaded or a hand-over is already under way.
void crash_kexec(struct pt_regs *regs);

}
