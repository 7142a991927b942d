// The 32-bit entries widen their arguments with zeros: a 32-bit program
// passes an address and a descriptor with the top bit set through int
// 0x80, __kernel_vsyscall and (on processors of AMD's kind) the syscall
// instruction, and each reaches the call as the 32-bit value it was.
#include <asm/processor.h>
#include <varno/errno.h>
#include <varno/kmod.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

extern "C" const char ia32_args_test_elf[], ia32_args_test_elf_end[];

KTEST(compat, arguments_are_zero_extended_through_each_entry)
{
	constexpr const char *prog = "/ia32_args_test";
	KT_ASSERT(ktest_write_file(prog, ia32_args_test_elf,
				   static_cast<unsigned long>(ia32_args_test_elf_end - ia32_args_test_elf), 0755));
	char name[] = "ia32_args_test", with_syscall[] = "syscall";
	char *argv_plain[] = {name, nullptr};
	char *argv_syscall[] = {name, with_syscall, nullptr};
	char *envp[] = {nullptr};
	bool amd = boot_cpu_data.x86_vendor == X86_VENDOR_AMD;
	// The wait status: the exit status in bits 8..15.
	KT_EXPECT_EQ(call_usermodehelper(prog, amd ? argv_syscall : argv_plain, envp, UMH_WAIT_PROC), 0);
	KernelAddrLimitGuard ds;
	sys_unlink(prog);
}
