// Area maps of per-CPU chunks, and the slot lists that let allocation
// skip chunks without room. Everything here runs under pcpu_lock.
#include "percpu-internal.h"

#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/string.h>

// Areas and free blocks smaller than this are not worth an entry.
static constexpr int pcpu_min_block = static_cast<int>(sizeof(int));

int __pcpu_size_to_slot(int size)
{
	int highbit = fls(size);
	return max(highbit - PCPU_SLOT_BASE_SHIFT + 2, 1);
}

int pcpu_size_to_slot(int size)
{
	if (size == pcpu_unit_size)
		return pcpu_nr_slots - 1;
	return __pcpu_size_to_slot(size);
}

int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
	if (chunk->free_size < pcpu_min_block || chunk->contig_hint < pcpu_min_block)
		return 0;
	return pcpu_size_to_slot(chunk->free_size);
}

// Puts a chunk on the list of its slot (the reserved chunk never is): at
// the head when it rose, so that the emptiest chunks are tried first, at
// the tail when it fell. An old slot of -1 places a new chunk.
void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
	int nslot = pcpu_chunk_slot(chunk);
	if (chunk != pcpu_reserved_chunk && oslot != nslot) {
		if (oslot < nslot)
			list_move(&chunk->list, &pcpu_slot[nslot]);
		else
			list_move_tail(&chunk->list, &pcpu_slot[nslot]);
	}
}

// An allocation may split one area into three: room for two more entries
// and the sentinel.
int pcpu_need_to_extend(const struct pcpu_chunk *chunk)
{
	if (chunk->map_alloc >= chunk->map_used + 3)
		return 0;
	int new_alloc = PCPU_DFL_MAP_ALLOC;
	while (new_alloc < chunk->map_used + 3)
		new_alloc *= 2;
	return new_alloc;
}

// First fit from first_free. A gap below the aligned start that is too
// small to stand alone, or that follows a free block, is given to the
// neighbour before it; a tail too small to stand alone goes with the new
// area. contig_hint becomes exact whenever the whole map was scanned.
int pcpu_alloc_area(struct pcpu_chunk *chunk, int size, int align)
{
	const int oslot = pcpu_chunk_slot(chunk);
	int max_contig = 0;
	bool seen_free = false;
	int i = chunk->first_free;
	int *p = chunk->map + i;

	for (; i < chunk->map_used; i++, p++) {
		int off = *p;
		if (off & 1)
			continue;

		int this_size = (p[1] & ~1) - off;
		int head = ALIGN(off, align) - off;
		if (this_size < head + size) {
			if (!seen_free) {
				chunk->first_free = i;
				seen_free = true;
			}
			max_contig = max(this_size, max_contig);
			continue;
		}

		// The head joins the previous area: given up while that one is
		// in use (it comes back when it is freed), or a larger free
		// block.
		if (head && (head < pcpu_min_block || !(p[-1] & 1))) {
			*p = off += head;
			if (p[-1] & 1)
				chunk->free_size -= head;
			else
				max_contig = max(*p - p[-1], max_contig);
			this_size -= head;
			head = 0;
		}

		int tail = this_size - head - size;
		if (tail < pcpu_min_block) {
			tail = 0;
			size = this_size - head;
		}

		if (head || tail) {
			const int nr_extra = !!head + !!tail;
			memmove(p + nr_extra + 1, p + 1,
				sizeof(chunk->map[0]) * static_cast<size_t>(chunk->map_used - i));
			chunk->map_used += nr_extra;

			if (head) {
				if (!seen_free) {
					chunk->first_free = i;
					seen_free = true;
				}
				*++p = off += head;
				++i;
				max_contig = max(head, max_contig);
			}
			if (tail) {
				p[1] = off + size;
				max_contig = max(tail, max_contig);
			}
		}

		if (!seen_free)
			chunk->first_free = i + 1;

		if (i + 1 == chunk->map_used)
			chunk->contig_hint = max_contig; // fully scanned
		else
			chunk->contig_hint = max(chunk->contig_hint, max_contig);

		chunk->free_size -= size;
		*p |= 1;

		pcpu_chunk_relocate(chunk, oslot);
		return off;
	}

	chunk->contig_hint = max_contig; // fully scanned
	pcpu_chunk_relocate(chunk, oslot);
	return -1;
}

int pcpu_alloc_from_slots(int size, int align, struct pcpu_chunk **chunkp, int *new_alloc)
{
	*new_alloc = 0;
	for (int slot = pcpu_size_to_slot(size); slot < pcpu_nr_slots; slot++) {
		// A failed try may move the chunk to slot 0 (its full scan
		// found only tiny free blocks): the walk goes on from the chunk
		// that followed it here, not from its new neighbours.
		struct pcpu_chunk *chunk, *next;
		list_for_each_entry_safe(chunk, next, &pcpu_slot[slot], list) {
			if (size > chunk->contig_hint)
				continue;
			*chunkp = chunk;
			*new_alloc = pcpu_need_to_extend(chunk);
			if (*new_alloc)
				return -1;
			const int off = pcpu_alloc_area(chunk, size, align);
			if (off >= 0)
				return off;
		}
	}
	*chunkp = nullptr;
	return -1;
}

void pcpu_free_area(struct pcpu_chunk *chunk, int freeme)
{
	const int oslot = pcpu_chunk_slot(chunk);
	int off = 0;
	int i = 0, j = chunk->map_used;

	freeme |= 1; // the entry of an area in use
	while (i != j) {
		int k = (i + j) / 2;
		off = chunk->map[k];
		if (off < freeme)
			i = k + 1;
		else if (off > freeme)
			j = k;
		else
			i = j = k;
	}
	BUG_ON(off != freeme);

	if (i < chunk->first_free)
		chunk->first_free = i;

	int *p = chunk->map + i;
	*p = off &= ~1;
	chunk->free_size += (p[1] & ~1) - off;

	// Merge with a free next and a free previous block.
	int to_free = 0;
	if (!(p[1] & 1))
		to_free++;
	if (i > 0 && !(p[-1] & 1)) {
		to_free++;
		i--;
		p--;
	}
	if (to_free) {
		chunk->map_used -= to_free;
		memmove(p + 1, p + 1 + to_free,
			static_cast<size_t>(chunk->map_used - i) * sizeof(chunk->map[0]));
	}

	// After merging the next entry is in use, so its bit 0 is set.
	chunk->contig_hint = max(chunk->map[i + 1] - chunk->map[i] - 1, chunk->contig_hint);
	pcpu_chunk_relocate(chunk, oslot);
}
