/* Segments from the local descriptor table as the stack segment: a 16-bit
 * stack segment survives exceptions and interrupts with the whole 32-bit
 * stack pointer the program set (no bits of the kernel's stack in its upper
 * half), in 32-bit and in 64-bit code; a stack segment whose entry is
 * cleared while in use ends the process with SIGSEGV, and the machine goes
 * on. */
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"
#include "ldt_desc.h"


/* Entry 0: the 16-bit stack; 1: flat 32-bit code; 2: flat 32-bit data. */
#define STACK16_SEL (0 << 3 | 4 | 3)
#define CODE32_SEL (1 << 3 | 4 | 3)
#define DATA32_SEL (2 << 3 | 4 | 3)
#define STR(x) #x
#define XSTR(x) STR(x)

/* The 16-bit stack: its segment covers exactly these 64 KiB. */
static unsigned char stack16[65536] __attribute__((aligned(4096)));
/* Pages touched first from a 16-bit stack, so that the touch faults. */
static unsigned char fresh[8][4096] __attribute__((aligned(4096)));

/* Written by run32 (in 32-bit code, so below 4 GiB like all our data). */
unsigned int result_esp, result_marker;
unsigned long result_rsp64;
unsigned long saved_rsp, saved_ss, saved_ds, saved_cs;

/* What the 32-bit spin waits on: in_loop is set once it runs on the 16-bit
 * stack; it stops when release is set or the stack pointer changes. */
struct spin_flags {
	volatile int in_loop;
	volatile int release;
};

/*
 * unsigned run32(unsigned esp, void *addr, int spin): loads SS with the
 * 16-bit segment, enters 32-bit code, sets ESP, pushes a marker, then
 * either stores to addr (spin 0: a page fault on a fresh page) or spins on
 * the spin_flags at addr (spin 1: interrupts, preemption). It records ESP
 * after that (result_esp), pops the marker (result_marker), goes back to
 * 64-bit code and records RSP as found there (result_rsp64).
 */
__asm__(".text\n"
	".globl run32\n"
	".type run32, @function\n"
	"run32:\n"
	"	pushq %rbx\n"
	"	pushq %rbp\n"
	"	pushq %r12\n"
	"	pushq %r13\n"
	"	pushq %r14\n"
	"	pushq %r15\n"
	"	movq %rsp, saved_rsp(%rip)\n"
	"	movl %ss, %eax\n"
	"	movq %rax, saved_ss(%rip)\n"
	"	movl %ds, %eax\n"
	"	movq %rax, saved_ds(%rip)\n"
	"	movl %cs, %eax\n"
	"	movq %rax, saved_cs(%rip)\n"
	"	movl %edi, %ebp\n"
	"	movl %esi, %ebx\n"
	"	movl %edx, %ecx\n"
	"	movl $" XSTR(DATA32_SEL) ", %eax\n"
	"	movl %eax, %ds\n"
	"	movl %eax, %es\n"
	"	movl $" XSTR(STACK16_SEL) ", %eax\n"
	"	movl %eax, %ss\n"
	"	pushq $" XSTR(CODE32_SEL) "\n"
	"	leaq 1f(%rip), %rax\n"
	"	pushq %rax\n"
	"	lretq\n"
	"	.code32\n"
	"1:	movl %ebp, %esp\n"
	"	pushl $0x600dcafe\n"
	"	leal -4(%ebp), %edx\n"
	"	testl %ecx, %ecx\n"
	"	jnz 2f\n"
	"	movl $1, (%ebx)\n"
	"	jmp 3f\n"
	"2:	movl $1, (%ebx)\n"
	"4:	cmpl %edx, %esp\n"
	"	jne 3f\n"
	"	cmpl $0, 4(%ebx)\n"
	"	je 4b\n"
	"3:	movl %esp, result_esp\n"
	"	popl %eax\n"
	"	movl %eax, result_marker\n"
	"	pushl saved_cs\n"
	"	pushl $5f\n"
	"	lret\n"
	"	.code64\n"
	"5:	movq %rsp, result_rsp64(%rip)\n"
	"	movq saved_ss(%rip), %rax\n"
	"	movl %eax, %ss\n"
	"	movq saved_rsp(%rip), %rsp\n"
	"	movq saved_ds(%rip), %rax\n"
	"	movl %eax, %ds\n"
	"	movl %eax, %es\n"
	"	popq %r15\n"
	"	popq %r14\n"
	"	popq %r13\n"
	"	popq %r12\n"
	"	popq %rbp\n"
	"	popq %rbx\n"
	"	movl result_esp(%rip), %eax\n"
	"	ret\n"
	".size run32, . - run32\n");
unsigned int run32(unsigned int esp, volatile void *addr, int spin);


static void set_entry(unsigned int entry, unsigned int base, unsigned int limit, int seg_32bit,
		      int contents, int limit_in_pages)
{
	struct ldt_desc d;
	memset(&d, 0, sizeof(d));
	d.entry_number = entry;
	d.base_addr = base;
	d.limit = limit;
	d.seg_32bit = seg_32bit;
	d.contents = contents;
	d.limit_in_pages = limit_in_pages;
	d.useable = 1;
	CHECK_EQ(modify_ldt(0x11, &d, sizeof(d)), 0);
}

/* The old form with base and limit 0 clears the entry. */
static void clear_entry(unsigned int entry)
{
	struct ldt_desc d;
	memset(&d, 0, sizeof(d));
	d.entry_number = entry;
	CHECK_EQ(modify_ldt(1, &d, sizeof(d)), 0);
}

static void set_up_segments(void)
{
	CHECK((uintptr_t)stack16 < (1UL << 32) && (uintptr_t)run32 < (1UL << 32));
	set_entry(0, (unsigned int)(uintptr_t)stack16, 0xffff, 0, 0, 0); /* 16-bit data */
	set_entry(1, 0, 0xfffff, 1, 2, 1); /* 32-bit code, 4 GiB */
	set_entry(2, 0, 0xfffff, 1, 0, 1); /* 32-bit data, 4 GiB */
}

/* An address the kernel's stack could have left: not a user address and
 * not the alias region the 16-bit returns leave from. */
static int kernel_bits(unsigned long upper32)
{
	const unsigned long espfix_region = 0xffffff0000000000UL >> 32;
	return upper32 >= 0x8000 && (upper32 >> 7) != (espfix_region >> 7);
}

/* The stack pointers tried: upper halves of every shape, lower halves at
 * both ends of the 64 KiB segment. */
static const unsigned int esps[] = {
	0x0000fff0, 0x5a5a8000, 0xffff0010, 0x12340400, 0x8000fffc, 0xa5a5c350,
};

/* A page fault taken on the 16-bit stack in 32-bit code returns with ESP
 * exactly as the program left it. */
static void fault_keeps_esp(void)
{
	for (unsigned int i = 0; i < sizeof(esps) / sizeof(esps[0]); i++) {
		unsigned char *page = fresh[i % 8];
		madvise(page, 4096, MADV_DONTNEED);
		unsigned int got = run32(esps[i], page, 0);
		CHECK_EQ(got, esps[i] - 4);
		CHECK_EQ(result_marker, 0x600dcafe);
		CHECK_EQ(page[0], 1);
		CHECK(!kernel_bits(result_rsp64 >> 32));
		if (got != esps[i] - 4)
			printf("esp %#x came back as %#x\n", esps[i], got);
	}
}

static struct spin_flags spin;

static void *release_spin(void *arg)
{
	(void)arg;
	/* On the spinner's processor this runs only once the spinner has
	 * been preempted, so its return from that interrupt comes after. */
	while (!spin.in_loop)
		sched_yield();
	spin.release = 1;
	return NULL;
}

/* Interrupts and a preemption on the 16-bit stack in 32-bit code: the spin
 * watches ESP all along and stops at the first change. */
static void interrupts_keep_esp(void)
{
	/* Both threads on one processor, where affinity can be set; where it
	 * cannot, only the boot processor runs. */
	cpu_set_t one, old;
	int pinned = sched_getaffinity(0, sizeof(old), &old) == 0;
	if (pinned) {
		CPU_ZERO(&one);
		CPU_SET(0, &one);
		CHECK_OK(sched_setaffinity(0, sizeof(one), &one));
	}
	for (unsigned int i = 0; i < 2; i++) {
		spin.in_loop = 0;
		spin.release = 0;
		pthread_t t;
		CHECK_EQ(pthread_create(&t, NULL, release_spin, NULL), 0);
		unsigned int esp = esps[i + 1];
		unsigned int got = run32(esp, &spin, 1);
		CHECK_EQ(pthread_join(t, NULL), 0);
		CHECK_EQ(got, esp - 4);
		CHECK_EQ(spin.release, 1);
		CHECK_EQ(result_marker, 0x600dcafe);
		CHECK(!kernel_bits(result_rsp64 >> 32));
	}
	if (pinned)
		CHECK_OK(sched_setaffinity(0, sizeof(old), &old));
}

/* 64-bit code may hold a 16-bit stack segment too (its base and limit are
 * not used there): a page fault returns with the whole RSP. */
static void fault_in_64bit_code_keeps_rsp(void)
{
	unsigned char *page = fresh[7];
	madvise(page, 4096, MADV_DONTNEED);
	unsigned long before, after, ss_during;
	__asm__ volatile("mov %%ss, %%r8d\n\t"
			 "mov %[sel], %%ss\n\t"
			 "mov %%rsp, %[before]\n\t"
			 "movb $1, (%[page])\n\t"
			 "mov %%rsp, %[after]\n\t"
			 "mov %%ss, %k[ss]\n\t"
			 "mov %%r8d, %%ss"
			 : [before] "=&r"(before), [after] "=&r"(after), [ss] "=&r"(ss_during)
			 : [sel] "r"(STACK16_SEL), [page] "r"(page)
			 : "r8", "memory");
	CHECK_EQ(after, before);
	CHECK_EQ(ss_during, STACK16_SEL);
	CHECK_EQ(page[0], 1);
}

/* ---- a stack segment whose entry goes while it is in use */

static volatile int spinner_ready;

static void *spin_on_16bit_stack_64(void *arg)
{
	(void)arg;
	__asm__ volatile("mov %1, %%ss\n\t"
			 "movl $1, %0\n\t"
			 "1: jmp 1b"
			 : "=m"(spinner_ready)
			 : "r"(STACK16_SEL)
			 : "memory");
	return NULL;
}

static struct spin_flags never;

static void *spin_on_16bit_stack_32(void *arg)
{
	(void)arg;
	run32(0x5a5a8000, &never, 1);
	return NULL;
}

/* In a child: a thread spins on the 16-bit stack; once it has, the entry
 * is cleared. Its next return from an interrupt cannot load the stack
 * segment: the child must die of SIGSEGV. */
static void cleared_entry_gives_sigsegv(void *(*spinner)(void *), volatile int *ready)
{
	fflush(stdout);
	pid_t pid = fork();
	CHECK_OK(pid);
	if (pid == 0) {
		/* A safety net only: the verdict is the signal. */
		alarm(60);
		pthread_t t;
		if (pthread_create(&t, NULL, spinner, NULL))
			_exit(2);
		while (!*ready)
			sched_yield();
		clear_entry(0);
		for (;;)
			pause();
	}
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status));
	CHECK_EQ(WTERMSIG(status), SIGSEGV);
}

int main(void)
{
	set_up_segments();
	fault_keeps_esp();
	interrupts_keep_esp();
	fault_in_64bit_code_keeps_rsp();
	cleared_entry_gives_sigsegv(spin_on_16bit_stack_64, &spinner_ready);
	cleared_entry_gives_sigsegv(spin_on_16bit_stack_32, &never.in_loop);
	return check_result();
}
