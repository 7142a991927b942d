// Bottom-half disabling. Softirqs themselves are not served yet: nothing
// can be pending, so enabling only lowers the count.
#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/preempt.h>

#include <asm/irqflags.h>

DEFINE_PER_CPU(int, __preempt_count);

extern "C" {

void local_bh_disable(void)
{
	__local_bh_disable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)),
			      SOFTIRQ_DISABLE_OFFSET);
}
EXPORT_SYMBOL(local_bh_disable);

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	WARN_ON_ONCE(in_irq() || irqs_disabled());
	// Keep one unit until the pending softirqs have run, so that an
	// interrupt arriving in between does not run them too.
	__preempt_count_sub(static_cast<int>(cnt) - 1);
	__preempt_count_sub(1);
}
EXPORT_SYMBOL(__local_bh_enable_ip);

void local_bh_enable(void)
{
	__local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)),
			     SOFTIRQ_DISABLE_OFFSET);
}
EXPORT_SYMBOL(local_bh_enable);

} // extern "C"

// The tasklet lists and the softirq handlers are registered as softirqs
// come to be served; nothing to set up before that.
extern "C" void softirq_init(void)
{
}
