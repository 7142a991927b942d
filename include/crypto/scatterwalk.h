// The scatter-list cursor of the block walks: copies between flat buffers
// and lists, never crossing a page with one mapping.
#pragma once

#include <crypto/algapi.h>

extern "C" {
void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg);
void *scatterwalk_map(struct scatter_walk *walk);
void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_done(struct scatter_walk *walk, int out, int more);
void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start,
			      unsigned int nbytes, int out);
int scatterwalk_bytes_sglen(struct scatterlist *sg, int num_bytes);
}

static inline unsigned int scatterwalk_pagelen(struct scatter_walk *walk)
{
	unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
	unsigned int len_this_page = 4096 - (walk->offset & 4095);
	return len_this_page > len ? len : len_this_page;
}

static inline unsigned int scatterwalk_clamp(struct scatter_walk *walk, unsigned int nbytes)
{
	unsigned int len_this_page = scatterwalk_pagelen(walk);
	return nbytes > len_this_page ? len_this_page : nbytes;
}

static inline void scatterwalk_advance(struct scatter_walk *walk, unsigned int nbytes)
{
	walk->offset += nbytes;
}

static inline unsigned int scatterwalk_aligned(struct scatter_walk *walk, unsigned int alignmask)
{
	return !(walk->offset & alignmask);
}

static inline void scatterwalk_crypto_chain(struct scatterlist *head, struct scatterlist *sg, int chain,
					    int num)
{
	if (chain) {
		head->length += sg->length;
		sg = sg_next(sg);
	}
	if (sg)
		sg_chain(head, num, sg);
	else
		sg_mark_end(head);
}
