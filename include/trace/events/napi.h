// The poll trace event (system "napi"): after each poll of a context.
#pragma once

#include <varno/tracepoint.h>

struct napi_struct;

extern "C" {
extern struct tracepoint __tracepoint_napi_poll;
}

// (context): "napi poll on napi struct %p for device %s"
inline constexpr tracepoint_event<__tracepoint_napi_poll, struct napi_struct *> trace_napi_poll;
