// The kexec load call's checks on its flags and segments.
#include <varno/errno.h>
#include <varno/kexec_rules.h>

namespace {

constexpr unsigned long page_size = 4096;

constexpr bool page_aligned(unsigned long addr)
{
	return (addr & (page_size - 1)) == 0;
}

} // namespace

extern "C" {

int kexec_check_load_flags(unsigned long flags, unsigned long nr_segments, bool compat)
{
	if ((flags & 0xffffUL) & ~KEXEC_FLAGS)
		return -EINVAL;
	unsigned long arch = flags & KEXEC_ARCH_MASK;
	if (arch != KEXEC_ARCH_X86_64 && (compat || arch != KEXEC_ARCH_DEFAULT))
		return -EINVAL;
	if (nr_segments > KEXEC_SEGMENT_MAX)
		return -EINVAL;
	return 0;
}

int kimage_check_segments(const struct kexec_segment *segment, unsigned long nr_segments)
{
	for (unsigned long i = 0; i < nr_segments; i++) {
		unsigned long mstart = segment[i].mem;
		unsigned long mend;
		// An end that wraps past the top of the address space would
		// look aligned and low; it names no range at all.
		if (__builtin_add_overflow(mstart, segment[i].memsz, &mend))
			return -EADDRNOTAVAIL;
		if (!page_aligned(mstart) || !page_aligned(mend))
			return -EADDRNOTAVAIL;
		if (mend >= KEXEC_DESTINATION_MEMORY_LIMIT)
			return -EADDRNOTAVAIL;
	}

	for (unsigned long i = 0; i < nr_segments; i++) {
		unsigned long mstart = segment[i].mem;
		unsigned long mend = mstart + segment[i].memsz;
		for (unsigned long j = 0; j < i; j++) {
			unsigned long pstart = segment[j].mem;
			unsigned long pend = pstart + segment[j].memsz;
			if (mend > pstart && mstart < pend)
				return -EINVAL;
		}
	}

	for (unsigned long i = 0; i < nr_segments; i++) {
		if (segment[i].bufsz > segment[i].memsz)
			return -EINVAL;
	}
	return 0;
}

int kimage_check_crash_segments(const struct kexec_segment *segment, unsigned long nr_segments,
				unsigned long start, unsigned long end)
{
	for (unsigned long i = 0; i < nr_segments; i++) {
		unsigned long mstart = segment[i].mem;
		unsigned long mend = mstart + segment[i].memsz;
		// [mstart, mend) within [start, end]; an empty segment at the
		// region's end counts as inside.
		if (mstart < start || mend - start > end - start + 1)
			return -EADDRNOTAVAIL;
	}
	return 0;
}

bool kimage_segments_overlap(const struct kexec_segment *segment, unsigned long nr_segments,
			     unsigned long start, unsigned long end)
{
	for (unsigned long i = 0; i < nr_segments; i++) {
		unsigned long mstart = segment[i].mem;
		unsigned long mend = mstart + segment[i].memsz;
		if (end > mstart && start < mend)
			return true;
	}
	return false;
}

} // extern "C"
