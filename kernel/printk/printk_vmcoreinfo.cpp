// The log buffer's lines of the crash-dump information.
#include <cstddef>
#include <varno/kexec.h>

#include "internal.h"

// Where a dump tool finds the log in a crashed kernel's memory.
extern "C" void log_buf_kexec_setup(void)
{
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_buf", reinterpret_cast<unsigned long>(&log_buf));
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_buf_len", reinterpret_cast<unsigned long>(&log_buf_len));
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_first_idx", reinterpret_cast<unsigned long>(&log_first_idx));
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "log_next_idx", reinterpret_cast<unsigned long>(&log_next_idx));
	vmcoreinfo_append_str("SIZE(%s)=%lu\n", "printk_log", sizeof(struct printk_log));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", "ts_nsec", offsetof(struct printk_log, ts_nsec));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", "len", offsetof(struct printk_log, len));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", "text_len", offsetof(struct printk_log, text_len));
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", "printk_log", "dict_len", offsetof(struct printk_log, dict_len));
}
