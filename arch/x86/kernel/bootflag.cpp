// The Simple Boot Flag: once the system is up, the booting and
// diagnostics bits of the CMOS flag byte are cleared so that the next
// firmware start knows the last boot finished.
#include <asm/bootflag.h>
#include <asm/bootflag_rules.h>
#include <asm/rtc.h>
#include <asm/setup.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/spinlock.h>

namespace {

using RtcGuard = LockGuard<lock_guard_ops::Spin, LockIrqMode::irqsave>;

u8 cmos_flag_read(unsigned char index)
{
	RtcGuard guard(rtc_lock);
	return rtc_cmos_read(index);
}

void cmos_flag_write(unsigned char index, u8 value)
{
	RtcGuard guard(rtc_lock);
	rtc_cmos_write(value, index);
}

} // namespace

extern "C" {

u8 sbf_update(int port, u8 (*read)(unsigned char index), void (*write)(unsigned char index, u8 value))
{
	const auto index = static_cast<unsigned char>(port);
	u8 v = read(index);
	if (!bootflag_rules::sbf_value_valid(v))
		printk(KERN_WARNING "Simple Boot Flag value 0x%x read from CMOS RAM was invalid\n", v);
	v = bootflag_rules::sbf_value_after_boot(v);
	printk(KERN_INFO "Simple Boot Flag at 0x%x set to 0x%x\n", port, v);
	write(index, v);
	return v;
}

int __init sbf_init(void)
{
	if (sbf_port == -1)
		return 0;
	sbf_update(sbf_port, cmos_flag_read, cmos_flag_write);
	return 0;
}

} // extern "C"

device_initcall(sbf_init);
