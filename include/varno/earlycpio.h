// Finding files in an uncompressed "newc" cpio archive (the initial RAM
// disk) before any file system exists.
#pragma once

#include <varno/types.h>

constexpr int MAX_CPIO_FILE_NAME = 18;

struct cpio_data {
	void *data;	// the contents, inside the archive; NULL when not found
	size_t size;
	char name[MAX_CPIO_FILE_NAME];	// the name after the prefix, cut to 17 characters
};

extern "C" {
// The first regular file whose name starts with path; *nextoff receives
// the offset just past its padded contents, to search on from there.
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
}
