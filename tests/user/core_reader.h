/*
 * A core file read whole and walked: its program headers and the notes of
 * its PT_NOTE segment (the first program header). The includer names the
 * ELF class's records first: CORE_EHDR and CORE_PHDR (Elf64_Ehdr and
 * Elf64_Phdr, or the Elf32 ones).
 */
#ifndef VARNO_USER_CORE_READER_H
#define VARNO_USER_CORE_READER_H

#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

struct core {
	unsigned char *data;
	size_t size;
};

static int load(const char *path, struct core *c)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	struct stat st;
	if (fstat(fd, &st)) {
		close(fd);
		return -1;
	}
	c->size = (size_t)st.st_size;
	c->data = malloc(c->size + 1);
	size_t got = 0;
	while (c->data && got < c->size) {
		ssize_t n = pread(fd, c->data + got, c->size - got, (off_t)got);
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	close(fd);
	return c->data && got == c->size ? 0 : -1;
}

static const CORE_PHDR *phdr(const struct core *c, int i)
{
	const CORE_EHDR *eh = (const void *)c->data;
	return (const void *)(c->data + eh->e_phoff + (size_t)i * sizeof(CORE_PHDR));
}

struct note {
	unsigned type;
	const char *name;
	const unsigned char *desc;
	unsigned descsz;
};

/* Reads the notes of the PT_NOTE segment; returns their number. */
static int read_notes(const struct core *c, struct note *notes, int max)
{
	const CORE_PHDR *p = phdr(c, 0);
	if (p->p_type != PT_NOTE || (size_t)p->p_offset + p->p_filesz > c->size)
		return -1;
	size_t off = p->p_offset, end = (size_t)p->p_offset + p->p_filesz;
	int n = 0;
	while (off + 12 <= end && n < max) {
		const uint32_t *h = (const void *)(c->data + off);
		size_t namesz = h[0], descsz = h[1];
		notes[n].type = h[2];
		notes[n].name = (const char *)(c->data + off + 12);
		notes[n].desc = c->data + off + 12 + ((namesz + 3) & ~3UL);
		notes[n].descsz = (unsigned)descsz;
		off += 12 + ((namesz + 3) & ~3UL) + ((descsz + 3) & ~3UL);
		n++;
	}
	return off == end ? n : -1;
}

#endif
