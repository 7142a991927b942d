/*
 * Frames the routing tests write into a test pair's far end, as the hex
 * text the pair's debug file takes.
 */
#ifndef VARNO_USER_ROUTER_FRAME_H
#define VARNO_USER_ROUTER_FRAME_H

#include <stdint.h>
#include <stdio.h>

#include "file_text.h"

/* A frame (hex text) for a router end: to dst_mac (12 hex digits), or to
 * the end's own address when NULL, then `source_and_type` (the made-up
 * neighbour's address and the ethertype, hex), holding the packet pkt of
 * at most 400 bytes. */
static inline const char *router_frame_hex(const char *end, const char *dst_mac, const char *source_and_type,
					   const uint8_t *pkt, int len)
{
	static char hex[2 * 400 + 2];
	int n = 0;
	if (dst_mac) {
		n += snprintf(hex, sizeof(hex), "%s", dst_mac);
	} else {
		char path[64];
		snprintf(path, sizeof(path), "/sys/class/net/%s/address", end);
		for (const char *m = read_text(path); *m && *m != '\n' && n < 12; m++)
			if (*m != ':')
				hex[n++] = *m;
	}
	n += snprintf(hex + n, sizeof(hex) - (size_t)n, "%s", source_and_type);
	for (int i = 0; i < len; i++)
		n += snprintf(hex + n, sizeof(hex) - (size_t)n, "%02x", pkt[i]);
	snprintf(hex + n, sizeof(hex) - (size_t)n, "\n");
	return hex;
}

#endif
