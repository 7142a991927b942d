// Crash-kernel hand-over. No image can be loaded yet (there is no loading
// interface), so there is never a crash kernel to start.
#include <varno/export.h>
#include <varno/kexec.h>

extern "C" void crash_kexec(struct pt_regs *)
{
}
