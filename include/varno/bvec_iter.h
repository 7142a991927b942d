// A position inside a list of bio vectors and the arithmetic that moves,
// trims and splits it: plain values only, kept apart from bio.h so that it
// is checked on its own.
#pragma once

#include <varno/bvec.h>
#include <varno/types.h>

// A position inside a bio's vector list, copied by value so that clones
// and splits keep their own position over a shared vector array.
struct bvec_iter {
	sector_t bi_sector;	    // device address in 512-byte sectors
	unsigned int bi_size;	    // bytes still to transfer
	unsigned int bi_idx;	    // current vector
	unsigned int bi_bvec_done;  // bytes consumed in the current vector
};

// Iteration: the vector at the iterator's position, cut to what is left.
static inline struct bio_vec bvec_iter_bvec(const struct bio_vec *bvec, struct bvec_iter iter)
{
	const struct bio_vec &v = bvec[iter.bi_idx];
	unsigned int len = v.bv_len - iter.bi_bvec_done;
	if (len > iter.bi_size)
		len = iter.bi_size;
	return {v.bv_page, len, v.bv_offset + iter.bi_bvec_done};
}

// Moves the iterator `bytes` forward over the vectors.
static inline void bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes)
{
	while (bytes) {
		unsigned int len = bv[iter->bi_idx].bv_len - iter->bi_bvec_done;
		if (len > iter->bi_size)
			len = iter->bi_size;
		if (len > bytes)
			len = bytes;
		bytes -= len;
		iter->bi_size -= len;
		iter->bi_bvec_done += len;
		if (iter->bi_bvec_done == bv[iter->bi_idx].bv_len) {
			iter->bi_bvec_done = 0;
			iter->bi_idx++;
		}
	}
}

// Moves a bio's iterator `bytes` forward: the sector by whole sectors, and
// either the vectors or, for a bio with none to walk (discard, write-same),
// only the size.
static inline void bvec_iter_advance_bio(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes,
					 bool walk_vectors)
{
	iter->bi_sector += bytes >> 9;
	if (walk_vectors)
		bvec_iter_advance(bv, iter, bytes);
	else
		iter->bi_size -= bytes;
}

// Whether keeping `size` sectors from `offset` sectors in keeps the whole
// of an iterator holding `bi_size` bytes: the size is compared in bytes.
static inline bool bvec_iter_trim_keeps_all(int offset, int size, unsigned int bi_size)
{
	return offset == 0 && static_cast<u64>(static_cast<unsigned int>(size)) << 9 == bi_size;
}

// Keeps `size` sectors starting `offset` sectors in.
static inline void bvec_iter_trim(const struct bio_vec *bv, struct bvec_iter *iter, int offset, int size,
				  bool walk_vectors)
{
	bvec_iter_advance_bio(bv, iter, static_cast<unsigned int>(offset) << 9, walk_vectors);
	iter->bi_size = static_cast<unsigned int>(size) << 9;
}

// Splits the first `sectors` off `rest`: `front`, a copy of `rest` taken
// before, is cut to them, and `rest` moves past them.
static inline void bvec_iter_split(const struct bio_vec *bv, struct bvec_iter *front, struct bvec_iter *rest,
				   unsigned int sectors, bool walk_vectors)
{
	front->bi_size = sectors << 9;
	bvec_iter_advance_bio(bv, rest, front->bi_size, walk_vectors);
}
