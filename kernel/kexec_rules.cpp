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

u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data, size_t data_len)
{
	size_t name_len = __builtin_strlen(name) + 1;
	buf[0] = static_cast<u32>(name_len);
	buf[1] = static_cast<u32>(data_len);
	buf[2] = type;
	auto *p = reinterpret_cast<unsigned char *>(buf + 3);
	size_t name_space = (name_len + 3) & ~3UL;
	__builtin_memset(p, 0, name_space);
	__builtin_memcpy(p, name, name_len);
	p += name_space;
	size_t data_space = (data_len + 3) & ~3UL;
	__builtin_memset(p, 0, data_space);
	if (data_len)
		__builtin_memcpy(p, data, data_len);
	p += data_space;
	return reinterpret_cast<u32 *>(p);
}

void final_note(u32 *buf)
{
	buf[0] = buf[1] = buf[2] = 0;
}

void vmcoreinfo_append_bytes(char *data, size_t *size, size_t max, const char *text, size_t len)
{
	if (*size >= max)
		return;
	if (len > max - *size)
		len = max - *size;
	__builtin_memcpy(data + *size, text, len);
	*size += len;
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
