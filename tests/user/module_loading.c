/*
 * Loadable modules as user programs see them: busybox insmod, modprobe
 * (with the depmod-made tree in /lib/modules), lsmod and rmmod; the three
 * system calls with their errors; /proc/modules, /sys/module/NAME and
 * /proc/kallsyms; a binary format brought in by the kernel's own module
 * request; broken objects refused without a trace; signatures checked
 * against the build's key in the system keyring. Switching on signature
 * enforcement and modules_disabled cannot be undone, so they come last,
 * and only in this program's own boot.
 */
#include <elf.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "boot_line.h"
#include "check.h"
#include "test_mounts.h"
#include "test_modules.h"
#include "proc_modules.h"
#include "file_check.h"
#include "file_text.h"


/* Whether the file holds `needle`, read in pieces (/proc/kallsyms is large). */
static int file_contains(const char *path, const char *needle)
{
	static char buf[8192 + 256];
	size_t keep = strlen(needle) - 1, have = 0;
	int fd = open(path, O_RDONLY), found = 0;
	if (fd < 0)
		return 0;
	long n;
	while (!found && (n = read(fd, buf + have, sizeof(buf) - 1 - have)) > 0) {
		have += (size_t)n;
		buf[have] = '\0';
		found = strstr(buf, needle) != NULL;
		if (have > keep) {
			memmove(buf, buf + have - keep, keep);
			have = keep;
		}
	}
	close(fd);
	return found;
}

/* Runs busybox APPLET with the arguments; its exit status. */
static int busybox(const char *applet, const char *a1, const char *a2, const char *a3)
{
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		execl("/bin/busybox", applet, a1, a2, a3, (char *)NULL);
		_exit(127);
	}
	int status;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

static long init_module_(const void *image, unsigned long len, const char *args)
{
	return syscall(SYS_init_module, image, len, args);
}

static long finit_module_(int fd, const char *args, int flags)
{
	return syscall(SYS_finit_module, fd, args, flags);
}

static long delete_module_(const char *name, unsigned int flags)
{
	return syscall(SYS_delete_module, name, flags);
}

/* The module as the build signed it, and the same bytes without the
 * signature (signer, key identifier, signature, 12-byte block, marker). */
static unsigned char *signed_image, *image;
static long signed_len, image_len;

#define SIG_MARKER "~Module signature appended~\n"
#define SIG_MARKER_LEN (sizeof(SIG_MARKER) - 1)
#define SIG_BLOCK_LEN 12

static void load_image(const char *path)
{
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	struct stat st;
	fstat(fd, &st);
	signed_len = st.st_size;
	signed_image = malloc((size_t)signed_len);
	CHECK(read(fd, signed_image, (size_t)signed_len) == signed_len);
	close(fd);
	CHECK(signed_len > (long)(SIG_MARKER_LEN + SIG_BLOCK_LEN) &&
	      memcmp(signed_image + signed_len - SIG_MARKER_LEN, SIG_MARKER, SIG_MARKER_LEN) == 0);
	const unsigned char *block = signed_image + signed_len - SIG_MARKER_LEN - SIG_BLOCK_LEN;
	unsigned long sig_len = (unsigned long)block[8] << 24 | block[9] << 16 | block[10] << 8 | block[11];
	image_len = signed_len - (long)(SIG_MARKER_LEN + SIG_BLOCK_LEN + sig_len) - block[3] - block[4];
	image = signed_image;
}

static int exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

/*
 * Signatures, against the key the build made and built into the image:
 * the module as signed loads untainted; a changed byte anywhere in what
 * was signed is rejected; malformed trailers and unknown algorithms are
 * refused; a key the keyring does not hold counts as no signature (taint
 * E while enforcement is off).
 */
static void check_signatures(void)
{
	CHECK(file_contains("/proc/keys", ".system_keyring"));
	/* The type column holds nine characters. */
	CHECK(file_contains("/proc/keys", " asymmetri Varno build module signing key: "));
	CHECK(file_contains("/proc/keys", ": X509.RSA "));

	unsigned char *copy = malloc((size_t)signed_len);
	const long block = signed_len - (long)(SIG_MARKER_LEN + SIG_BLOCK_LEN);
	const unsigned long sig_len = (unsigned long)signed_image[block + 8] << 24 |
				      signed_image[block + 9] << 16 | signed_image[block + 10] << 8 |
				      signed_image[block + 11];
	const long sig_at = block - (long)sig_len;
	const long key_id_at = sig_at - signed_image[block + 4];
	const unsigned long remaining = (unsigned long)block;
	struct {
		const char *what;
		long offset; /* -1: none */
		unsigned char value;
		int xor_value; /* flip bits instead of storing */
		int err;       /* 0: loads; -1: loads with taint E */
	} cases[] = {
		{"as signed", -1, 0, 0, 0},
		{"a byte of the module changed", image_len / 2, 0x40, 1, EKEYREJECTED},
		{"sig_len equal to what remains", block + 8, 0, 0, EBADMSG},
		{"hash 8", block + 1, 8, 0, ENOPKG},
		{"DSA", block + 0, 0, 0, ENOPKG},
		{"PGP identifier", block + 2, 0, 0, ENOPKG},
		{"signature length prefix off by one", sig_at + 1, 1, 1, EBADMSG},
		{"unknown key identifier", key_id_at, 0xff, 1, -1},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memcpy(copy, signed_image, (size_t)signed_len);
		if (cases[i].offset >= 0 && cases[i].offset == block + 8) {
			copy[block + 8] = (unsigned char)(remaining >> 24);
			copy[block + 9] = (unsigned char)(remaining >> 16);
			copy[block + 10] = (unsigned char)(remaining >> 8);
			copy[block + 11] = (unsigned char)remaining;
		} else if (cases[i].offset >= 0) {
			if (cases[i].xor_value)
				copy[cases[i].offset] ^= cases[i].value;
			else
				copy[cases[i].offset] = cases[i].value;
		}
		errno = 0;
		long r = init_module_(copy, (unsigned long)signed_len, "");
		int want_load = cases[i].err <= 0;
		if (want_load ? r != 0 : (r != -1 || errno != cases[i].err)) {
			printf("signature case '%s': %ld errno %d\n", cases[i].what, r, errno);
			check_failures++;
		}
		if (r == 0) {
			check_file_text("/sys/module/kmt_base/taint", cases[i].err < 0 ? "E\n" : "\n");
			CHECK_EQ(delete_module_("kmt_base", 0), 0);
		}
	}
	free(copy);
	/* No signature at all: loads, tainted, while enforcement is off. */
	CHECK_EQ(init_module_(image, (unsigned long)image_len, ""), 0);
	check_file_text("/sys/module/kmt_base/taint", "E\n");
	CHECK_EQ(delete_module_("kmt_base", 0), 0);
	CHECK(!module_listed("kmt_base"));
}

/* Broken copies of a good module: each refused, nothing left behind. */
static void check_bad_images(void)
{
	Elf64_Ehdr *eh = (Elf64_Ehdr *)image;
	Elf64_Shdr *sh = (Elf64_Shdr *)(image + eh->e_shoff);
	unsigned int symtab = 0, rela = 0;
	for (unsigned int i = 1; i < eh->e_shnum; i++) {
		if (sh[i].sh_type == SHT_SYMTAB && !symtab)
			symtab = i;
		if (sh[i].sh_type == SHT_RELA && !rela && (sh[sh[i].sh_info].sh_flags & SHF_ALLOC))
			rela = i;
	}
	CHECK(symtab && rela);
	unsigned char *copy = malloc((size_t)image_len);
	struct {
		const char *what;
		long offset; /* where to write */
		unsigned long value;
		int width;
		long len; /* -1: the whole image */
	} cases[] = {
		{"63 bytes", 0, 0, 0, 63},
		{"wrong machine", offsetof(Elf64_Ehdr, e_machine), 3, 2, -1},
		{"executable type", offsetof(Elf64_Ehdr, e_type), ET_EXEC, 2, -1},
		{"section table past the end", offsetof(Elf64_Ehdr, e_shoff), (unsigned long)image_len, 8, -1},
		{"bad e_shstrndx", offsetof(Elf64_Ehdr, e_shstrndx), 0xfff0, 2, -1},
		{"truncated symbol table",
		 (long)(eh->e_shoff + symtab * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_size)),
		 (unsigned long)image_len, 8, -1},
		{"wrapping section offset",
		 (long)(eh->e_shoff + symtab * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset)),
		 ~0UL - 8, 8, -1},
		{"symbol table with a bad string link",
		 (long)(eh->e_shoff + symtab * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_link)), 0xffff, 4,
		 -1},
		{"relocation beyond its section", (long)sh[rela].sh_offset, 0x7fffffffffffUL, 8, -1},
		{"relocation with a bad symbol",
		 (long)sh[rela].sh_offset + 8, ((unsigned long)0xfffffff << 32) | 1, 8, -1},
		{"relocations for a section past the last",
		 (long)(eh->e_shoff + rela * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_info)), eh->e_shnum, 4,
		 -1},
		{"relocations as REL",
		 (long)(eh->e_shoff + rela * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_type)), SHT_REL, 4,
		 -1},
		{"symbol in a section that does not exist",
		 (long)(sh[symtab].sh_offset + sizeof(Elf64_Sym) + offsetof(Elf64_Sym, st_shndx)), 0xfe00, 2,
		 -1},
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memcpy(copy, image, (size_t)image_len);
		memcpy(copy + cases[i].offset, &cases[i].value, (size_t)cases[i].width);
		long len = cases[i].len < 0 ? image_len : cases[i].len;
		errno = 0;
		long r = init_module_(copy, (unsigned long)len, "");
		if (r != -1 || errno != ENOEXEC) {
			printf("bad image '%s': %ld errno %d\n", cases[i].what, r, errno);
			check_failures++;
		}
		if (r == 0)
			delete_module_("kmt_base", 0);
	}

	/* The two sections the loader reads in the object itself, given no
	 * bits and an offset far beyond it. */
	const char *names = (const char *)image + sh[eh->e_shstrndx].sh_offset;
	static const char *const read_in_place[] = {"__versions", ".modinfo"};
	for (unsigned int n = 0; n < sizeof(read_in_place) / sizeof(read_in_place[0]); n++) {
		unsigned int sec = 0;
		for (unsigned int i = 1; i < eh->e_shnum && !sec; i++)
			if (strcmp(names + sh[i].sh_name, read_in_place[n]) == 0)
				sec = i;
		CHECK(sec != 0);
		memcpy(copy, image, (size_t)image_len);
		Elf64_Shdr *csh = (Elf64_Shdr *)(copy + eh->e_shoff);
		csh[sec].sh_type = SHT_NOBITS;
		csh[sec].sh_offset = 0x7fffffffffffUL;
		errno = 0;
		long r = init_module_(copy, (unsigned long)image_len, "");
		if (r != -1 || errno != ENOEXEC) {
			printf("bad image '%s of no bits': %ld errno %d\n", read_in_place[n], r, errno);
			check_failures++;
		}
		if (r == 0)
			delete_module_("kmt_base", 0);
	}
	free(copy);
	CHECK(!module_listed("kmt_base"));
	CHECK(!exists("/sys/module/kmt_base"));
}

/* A per-CPU template of no bits names no bytes of the object, whatever
 * offset its header gives: each CPU's copy starts zeroed. kmt_percpu's
 * initialisation then finds 0 instead of its template's value and fails
 * with -EINVAL. */
static void check_percpu_without_bits(void)
{
	unsigned char *kept_signed = signed_image, *kept = image;
	long kept_signed_len = signed_len, kept_len = image_len;
	load_image(MODDIR "kmt_percpu.ko");
	Elf64_Ehdr *eh = (Elf64_Ehdr *)image;
	Elf64_Shdr *sh = (Elf64_Shdr *)(image + eh->e_shoff);
	const char *names = (const char *)image + sh[eh->e_shstrndx].sh_offset;
	unsigned int percpu = 0;
	for (unsigned int i = 1; i < eh->e_shnum; i++)
		if (strcmp(names + sh[i].sh_name, ".data..percpu") == 0)
			percpu = i;
	CHECK(percpu != 0);
	if (percpu) {
		sh[percpu].sh_type = SHT_NOBITS;
		sh[percpu].sh_offset = 0x7fffffffffffUL;
		CHECK_ERR(init_module_(image, (unsigned long)image_len, ""), EINVAL);
	}
	CHECK(!module_listed("kmt_percpu"));
	free(signed_image);
	signed_image = kept_signed;
	image = kept;
	signed_len = kept_signed_len;
	image_len = kept_len;
}

static void check_unprivileged(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		errno = 0;
		int ok = init_module_(image, (unsigned long)image_len, "") == -1 && errno == EPERM;
		ok &= delete_module_("kmt_base", 0) == -1 && errno == EPERM;
		_exit(ok ? 0 : 1);
	}
	int status;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Objects in use in the slab cache NAME, from /proc/slabinfo; -1 if absent. */
static long slab_active(const char *name)
{
	const char *text = read_text_or_null("/proc/slabinfo");
	size_t len = strlen(name);
	for (const char *line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL)
		if (strncmp(line, name, len) == 0 && line[len] == ' ')
			return strtol(line + len, NULL, 10);
	return -1;
}

/*
 * Arguments that fail after a string parameter was set: the load fails
 * with the parameter's error, and the string is freed with the rest (a
 * 1000-byte value comes from the 1024-byte kmalloc cache, where a leak of
 * one object per load shows).
 */
static void check_parameter_failure(void)
{
	static char args[1100];
	strcpy(args, "words=");
	memset(args + 6, 'w', 1000);
	strcpy(args + 1006, " number=abc");
	CHECK_ERR(init_module_(image, (unsigned long)image_len, args), EINVAL);
	long before = slab_active("kmalloc-1024");
	CHECK(before >= 0);
	for (int i = 0; i < 256; i++)
		CHECK_ERR(init_module_(image, (unsigned long)image_len, args), EINVAL);
	long after = slab_active("kmalloc-1024");
	/* A leak adds about one object a load; the per-processor caches hold
	 * fewer than 64. */
	CHECK(after - before < 64);
	if (after - before >= 64)
		printf("  kmalloc-1024 objects in use: %ld before, %ld after\n", before, after);
	CHECK(!module_listed("kmt_base"));
	CHECK(!exists("/sys/module/kmt_base"));
}

/*
 * Static keys in modules. kmt_jump has sites on kmt_jumpkey's key (one of
 * them in its start-up code) and on two keys of its own; "branches" shows
 * the branch of each of the three sites. A module loaded while the other
 * module's key is on has its sites jumping from the start; switching any
 * key afterwards changes exactly its sites, and the start-up code's site
 * is no longer touched once that code is freed. The module's print sites
 * are registered with dynamic debug, which its "dyndbg" argument switches
 * on.
 */
static void check_jump_labels(void)
{
	CHECK_EQ(busybox("insmod", MODDIR "kmt_jumpkey.ko", NULL, NULL), 0);
	CHECK_OK(write_text("/sys/module/kmt_jumpkey/parameters/on", "1"));
	check_file_text("/sys/module/kmt_jumpkey/parameters/on", "1\n");
	CHECK_EQ(busybox("insmod", MODDIR "kmt_jump.ko", "dyndbg=+p", NULL), 0);
	check_file_text("/sys/module/kmt_jump/parameters/init_branch", "on\n");
	/* Reports name the module's code: function, offset, size, module. */
	const char *symbol = read_text("/sys/module/kmt_jump/parameters/symbol");
	CHECK(strncmp(symbol, "kmt_jump_other_branch+0x0/0x", 28) == 0 && strstr(symbol, " [kmt_jump]\n") != NULL);
	check_file_text("/sys/module/kmt_jump/parameters/walk", "1\n");
	static const struct {
		const char *path, *value, *branches;
	} steps[] = {
		{NULL, NULL, "on off on\n"},
		{"/sys/module/kmt_jumpkey/parameters/on", "0", "off off on\n"},
		{"/sys/module/kmt_jump/parameters/own", "1", "off on off\n"},
		{"/sys/module/kmt_jumpkey/parameters/on", "1", "on on off\n"},
		{"/sys/module/kmt_jump/parameters/own", "0", "on off on\n"},
		{"/sys/module/kmt_jumpkey/parameters/on", "0", "off off on\n"},
	};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		if (steps[i].path)
			CHECK_OK(write_text(steps[i].path, steps[i].value));
		check_file_text("/sys/module/kmt_jump/parameters/branches", steps[i].branches);
	}
	static char log[1 << 17];
	long n = syscall(SYS_syslog, 3, log, sizeof(log) - 1);
	log[n > 0 ? n : 0] = '\0';
	CHECK(strstr(log, "kmt_jump: start-up sees the key on") != NULL);

	/* Unloaded, the user leaves the key's list: switching it stays safe. */
	CHECK_OK(write_text("/sys/module/kmt_jump/parameters/own", "1"));
	CHECK_EQ(busybox("rmmod", "kmt_jump", NULL, NULL), 0);
	CHECK_OK(write_text("/sys/module/kmt_jumpkey/parameters/on", "1"));
	CHECK_OK(write_text("/sys/module/kmt_jumpkey/parameters/on", "0"));
	CHECK_EQ(busybox("rmmod", "kmt_jumpkey", NULL, NULL), 0);
	CHECK(!module_listed("kmt_jump") && !module_listed("kmt_jumpkey"));
}

int main(void)
{
	mkdir("/sys", 0755);
	CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
	/* /proc/modules and /proc/kallsyms: proc may not be mounted yet. */
	test_mount_kept("/proc", 0555, "proc");
	load_image(MODDIR "kmt_base.ko");

	/* Load with parameters; the views of the module. */
	CHECK_EQ(busybox("insmod", MODDIR "kmt_base.ko", "number=5 words=hello values=1,2,3", NULL), 0);
	CHECK(module_listed("kmt_base"));
	check_file_text("/sys/module/kmt_base/initstate", "live\n");
	check_file_text("/sys/module/kmt_base/refcnt", "0\n");
	check_file_text("/sys/module/kmt_base/parameters/number", "5\n");
	check_file_text("/sys/module/kmt_base/parameters/words", "hello\n");
	check_file_text("/sys/module/kmt_base/parameters/values", "1,2,3\n");
	/* Every allocated section's address, and the note's bytes. */
	const char *address = read_text("/sys/module/kmt_base/sections/.text");
	CHECK(strncmp(address, "0x", 2) == 0 && strlen(address) == 19 && address[18] == '\n');
	CHECK(exists("/sys/module/kmt_base/sections/__ksymtab"));
	CHECK(!exists("/sys/module/kmt_base/sections/.note.GNU-stack"));
	{
		static const unsigned char note[24] = {6, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 'V', 'a',
						       'r', 'n', 'o', 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
		int nfd = open("/sys/module/kmt_base/notes/.note.kmt_base", O_RDONLY);
		unsigned char got[32];
		CHECK(nfd >= 0);
		CHECK_EQ(read(nfd, got, sizeof(got)), 24);
		CHECK(memcmp(got, note, sizeof(note)) == 0);
		CHECK_EQ(pread(nfd, got, sizeof(got), 20), 4);
		CHECK_EQ(pread(nfd, got, sizeof(got), 24), 0);
		close(nfd);
	}
	/* Signed by the build's key: no taint. */
	check_file_text("/sys/module/kmt_base/taint", "\n");
	CHECK(exists("/sys/module/kmt_base/holders"));
	CHECK(file_contains("/proc/kallsyms", " T kmt_base_add\t[kmt_base]\n"));
	CHECK(file_contains("/proc/kallsyms", " t kmt_base_twice\t[kmt_base]\n"));
	CHECK(file_contains("/proc/kallsyms", " w kmt_base_weak\t[kmt_base]\n"));

	/* A second load of the same name. */
	int fd = open(MODDIR "kmt_base.ko", O_RDONLY);
	CHECK_ERR(finit_module_(fd, "", 0), EEXIST);
	CHECK_ERR(finit_module_(fd, "", 4), EINVAL);
	close(fd);

	/* modprobe loads the user of kmt_base's export; kmt_base is then held. */
	CHECK_EQ(busybox("modprobe", "kmt_user", NULL, NULL), 0);
	CHECK(module_listed("kmt_user"));
	const char *modules = read_text("/proc/modules");
	CHECK(strstr(modules, "kmt_base ") != NULL && strstr(strstr(modules, "kmt_base "), " kmt_user, Live") != NULL);
	CHECK(exists("/sys/module/kmt_base/holders/kmt_user"));
	CHECK_ERR(delete_module_("kmt_base", 0), EAGAIN);
	CHECK_ERR(delete_module_("kmt_base", 0x200), EAGAIN);
	CHECK_EQ(busybox("lsmod", NULL, NULL, NULL), 0);

	CHECK_EQ(busybox("rmmod", "kmt_user", NULL, NULL), 0);
	CHECK_EQ(busybox("rmmod", "kmt_base", NULL, NULL), 0);
	CHECK(!module_listed("kmt_user") && !module_listed("kmt_base"));
	CHECK(!exists("/sys/module/kmt_base"));
	CHECK(!file_contains("/proc/kallsyms", "[kmt_base]"));

	/* An initialisation that fails leaves nothing behind. */
	CHECK(busybox("insmod", MODDIR "kmt_fail.ko", NULL, NULL) != 0);
	CHECK(!module_listed("kmt_fail"));
	CHECK(!exists("/sys/module/kmt_fail"));
	int fail_fd = open(MODDIR "kmt_fail.ko", O_RDONLY);
	CHECK_ERR(finit_module_(fail_fd, "", 0), ENODEV);
	close(fail_fd);

	/* A per-CPU area aligned beyond a page loads with a page's alignment. */
	CHECK_EQ(load("kmt_percpu"), 0);
	CHECK(module_listed("kmt_percpu"));
	CHECK_EQ(delete_module_("kmt_percpu", 0), 0);
	check_percpu_without_bits();

	/* Names and arguments the kernel cannot read. */
	char long_name[200];
	memset(long_name, 'a', sizeof(long_name) - 1);
	long_name[sizeof(long_name) - 1] = '\0';
	CHECK_ERR(delete_module_(long_name, 0), ENOENT);
	CHECK_ERR(delete_module_((const char *)8, 0), EFAULT);
	CHECK_ERR(init_module_(image, (unsigned long)image_len, (const char *)8), EFAULT);
	CHECK_ERR(init_module_((const void *)8, (unsigned long)image_len, ""), EFAULT);
	CHECK(!module_listed("kmt_base"));

	check_parameter_failure();
	check_jump_labels();
	check_signatures();
	check_bad_images();
	check_unprivileged();

	/* A binary head no format knows brings in "binfmt-544d". */
	int bin = open("/tmp/kmt.bin", O_WRONLY | O_CREAT | O_TRUNC, 0755);
	CHECK(write(bin, "\x7fKMT\0\0\0\0", 8) == 8);
	close(bin);
	char *argv[] = {"/tmp/kmt.bin", NULL};
	CHECK_ERR(execv("/tmp/kmt.bin", argv), ENOEXEC);
	CHECK(module_listed("kmt_binfmt"));
	CHECK_EQ(delete_module_("kmt_binfmt", 0), 0);

	/* Switching on enforcement and modules_disabled cannot be undone: the
	 * programs after this one in a boot load unsigned test modules of
	 * their own, so those two steps run only in this program's own boot
	 * ("only=module_loading"). */
	if (!booted_with("only=module_loading")) {
		CHECK_OK(umount("/sys"));
		return check_result();
	}

	/* Enforcement: an unsigned module is refused. */
	int sig = open("/sys/module/module/parameters/sig_enforce", O_WRONLY);
	CHECK(sig >= 0 && write(sig, "1", 1) == 1);
	close(sig);
	CHECK_ERR(init_module_(image, (unsigned long)image_len, ""), ENOKEY);
	sig = open("/sys/module/module/parameters/sig_enforce", O_WRONLY);
	CHECK_ERR(write(sig, "0", 1), EROFS);
	close(sig);

	/* modules_disabled: one way, and then nothing loads or unloads. */
	int dis = open("/proc/sys/kernel/modules_disabled", O_WRONLY);
	CHECK(dis >= 0);
	CHECK_ERR(write(dis, "0", 1), EINVAL);
	CHECK(write(dis, "1", 1) == 1);
	close(dis);
	CHECK_ERR(init_module_(image, (unsigned long)image_len, ""), EPERM);
	CHECK_ERR(delete_module_("kmt_base", 0), EPERM);
	CHECK_OK(umount("/sys"));
	return check_result();
}
