/*
 * A small kexec loader: loads this kernel's own image, the boot shim with
 * the kernel it carries (/kexec/varno.elf), with an initial RAM disk
 * (/kexec/initrd.cpio) and a command line that carries a marker, then
 * reboots into it. Runs as /init of a boot test.
 *
 * The segments are what the shim expects from QEMU's PVH boot: the shim's
 * ELF load segments at their physical addresses, the RAM disk as module 0,
 * the command line, the start-of-day information with the memory map (read
 * from /proc/iomem), and in front of them a stub that leaves 64-bit mode
 * for the shim's 32-bit entry.
 *
 * "kexec_loader=crash" loads a one-page crash image instead;
 * "kexec_loader=crash-kernel" loads the kernel itself as a crash kernel and
 * forces an oops; "kexec_loader=vmcore", which the crash kernel gets, reads
 * the dead kernel's /proc/vmcore.
 */
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include "elf_header.h"

struct kexec_segment {
	const void *buf;
	size_t bufsz;
	unsigned long mem;
	size_t memsz;
};

struct hvm_start_info {
	uint32_t magic, version, flags, nr_modules;
	uint64_t modlist_paddr, cmdline_paddr, rsdp_paddr, memmap_paddr;
	uint32_t memmap_entries, reserved;
};
_Static_assert(sizeof(struct hvm_start_info) == 56, "PVH start info");

struct hvm_modlist_entry {
	uint64_t paddr, size, cmdline_paddr, reserved;
};

struct hvm_memmap_table_entry {
	uint64_t addr, size;
	uint32_t type, reserved;
};

#define HVM_START_MAGIC 0x336ec578
#define XEN_ELFNOTE_PHYS32_ENTRY 18
#define PAGE 4096UL
#define ROUND_UP(x) (((x) + PAGE - 1) & ~(PAGE - 1))

/* Where the pieces go: the set-up page below 1 MiB, the RAM disk at
 * 64 MiB (clear of the kernel, which the shim places at 16 MiB). */
#define SETUP_ADDR 0x90000UL
#define SETUP_SIZE (2 * PAGE)
#define INFO_OFF 0x400
#define MODLIST_OFF 0x440
#define MEMMAP_OFF 0x480
#define MEMMAP_MAX 32
#define CMDLINE_OFF 0x800
#define INITRD_ADDR 0x4000000UL

extern const unsigned char kexec_stub_start[], kexec_stub_end[], kexec_stub_info[], kexec_stub_entry[];
extern const unsigned char kexec_crash_stub_start[], kexec_crash_stub_end[], kexec_crash_stub_note[];
extern const unsigned char kexec_kernel_stub_start[], kexec_kernel_stub_end[], kexec_kernel_stub_params[],
	kexec_kernel_stub_entry[];

static void die(const char *what)
{
	printf("kexec_loader: %s failed: %s\n", what, strerror(errno));
	fflush(stdout);
	exit(1);
}

/* The address and size of the running kernel's VMCOREINFO note. */
static void vmcoreinfo_note(unsigned long long *note, unsigned int *note_size)
{
	FILE *vf = fopen("/sys/kernel/vmcoreinfo", "r");
	*note = 0;
	*note_size = 0;
	if (!vf || fscanf(vf, "%llx %x", note, note_size) != 2)
		die("/sys/kernel/vmcoreinfo");
	fclose(vf);
}

static unsigned char *read_file(const char *path, size_t *size)
{
	int fd = open(path, O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0)
		die(path);
	unsigned char *buf = malloc((size_t)st.st_size);
	size_t got = 0;
	while (got < (size_t)st.st_size) {
		ssize_t n = read(fd, buf + got, (size_t)st.st_size - got);
		if (n <= 0)
			die(path);
		got += (size_t)n;
	}
	close(fd);
	*size = got;
	return buf;
}

/* The top-level RAM and reserved ranges of /proc/iomem. */
static int memory_map(struct hvm_memmap_table_entry *map, int max)
{
	FILE *f = fopen("/proc/iomem", "r");
	if (!f)
		die("/proc/iomem");
	char line[256];
	int n = 0;
	while (fgets(line, sizeof(line), f) && n < max) {
		unsigned long long start, end;
		char name[128];
		if (line[0] == ' ' || sscanf(line, "%llx-%llx : %127[^\n]", &start, &end, name) != 3)
			continue;
		uint32_t type;
		if (strcmp(name, "System RAM") == 0)
			type = 1;
		else if (strcasecmp(name, "reserved") == 0)
			type = 2;
		else
			continue;
		map[n++] = (struct hvm_memmap_table_entry){start, end - start + 1, type, 0};
	}
	fclose(f);
	return n;
}

/* With "kexec_loader=crash" on the command line: loads a crash image (a
 * stub that prints a line) into the region reserved by "crashkernel=" and
 * exits, so that the dying init's panic starts it. */
static int load_crash_stub(void)
{
	FILE *f = fopen("/proc/iomem", "r");
	if (!f)
		die("/proc/iomem");
	char line[256];
	unsigned long long start = 0, end = 0;
	while (fgets(line, sizeof(line), f)) {
		if (strstr(line, ": Crash kernel") && sscanf(line, " %llx-%llx", &start, &end) == 2)
			break;
	}
	fclose(f);
	if (!end) {
		printf("kexec_loader: no crash region\n");
		return 1;
	}
	static unsigned char page[PAGE];
	memcpy(page, kexec_crash_stub_start, (size_t)(kexec_crash_stub_end - kexec_crash_stub_start));
	/* Where the dead kernel's VMCOREINFO note will be. */
	unsigned long long note;
	unsigned int note_size;
	vmcoreinfo_note(&note, &note_size);
	memcpy(page + (kexec_crash_stub_note - kexec_crash_stub_start), &note, sizeof(note));
	/* The stub goes to the region's last page; control pages come from
	 * its start. */
	unsigned long at = (end + 1 - PAGE) & ~(PAGE - 1);
	struct kexec_segment seg = {page, PAGE, at, PAGE};
	if (syscall(SYS_kexec_load, at, 1, &seg, 1UL) != 0)
		die("kexec_load of the crash image");
	char flag[8] = {0};
	int fd = open("/sys/kernel/kexec_crash_loaded", O_RDONLY);
	if (fd >= 0) {
		if (read(fd, flag, sizeof(flag) - 1) < 0)
			flag[0] = '?';
		close(fd);
	}
	printf("kexec_loader: crash image loaded at %#lx, kexec_crash_loaded %s", at, flag);
	fflush(stdout);
	return 0;
}


/* The crash region's bounds from /proc/iomem; 0 when there is none. */
static int crash_region(unsigned long long *start, unsigned long long *end)
{
	FILE *f = fopen("/proc/iomem", "r");
	if (!f)
		die("/proc/iomem");
	char line[256];
	*start = *end = 0;
	while (fgets(line, sizeof(line), f)) {
		if (strstr(line, ": Crash kernel") && sscanf(line, " %llx-%llx", start, end) == 2)
			break;
	}
	fclose(f);
	return *end != 0;
}

/* The boot-parameter block's fields the crash kernel reads, by their
 * offsets in the boot protocol's 4096-byte block. */
#define BP_E820_ENTRIES 0x1e8
#define BP_BOOT_FLAG 0x1fe
#define BP_HEADER 0x202
#define BP_VERSION 0x206
#define BP_TYPE_OF_LOADER 0x210
#define BP_RAMDISK_IMAGE 0x218
#define BP_RAMDISK_SIZE 0x21c
#define BP_CMD_LINE_PTR 0x228
#define BP_KERNEL_ALIGNMENT 0x230
#define BP_RELOCATABLE_KERNEL 0x234
#define BP_CMDLINE_SIZE 0x238
#define BP_E820_MAP 0x2d0
#define BP_E820_MAX 128

struct __attribute__((packed)) bp_e820_entry {
	uint64_t addr, size;
	uint32_t type;
};
_Static_assert(sizeof(struct bp_e820_entry) == 20, "boot-protocol memory-map entry");

#define PAGE_OFFSET 0xffff880000000000UL
#define MAX_CPUS 64
#define MAX_RAM 32

/* The set-up area at the crash region's top, kept from the crash kernel
 * as reserved memory: the boot-parameter block, the command line, the
 * entry stub and the ELF core header that describes the dead kernel. */
#define SETUP_AREA (16 * PAGE)
#define SA_PARAMS 0
#define SA_CMDLINE PAGE
#define SA_STUB (2 * PAGE)
#define SA_CORE (3 * PAGE)

static void put(unsigned char *p, size_t off, uint64_t v, int bytes)
{
	memcpy(p + off, &v, (size_t)bytes);
}

/* The crash kernel's memory map: the reserved ranges, the RAM below 1 MiB
 * (the start-up trampoline must lie there) and of the rest only the crash
 * region less the set-up area. Returns its number of entries. */
static int crash_kernel_memory_map(const struct hvm_memmap_table_entry *map, int n, unsigned long long cs,
				   unsigned long setup_at, struct bp_e820_entry *e820)
{
	int ne = 0;
	for (int i = 0; i < n; i++) {
		if (map[i].type != 1) {
			e820[ne++] = (struct bp_e820_entry){map[i].addr, map[i].size, map[i].type};
		} else if (map[i].addr < 0x100000) {
			uint64_t end = map[i].addr + map[i].size;
			e820[ne++] = (struct bp_e820_entry){map[i].addr, (end < 0x100000 ? end : 0x100000) - map[i].addr, 1};
		}
	}
	e820[ne++] = (struct bp_e820_entry){cs, setup_at - cs, 1};
	e820[ne++] = (struct bp_e820_entry){setup_at, SETUP_AREA, 2};
	return ne;
}

/* A note header for each processor's crash notes, as sysfs gives them.
 * Returns their number. */
static int crash_notes_headers(Elf64_Phdr *ph)
{
	int nph = 0;
	for (int cpu = 0; cpu < MAX_CPUS; cpu++) {
		char path[96], text[64];
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/crash_notes", cpu);
		FILE *f = fopen(path, "r");
		if (!f)
			continue;
		unsigned long long addr = 0;
		if (fscanf(f, "%llx", &addr) != 1)
			die(path);
		fclose(f);
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/crash_notes_size", cpu);
		f = fopen(path, "r");
		if (!f || !fgets(text, sizeof(text), f))
			die(path);
		fclose(f);
		ph[nph++] = (Elf64_Phdr){.p_type = PT_NOTE, .p_offset = addr, .p_paddr = addr,
					 .p_filesz = strtoull(text, NULL, 10), .p_memsz = strtoull(text, NULL, 10)};
	}
	return nph;
}

/* The ELF core header: a note for each processor's crash notes, one for
 * VMCOREINFO, and a load segment for each RAM range, the crash region
 * [cs, ce) cut out. Offsets are physical addresses; /proc/vmcore lays the
 * file out itself. Returns the number of program headers, and the number
 * of processors in *cpus. */
static int build_core_header(unsigned char *core, const struct hvm_memmap_table_entry *map, int n,
			     unsigned long long cs, unsigned long long ce, int *cpus)
{
	Elf64_Ehdr *eh = (Elf64_Ehdr *)core;
	Elf64_Phdr *ph = (Elf64_Phdr *)(core + sizeof(*eh));
	int nph = crash_notes_headers(ph);
	*cpus = nph;
	unsigned long long note;
	unsigned int note_size;
	vmcoreinfo_note(&note, &note_size);
	ph[nph++] = (Elf64_Phdr){.p_type = PT_NOTE, .p_offset = note, .p_paddr = note,
				 .p_filesz = note_size, .p_memsz = note_size};
	for (int i = 0; i < n; i++) {
		/* The first MiB is the crash kernel's RAM too (its start-up
		 * trampoline must lie there): what the dead kernel kept there
		 * is overwritten, so the core leaves it out. */
		if (map[i].type != 1 || map[i].addr + map[i].size <= 0x100000)
			continue;
		uint64_t parts[2][2] = {{map[i].addr, map[i].addr + map[i].size}, {0, 0}};
		if (parts[0][0] < 0x100000)
			parts[0][0] = 0x100000;
		if (cs < parts[0][1] && parts[0][0] < ce) {
			parts[1][0] = ce;
			parts[1][1] = parts[0][1];
			parts[0][1] = cs;
		}
		for (int k = 0; k < 2; k++) {
			if (parts[k][1] <= parts[k][0])
				continue;
			uint64_t len = parts[k][1] - parts[k][0];
			ph[nph++] = (Elf64_Phdr){.p_type = PT_LOAD, .p_flags = PF_R | PF_W | PF_X,
						 .p_offset = parts[k][0], .p_vaddr = PAGE_OFFSET + parts[k][0],
						 .p_paddr = parts[k][0], .p_filesz = len, .p_memsz = len};
		}
	}
	elf64_header(eh, ET_CORE, (Elf64_Half)nph);
	return nph;
}

/* The boot-parameter block: the memory map, the RAM disk and the command
 * line in the set-up area at setup_at. */
static void fill_boot_params(unsigned char *bp, const struct bp_e820_entry *e820, int ne, unsigned long initrd_at,
			     size_t initrd_size, unsigned long setup_at)
{
	bp[BP_E820_ENTRIES] = (unsigned char)ne;
	memcpy(bp + BP_E820_MAP, e820, (size_t)ne * sizeof(e820[0]));
	put(bp, BP_BOOT_FLAG, 0xaa55, 2);
	put(bp, BP_HEADER, 0x53726448, 4); /* "HdrS" */
	put(bp, BP_VERSION, 0x020f, 2);
	put(bp, BP_TYPE_OF_LOADER, 0xff, 1);
	put(bp, BP_RAMDISK_IMAGE, initrd_at, 4);
	put(bp, BP_RAMDISK_SIZE, initrd_size, 4);
	put(bp, BP_CMD_LINE_PTR, setup_at + SA_CMDLINE, 4);
	put(bp, BP_KERNEL_ALIGNMENT, 0x200000, 4);
	put(bp, BP_RELOCATABLE_KERNEL, 1, 1);
	put(bp, BP_CMDLINE_SIZE, PAGE - 1, 4);
}

/* Sets panic_on_oops and has a child load the module that oopses, which
 * ends in the crash kernel. Returns 1: coming back is a failure. */
static int oops_into_the_crash_kernel(void)
{
	int fd = open("/proc/sys/kernel/panic_on_oops", O_WRONLY);
	if (fd < 0 || write(fd, "1", 1) != 1)
		die("panic_on_oops");
	close(fd);
	fflush(stdout);
	/* A child, not process 1, so that the oops itself, through
	 * panic_on_oops, is what starts the crash kernel. */
	pid_t child = fork();
	if (child == 0) {
		/* The oops on the boot processor: a crash kernel started on
		 * another one gets no device interrupts (see the boot test). */
		cpu_set_t boot_cpu;
		CPU_ZERO(&boot_cpu);
		CPU_SET(0, &boot_cpu);
		if (sched_setaffinity(0, sizeof(boot_cpu), &boot_cpu) != 0)
			die("sched_setaffinity");
		int mfd = open("/kexec/kmt_oops.ko", O_RDONLY);
		if (mfd < 0 || syscall(SYS_finit_module, mfd, "", 0) != 0)
			die("loading kmt_oops");
		_exit(0);
	}
	int status;
	waitpid(child, &status, 0);
	printf("kexec_loader: the module that oopses came back (status %#x)\n", status);
	return 1;
}

/* With "kexec_loader=crash-kernel" on the command line: loads this
 * kernel's flat image as a crash kernel into the region "crashkernel="
 * reserved, with an ELF core header of this kernel's memory, then has a
 * child load the module that oopses (panic_on_oops set), which ends in the
 * crash kernel. The crash kernel runs this program again as its /init
 * ("kexec_loader=vmcore"). */
static int load_crash_kernel(void)
{
	unsigned long long cs, ce;
	if (!crash_region(&cs, &ce)) {
		printf("kexec_loader: no crash region\n");
		return 1;
	}
	ce += 1;

	size_t kernel_size, initrd_size, fp_size;
	const unsigned char *kernel = read_file("/kexec/varno.bin", &kernel_size);
	const unsigned char *initrd = read_file("/kexec/crash-initrd.cpio", &initrd_size);
	char *fp = (char *)read_file("/kexec/footprint.h", &fp_size);
	unsigned long footprint = 0;
	const char *def = strstr(fp, "KERNEL_IMAGE_FOOTPRINT");
	if (!def || sscanf(def, "KERNEL_IMAGE_FOOTPRINT %li", &footprint) != 1 || footprint < kernel_size) {
		printf("kexec_loader: no image footprint\n");
		return 1;
	}

	/* The image at the region's first 2 MiB boundary past its start (the
	 * control pages come from the hole below), the RAM disk after it. */
	unsigned long kernel_at = (unsigned long)cs + 0x200000;
	unsigned long initrd_at = (kernel_at + footprint + 0xfffff) & ~0xfffffUL;
	unsigned long setup_at = (unsigned long)ce - SETUP_AREA;
	if (initrd_at + initrd_size > setup_at) {
		printf("kexec_loader: the crash kernel does not fit the region\n");
		return 1;
	}

	static unsigned char setup[SETUP_AREA];
	/* The entry stub. */
	memcpy(setup + SA_STUB, kexec_kernel_stub_start, (size_t)(kexec_kernel_stub_end - kexec_kernel_stub_start));
	uint64_t params = setup_at + SA_PARAMS, entry = kernel_at;
	memcpy(setup + SA_STUB + (kexec_kernel_stub_params - kexec_kernel_stub_start), &params, 8);
	memcpy(setup + SA_STUB + (kexec_kernel_stub_entry - kexec_kernel_stub_start), &entry, 8);

	/* The memory maps: this kernel's, for the core header, and the crash
	 * kernel's. */
	struct hvm_memmap_table_entry map[MEMMAP_MAX];
	int n = memory_map(map, MEMMAP_MAX);
	struct bp_e820_entry e820[BP_E820_MAX];
	int ne = crash_kernel_memory_map(map, n, cs, setup_at, e820);

	int cpus;
	int nph = build_core_header(setup + SA_CORE, map, n, cs, ce, &cpus);
	size_t core_size = sizeof(Elf64_Ehdr) + (size_t)nph * sizeof(Elf64_Phdr);

	char *cmdline = (char *)setup + SA_CMDLINE;
	snprintf(cmdline, PAGE, "console=ttyS0 nr_cpus=1 elfcorehdr=%zuK@%#lx kexec_loader=vmcore",
		 core_size / 1024 + 1, setup_at + SA_CORE);
	fill_boot_params(setup + SA_PARAMS, e820, ne, initrd_at, initrd_size, setup_at);

	struct kexec_segment segs[3] = {
		{kernel, kernel_size, kernel_at, ROUND_UP(footprint)},
		{initrd, initrd_size, initrd_at, ROUND_UP(initrd_size)},
		{setup, SETUP_AREA, setup_at, SETUP_AREA},
	};
	if (syscall(SYS_kexec_load, setup_at + SA_STUB, 3, segs, 1UL) != 0)
		die("kexec_load of the crash kernel");
	printf("kexec_loader: crash kernel loaded at %#lx (%d processors, %d core segments): %s\n", kernel_at, cpus,
	       nph, cmdline);
	return oops_into_the_crash_kernel();
}

/* In the crash kernel: the dead kernel's core as /proc/vmcore. Prints its
 * headers and notes as hexadecimal lines for the host's checker, reads the
 * whole file through, checks the read past its end and an mmap of its
 * first load segment against read, and counts the instructions a MiB of
 * reading takes. */
static int check_vmcore(void)
{
	printf("vmcore: reading the dead kernel's core\n");
	fflush(stdout);
	int fd = open("/proc/vmcore", O_RDONLY);
	if (fd < 0)
		die("/proc/vmcore");
	struct stat st;
	if (fstat(fd, &st) != 0)
		die("fstat /proc/vmcore");
	static unsigned char head[65536];
	ssize_t got = pread(fd, head, sizeof(head), 0);
	if (got < (ssize_t)sizeof(Elf64_Ehdr))
		die("reading the core header");
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)head;
	size_t head_end = eh->e_phoff + (size_t)eh->e_phnum * sizeof(Elf64_Phdr);
	const Elf64_Phdr *ph = (const Elf64_Phdr *)(head + eh->e_phoff);
	const Elf64_Phdr *first_load = NULL;
	for (int i = 0; i < eh->e_phnum && head_end <= (size_t)got; i++) {
		if (ph[i].p_type == PT_NOTE && ph[i].p_offset + ph[i].p_filesz > head_end)
			head_end = ph[i].p_offset + ph[i].p_filesz;
		if (ph[i].p_type == PT_LOAD && !first_load)
			first_load = &ph[i];
	}
	if (head_end > (size_t)got) {
		printf("vmcore: the headers and notes (%zu bytes) outgrow the buffer\n", head_end);
		return 1;
	}
	for (size_t off = 0; off < head_end; off += 32) {
		printf("vmcore-hex: %06zx ", off);
		for (size_t i = off; i < off + 32 && i < head_end; i++)
			printf("%02x", head[i]);
		printf("\n");
	}

	/* The whole file, in 1 MiB reads. */
	static unsigned char buf[1 << 20];
	unsigned long long total = 0;
	unsigned long long t0 = __rdtsc();
	for (;;) {
		ssize_t r = read(fd, buf, sizeof(buf));
		if (r < 0) {
			printf("vmcore: the read at %llu failed\n", total);
			die("reading /proc/vmcore");
		}
		if (r == 0)
			break;
		total += (unsigned long long)r;
	}
	unsigned long long ticks = __rdtsc() - t0;
	printf("vmcore: size %lld, read %llu bytes\n", (long long)st.st_size, total);
	if (total >> 20)
		/* Guest instructions under QEMU's -icount (one counter tick an
		 * instruction), as bench/run.sh boots it. */
		printf("bench: /proc/vmcore read in 1 MiB reads: %llu guest instructions per MiB\n",
		       ticks / (total >> 20));
	printf("vmcore: read past the end gives %zd\n", pread(fd, buf, 16, (off_t)total + 4096));

	if (first_load) {
		size_t len = first_load->p_filesz < (1 << 20) ? first_load->p_filesz : (1 << 20);
		len &= ~(PAGE - 1);
		void *m = mmap(NULL, len, PROT_READ, MAP_PRIVATE, fd, (off_t)first_load->p_offset);
		if (m == MAP_FAILED)
			die("mmap of /proc/vmcore");
		if (pread(fd, buf, len, (off_t)first_load->p_offset) != (ssize_t)len)
			die("reading the first load segment");
		printf("vmcore: mmap of %zu bytes at %#lx %s read\n", len, (unsigned long)first_load->p_offset,
		       memcmp(m, buf, len) == 0 ? "matches" : "differs from");
		munmap(m, len);
	}
	printf("vmcore: done\n");
	fflush(stdout);
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	mkdir("/proc", 0755);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/sys", 0755);
	mount("sysfs", "/sys", "sysfs", 0, NULL);

	char own_cmdline[2048] = {0};
	int cfd = open("/proc/cmdline", O_RDONLY);
	if (cfd >= 0) {
		if (read(cfd, own_cmdline, sizeof(own_cmdline) - 1) < 0)
			own_cmdline[0] = 0;
		close(cfd);
	}
	if (strstr(own_cmdline, "kexec_loader=crash-kernel"))
		return load_crash_kernel();
	if (strstr(own_cmdline, "kexec_loader=vmcore")) {
		/* The crash kernel has nothing left to do: power off, so that a
		 * boot waiting for the machine to stop (the benchmarks) ends here. */
		int rc = check_vmcore();
		reboot(RB_POWER_OFF);
		return rc;
	}
	if (strstr(own_cmdline, "kexec_loader=crash"))
		return load_crash_stub();

	static struct kexec_segment segs[16];
	int nr = 0;

	size_t elf_size;
	const unsigned char *elf = read_file("/kexec/varno.elf", &elf_size);
	const Elf32_Ehdr *eh = (const Elf32_Ehdr *)elf;
	if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS32) {
		printf("kexec_loader: /kexec/varno.elf is no 32-bit ELF image\n");
		return 1;
	}
	uint32_t pvh_entry = 0;
	for (int i = 0; i < eh->e_phnum; i++) {
		const Elf32_Phdr *ph = (const Elf32_Phdr *)(elf + eh->e_phoff + (size_t)i * eh->e_phentsize);
		if (ph->p_type == PT_LOAD) {
			unsigned long mem = ph->p_paddr & ~(PAGE - 1);
			unsigned long lead = ph->p_paddr - mem;
			segs[nr++] = (struct kexec_segment){elf + ph->p_offset - lead, lead + ph->p_filesz, mem,
							    ROUND_UP(lead + ph->p_memsz)};
		} else if (ph->p_type == PT_NOTE) {
			const unsigned char *p = elf + ph->p_offset, *end = p + ph->p_filesz;
			while (p + 12 <= end) {
				const Elf32_Nhdr *nh = (const Elf32_Nhdr *)p;
				const unsigned char *desc = p + 12 + ((nh->n_namesz + 3) & ~3u);
				if (nh->n_type == XEN_ELFNOTE_PHYS32_ENTRY && nh->n_namesz == 4 &&
				    memcmp(p + 12, "Xen", 4) == 0)
					memcpy(&pvh_entry, desc, 4);
				p = desc + ((nh->n_descsz + 3) & ~3u);
			}
		}
	}
	if (!pvh_entry) {
		printf("kexec_loader: no PVH entry note\n");
		return 1;
	}

	size_t initrd_size;
	const unsigned char *initrd = read_file("/kexec/initrd.cpio", &initrd_size);
	segs[nr++] = (struct kexec_segment){initrd, initrd_size, INITRD_ADDR, ROUND_UP(initrd_size)};

	/* The set-up pages: stub, start-of-day information, module list,
	 * memory map and command line. */
	static unsigned char setup[SETUP_SIZE];
	size_t stub_size = (size_t)(kexec_stub_end - kexec_stub_start);
	if (stub_size > INFO_OFF) {
		printf("kexec_loader: the stub outgrew its place\n");
		return 1;
	}
	memcpy(setup, kexec_stub_start, stub_size);
	uint32_t info_addr = SETUP_ADDR + INFO_OFF;
	memcpy(setup + (kexec_stub_info - kexec_stub_start), &info_addr, 4);
	memcpy(setup + (kexec_stub_entry - kexec_stub_start), &pvh_entry, 4);

	struct hvm_memmap_table_entry *map = (struct hvm_memmap_table_entry *)(setup + MEMMAP_OFF);
	int map_entries = memory_map(map, MEMMAP_MAX);
	const char *cmdline = "console=ttyS0 kexec_loader=second-kernel /init_out";
	strcpy((char *)setup + CMDLINE_OFF, cmdline);
	struct hvm_modlist_entry *mod = (struct hvm_modlist_entry *)(setup + MODLIST_OFF);
	*mod = (struct hvm_modlist_entry){INITRD_ADDR, initrd_size, 0, 0};
	struct hvm_start_info *info = (struct hvm_start_info *)(setup + INFO_OFF);
	*info = (struct hvm_start_info){
		.magic = HVM_START_MAGIC,
		.version = 1,
		.nr_modules = 1,
		.modlist_paddr = SETUP_ADDR + MODLIST_OFF,
		.cmdline_paddr = SETUP_ADDR + CMDLINE_OFF,
		.memmap_paddr = SETUP_ADDR + MEMMAP_OFF,
		.memmap_entries = (uint32_t)map_entries,
	};
	segs[nr++] = (struct kexec_segment){setup, SETUP_SIZE, SETUP_ADDR, SETUP_SIZE};

	if (syscall(SYS_kexec_load, SETUP_ADDR, nr, segs, 0UL) != 0)
		die("kexec_load");
	printf("kexec_loader: image loaded (%d segments, %d memory ranges), starting it\n", nr, map_entries);
	fflush(stdout);
	sync();
	syscall(SYS_reboot, 0xfee1dead, 672274793, 0x45584543, NULL);
	die("reboot into the loaded kernel");
	return 1;
}
