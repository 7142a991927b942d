/* The commands of the test exporter kmt_dmabuf (/dev/kmt_dmabuf), shared by
 * the module and the user program that drives it: plain C. */
#ifndef VARNO_KMT_DMABUF_ABI_H
#define VARNO_KMT_DMABUF_ABI_H

#include <stdint.h>

/* KMT_DMABUF_EXPORT: a new buffer of pages pages (1 to
 * KMT_DMABUF_MAX_PAGES), byte i of page n holding KMT_DMABUF_FILL + n,
 * handed to the caller as descriptor fd with the descriptor flags flags
 * (0 or O_CLOEXEC); -EINVAL for other counts or flags.
 * KMT_DMABUF_LOOKUP: resolves descriptor fd through dma_buf_get and gives
 * its size in pages, or the lookup's error. */
struct kmt_dmabuf_request {
	uint32_t pages;
	uint32_t flags;
	int32_t fd;
	uint32_t reserved; /* 0 */
};

enum { KMT_DMABUF_MAX_PAGES = 16, KMT_DMABUF_FILL = 0x40 };

/* Read-write commands of the request's 16 bytes, type 'k'. */
static const uint32_t KMT_DMABUF_EXPORT = (3u << 30) | (16u << 16) | ('k' << 8) | 0xd0;
static const uint32_t KMT_DMABUF_LOOKUP = (3u << 30) | (16u << 16) | ('k' << 8) | 0xd1;

#endif
