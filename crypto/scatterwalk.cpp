// The scatter-list cursor: page by page over the entries of a list.
#include <crypto/scatterwalk.h>
#include <varno/export.h>
#include <varno/string.h>

#include "walk_map.h"

static void memcpy_dir(void *buf, void *sgdata, size_t nbytes, int out)
{
	void *src = out ? buf : sgdata;
	void *dst = out ? sgdata : buf;
	memcpy(dst, src, nbytes);
}

extern "C" void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg)
{
	walk->sg = sg;
	BUG_ON(!sg->length);
	walk->offset = sg->offset;
}
EXPORT_SYMBOL(scatterwalk_start);

extern "C" void *scatterwalk_map(struct scatter_walk *walk)
{
	return static_cast<char *>(crypto_kmap(crypto_walk_page(walk))) + (walk->offset & ~PAGE_MASK);
}
EXPORT_SYMBOL(scatterwalk_map);

// False when more data were to follow but the list has ended.
static bool scatterwalk_pagedone(struct scatter_walk *walk, int, unsigned int more)
{
	if (more) {
		walk->offset = ALIGN(walk->offset, static_cast<unsigned int>(PAGE_SIZE));
		// The entry is used up: on to the next one.
		if (walk->offset >= walk->sg->offset + walk->sg->length) {
			struct scatterlist *next = sg_next(walk->sg);
			if (WARN_ON(!next || !next->length)) {
				walk->offset = walk->sg->offset + walk->sg->length;
				return false;
			}
			scatterwalk_start(walk, next);
		}
	}
	return true;
}

extern "C" void scatterwalk_done(struct scatter_walk *walk, int out, int more)
{
	if (!(scatterwalk_pagelen(walk) & (PAGE_SIZE - 1)) || !more)
		scatterwalk_pagedone(walk, out, static_cast<unsigned int>(more));
}
EXPORT_SYMBOL(scatterwalk_done);

extern "C" void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out)
{
	for (;;) {
		unsigned int len_this_page = scatterwalk_pagelen(walk);
		if (len_this_page > nbytes)
			len_this_page = static_cast<unsigned int>(nbytes);

		void *vaddr = scatterwalk_map(walk);
		memcpy_dir(buf, vaddr, len_this_page, out);
		crypto_kunmap(vaddr);

		scatterwalk_advance(walk, len_this_page);
		if (nbytes == len_this_page)
			break;

		buf = static_cast<char *>(buf) + len_this_page;
		nbytes -= len_this_page;
		if (!scatterwalk_pagedone(walk, out, 1)) {
			// A list shorter than its length says: nothing past its end
			// is touched, and what could not be read reads as zeros.
			if (!out)
				memset(buf, 0, nbytes);
			break;
		}
	}
}
EXPORT_SYMBOL(scatterwalk_copychunks);

extern "C" void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start,
					 unsigned int nbytes, int out)
{
	struct scatter_walk walk;
	unsigned int offset = 0;

	if (!nbytes)
		return;

	for (;;) {
		scatterwalk_start(&walk, sg);
		if (start < offset + sg->length)
			break;
		offset += sg->length;
		sg = sg_next(sg);
		if (WARN_ON(!sg))
			return;
	}

	scatterwalk_advance(&walk, start - offset);
	scatterwalk_copychunks(buf, &walk, nbytes, out);
	scatterwalk_done(&walk, out, 0);
}
EXPORT_SYMBOL(scatterwalk_map_and_copy);

extern "C" int scatterwalk_bytes_sglen(struct scatterlist *sg, int num_bytes)
{
	int offset = 0, n = 0;

	if (num_bytes < static_cast<int>(sg->length))
		return -1;

	do {
		offset += static_cast<int>(sg->length);
		n++;
		sg = sg_next(sg);
		// The list ends before num_bytes are covered.
		if (unlikely(!sg && (num_bytes < offset)))
			return -1;
	} while (sg && (num_bytes > offset));

	return n;
}
EXPORT_SYMBOL(scatterwalk_bytes_sglen);
