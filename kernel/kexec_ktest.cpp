// Tests of kexec image loading: the source-page rule (a source page is its
// own destination or no destination at all), the entry list of a loaded
// image, and the loaded-image flags.
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kexec.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <asm/ptrace.h>
#include <uapi/varno/elf.h>
#include <uapi/varno/elfcore.h>
#include <varno/string.h>

namespace {

constexpr unsigned long pattern_word = 0x6b657865635f7372UL;

// Every source entry of image, as (source, destination) pairs, into out;
// returns the count (at most max).
unsigned long image_sources(struct kimage *image, unsigned long (*out)[2], unsigned long max)
{
	unsigned long n = 0, destination = 0;
	kimage_walk_entries(
		&image->head, [](unsigned long phys) { return static_cast<kimage_entry_t *>(__va(phys)); },
		[&](kimage_entry_t word, kimage_entry_t *) {
			if (word & IND_DESTINATION) {
				destination = word & PAGE_MASK;
			} else if (word & IND_SOURCE) {
				if (n < max) {
					out[n][0] = word & PAGE_MASK;
					out[n][1] = destination;
				}
				n++;
				destination += PAGE_SIZE;
			}
		},
		[](unsigned long) {});
	return n;
}

bool is_destination(const struct kimage *image, unsigned long addr)
{
	return kimage_segments_overlap(image->segment, image->nr_segments, addr, addr + PAGE_SIZE);
}

// A page from kimage_alloc_page handed back: its reserved mark and order
// go with it.
void release_image_page(struct page *page)
{
	ClearPageReserved(page);
	page->private_ = 0;
	__free_page(page);
}

// Unloads the normal image when the test ends, however it ends.
struct NormalImageUnload {
	~NormalImageUnload() { kexec_load_segments(0, 0, nullptr, 0); }
};

} // namespace

// Two one-page segments whose destinations are pages the test holds: the
// allocator cannot hand them out, so both get other source pages. Then
// one destination page is freed and the next source page asked for: when
// the allocator offers that page, the data already meant for it moves in
// and the old source page serves instead.
KTEST(kexec, source_page_rule)
{
	struct page *held[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	KT_ASSERT(held[0] && held[1]);
	struct kexec_segment segments[2] = {
		{nullptr, 0, page_to_phys(held[0]), PAGE_SIZE},
		{nullptr, 0, page_to_phys(held[1]), PAGE_SIZE},
	};
	if (segments[0].mem > segments[1].mem) {
		struct kexec_segment t = segments[0];
		segments[0] = segments[1];
		segments[1] = t;
	}
	NormalImageUnload unload;
	int loaded = kexec_load_segments(segments[0].mem, 2, segments, 0);
	if (loaded) {
		__free_page(held[0]);
		__free_page(held[1]);
	}
	KT_ASSERT_EQ(loaded, 0);
	struct kimage *image = kexec_image;
	KT_ASSERT(image);

	unsigned long pairs[4][2];
	KT_ASSERT_EQ(image_sources(image, pairs, 4), 2UL);
	for (auto &pair : pairs) {
		if (&pair - pairs >= 2)
			break;
		KT_EXPECT(pair[0] == pair[1] || !is_destination(image, pair[0]));
	}
	KT_EXPECT(pairs[0][1] == segments[0].mem && pairs[1][1] == segments[1].mem);
	// The held pages are no sources: each segment's source lies elsewhere.
	KT_EXPECT(pairs[0][0] != pairs[0][1] && pairs[1][0] != pairs[1][1]);

	// Mark the data meant for the first destination, then let the
	// destination page go back to the allocator.
	unsigned long dest = pairs[0][1];
	unsigned long old_source = pairs[0][0];
	*static_cast<unsigned long *>(__va(old_source)) = pattern_word;
	struct page *dest_page = pfn_to_page(dest >> PAGE_SHIFT);
	__free_page(dest_page == held[0] ? held[0] : held[1]);
	struct page *still_held = dest_page == held[0] ? held[1] : held[0];

	// Ask for pages that go nowhere until the freed destination comes
	// round (another processor may take it first).
	constexpr int attempts = 256;
	struct page *got[attempts];
	int n = 0;
	bool moved = false;
	for (; n < attempts && !moved; n++) {
		got[n] = kimage_alloc_page(image, GFP_KERNEL, ~0UL);
		KT_ASSERT(got[n]);
		unsigned long addr = page_to_phys(got[n]);
		// The rule: what the loader gets is no destination.
		KT_EXPECT(!is_destination(image, addr));
		image_sources(image, pairs, 4);
		moved = pairs[0][0] == dest;
		if (moved) {
			KT_EXPECT_EQ(addr, old_source);
			KT_EXPECT_EQ(*static_cast<unsigned long *>(__va(dest)), pattern_word);
		}
	}
	for (int i = 0; i < n; i++)
		release_image_page(got[i]);
	// The unload frees the image's pages, the moved one included; the
	// other destination is still the test's own.
	kexec_load_segments(0, 0, nullptr, 0);
	__free_page(still_held);
	if (!moved)
		KT_SKIP("the freed destination page went to another allocation");
}

// An image's list, as the relocation code reads it, ends in the done word
// after one source entry per destination page, and the loaded flag shows
// the image.
KTEST(kexec, entry_list_of_loaded_image)
{
	NormalImageUnload unload;
	struct page *probe = alloc_pages(GFP_KERNEL, 2);
	KT_ASSERT(probe);
	unsigned long base = page_to_phys(probe);
	__free_pages(probe, 2);
	// Four pages of zeroes and one page further on; touching segments.
	struct kexec_segment segments[2] = {
		{nullptr, 0, base, 3 * PAGE_SIZE},
		{nullptr, 0, base + 3 * PAGE_SIZE, PAGE_SIZE},
	};
	KT_ASSERT_EQ(kexec_load_segments(base, 2, segments, 0), 0);
	struct kimage *image = kexec_image;
	KT_ASSERT(image);
	KT_EXPECT_EQ(image->start, base);
	KT_EXPECT_EQ(image->type, static_cast<unsigned int>(KEXEC_TYPE_DEFAULT));

	unsigned long pairs[8][2];
	KT_ASSERT_EQ(image_sources(image, pairs, 8), 4UL);
	for (unsigned long i = 0; i < 4; i++) {
		KT_EXPECT_EQ(pairs[i][1], base + i * PAGE_SIZE);
		KT_EXPECT(pairs[i][0] == pairs[i][1] || !is_destination(image, pairs[i][0]));
		auto *data = static_cast<const unsigned char *>(__va(pairs[i][0]));
		KT_EXPECT(!memchr_inv(data, 0, PAGE_SIZE));
	}
	// The control pages lie where no segment goes.
	unsigned long control = page_to_phys(image->control_code_page);
	KT_EXPECT(!kimage_segments_overlap(image->segment, 2, control, control + 2 * PAGE_SIZE));

	KT_EXPECT_EQ(kexec_load_segments(0, 0, nullptr, 0), 0);
	KT_EXPECT(!kexec_image);
}

// Bad loads change nothing: the image pointer stays empty.
KTEST(kexec, refused_loads_leave_no_image)
{
	struct {
		const char *what;
		struct kexec_segment segments[2];
		unsigned long nr;
		int expected;
	} cases[] = {
		{"wrapping end", {{nullptr, 0, 0x1000, 0UL - 0x1000}}, 1, -EADDRNOTAVAIL},
		{"unaligned size", {{nullptr, 0, 0x100000, 0x1001}}, 1, -EADDRNOTAVAIL},
		{"overlap", {{nullptr, 0, 0x100000, 0x2000}, {nullptr, 0, 0x101000, 0x1000}}, 2, -EINVAL},
		{"more data than memory", {{nullptr, 0x2000, 0x100000, 0x1000}}, 1, -EINVAL},
	};
	for (auto &c : cases) {
		int result = kexec_load_segments(0x100000, c.nr, c.segments, 0);
		KT_EXPECT_EQ(result, c.expected);
		KT_EXPECT(!kexec_image);
		// The crash kind refuses the wrapping end the same way, before
		// anything is written.
		result = kexec_load_segments(0x100000, c.nr, c.segments, KEXEC_ON_CRASH);
		KT_EXPECT(result == c.expected || result == -EADDRNOTAVAIL);
		KT_EXPECT(!kexec_crash_image);
	}
}

// A processor's crash note: one "CORE" status note whose registers follow
// the saved record's order, then the task's bases and selectors.
KTEST(kexec, crash_note_of_a_processor)
{
	if (!crash_notes)
		KT_SKIP("no crash-note area (its allocation failed at start-up)");
	int cpu = static_cast<int>(nr_cpu_ids) - 1;
	u32 saved[KEXEC_NOTE_BYTES / 4];
	memcpy(saved, per_cpu_ptr(crash_notes, cpu), sizeof(saved));

	struct pt_regs regs;
	auto *words = reinterpret_cast<unsigned long *>(&regs);
	for (unsigned long i = 0; i < sizeof(regs) / sizeof(long); i++)
		words[i] = 0x1000 + i;
	crash_save_cpu(&regs, cpu);
	crash_save_cpu(&regs, static_cast<int>(nr_cpu_ids)); // out of range: nothing
	crash_save_cpu(&regs, -1);

	const u32 *note = *per_cpu_ptr(crash_notes, cpu);
	KT_EXPECT_EQ(note[0], 5u);
	KT_EXPECT_EQ(note[1], static_cast<u32>(sizeof(struct elf_prstatus)));
	KT_EXPECT_EQ(note[2], static_cast<u32>(NT_PRSTATUS));
	KT_EXPECT(!memcmp(note + 3, "CORE\0\0\0", 8));
	auto *prstatus = reinterpret_cast<const struct elf_prstatus *>(note + 5);
	KT_EXPECT_EQ(prstatus->pr_pid, current->pid);
	for (unsigned long i = 0; i < 21; i++)
		KT_EXPECT_EQ(prstatus->pr_reg[i], 0x1000 + i);
	KT_EXPECT_EQ(prstatus->pr_reg[21], current->thread.fs);
	const u32 *end = note + 5 + sizeof(struct elf_prstatus) / 4;
	KT_EXPECT(end[0] == 0 && end[1] == 0 && end[2] == 0);
	memcpy(per_cpu_ptr(crash_notes, cpu), saved, sizeof(saved));
}

// The crash-dump information note carries the text built at start-up.
KTEST(kexec, vmcoreinfo_note)
{
	KT_ASSERT(vmcoreinfo_size > 0);
	KT_EXPECT(!strncmp(vmcoreinfo_data, "OSRELEASE=", 10));
	KT_EXPECT(strnstr(vmcoreinfo_data, "PAGESIZE=4096\n", vmcoreinfo_size));
	KT_EXPECT(strnstr(vmcoreinfo_data, "SYMBOL(log_buf)=", vmcoreinfo_size));
	KT_EXPECT(strnstr(vmcoreinfo_data, "OFFSET(page._count)=28\n", vmcoreinfo_size));
	KT_EXPECT(strnstr(vmcoreinfo_data, "NUMBER(PAGE_BUDDY_MAPCOUNT_VALUE)=-128\n", vmcoreinfo_size));
	KT_EXPECT(strnstr(vmcoreinfo_data, "KERNELOFFSET=0\n", vmcoreinfo_size));
	KT_EXPECT_EQ(vmcoreinfo_note[0], 11u);
	KT_EXPECT_EQ(vmcoreinfo_note[1], static_cast<u32>(vmcoreinfo_size));
	KT_EXPECT_EQ(vmcoreinfo_note[2], 0u);
	KT_EXPECT(!memcmp(vmcoreinfo_note + 3, "VMCOREINFO\0", 12));
	KT_EXPECT(!memcmp(vmcoreinfo_note + 6, vmcoreinfo_data, vmcoreinfo_size));
	KT_EXPECT_EQ(paddr_vmcoreinfo_note(), static_cast<unsigned long>(__pa(vmcoreinfo_note)));
}

KTEST(kexec, should_crash)
{
	// Only the process number is read: a zeroed record stands for an
	// ordinary task.
	auto *task = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	KT_ASSERT(task);
	int saved = panic_on_oops;
	panic_on_oops = 0;
	task->pid = 4242;
	KT_EXPECT(!kexec_should_crash(task));
	task->pid = 1;
	KT_EXPECT(kexec_should_crash(task));
	task->pid = 0;
	KT_EXPECT(kexec_should_crash(task));
	task->pid = 4242;
	panic_on_oops = 1;
	KT_EXPECT(kexec_should_crash(task));
	panic_on_oops = saved;
	kfree(task);
}
