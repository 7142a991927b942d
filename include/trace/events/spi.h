// The SPI core's trace events (system "spi"): a master going busy and
// idle, a message submitted, started and done, a transfer started and
// stopped. The records are defined with their events in
// drivers/spi/spi_events.cpp.
#pragma once

#include <varno/tracepoint.h>

struct spi_master;
struct spi_message;
struct spi_transfer;

extern "C" {
extern struct tracepoint __tracepoint_spi_master_idle;
extern struct tracepoint __tracepoint_spi_master_busy;
extern struct tracepoint __tracepoint_spi_message_submit;
extern struct tracepoint __tracepoint_spi_message_start;
extern struct tracepoint __tracepoint_spi_message_done;
extern struct tracepoint __tracepoint_spi_transfer_start;
extern struct tracepoint __tracepoint_spi_transfer_stop;
}

// (master)
inline constexpr tracepoint_event<__tracepoint_spi_master_idle, struct spi_master *> trace_spi_master_idle;
inline constexpr tracepoint_event<__tracepoint_spi_master_busy, struct spi_master *> trace_spi_master_busy;
// (message): its device is set.
inline constexpr tracepoint_event<__tracepoint_spi_message_submit, struct spi_message *> trace_spi_message_submit;
inline constexpr tracepoint_event<__tracepoint_spi_message_start, struct spi_message *> trace_spi_message_start;
inline constexpr tracepoint_event<__tracepoint_spi_message_done, struct spi_message *> trace_spi_message_done;
// (message, transfer)
inline constexpr tracepoint_event<__tracepoint_spi_transfer_start, struct spi_message *, struct spi_transfer *>
	trace_spi_transfer_start;
inline constexpr tracepoint_event<__tracepoint_spi_transfer_stop, struct spi_message *, struct spi_transfer *>
	trace_spi_transfer_stop;
