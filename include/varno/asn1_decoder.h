// The BER decoder: runs a generated program over encoded data, calling the
// program's actions at the elements its grammar marks.
#pragma once

#include <varno/asn1_ber_bytecode.h>

extern "C" {
// 0 on success; -EMSGSIZE for data over 65535 bytes; -EBADMSG for
// malformed data or a broken program; or a match action's negative result.
int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context,
		     const unsigned char *data, size_t datalen);
}
