// Helper of the in-kernel tests that read what a seq_file show routine
// prints without a file: the text in a buffer of its own.
#pragma once

#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>

// Runs show(&m) over a zeroed seq_file whose buffer holds size - 1
// bytes; the text, NUL-terminated, in a buffer the caller frees with
// kfree, or nullptr when no buffer could be had.
template <typename Show>
char *ktest_seq_show(size_t size, Show show)
{
	char *buf = static_cast<char *>(kzalloc(size, GFP_KERNEL));
	if (!buf)
		return nullptr;
	struct seq_file m;
	memset(&m, 0, sizeof(m));
	m.buf = buf;
	m.size = size - 1;
	show(&m);
	buf[m.count] = '\0';
	return buf;
}
