/*
 * A 32-bit program (built -m32 -static): page faults measured against a
 * 32-bit task's own address limit. A read at or above the limit (4 GiB
 * less two pages, or 3 GiB under the 3 GiB personality) is a SIGSEGV
 * whose recorded error code says protection as well as user; a read of
 * an unmapped address below the limit says user only.
 */
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <sys/personality.h>
#include <ucontext.h>

#include "check.h"

#ifndef __i386__
#error "faults32 is a 32-bit program"
#endif

/* Error-code bits the processor pushes for a page fault. */
enum { FAULT_PROT = 1, FAULT_WRITE = 2, FAULT_USER = 4 };
enum { TRAP_PAGE_FAULT = 14 };
enum { THREE_GIB_LIMIT = 0x08000000 };

static sigjmp_buf back;
static volatile int got_sig, got_code;
static volatile uintptr_t got_addr, got_err, got_trapno, got_cr2;

static void on_segv(int sig, siginfo_t *info, void *ucv)
{
	ucontext_t *uc = ucv;
	got_sig = sig;
	got_code = info->si_code;
	got_addr = (uintptr_t)info->si_addr;
	got_err = uc->uc_mcontext.gregs[REG_ERR];
	got_trapno = uc->uc_mcontext.gregs[REG_TRAPNO];
	got_cr2 = uc->uc_mcontext.cr2;
	siglongjmp(back, 1);
}

struct fault_case {
	const char *name;
	unsigned long persona; /* personality bits set before the read */
	uintptr_t address;
	uintptr_t error_code;
};

static const struct fault_case cases[] = {
	{"unmapped below the limit", 0, 0x10, FAULT_USER},
	{"above the 4 GiB limit", 0, 0xfffff000u, FAULT_USER | FAULT_PROT},
	{"above the 3 GiB limit", THREE_GIB_LIMIT, 0xd0000000u, FAULT_USER | FAULT_PROT},
};

/* In a child of its own, so the personality goes with it. */
static int run_case(const struct fault_case *c)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_segv;
	sa.sa_flags = SA_SIGINFO;
	CHECK_OK(sigaction(SIGSEGV, &sa, NULL));
	if (c->persona)
		CHECK_OK(personality(PER_LINUX | c->persona));
	if (!sigsetjmp(back, 1)) {
		(void)*(volatile unsigned char *)c->address;
		printf("%s: the read of %#lx did not fault\n", c->name, (unsigned long)c->address);
		return 1;
	}
	printf("%s: signal %d code %d addr %#lx err %#lx\n", c->name, got_sig, got_code,
	       (unsigned long)got_addr, (unsigned long)got_err);
	CHECK_EQ(got_sig, SIGSEGV);
	CHECK_EQ(got_code, SEGV_MAPERR);
	CHECK_EQ(got_addr, c->address);
	CHECK_EQ(got_cr2, c->address);
	CHECK_EQ(got_trapno, TRAP_PAGE_FAULT);
	CHECK_EQ(got_err, c->error_code);
	return check_result();
}

int main(void)
{
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		pid_t pid = fork();
		CHECK_OK(pid);
		if (pid == 0)
			_exit(run_case(&cases[i]));
		CHECK_CHILD_OK(pid);
	}
	return check_result();
}
