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
 */
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

static void die(const char *what)
{
	printf("kexec_loader: %s failed: %s\n", what, strerror(errno));
	fflush(stdout);
	exit(1);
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
	FILE *vf = fopen("/sys/kernel/vmcoreinfo", "r");
	unsigned long long note = 0;
	unsigned int note_size = 0;
	if (!vf || fscanf(vf, "%llx %x", &note, &note_size) != 2)
		die("/sys/kernel/vmcoreinfo");
	fclose(vf);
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
