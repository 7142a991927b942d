// Work on the way back to user mode. Present form: no user program runs
// yet, so no signal frame is ever built; signals that reach a task end it
// at once (see kernel/signal.cpp). Bits of this work that have no service
// yet are cleared, so that the return path cannot loop on them.
#include <asm/ptrace.h>
#include <asm/thread_info.h>

extern "C" void do_notify_resume(struct pt_regs *, void *, u32 thread_info_flags)
{
	struct thread_info *ti = current_thread_info();
	if (thread_info_flags & _TIF_NOTIFY_RESUME)
		clear_ti_thread_flag(ti, TIF_NOTIFY_RESUME);
	if (thread_info_flags & _TIF_SIGPENDING)
		clear_ti_thread_flag(ti, TIF_SIGPENDING);
}
