// System calls from real user mode: bounds, register preservation, the
// sysret and iret exits, arch_prctl, and faults that end the task.
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/user_runner.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

extern "C" const char blob_syscalls[], blob_syscalls_end[];
extern "C" const char blob_getpid_loop[], blob_getpid_loop_end[];
extern "C" const char blob_fault[], blob_fault_end[];

namespace {

constexpr unsigned long enosys = static_cast<unsigned long>(-ENOSYS);

} // namespace

KTEST(syscall_user, bounds_registers_and_arch_prctl)
{
	auto *data = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	struct user_run run = user_run_blob(blob_syscalls, blob_syscalls_end, data);
	KT_EXPECT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(user_run_word(data, 240), 1UL);
	// Numbers without a call, x32 numbers while x32 is off, and numbers
	// with high bits all give -ENOSYS.
	KT_EXPECT_EQ(user_run_word(data, 0), enosys);
	KT_EXPECT_EQ(user_run_word(data, 8), enosys);
	KT_EXPECT_EQ(user_run_word(data, 16), enosys);
	KT_EXPECT_EQ(user_run_word(data, 24), enosys);
	KT_EXPECT_EQ(user_run_word(data, 32), enosys);
	// Every register but ax, cx and r11 comes back; cx holds the return
	// address.
	KT_EXPECT_EQ(user_run_word(data, 48), user_run_word(data, 152));
	static constexpr struct {
		unsigned int offset;
		unsigned long value;
	} kept[] = {{56, 0x1111}, {64, 0x2222}, {72, 0x3333}, {80, 0x4444}, {88, 0x5555},
		    {96, 0x6666}, {104, 0x7777}, {112, 0x8888}, {120, 0x9999}, {128, 0xaaaa},
		    {136, 0xbbbb}};
	for (const auto &k : kept)
		KT_EXPECT_EQ(user_run_word(data, k.offset), k.value);
	KT_EXPECT_EQ(user_run_word(data, 144), user_run_word(data, 40));
	// arch_prctl: a 32-bit FS base reads through %fs and back.
	KT_EXPECT_EQ(user_run_word(data, 160), 0UL);
	KT_EXPECT_EQ(user_run_word(data, 168), 0x1234UL);
	KT_EXPECT_EQ(user_run_word(data, 176), USER_RUN_DATA + 0x800);
	KT_EXPECT_EQ(user_run_word(data, 184), 0UL);
	KT_EXPECT_EQ(user_run_word(data, 192), static_cast<unsigned long>(-EFAULT));
	KT_EXPECT_EQ(user_run_word(data, 200), static_cast<unsigned long>(-EFAULT));
	KT_EXPECT_EQ(user_run_word(data, 208), static_cast<unsigned long>(-EPERM));
	KT_EXPECT_EQ(user_run_word(data, 216), static_cast<unsigned long>(-EINVAL));
	KT_EXPECT_EQ(user_run_word(data, 224), 0UL);
	KT_EXPECT_EQ(user_run_word(data, 232), 0x100000000UL);
	kfree(data);
}

KTEST(syscall_user, user_fault_ends_the_task_not_the_kernel)
{
	auto *data = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	struct user_run run = user_run_blob(blob_fault, blob_fault_end, data);
	KT_EXPECT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(user_run_word(data, 0), 1UL);
	KT_EXPECT(run.exit_code != 0);
	kfree(data);
}

KTEST(syscall_user, bad_runner_arguments_are_refused)
{
	struct user_run run = {};
	KT_EXPECT_EQ(run_user_blob(&run), -EINVAL);
	run.code = blob_fault;
	run.code_len = 16;
	run.data_pages = USER_RUN_MAX_DATA_PAGES + 1;
	KT_EXPECT_EQ(run_user_blob(&run), -EINVAL);
}

// Guest instructions per getpid round trip from user mode (run under
// -icount, where the time-stamp counter counts instructions).
KTEST(syscall_bench, getpid_round_trip)
{
	constexpr unsigned long rounds = 10000;
	unsigned long data[PAGE_SIZE / sizeof(unsigned long)] = {};
	struct user_run run = user_run_blob(blob_getpid_loop, blob_getpid_loop_end, data, rounds);
	KT_ASSERT_EQ(run_user_blob(&run), 0);
	printk(KERN_INFO "bench: getpid round trip from user mode: %lu instructions\n",
	       data[0] / rounds);
	KT_EXPECT(data[0] > 0);
}

// User copies on real user pages: the data page at USER_RUN_DATA is
// followed by an unmapped one.
namespace {

constexpr unsigned long page_end = USER_RUN_DATA + PAGE_SIZE;

struct uaccess_results {
	unsigned long from_left, to_left;
	bool rest_zeroed, head_copied;
	int get_last, get_fits;
	long copy_hello10, copy_hello5, copy_hello3, copy_unterminated, copy_kernel;
	char hello_copied[8];
	long len_hello, len_hello3, len_near_end, len_unterminated, len_kernel;
	int iov_result;
	size_t iov_len0, iov_len2;
	int iovend_result;
	bool iovend_placed;
	bool smap, smap_faulted;
	// Bytes the test's own staging copies failed to move: must stay 0,
	// or the figures above were measured on stale user memory.
	unsigned long staging_left;
};
uaccess_results results;

char __user *user_at(unsigned long addr)
{
	return reinterpret_cast<char __user *>(addr);
}

long check_user_copies(struct user_run *)
{
	uaccess_results &r = results;
	char buf[200];
	char src[200];
	memset(src, 'k', sizeof(src));
	memset(buf, 0xaa, sizeof(buf));
	// 100 of 200 bytes readable: 100 left, the last 100 cleared.
	r.staging_left += copy_to_user(user_at(page_end - 100), src, 100);
	r.from_left = copy_from_user(buf, user_at(page_end - 100), 200);
	r.head_copied = buf[0] == 'k' && buf[99] == 'k';
	r.rest_zeroed = true;
	for (unsigned int i = 100; i < 200; i++)
		r.rest_zeroed &= buf[i] == 0;
	r.to_left = copy_to_user(user_at(page_end - 100), src, 200);
	unsigned short v = 1;
	r.get_last = get_user(v, reinterpret_cast<unsigned short __user *>(page_end - 1));
	r.get_fits = get_user(v, reinterpret_cast<unsigned short __user *>(page_end - 2));

	r.staging_left += copy_to_user(user_at(USER_RUN_DATA), "hello", 6);
	char out[16];
	memset(out, 0x55, sizeof(out));
	r.copy_hello10 = strncpy_from_user(out, user_at(USER_RUN_DATA), 10);
	memcpy(r.hello_copied, out, 6);
	r.copy_hello5 = strncpy_from_user(out, user_at(USER_RUN_DATA), 5);
	r.copy_hello3 = strncpy_from_user(out, user_at(USER_RUN_DATA), 3);
	// No NUL before the unmapped page.
	r.staging_left += copy_to_user(user_at(page_end - 8), "xxxxxxxx", 8);
	r.copy_unterminated = strncpy_from_user(out, user_at(page_end - 8), 16);
	static const char kernel_string[] = "kernel";
	r.copy_kernel = strncpy_from_user(out, kernel_string, 4);
	r.len_hello = strnlen_user(user_at(USER_RUN_DATA), 100);
	r.len_hello3 = strnlen_user(user_at(USER_RUN_DATA), 3);
	r.len_unterminated = strnlen_user(user_at(page_end - 8), 100);
	r.len_kernel = strnlen_user(kernel_string, 10);
	// Three bytes before the unmapped page, NUL in the second byte.
	r.staging_left += copy_to_user(user_at(page_end - 3), "a\0b", 3);
	r.len_near_end = strnlen_user(user_at(page_end - 3), 100);

	// Entries of 3, 0 and 5 bytes, 6 bytes taken.
	struct iovec iov[3] = {{reinterpret_cast<void *>(USER_RUN_DATA + 64), 3},
			       {reinterpret_cast<void *>(USER_RUN_DATA + 128), 0},
			       {reinterpret_cast<void *>(USER_RUN_DATA + 192), 5}};
	unsigned char k[8];
	r.iov_result = memcpy_fromiovec(k, iov, 6);
	r.iov_len0 = iov[0].iov_len;
	r.iov_len2 = iov[2].iov_len;
	// Offset 4 over entries of 3 and 5: the second byte of the second.
	struct iovec iov2[2] = {{reinterpret_cast<void *>(USER_RUN_DATA + 256), 3},
				{reinterpret_cast<void *>(USER_RUN_DATA + 320), 5}};
	unsigned char z = 'Z';
	r.iovend_result = memcpy_toiovecend(iov2, &z, 4, 1);
	char placed[2] = {};
	r.staging_left += copy_from_user(placed, user_at(USER_RUN_DATA + 320), 2);
	r.iovend_placed = placed[0] == 0 && placed[1] == 'Z';

	// With SMAP a kernel access to a user page outside stac/clac faults:
	// here a load listed in the exception table, so the fault resumes
	// after it with the value untouched.
	r.smap = boot_cpu_has(X86_FEATURE_SMAP);
	if (r.smap) {
		unsigned long value = 0x5a5a;
		asm volatile("1:	movq (%1), %0\n"
			     "2:\n"
			     "	.pushsection __ex_table, \"a\"\n"
			     "	.balign 4\n"
			     "	.long 1b - .\n"
			     "	.long 2b - .\n"
			     "	.popsection\n"
			     : "+r"(value)
			     : "r"(USER_RUN_DATA)
			     : "memory");
		r.smap_faulted = value == 0x5a5a;
	}
	return 0;
}

} // namespace

KTEST(usercopy_user, partly_mapped_ranges_strings_and_vectors)
{
	memset(&results, 0, sizeof(results));
	struct user_run run = {};
	run.code = blob_fault; // never reached: the check ends the task
	run.code_len = static_cast<unsigned long>(blob_fault_end - blob_fault);
	run.data_pages = 1;
	run.before_user = check_user_copies;
	KT_ASSERT_EQ(run_user_blob(&run), 0);
	const uaccess_results &r = results;
	KT_ASSERT_EQ(r.staging_left, 0UL);
	KT_EXPECT_EQ(r.from_left, 100UL);
	KT_EXPECT(r.head_copied);
	KT_EXPECT(r.rest_zeroed);
	KT_EXPECT_EQ(r.to_left, 100UL);
	KT_EXPECT_EQ(r.get_last, -EFAULT);
	KT_EXPECT_EQ(r.get_fits, 0);
	KT_EXPECT_EQ(r.copy_hello10, 5L);
	KT_EXPECT_STREQ(r.hello_copied, "hello");
	KT_EXPECT_EQ(r.copy_hello5, 5L);
	KT_EXPECT_EQ(r.copy_hello3, 3L);
	KT_EXPECT_EQ(r.copy_unterminated, static_cast<long>(-EFAULT));
	KT_EXPECT_EQ(r.copy_kernel, static_cast<long>(-EFAULT));
	KT_EXPECT_EQ(r.len_hello, 6L);
	KT_EXPECT(r.len_hello3 > 3);
	KT_EXPECT_EQ(r.len_unterminated, 0L);
	KT_EXPECT_EQ(r.len_kernel, 0L);
	KT_EXPECT_EQ(r.len_near_end, 2L);
	KT_EXPECT_EQ(r.iov_result, 0);
	KT_EXPECT_EQ(r.iov_len0, 0UL);
	KT_EXPECT_EQ(r.iov_len2, 2UL);
	KT_EXPECT_EQ(r.iovend_result, 0);
	KT_EXPECT(r.iovend_placed);
	if (r.smap)
		KT_EXPECT(r.smap_faulted);
}

extern "C" const char blob_signal[], blob_signal_end[];
extern "C" const char blob_restart[], blob_restart_end[];

namespace {

// SA_RESTART, as the blobs' argument (ORed into their action flags).
constexpr unsigned long sa_restart = 0x10000000;

long run_blob(const char *start, const char *end, unsigned long arg, unsigned long *data)
{
	struct user_run run = user_run_blob(start, end, data, arg);
	return run_user_blob(&run);
}

} // namespace

KTEST(signal_user, handler_runs_and_sigreturn_restores_registers)
{
	auto *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	KT_ASSERT_EQ(run_blob(blob_signal, blob_signal_end, 0, data), 0L);
	KT_EXPECT_EQ(data[136 / 8], 1UL);
	KT_EXPECT_EQ(data[0], 0UL);
	KT_EXPECT_EQ(data[8 / 8], 0UL); // kill's own result survives the handler
	static constexpr unsigned long kept[] = {0x1111, 0x2222, 0x4444, 0x5555,
						 0x8888, 0x9999, 0xaaaa, 0xdddd};
	for (unsigned int i = 0; i < 8; i++)
		KT_EXPECT_EQ(data[2 + i], kept[i]);
	KT_EXPECT_EQ(data[80 / 8], data[0x180 / 8]);     // the stack pointer
	KT_EXPECT_EQ(data[88 / 8], USER_RUN_DATA);      // r12, used by the handler too
	KT_EXPECT_EQ(data[96 / 8], 10UL);               // di: the signal
	KT_EXPECT_EQ(data[104 / 8], 10UL);              // SA_SIGINFO: info->si_signo
	KT_EXPECT_EQ(data[112 / 8], 8UL);               // sp + 8 aligned to 16
	KT_EXPECT_EQ(data[120 / 8], 0UL);               // the mask before delivery
	KT_EXPECT_EQ(data[128 / 8], 0x8888UL);          // the frame holds the registers
	// The FP state travels in the frame, 64-byte aligned: the handler
	// starts fresh, and its clobbering of xmm0 is undone at the return.
	KT_EXPECT_EQ(data[152 / 8], 0UL);
	KT_EXPECT_EQ(data[160 / 8], 0x0123456789abcdefUL);
	KT_EXPECT_EQ(data[168 / 8], 0UL);
	KT_EXPECT_EQ(data[144 / 8], 0x0123456789abcdefUL);
	kfree(data);
}

KTEST(signal_user, sa_restart_reissues_an_interrupted_wait_and_its_absence_gives_eintr)
{
	auto *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	static constexpr bool restarts[] = {true, false};
	for (bool restart : restarts) {
		memset(data, 0, PAGE_SIZE);
		KT_ASSERT_EQ(run_blob(blob_restart, blob_restart_end, restart ? sa_restart : 0, data),
			     0L);
		long child = static_cast<long>(data[16 / 8]);
		KT_EXPECT(child > 0);
		KT_EXPECT_EQ(data[8 / 8], 1UL);    // the handler ran
		KT_EXPECT_EQ(data[0x50 / 8], 1UL); // once in the first wait
		if (restart) {
			// Re-issued: the first wait reaps the child, the second finds none.
			KT_EXPECT_EQ(static_cast<long>(data[0]), child);
			KT_EXPECT_EQ(static_cast<long>(data[24 / 8]), static_cast<long>(-ECHILD));
		} else {
			KT_EXPECT_EQ(static_cast<long>(data[0]), static_cast<long>(-EINTR));
			KT_EXPECT_EQ(static_cast<long>(data[24 / 8]), child);
		}
	}
	kfree(data);
}

// task_current_syscall: a kernel thread has no user registers; a user task
// outside a system call reports -1 and its user stack and instruction
// pointers.
namespace {

extern "C" int task_current_syscall(struct task_struct *target, long *callno,
				    unsigned long args[6], unsigned int maxargs,
				    unsigned long *sp, unsigned long *pc);

struct current_syscall_probe {
	long callno;
	unsigned long sp, pc;
	int result;
};
current_syscall_probe probe;

long probe_self(struct user_run *)
{
	unsigned long args[6];
	probe.result = task_current_syscall(current, &probe.callno, args, 6, &probe.sp, &probe.pc);
	return 1; // no need to enter user mode
}

} // namespace

KTEST(signal_user, task_current_syscall_reports_the_user_frame)
{
	long callno = 0;
	unsigned long args[6], sp, pc;
	KT_EXPECT_EQ(task_current_syscall(current, &callno, args, 6, &sp, &pc), -EAGAIN);
	KT_EXPECT_EQ(task_current_syscall(current, &callno, args, 7, &sp, &pc), -EINVAL);

	memset(&probe, 0, sizeof(probe));
	struct user_run run = {};
	run.code = blob_fault;
	run.code_len = static_cast<unsigned long>(blob_fault_end - blob_fault);
	run.before_user = probe_self;
	KT_ASSERT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(probe.result, 0);
	KT_EXPECT_EQ(probe.callno, -1L);
	KT_EXPECT_EQ(probe.pc, USER_RUN_CODE);
	KT_EXPECT_EQ(probe.sp, USER_RUN_STACK_TOP);
}

extern "C" const char blob_bad_frames[], blob_bad_frames_end[];

// Hostile signal frames end the task with SIGSEGV, never the kernel: an
// unreadable frame, a non-canonical or kernel-mode return, a handler that
// has no restorer to return to, an FP area at a kernel address. A garbage
// FP image is only masked into shape.
KTEST(signal_user, bad_frames_give_sigsegv)
{
	auto *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	for (unsigned long variant = 0; variant < 6; variant++) {
		memset(data, 0, PAGE_SIZE);
		struct user_run run = user_run_blob(blob_bad_frames, blob_bad_frames_end, data, variant);
		KT_ASSERT_EQ(run_user_blob(&run), 0);
		KT_EXPECT_EQ(data[0], 1UL);
		if (variant == 5) {
			// A garbage FP image is not a bad frame.
			KT_EXPECT_EQ(data[1], 1UL);
			KT_EXPECT_EQ(run.exit_code, 0L);
			continue;
		}
		KT_EXPECT_EQ(data[1], 0UL);
		KT_EXPECT_EQ(run.exit_code & 0x7f, static_cast<long>(SIGSEGV));
	}
	kfree(data);
}
