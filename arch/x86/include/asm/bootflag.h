// The Simple Boot Flag byte in CMOS RAM.
#pragma once

#include <varno/types.h>

extern "C" {
// Reads the flag byte at CMOS index `port` through `read`, reports an
// invalid value, and writes back the value with the booting and
// diagnostics bits cleared; returns that value. The CMOS accessors take
// the RTC lock themselves.
u8 sbf_update(int port, u8 (*read)(unsigned char index), void (*write)(unsigned char index, u8 value));
int sbf_init(void);
}
