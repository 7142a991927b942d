/* Benchmark /init: its first instruction reads the time-stamp counter
 * (under -icount the count of guest instructions since reset), prints it,
 * then the kernel's "boot phases:" log line (read from the log buffer,
 * since a quiet boot does not print it), and ends QEMU through the
 * debug-exit port. No C library: nothing runs before the first
 * instruction. */
#define SYS_write 1
#define SYS_syslog 103
#define SYSLOG_ACTION_READ_ALL 3
#define SYS_ioperm 173
#define SYS_reboot 169

unsigned long first_tsc __attribute__((used));

static long sys3(long n, long a, long b, long c)
{
	long ret;
	__asm__ volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
	return ret;
}

__attribute__((noreturn, used)) void bench_main(void)
{
	static const char head[] = "bench: init first instruction at tsc ";
	char line[64];
	char *p = line;
	for (const char *h = head; *h; h++)
		*p++ = *h;
	char digits[24];
	int n = 0;
	unsigned long v = first_tsc;
	do {
		digits[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		*p++ = digits[--n];
	*p++ = '\n';
	sys3(SYS_write, 1, (long)line, p - line);

	static char log[65536];
	static const char phases[] = "boot phases: ";
	long len = sys3(SYS_syslog, SYSLOG_ACTION_READ_ALL, (long)log, sizeof(log));
	for (long i = 0; i + (long)sizeof(phases) - 1 <= len; i++) {
		long k = 0;
		while (phases[k] && log[i + k] == phases[k])
			k++;
		if (phases[k])
			continue;
		long end = i;
		while (end < len && log[end] != '\n')
			end++;
		sys3(SYS_write, 1, (long)(log + i), end - i + (end < len));
		break;
	}

	/* The debug-exit port ends QEMU with status 1. */
	if (sys3(SYS_ioperm, 0x501, 1, 1) == 0)
		__asm__ volatile("outb %%al, %%dx" : : "a"(0), "d"(0x501));
	/* Power off (0xfee1dead, 672274793, RB_POWER_OFF), else wait. */
	sys3(SYS_reboot, 0xfee1dead, 672274793, 0x4321fedc);
	for (;;)
		__asm__ volatile("pause");
}

__asm__(".globl _start\n"
	"_start:\n"
	"	rdtsc\n"
	"	shlq $32, %rdx\n"
	"	orq %rdx, %rax\n"
	"	movq %rax, first_tsc(%rip)\n"
	"	andq $-16, %rsp\n"
	"	call bench_main\n");
