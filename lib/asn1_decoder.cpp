// The BER decoder: an interpreter for the byte code that the program
// generator (scripts/asn1_compiler.py) makes from an ASN.1 grammar.
//
// The data come from outside (certificates, keys, signatures): every read
// is checked against the end of the current element first, every loop of
// the program must consume data, and nothing is allocated.
#include <varno/asn1_decoder.h>
#include <varno/dynamic_debug.h>
#include <varno/errno.h>
#include <varno/printk.h>

namespace {

constexpr size_t max_data_length = 65535;
constexpr unsigned cons_stack_depth = 10;
constexpr unsigned jump_stack_depth = 10;

// Decoder flags.
constexpr unsigned char flag_indefinite_length = 0x01;
constexpr unsigned char flag_matched = 0x02;
constexpr unsigned char flag_cons = 0x20; // the instruction's constructed bit

// One open constructed element.
struct cons_level {
	u16 value_start;
	u16 enclosing_end;  // data end of the level around this one
	u8 hdrlen;
	bool indefinite;    // ended by two zero bytes after its contents
	u16 loop_position;  // data position at the last pass through its end
};

// Finds the end of an indefinite-length element whose contents start at
// *dp, searching no further than datalen. On success *dp is past the
// end-of-contents bytes and *len the length of the contents.
int find_indefinite_length(const unsigned char *data, size_t datalen, size_t *dp, size_t *len,
			   const char **errmsg)
{
	size_t pos = *dp, start = pos;
	unsigned level = 1;

	for (;;) {
		if (datalen - pos < 2) {
			*errmsg = pos == datalen ? "Missing EOC in indefinite len cons"
						 : "Data overrun error";
			return -EBADMSG;
		}
		unsigned char tag = data[pos++];
		if (tag == 0) {
			if (data[pos++] != 0) {
				*errmsg = "Invalid length EOC";
				return -EBADMSG;
			}
			if (--level == 0) {
				*len = pos - 2 - start;
				*dp = pos;
				return 0;
			}
			continue;
		}
		if ((tag & ASN1_TAG_NUMBER_BITS) == ASN1_LONG_TAG) {
			// Long-form tag numbers end with a byte whose top bit is clear.
			do {
				if (pos >= datalen) {
					*errmsg = "Data overrun error";
					return -EBADMSG;
				}
			} while (data[pos++] & 0x80);
			if (pos >= datalen) {
				*errmsg = "Data overrun error";
				return -EBADMSG;
			}
		}
		size_t n = data[pos++];
		if (n < 0x80) {
			if (n > datalen - pos) {
				*errmsg = "Data overrun error";
				return -EBADMSG;
			}
			pos += n;
			continue;
		}
		if (n == ASN1_INDEFINITE_LENGTH) {
			if (!(tag & ASN1_CONS_BIT)) {
				*errmsg = "Indefinite len primitive not permitted";
				return -EBADMSG;
			}
			level++;
			continue;
		}
		n -= 0x80;
		if (n > 7) {
			*errmsg = "Unsupported length";
			return -EBADMSG;
		}
		if (n > datalen - pos) {
			*errmsg = "Data overrun error";
			return -EBADMSG;
		}
		size_t vlen = 0;
		for (; n > 0; n--) {
			vlen = (vlen << 8) | data[pos++];
			if (vlen > datalen)
				break; // too long in any case; checked below
		}
		if (n > 0 || vlen > datalen - pos) {
			*errmsg = "Data overrun error";
			return -EBADMSG;
		}
		pos += vlen;
	}
}

// One run of the program over one buffer.
struct ber_run {
	const unsigned char *machine;
	const asn1_action_t *actions;
	size_t machlen;
	void *context;
	const unsigned char *data;
	size_t datalen;         // end of the data of the current level
	cons_level cons[cons_stack_depth];
	unsigned char jumps[jump_stack_depth];
	unsigned csp = 0, jsp = 0;
	unsigned char flags = 0, tag = 0, optag = 0;
	size_t pc = 0, dp = 0, tdp = 0, len = 0, hdr = 0;
	const char *errmsg = nullptr;
};

// The outcome of a match instruction's look at the next element.
enum class match_result { matched, passed_over, failed };

inline bool fail(ber_run &r, const char *msg)
{
	r.errmsg = msg;
	return false;
}

inline match_result match_failed(ber_run &r, const char *msg)
{
	r.errmsg = msg;
	return match_result::failed;
}

// Reads the tag of the next element and checks it against the one the
// instruction expects.
inline match_result read_tag(ber_run &r, unsigned char op)
{
	r.flags = 0;
	r.hdr = 2;
	if (r.datalen - r.dp < 2)
		return match_failed(r, "Data overrun error");
	r.tag = r.data[r.dp++];
	if ((r.tag & ASN1_TAG_NUMBER_BITS) == ASN1_LONG_TAG)
		return match_failed(r, "Long tag not supported");

	if (op & ASN1_OP_MATCH__ANY) {
		dynamic_pr_debug("- any %02x\n", r.tag);
	} else {
		r.optag = r.machine[r.pc + 1];
		unsigned char diff = r.optag ^ r.tag;
		// A primitive expectation accepts either form of its tag; a
		// constructed one demands the constructed form.
		if (!(r.optag & ASN1_CONS_BIT))
			diff &= ~ASN1_CONS_BIT;
		dynamic_pr_debug("- match? %02x %02x %02x\n", diff, r.tag, r.optag);
		if (diff != 0) {
			if (op & ASN1_OP_MATCH__SKIP) {
				r.dp--;
				return match_result::passed_over;
			}
			return match_failed(r, "Unexpected tag");
		}
		r.flags |= r.optag & flag_cons;
	}
	r.flags |= flag_matched;
	return match_result::matched;
}

// Reads the length of the element whose tag was just read, leaving dp at
// its contents.
inline bool read_length(ber_run &r)
{
	r.len = r.data[r.dp++];
	if (r.len == ASN1_INDEFINITE_LENGTH) {
		if (!(r.tag & ASN1_CONS_BIT))
			return fail(r, "Indefinite len primitive not permitted");
		r.flags |= flag_indefinite_length;
		// The end is found now, so that the contents and the action
		// see the element's true extent and nothing inside it can run
		// past its end-of-contents.
		size_t end = r.dp;
		if (find_indefinite_length(r.data, r.datalen, &end, &r.len, &r.errmsg) < 0)
			return false;
	} else if (r.len > 0x80) {
		size_t n = r.len - 0x80;
		if (n > 2)
			return fail(r, "Unsupported length");
		if (n > r.datalen - r.dp)
			return fail(r, "Data overrun error");
		r.hdr += n;
		for (r.len = 0; n > 0; n--)
			r.len = (r.len << 8) | r.data[r.dp++];
	}
	if (r.len > r.datalen - r.dp)
		return fail(r, "Data overrun error");
	return true;
}

// Opens a level for the constructed element just matched: its contents
// become the data of the level.
inline bool open_cons(ber_run &r)
{
	if (r.csp >= cons_stack_depth)
		return fail(r, "Cons stack overflow");
	r.cons[r.csp] = {static_cast<u16>(r.dp), static_cast<u16>(r.datalen), static_cast<u8>(r.hdr),
			 static_cast<bool>(r.flags & flag_indefinite_length), static_cast<u16>(r.dp)};
	r.csp++;
	r.datalen = r.dp + r.len;
	return true;
}

// The common part of every match instruction.
inline match_result match_element(ber_run &r, unsigned char op)
{
	// Conditional matches are skipped after a successful match;
	// optional ones when this level has no data left.
	if (((op & ASN1_OP_MATCH__COND) && (r.flags & flag_matched)) ||
	    ((op & ASN1_OP_MATCH__SKIP) && r.dp == r.datalen))
		return match_result::passed_over;

	if (const match_result m = read_tag(r, op); m != match_result::matched)
		return m;
	if (!read_length(r))
		return match_result::failed;
	dynamic_pr_debug("- TAG: %02x %zu%s\n", r.tag, r.len, (r.flags & flag_cons) ? " CONS" : "");
	r.tdp = r.dp;
	if ((r.flags & flag_cons) && !open_cons(r))
		return match_result::failed;
	return match_result::matched;
}

// Steps over a matched primitive element; a constructed one is entered.
inline void skip_data(ber_run &r, unsigned char op)
{
	if (!(r.flags & flag_cons)) {
		r.dp += r.len;
		if (r.flags & flag_indefinite_length)
			r.dp += 2; // its end-of-contents
		dynamic_pr_debug("- LEAF: %zu\n", r.len);
	}
	r.pc += asn1_op_lengths[op];
}

inline bool match_jump(ber_run &r, unsigned char op)
{
	dynamic_pr_debug("- MATCH_JUMP\n");
	if (r.jsp >= jump_stack_depth)
		return fail(r, "Jump stack overflow");
	if (!(r.flags & flag_cons)) {
		// A subroutine works on the contents of a constructed element;
		// anything else is a broken program.
		return fail(r, "Jump to a primitive element");
	}
	// Return addresses and targets are single bytes.
	if (r.pc + asn1_op_lengths[op] > 0xff)
		return fail(r, "Machine overrun error");
	r.jumps[r.jsp++] = static_cast<unsigned char>(r.pc + asn1_op_lengths[op]);
	r.pc = r.machine[r.pc + 2];
	return true;
}

// The end of a constructed element: either another pass over a SEQUENCE
// OF / SET OF, or the level closes and its action runs.
inline bool end_cons(ber_run &r, unsigned char op)
{
	if ((op & ASN1_OP_END__SET) && !(r.flags & flag_matched))
		return fail(r, "Unexpected tag");
	if (r.csp == 0)
		return fail(r, "Cons stack underflow");
	cons_level &level = r.cons[r.csp - 1];
	dynamic_pr_debug("- end cons t=%zu dp=%zu l=%zu/%zu\n", size_t(level.value_start), r.dp, r.len,
			 r.datalen);
	if (r.dp < r.datalen) {
		if (!(op & ASN1_OP_END__OF))
			return fail(r, level.indefinite ? "Missing EOC in indefinite len cons"
							: "Cons length error");
		// Another member. A pass that consumed nothing would repeat
		// for ever.
		if (r.dp == level.loop_position)
			return fail(r, "Cons length error");
		level.loop_position = static_cast<u16>(r.dp);
		r.pc = r.machine[r.pc + 1];
		dynamic_pr_debug("- continue\n");
		return true;
	}
	if (r.dp != r.datalen)
		return fail(r, "Cons length error");
	r.csp--;
	r.len = r.dp - level.value_start;
	if (level.indefinite)
		r.dp += 2; // checked to be the end-of-contents when it was found
	r.datalen = level.enclosing_end;
	dynamic_pr_debug("- cons len l=%zu d=%zu\n", r.len, r.dp);
	if (op & ASN1_OP_END__ACT) {
		unsigned char act = (op & ASN1_OP_END__OF) ? r.machine[r.pc + 2] : r.machine[r.pc + 1];
		r.actions[act](r.context, level.hdrlen, 0, r.data + level.value_start, r.len);
	}
	r.pc += asn1_op_lengths[op];
	return true;
}

int decode_error(ber_run &r, const char *msg = nullptr)
{
	if (msg)
		r.errmsg = msg;
	dynamic_pr_debug("\nASN1: %s [m=%zu d=%zu ot=%02x t=%02x l=%zu]\n", r.errmsg, r.pc, r.dp, r.optag,
			 r.tag, r.len);
	return -EBADMSG;
}

} // namespace

extern "C" int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context,
				const unsigned char *data, size_t datalen)
{
	if (datalen > max_data_length)
		return -EMSGSIZE;

	ber_run r{decoder->machine, decoder->actions, decoder->machlen, context, data, datalen};
	for (;;) {
		dynamic_pr_debug("next_op: pc=\033[32m%zu\033[m/%zu dp=\033[33m%zu\033[m/%zu C=%d J=%d\n",
				 r.pc, r.machlen, r.dp, r.datalen, r.csp, r.jsp);
		if (r.pc >= r.machlen)
			return decode_error(r, "Machine overrun error");
		const unsigned char op = r.machine[r.pc];
		if (op >= ASN1_OP__NR || asn1_op_lengths[op] == 0)
			break;
		if (asn1_op_lengths[op] > r.machlen - r.pc)
			return decode_error(r, "Machine overrun error");

		if (op <= ASN1_OP_COND_MATCH_ANY_ACT) {
			const match_result m = match_element(r, op);
			if (m == match_result::failed)
				return decode_error(r);
			if (m == match_result::passed_over) {
				r.pc += asn1_op_lengths[op];
				continue;
			}
		}

		bool ok = true;
		switch (op) {
		case ASN1_OP_MATCH_ACT:
		case ASN1_OP_MATCH_ACT_OR_SKIP:
		case ASN1_OP_COND_MATCH_ACT_OR_SKIP:
		case ASN1_OP_MATCH_ANY_ACT:
		case ASN1_OP_COND_MATCH_ANY_ACT: {
			// The action number follows the tag unless any tag matches.
			const unsigned char act = r.machine[r.pc + ((op & ASN1_OP_MATCH__ANY) ? 1 : 2)];
			if (const int ret = r.actions[act](r.context, r.hdr, r.tag, r.data + r.dp, r.len); ret < 0)
				return ret;
			skip_data(r, op);
			break;
		}
		case ASN1_OP_MATCH:
		case ASN1_OP_MATCH_OR_SKIP:
		case ASN1_OP_MATCH_ANY:
		case ASN1_OP_COND_MATCH_OR_SKIP:
		case ASN1_OP_COND_MATCH_ANY:
			skip_data(r, op);
			break;
		case ASN1_OP_MATCH_JUMP:
		case ASN1_OP_MATCH_JUMP_OR_SKIP:
		case ASN1_OP_COND_MATCH_JUMP_OR_SKIP:
			ok = match_jump(r, op);
			break;
		case ASN1_OP_COND_FAIL:
			if (!(r.flags & flag_matched))
				ok = fail(r, "Unexpected tag");
			else
				r.pc += asn1_op_lengths[op];
			break;
		case ASN1_OP_COMPLETE:
			if (r.jsp != 0 || r.csp != 0) {
				pr_err("ASN.1 decoder error: Stacks not empty at completion (%u, %u)\n", r.jsp,
				       r.csp);
				return -EBADMSG;
			}
			return 0;
		case ASN1_OP_ACT:
			r.actions[r.machine[r.pc + 1]](r.context, r.hdr, r.tag, r.data + r.tdp, r.len);
			r.pc += asn1_op_lengths[op];
			break;
		case ASN1_OP_RETURN:
			if (r.jsp == 0)
				ok = fail(r, "Jump stack underflow");
			else
				r.pc = r.jumps[--r.jsp];
			break;
		case ASN1_OP_END_SEQ:
		case ASN1_OP_END_SET:
		case ASN1_OP_END_SEQ_OF:
		case ASN1_OP_END_SET_OF:
		case ASN1_OP_END_SEQ_ACT:
		case ASN1_OP_END_SET_ACT:
		case ASN1_OP_END_SEQ_OF_ACT:
		case ASN1_OP_END_SET_OF_ACT:
			ok = end_cons(r, op);
			break;
		default:
			pr_err("ASN.1 decoder error: Found reserved opcode (%u)\n", op);
			return -EBADMSG;
		}
		if (!ok)
			return decode_error(r);
	}
	pr_err("ASN.1 decoder error: Found reserved opcode (%u)\n", r.machine[r.pc]);
	return -EBADMSG;
}
