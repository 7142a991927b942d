/*
 * The vDSO as a program finds it: its dynamic symbol table read from the
 * image at AT_SYSINFO_EHDR, symbols looked up by name and version, and
 * its clocks compared with the system calls. Serves 64-bit and 32-bit
 * programs alike (the records of the program's own class).
 */
#ifndef VARNO_USER_VDSO_SYMS_H
#define VARNO_USER_VDSO_SYMS_H

#include <elf.h>
#include <link.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

#if __SIZEOF_POINTER__ == 8
#define VDSO_CLASS ELFCLASS64
#else
#define VDSO_CLASS ELFCLASS32
#endif

struct vdso_syms {
	const ElfW(Ehdr) *ehdr;
	const ElfW(Sym) *symtab;
	const char *strtab;
	const ElfW(Versym) *versym;
	const ElfW(Verdef) *verdef;
	unsigned long count;
	const char *soname;
};

static int vdso_parse(struct vdso_syms *v)
{
	memset(v, 0, sizeof(*v));
	uintptr_t base = getauxval(AT_SYSINFO_EHDR);
	if (!base)
		return -1;
	v->ehdr = (const ElfW(Ehdr) *)base;
	if (memcmp(v->ehdr->e_ident, ELFMAG, SELFMAG) || v->ehdr->e_ident[EI_CLASS] != VDSO_CLASS)
		return -1;
	const ElfW(Phdr) *ph = (const ElfW(Phdr) *)(base + v->ehdr->e_phoff);
	const ElfW(Dyn) *dyn = NULL;
	for (int i = 0; i < v->ehdr->e_phnum; i++)
		if (ph[i].p_type == PT_DYNAMIC)
			dyn = (const ElfW(Dyn) *)(base + ph[i].p_offset);
	if (!dyn)
		return -1;
	unsigned long soname = 0;
	for (; dyn->d_tag != DT_NULL; dyn++) {
		switch (dyn->d_tag) {
		case DT_SYMTAB: v->symtab = (const ElfW(Sym) *)(base + dyn->d_un.d_ptr); break;
		case DT_STRTAB: v->strtab = (const char *)(base + dyn->d_un.d_ptr); break;
		case DT_HASH: v->count = ((const Elf32_Word *)(base + dyn->d_un.d_ptr))[1]; break;
		case DT_VERSYM: v->versym = (const ElfW(Versym) *)(base + dyn->d_un.d_ptr); break;
		case DT_VERDEF: v->verdef = (const ElfW(Verdef) *)(base + dyn->d_un.d_ptr); break;
		case DT_SONAME: soname = dyn->d_un.d_val; break;
		}
	}
	if (!v->symtab || !v->strtab || !v->count || !v->versym || !v->verdef)
		return -1;
	v->soname = v->strtab + soname;
	return 0;
}

static const char *version_name(const struct vdso_syms *v, unsigned idx)
{
	const ElfW(Verdef) *d = v->verdef;
	for (;;) {
		if ((d->vd_ndx & 0x7fff) == (idx & 0x7fff)) {
			const ElfW(Verdaux) *aux = (const ElfW(Verdaux) *)((const char *)d + d->vd_aux);
			return v->strtab + aux->vda_name;
		}
		if (!d->vd_next)
			return NULL;
		d = (const ElfW(Verdef) *)((const char *)d + d->vd_next);
	}
}

static void *vdso_sym(const struct vdso_syms *v, const char *name, const char *version)
{
	for (unsigned long i = 0; i < v->count; i++) {
		const ElfW(Sym) *s = &v->symtab[i];
		if (!s->st_name || s->st_shndx == SHN_UNDEF || strcmp(v->strtab + s->st_name, name))
			continue;
		const char *ver = version_name(v, v->versym[i]);
		if (ver && !strcmp(ver, version))
			return (void *)((uintptr_t)v->ehdr + s->st_value);
	}
	return NULL;
}

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);
typedef int (*gettimeofday_fn)(struct timeval *, struct timezone *);
typedef time_t (*time_fn)(time_t *);
typedef long (*getcpu_fn)(unsigned *, unsigned *, void *);

static clock_gettime_fn vdso_clock_gettime;
static gettimeofday_fn vdso_gettimeofday;
static time_fn vdso_time;
static getcpu_fn vdso_getcpu;

static long long ts_ns(const struct timespec *t) { return t->tv_sec * 1000000000LL + t->tv_nsec; }

/* The vDSO's clock lies between two system-call reads. */
static void clocks_agree(void)
{
	static const clockid_t clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_REALTIME_COARSE,
					   CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME};
	for (unsigned i = 0; i < sizeof(clocks) / sizeof(clocks[0]); i++) {
		struct timespec before, mid, after;
		CHECK_OK(syscall(SYS_clock_gettime, clocks[i], &before));
		CHECK_EQ(vdso_clock_gettime(clocks[i], &mid), 0);
		CHECK_OK(syscall(SYS_clock_gettime, clocks[i], &after));
		CHECK(mid.tv_nsec >= 0 && mid.tv_nsec < 1000000000);
		if (ts_ns(&mid) < ts_ns(&before) || ts_ns(&mid) > ts_ns(&after))
			printf("clock %d: %lld not within [%lld, %lld]\n", clocks[i], ts_ns(&mid), ts_ns(&before),
			       ts_ns(&after));
		CHECK(ts_ns(&mid) >= ts_ns(&before) && ts_ns(&mid) <= ts_ns(&after));
	}
	struct timeval tv0, tv1, tv2;
	struct timezone tz;
	CHECK_OK(syscall(SYS_gettimeofday, &tv0, NULL));
	CHECK_EQ(vdso_gettimeofday(&tv1, &tz), 0);
	CHECK_OK(syscall(SYS_gettimeofday, &tv2, NULL));
	long long u0 = tv0.tv_sec * 1000000LL + tv0.tv_usec, u1 = tv1.tv_sec * 1000000LL + tv1.tv_usec,
		  u2 = tv2.tv_sec * 1000000LL + tv2.tv_usec;
	CHECK(u0 <= u1 && u1 <= u2);
	CHECK(tv1.tv_usec >= 0 && tv1.tv_usec < 1000000);
	CHECK_EQ(vdso_gettimeofday(NULL, NULL), 0);

	time_t t0 = syscall(SYS_time, NULL), t1, t2;
	CHECK(vdso_time(&t1) == t1);
	t2 = syscall(SYS_time, NULL);
	/* The call reads the timekeeper's seconds, the vDSO the copy the tick
	 * publishes right after: across a second's turn the copy may still
	 * hold the second before. */
	CHECK(t0 - 1 <= t1 && t1 <= t2);

	/* The 32-bit images have no getcpu. */
	if (!vdso_getcpu)
		return;
	unsigned cpu = 99, node = 99, scpu = 98, snode = 98;
	CHECK_EQ(vdso_getcpu(&cpu, &node, NULL), 0);
	CHECK_OK(syscall(SYS_getcpu, &scpu, &snode, NULL));
	CHECK_EQ(cpu, scpu);
	CHECK_EQ(node, snode);
}

#endif
