/*
 * Poisoned memory as a program sees it: MADV_HWPOISON on a page of its
 * own takes the page away, and the next touch ends in SIGBUS with code
 * BUS_MCEERR_AR at the page's address (a process that asked for early
 * notice gets BUS_MCEERR_AO at once instead); the poison shows in
 * HardwareCorrupted of /proc/meminfo. MADV_SOFT_OFFLINE moves a page to
 * another frame with its contents, and so does a write of the page's
 * physical address to /sys/devices/system/memory/soft_offline_page. All
 * need CAP_SYS_ADMIN (EPERM without); the files refuse text that is no
 * number (EINVAL) and addresses past memory (ENXIO).
 *
 * Poisoned and retired frames stay out of use until the machine stops:
 * those parts run only in a boot of their own, with the word
 * "hwpoison_frames" on the command line; every run checks the refusals.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include "boot_line.h"
#include "capabilities.h"
#include "check.h"
#include "file_text.h"
#include "page_frames.h"
#include "test_mounts.h"

#define PAGE 4096UL
#define MEMORY_DIR "/sys/devices/system/memory"
#define CAP_SYS_ADMIN 21

#ifndef MADV_HWPOISON
#define MADV_HWPOISON 100
#endif
#ifndef MADV_SOFT_OFFLINE
#define MADV_SOFT_OFFLINE 101
#endif
#ifndef BUS_MCEERR_AR
#define BUS_MCEERR_AR 4
#define BUS_MCEERR_AO 5
#endif

static char *volatile poisoned;

/* Exit statuses of the poisoned child. */
enum { BUS_AR_AT_PAGE = 40, BUS_OTHER = 41, NO_SIGNAL = 42, SETUP_FAILED = 43, BUS_AO_AT_PAGE = 44 };

static void on_early_sigbus(int sig, siginfo_t *info, void *ctx)
{
	(void)ctx;
	int right = sig == SIGBUS && info->si_code == BUS_MCEERR_AO && (char *)info->si_addr == poisoned &&
		    info->si_addr_lsb == 12;
	_exit(right ? BUS_AO_AT_PAGE : BUS_OTHER);
}

/* A process that asked for early notice hears of the poison as it is
 * handled, before it touches the page again. */
static void early_notice(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_sigaction = on_early_sigbus;
		sa.sa_flags = SA_SIGINFO;
		char *page = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (page == MAP_FAILED || sigaction(SIGBUS, &sa, NULL) ||
		    prctl(PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, 0))
			_exit(SETUP_FAILED);
		memset(page, 0x66, PAGE);
		poisoned = page;
		madvise(page, PAGE, MADV_HWPOISON);
		/* The signal came with the call's return. */
		_exit(NO_SIGNAL);
	}
	CHECK(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), BUS_AO_AT_PAGE);
}

static void on_sigbus(int sig, siginfo_t *info, void *ctx)
{
	(void)ctx;
	int right = sig == SIGBUS && info->si_code == BUS_MCEERR_AR && (char *)info->si_addr == poisoned &&
		    info->si_addr_lsb == 12;
	_exit(right ? BUS_AR_AT_PAGE : BUS_OTHER);
}

static void poison_own_page(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_sigaction = on_sigbus;
		sa.sa_flags = SA_SIGINFO;
		char *page = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (page == MAP_FAILED || sigaction(SIGBUS, &sa, NULL))
			_exit(SETUP_FAILED);
		memset(page, 0x5a, PAGE);
		poisoned = page;
		if (madvise(page, PAGE, MADV_HWPOISON))
			_exit(SETUP_FAILED);
		/* The page is gone: this read faults. */
		if (*(volatile char *)page == 0x5a)
			_exit(NO_SIGNAL);
		_exit(NO_SIGNAL);
	}
	CHECK(pid > 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), BUS_AR_AT_PAGE);
	/* Without a handler the touch kills the program. */
	pid = fork();
	if (pid == 0) {
		char *page = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (page == MAP_FAILED)
			_exit(SETUP_FAILED);
		page[0] = 1;
		if (madvise(page, PAGE, MADV_HWPOISON))
			_exit(SETUP_FAILED);
		page[1] = 2;
		_exit(NO_SIGNAL);
	}
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	/* Two pages are poisoned for good now. */
	CHECK(file_field("/proc/meminfo", "HardwareCorrupted") >= 8);
}

static void soft_offline(void)
{
	char *page = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(page != MAP_FAILED);
	memset(page, 0x3c, PAGE);
	uint64_t before = frame_of(getpid(), page);
	CHECK(before != 0);
	CHECK_OK(madvise(page, PAGE, MADV_SOFT_OFFLINE));
	uint64_t after = frame_of(getpid(), page);
	CHECK(after != 0 && after != before);
	int same = 1;
	for (unsigned long i = 0; i < PAGE; i++)
		same &= page[i] == 0x3c;
	CHECK(same);
	page[0] = 1;
	CHECK_EQ(frame_of(getpid(), page), after);
	munmap(page, PAGE);
}

static void offline_files(void)
{
	static const struct {
		const char *file, *text;
		int err;
	} bad[] = {
		{MEMORY_DIR "/soft_offline_page", "page", EINVAL},
		{MEMORY_DIR "/hard_offline_page", "0x12zz", EINVAL},
		{MEMORY_DIR "/soft_offline_page", "0x10000000000000", ENXIO},
		{MEMORY_DIR "/hard_offline_page", "0x10000000000000", ENXIO},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK_ERR(put(bad[i].file, bad[i].text), bad[i].err);
}

static void offline_file_moves_a_page(void)
{
	/* A page of this program's, by its physical address. */
	char *page = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(page != MAP_FAILED);
	memset(page, 0x4b, PAGE);
	uint64_t before = frame_of(getpid(), page);
	CHECK(before != 0);
	char text[64];
	snprintf(text, sizeof(text), "%#llx\n", (unsigned long long)(before * PAGE));
	CHECK_OK(put(MEMORY_DIR "/soft_offline_page", text));
	uint64_t after = frame_of(getpid(), page);
	CHECK(after != 0 && after != before);
	CHECK(page[0] == 0x4b && page[PAGE - 1] == 0x4b);
	/* A retired frame is not offlined twice. */
	CHECK_ERR(put(MEMORY_DIR "/soft_offline_page", text), EBUSY);
	munmap(page, PAGE);
}

static void without_admin(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		char *page = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (page == MAP_FAILED || drop_effective(CAP_SYS_ADMIN))
			_exit(2);
		page[0] = 1;
		CHECK_ERR(madvise(page, PAGE, MADV_HWPOISON), EPERM);
		CHECK_ERR(madvise(page, PAGE, MADV_SOFT_OFFLINE), EPERM);
		CHECK_ERR(put(MEMORY_DIR "/soft_offline_page", "0x1000"), EPERM);
		CHECK_ERR(put(MEMORY_DIR "/hard_offline_page", "0x1000"), EPERM);
		/* The page is untouched. */
		CHECK_EQ(page[0], 1);
		_exit(check_failures ? 1 : 0);
	}
	CHECK(pid > 0);
	CHECK_CHILD_OK(pid);
}

int main(void)
{
	test_mount_unless("/sys/kernel", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	without_admin();
	offline_files();
	if (booted_with("hwpoison_frames")) {
		soft_offline();
		offline_file_moves_a_page();
		poison_own_page();
		early_notice();
	} else {
		printf("frames are poisoned only in the boot with hwpoison_frames\n");
	}
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
