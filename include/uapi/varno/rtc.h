// Commands of the RTC character device (group 'p'), as user programs
// pass them.
#pragma once

inline constexpr unsigned int RTC_AIE_ON = 0x7001;      // alarm interrupt on
inline constexpr unsigned int RTC_AIE_OFF = 0x7002;     // alarm interrupt off
inline constexpr unsigned int RTC_UIE_ON = 0x7003;      // update events on
inline constexpr unsigned int RTC_UIE_OFF = 0x7004;     // update events off
inline constexpr unsigned int RTC_PIE_ON = 0x7005;      // periodic events on
inline constexpr unsigned int RTC_PIE_OFF = 0x7006;     // periodic events off
inline constexpr unsigned int RTC_ALM_SET = 0x40247007; // rtc_time in: alarm within 24 hours
inline constexpr unsigned int RTC_ALM_READ = 0x80247008;
inline constexpr unsigned int RTC_RD_TIME = 0x80247009;
inline constexpr unsigned int RTC_SET_TIME = 0x4024700a;
inline constexpr unsigned int RTC_IRQP_READ = 0x8008700b; // unsigned long out
inline constexpr unsigned int RTC_IRQP_SET = 0x4008700c;  // the rate as the argument
inline constexpr unsigned int RTC_DRIVER_SET = 0x4008700e; // a value for the driver, CAP_SYS_TIME
inline constexpr unsigned int RTC_WKALM_SET = 0x4028700f; // rtc_wkalrm in
inline constexpr unsigned int RTC_WKALM_RD = 0x80287010;  // rtc_wkalrm out
