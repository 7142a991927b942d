// The embedded controller's byte-wise transaction protocol over its
// status/command and data ports, free of kernel state: one step of the
// state machine on a status byte, the address-space handler's error
// mapping, and the event number of a "_Qxx" method's name. The ports are
// reached through the caller's accessors, so the same step drives the
// hardware and a test's emulation.
#pragma once

#include <varno/digit_value.h>
#include <varno/types.h>

namespace acpi_ec_rules {

// Status register bits.
inline constexpr u8 ACPI_EC_FLAG_OBF = 0x01;
inline constexpr u8 ACPI_EC_FLAG_IBF = 0x02;
inline constexpr u8 ACPI_EC_FLAG_CMD = 0x08;
inline constexpr u8 ACPI_EC_FLAG_BURST = 0x10;
inline constexpr u8 ACPI_EC_FLAG_SCI = 0x20;

// Transaction flags.
inline constexpr u8 ACPI_EC_COMMAND_POLL = 0x01;
inline constexpr u8 ACPI_EC_COMMAND_COMPLETE = 0x02;

// Commands.
inline constexpr u8 ACPI_EC_COMMAND_READ = 0x80;
inline constexpr u8 ACPI_EC_COMMAND_WRITE = 0x81;
inline constexpr u8 ACPI_EC_BURST_ENABLE = 0x82;
inline constexpr u8 ACPI_EC_BURST_DISABLE = 0x83;
inline constexpr u8 ACPI_EC_COMMAND_QUERY = 0x84;

// One transaction, on its issuer's stack.
struct transaction {
	const u8 *wdata;
	u8 *rdata;
	u16 irq_count; // GPEs that found the EC not ready, no event pending
	u8 command;
	u8 wi;
	u8 ri;
	u8 wlen;
	u8 rlen;
	u8 flags;
};

// What one step did, for the caller's trace.
enum class Step { command_written, byte_written, byte_read, completed, software_query, spurious, waiting };

// One step on the transaction t (null when none runs) with the status
// just read. Io has write_cmd(u8), write_data(u8) and read_data(). Sets
// *wake when the issuer must be woken; returns what was done.
template <typename Io>
Step advance(Io &io, transaction *t, u8 status, bool in_interrupt, bool query_handshake, bool *wake)
{
	*wake = false;
	if (!t)
		return Step::spurious;
	if (!(t->flags & ACPI_EC_COMMAND_POLL)) {
		if (query_handshake && t->command == ACPI_EC_COMMAND_QUERY && !(status & ACPI_EC_FLAG_SCI)) {
			// The firmware answers a query only while an event waits.
			t->flags |= ACPI_EC_COMMAND_POLL;
			if (t->rlen > 0 && t->rdata)
				t->rdata[t->ri++] = 0x00;
			t->flags |= ACPI_EC_COMMAND_COMPLETE;
			*wake = true;
			return Step::software_query;
		}
		if (!(status & ACPI_EC_FLAG_IBF)) {
			io.write_cmd(t->command);
			t->flags |= ACPI_EC_COMMAND_POLL;
			return Step::command_written;
		}
	} else if (t->wlen > t->wi) {
		if (!(status & ACPI_EC_FLAG_IBF)) {
			io.write_data(t->wdata[t->wi++]);
			return Step::byte_written;
		}
	} else if (t->rlen > t->ri) {
		if (status & ACPI_EC_FLAG_OBF) {
			t->rdata[t->ri++] = io.read_data();
			if (t->rlen == t->ri) {
				t->flags |= ACPI_EC_COMMAND_COMPLETE;
				*wake = true;
				return Step::completed;
			}
			return Step::byte_read;
		}
	} else if (t->wlen == t->wi && !(status & ACPI_EC_FLAG_IBF)) {
		t->flags |= ACPI_EC_COMMAND_COMPLETE;
		*wake = true;
		return Step::completed;
	} else {
		return Step::waiting;
	}
	// Spurious: the EC was not ready. Counted only from the GPE, and only
	// when no event explains it.
	if (!(status & ACPI_EC_FLAG_SCI) && in_interrupt)
		t->irq_count++;
	return Step::spurious;
}

// Makes the transaction ready to (re)start.
constexpr void reset_transaction(transaction *t)
{
	t->wi = 0;
	t->ri = 0;
	t->irq_count = 0;
	t->flags = 0;
}

constexpr bool transaction_complete(const transaction *t)
{
	return t->flags & ACPI_EC_COMMAND_COMPLETE;
}

// The interpreter's answer for a transfer's result.
enum class SpaceResult { ok, bad_parameter, not_found, time };

constexpr SpaceResult space_result_of(int error, int einval, int enodev, int etime)
{
	if (error == einval)
		return SpaceResult::bad_parameter;
	if (error == enodev)
		return SpaceResult::not_found;
	if (error == etime)
		return SpaceResult::time;
	return SpaceResult::ok;
}

// The event number of a method named "_Qxx" (a four-character segment,
// "_Q%x"); -1 when the name is not one.
constexpr int query_bit_from_name(const char name[4])
{
	if (name[0] != '_' || name[1] != 'Q')
		return -1;
	int value = 0;
	int digits = 0;
	for (int i = 2; i < 4 && name[i]; i++) {
		const int d = digit_value(name[i]);
		if (d >= 16)
			break;
		value = value * 16 + d;
		digits++;
	}
	return digits ? value : -1;
}

} // namespace acpi_ec_rules
