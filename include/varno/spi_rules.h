// The pure rules of the SPI core: word sizes, data-line widths, the mode
// bits set-up accepts and the wait for a background transfer. The core
// calls these; host tests check them.
#pragma once

#include <varno/types.h>

namespace spi_rules {

inline constexpr u16 cpha = 0x01, cpol = 0x02, cs_high = 0x04, lsb_first = 0x08, three_wire = 0x10,
		     loop = 0x20, tx_dual = 0x100, tx_quad = 0x200, rx_dual = 0x400, rx_quad = 0x800;
inline constexpr u16 multi_line_bits = tx_dual | tx_quad | rx_dual | rx_quad;

// Bytes of memory one word of `bits` bits takes.
constexpr unsigned word_bytes(unsigned bits) { return bits <= 8 ? 1 : bits <= 16 ? 2 : 4; }

// Whether a transfer's width (1, 2 or 4 lines) is allowed by the device's
// mode, for the transmit or the receive side.
constexpr bool width_allowed(unsigned nbits, u16 mode, bool transmit)
{
	switch (nbits) {
	case 1:
		return true;
	case 2:
		return transmit ? (mode & (tx_dual | tx_quad)) != 0 : (mode & (rx_dual | rx_quad)) != 0;
	case 4:
		return transmit ? (mode & tx_quad) != 0 : (mode & rx_quad) != 0;
	default:
		return false;
	}
}

enum class SetupVerdict { ok, dual_and_quad, three_wire_multi_line, unsupported };

// What set-up does with a device's mode on a master supporting mode_bits:
// the verdict; the mode left, with the unsupported multi-line bits dropped
// (ignored_bits, warned about) even when other unsupported bits
// (bad_bits) then refuse the device.
struct SetupResult {
	SetupVerdict verdict;
	u16 mode;
	u16 ignored_bits;
	u16 bad_bits;
};

constexpr SetupResult check_setup_mode(u16 mode, u16 mode_bits)
{
	if (((mode & tx_dual) && (mode & tx_quad)) || ((mode & rx_dual) && (mode & rx_quad)))
		return {SetupVerdict::dual_and_quad, mode, 0, 0};
	if ((mode & three_wire) && (mode & multi_line_bits))
		return {SetupVerdict::three_wire_multi_line, mode, 0, 0};
	const u16 unsupported = static_cast<u16>(mode & ~mode_bits);
	const u16 ignored = static_cast<u16>(unsupported & multi_line_bits);
	const u16 bad = static_cast<u16>(unsupported & ~multi_line_bits);
	return {bad ? SetupVerdict::unsupported : SetupVerdict::ok, static_cast<u16>(mode & ~ignored), ignored, bad};
}

// The longest wait for a background transfer of len bytes at speed_hz, in
// ms: twice the time on the wire plus 100 ms. Without any known speed the
// wire time is taken at 1 kHz, slower than any real SPI clock, so that a
// working transfer is never cut short.
constexpr unsigned long transfer_timeout_ms(unsigned len, u32 speed_hz)
{
	const unsigned long long hz = speed_hz ? speed_hz : 1000;
	const unsigned long long wire_ms = static_cast<unsigned long long>(len) * 8000ULL / hz;
	return static_cast<unsigned long>(2 * wire_ms + 100);
}

// The device mode bits an ACPI SPI connection describes.
constexpr u16 acpi_mode(u8 clock_phase, u8 clock_polarity, u8 device_polarity)
{
	return static_cast<u16>((clock_phase == 1 ? cpha : 0) | (clock_polarity == 1 ? cpol : 0) |
				(device_polarity == 1 ? cs_high : 0));
}

} // namespace spi_rules
