/*
 * /proc/kcore: an ELF core header whose load segments cover the kernel
 * text and the direct mapping; a symbol taken from /proc/kallsyms reads
 * back its bytes, both through the text segment and through the RAM
 * behind it; holes read as zeros; opening needs CAP_SYS_RAWIO, root
 * included; busybox od shows the header.
 */
#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "busybox_run.h"
#include "capabilities.h"
#include "check.h"
#include "test_mounts.h"

#define OFFSET_MASK 0x7fffffffffffUL
#define DIRECT_MAP 0xffff880000000000UL

static unsigned long symbol(const char *name)
{
	FILE *f = fopen("/proc/kallsyms", "r");
	CHECK(f != NULL);
	if (!f)
		return 0;
	char line[256], sym[200];
	unsigned long addr, found = 0;
	char type;
	while (fgets(line, sizeof(line), f)) {
		if (sscanf(line, "%lx %c %199s", &addr, &type, sym) == 3 && !strcmp(sym, name)) {
			found = addr;
			break;
		}
	}
	fclose(f);
	return found;
}

/* The physical start of the kernel code, from /proc/iomem. */
static unsigned long kernel_code_phys(void)
{
	FILE *f = fopen("/proc/iomem", "r");
	CHECK(f != NULL);
	if (!f)
		return 0;
	char line[256];
	unsigned long start = 0, end;
	while (fgets(line, sizeof(line), f)) {
		if (strstr(line, " : Kernel code\n") && sscanf(line, " %lx-%lx", &start, &end) == 2)
			break;
	}
	fclose(f);
	return start;
}

static void read_at(int fd, void *buf, size_t n, off_t offset)
{
	CHECK_EQ(pread(fd, buf, n, offset), (ssize_t)n);
}

int main(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	int fd = open("/proc/kcore", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0) {
		test_unmount_all();
		return check_result();
	}

	Elf64_Ehdr eh;
	read_at(fd, &eh, sizeof(eh), 0);
	CHECK(!memcmp(eh.e_ident, ELFMAG, SELFMAG));
	CHECK_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
	CHECK_EQ(eh.e_ident[EI_DATA], ELFDATA2LSB);
	CHECK_EQ(eh.e_type, ET_CORE);
	CHECK_EQ(eh.e_machine, EM_X86_64);
	CHECK_EQ(eh.e_phoff, 64);
	CHECK_EQ(eh.e_phentsize, sizeof(Elf64_Phdr));
	CHECK(eh.e_phnum >= 5);

	Elf64_Phdr ph[64];
	CHECK(eh.e_phnum <= 64);
	read_at(fd, ph, sizeof(Elf64_Phdr) * eh.e_phnum, 64);
	CHECK_EQ(ph[0].p_type, PT_NOTE);
	CHECK_EQ(ph[0].p_offset, 64 + sizeof(Elf64_Phdr) * eh.e_phnum);

	/* Every load segment lies at its address's offset past the header. */
	unsigned long header = ph[1].p_offset - (ph[1].p_vaddr & OFFSET_MASK);
	CHECK_EQ(header % 4096, 0);
	unsigned long highest = 0;
	int text = -1, ram = 0;
	for (int i = 1; i < eh.e_phnum; i++) {
		CHECK_EQ(ph[i].p_type, PT_LOAD);
		CHECK_EQ(ph[i].p_offset, (ph[i].p_vaddr & OFFSET_MASK) + header);
		CHECK_EQ(ph[i].p_filesz, ph[i].p_memsz);
		if (((ph[i].p_vaddr + ph[i].p_memsz) & OFFSET_MASK) > highest)
			highest = (ph[i].p_vaddr + ph[i].p_memsz) & OFFSET_MASK;
		if (ph[i].p_vaddr >= 0xffffffff80000000UL && ph[i].p_vaddr < 0xffffffffa0000000UL)
			text = i;
		if (ph[i].p_vaddr >= DIRECT_MAP && ph[i].p_vaddr < 0xffffc90000000000UL)
			ram++;
	}
	CHECK(text > 0);
	CHECK(ram > 0);
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ((unsigned long)st.st_size, header + highest);

	/* The three notes: process status, process info, the task record. */
	char notes[4096];
	read_at(fd, notes, 64, ph[0].p_offset);
	Elf64_Nhdr *n = (Elf64_Nhdr *)notes;
	CHECK_EQ(n->n_namesz, 5);
	CHECK_EQ(n->n_type, NT_PRSTATUS);
	CHECK_EQ(n->n_descsz, 336);
	CHECK(!memcmp(notes + sizeof(*n), "CORE", 5));

	/* A kernel function taken from /proc/kallsyms reads the same through
	 * the text segment and through the direct mapping of the RAM it sits
	 * in, and is not a hole. */
	unsigned long fn = symbol("do_fork");
	CHECK(fn != 0);
	/* The text segment starts at the start of the image, whose physical
	 * address is that of the kernel code. */
	unsigned long stext = text > 0 ? ph[text].p_vaddr : 0;
	CHECK(text > 0 && fn > stext && fn < stext + ph[text > 0 ? text : 1].p_memsz);
	unsigned char bytes[64], again[64], nothing[64] = {0};
	read_at(fd, bytes, sizeof(bytes), (off_t)((fn & OFFSET_MASK) + header));
	CHECK(memcmp(bytes, nothing, sizeof(bytes)) != 0);
	unsigned long phys = kernel_code_phys();
	CHECK(phys != 0);
	read_at(fd, again, sizeof(again), (off_t)(((DIRECT_MAP + phys + (fn - stext)) & OFFSET_MASK) + header));
	CHECK(!memcmp(again, bytes, sizeof(bytes)));

	/* The vsyscall page, which user mode may read too, gives its bytes. */
	static unsigned char vsyscall[4096];
	read_at(fd, vsyscall, sizeof(vsyscall), (off_t)((0xffffffffff600000UL & OFFSET_MASK) + header));
	CHECK(!memcmp(vsyscall, (const void *)0xffffffffff600000UL, sizeof(vsyscall)));

	/* A hole (the start of the kernel half, below the direct mapping)
	 * and an unused stretch of vmalloc space read as zeros. */
	static char page[8192], zero[8192];
	memset(page, 0x5a, sizeof(page));
	read_at(fd, page, sizeof(page), (off_t)header);
	CHECK(!memcmp(page, zero, sizeof(page)));
	memset(page, 0x5a, sizeof(page));
	read_at(fd, page, sizeof(page), (off_t)((0xffffd00000000000UL & OFFSET_MASK) + header));
	CHECK(!memcmp(page, zero, sizeof(page)));
	/* At and past the end: nothing. */
	CHECK_EQ(pread(fd, page, 16, st.st_size), 0);
	CHECK_EQ(pread(fd, page, 16, st.st_size - 8), 8);
	close(fd);

	/* Without CAP_SYS_RAWIO, root included, the open is refused. */
	pid_t pid = fork();
	if (pid == 0) {
		if (drop_effective(17 /* CAP_SYS_RAWIO */))
			_exit(2);
		errno = 0;
		int fd2 = open("/proc/kcore", O_RDONLY);
		_exit(fd2 == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);

	/* busybox od shows the ELF identification. */
	CHECK_EQ(bb("busybox od -A x -t x1 -N 16 /proc/kcore"), 0);
	CHECK(strstr(out, " 7f 45 4c 46 02 01 01") != NULL);
	if (!strstr(out, " 7f 45 4c 46 02 01 01"))
		printf("od printed:\n%s", out);

	test_unmount_all();
	return check_result();
}
