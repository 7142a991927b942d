/*
 * Core dump tests. The crashing child's set-up: a known mapping whose bytes
 * the core must carry, and a second thread parked in a read. The reader: a
 * core file read whole, its program headers and the notes of its PT_NOTE
 * segment (the first program header). The includer names first the ELF
 * class's records, CORE_EHDR and CORE_PHDR (Elf64_Ehdr and Elf64_Phdr, or
 * the Elf32 ones), and the known mapping's place and size, KNOWN_ADDR and
 * KNOWN_PAGES pages of PAGE bytes.
 */
#ifndef VARNO_USER_CORE_DUMP_H
#define VARNO_USER_CORE_DUMP_H

#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* ---- the child */

static int release_fd[2];

static void *parked_thread(void *arg)
{
	int *running = arg;
	__atomic_store_n(running, 1, __ATOMIC_RELEASE);
	char c;
	/* Never returns: the crash kills this thread while it waits here. */
	while (read(release_fd[0], &c, 1) != 0)
		;
	return NULL;
}

/* Maps the known pages, each byte i holding i * step + its page's number,
 * and starts the parked thread; exits 90, 91 or 92 where a step fails. */
static void map_known_and_park_a_thread(int step)
{
	unsigned char *map = mmap(KNOWN_ADDR, KNOWN_PAGES * PAGE, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	if (map == MAP_FAILED)
		_exit(90);
	for (int i = 0; i < KNOWN_PAGES * PAGE; i++)
		map[i] = (unsigned char)(i * step + i / PAGE);
	if (pipe(release_fd))
		_exit(91);
	static int running;
	pthread_t t;
	if (pthread_create(&t, NULL, parked_thread, &running))
		_exit(92);
	while (!__atomic_load_n(&running, __ATOMIC_ACQUIRE))
		sched_yield();
}

/* ---- the reader */

/* The note types of a core file. */
enum { NOTE_PRSTATUS = 1, NOTE_PRFPREG = 2, NOTE_PRPSINFO = 3, NOTE_AUXV = 6 };
#define NOTE_SIGINFO 0x53494749u
#define NOTE_FILE 0x46494c45u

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
