// Placing the real-mode blob: pure arithmetic over a copy, kept apart from
// the boot-memory and page-table steps so that it can be checked on its own.
#include <asm/msr-index.h>
#include <asm/realmode.h>

namespace {

// Reads one group of the list (its count, then that many offsets) and
// applies fix to each offset; advances pos past the group. Refuses a group
// that runs past the list or an offset whose word leaves the copy.
template <typename Word, typename Fix>
bool apply_group(u8 *dst, size_t size, const u32 *relocs, size_t nr_words, size_t &pos, Fix fix)
{
	if (pos >= nr_words)
		return false;
	u32 count = relocs[pos++];
	if (count > nr_words - pos)
		return false;
	for (u32 i = 0; i < count; i++) {
		u32 offset = relocs[pos++];
		if (offset > size || size - offset < sizeof(Word))
			return false;
		Word w;
		__builtin_memcpy(&w, dst + offset, sizeof(w));
		w = fix(w);
		__builtin_memcpy(dst + offset, &w, sizeof(w));
	}
	return true;
}

} // namespace

extern "C" bool real_mode_relocate(u8 *dst, size_t size, const u32 *relocs, size_t nr_words, u32 base)
{
	size_t pos = 0;
	// Real-mode code reaches the copy through the segment base / 16.
	const u16 segment = static_cast<u16>(base >> 4);
	if (!apply_group<u16>(dst, size, relocs, nr_words, pos, [segment](u16) { return segment; }))
		return false;
	return apply_group<u32>(dst, size, relocs, nr_words, pos, [base](u32 w) { return w + base; });
}

extern "C" void real_mode_fill_trampoline(struct trampoline_header *th, u64 start, u64 efer, u32 cr4)
{
	th->start = start;
	// Long mode becomes active only when the starting processor turns
	// paging on; the register cannot be written with the bit set.
	th->efer = efer & ~static_cast<u64>(EFER_LMA);
	th->cr4 = cr4;
}
