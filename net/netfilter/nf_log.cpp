// Packet loggers registered per family and bound per namespace.
#include "nf_internals.h"

extern "C" int netfilter_log_init(void) { return 0; }
