// Test helper: builds AppArmor binary policy streams, element by element
// or one whole profile at a time, for the in-kernel tests of every part of
// the module. File and attachment DFAs come from dfa_ktest_builder.h.
//
// A stream writes into a buffer it owns (freed with it); a write that does
// not fit marks the stream broken (ok() false) and writes nothing more, so
// a test checks ok() once at the end. Integers are little-endian and
// unaligned; a DFA blob gets zero bytes in front of the DFA up to the next
// 8-byte aligned stream offset, as the reader expects.
//
//	policy_ktest_builder::stream s(4096);
//	policy_ktest_builder::profile_desc p = {};
//	p.name = "/bin/foo";
//	s.profile(p);                  // header (version 5) and the profile
//	aa_replace_profiles_in(ns, s.data(), s.size(), false);
#pragma once

#include <varno/slab.h>
#include <varno/string.h>
#include <varno/types.h>

#include "dfa_ktest_builder.h"
#include "policy_unpack_rules.h"

namespace policy_ktest_builder {

// One profile's elements; zero-initialise and set what the test needs
// (fields in this order: designated initialisers must follow it).
struct profile_desc {
	const char *name;            // hierarchical name ("a//b": hat b of a)
	const char *rename, *attach; // optional
	u32 hat, mode, audit;        // the three words of "flags"
	bool has_path_flags;
	u32 path_flags;
	u64 caps_allow, caps_audit, caps_quiet;
	bool has_rlimits;
	u32 rlimit_mask;
	unsigned rlimit_count;       // elements of rlimit_max written
	const u64 *rlimit_max;
	const dfa_test_entry *file_rules; // file DFA built from these, or none
	size_t file_rule_count;
	unsigned xtable_count;       // entries written (0: no "xtable")
	const char *const *xtable;
	const size_t *xtable_len;    // bytes with the final NUL; null: strlen + 1
};

class stream {
public:
	explicit stream(size_t cap) : buf_(static_cast<u8 *>(kzalloc(cap, GFP_KERNEL))), cap_(cap), ok_(buf_ != nullptr) {}
	~stream() { kfree(buf_); }
	stream(const stream &) = delete;
	stream &operator=(const stream &) = delete;

	bool ok() const { return ok_; }
	void *data() const { return buf_; }
	size_t size() const { return len_; }

	void bytes(const void *p, size_t n)
	{
		if (!ok_ || n > cap_ - len_) {
			ok_ = false;
			return;
		}
		if (n)
			memcpy(buf_ + len_, p, n);
		len_ += n;
	}
	void le(u64 v, int n)
	{
		u8 b[8];
		for (int i = 0; i < n; i++)
			b[i] = static_cast<u8>(v >> (8 * i));
		bytes(b, static_cast<size_t>(n));
	}
	void code(aa_code c) { le(c, 1); }
	// The name element in front of a named element (none for null).
	void name(const char *n)
	{
		if (!n)
			return;
		code(AA_NAME);
		le(strlen(n) + 1, 2);
		bytes(n, strlen(n) + 1);
	}
	void u32_(const char *n, u32 v) { name(n), code(AA_U32), le(v, 4); }
	void u64_(const char *n, u64 v) { name(n), code(AA_U64), le(v, 8); }
	// A string of len bytes, its final NUL included (inner NULs allowed).
	void str(const char *n, const char *s, size_t len) { name(n), code(AA_STRING), le(len, 2), bytes(s, len); }
	void str(const char *n, const char *s) { str(n, s, strlen(s) + 1); }
	void struct_(const char *n) { name(n), code(AA_STRUCT); }
	void structend() { code(AA_STRUCTEND); }
	void array(const char *n, unsigned count) { name(n), code(AA_ARRAY), le(count, 2); }
	void arrayend() { code(AA_ARRAYEND); }
	// A raw blob of exactly these bytes.
	void blob(const char *n, const void *p, size_t len) { name(n), code(AA_BLOB), le(len, 4), bytes(p, len); }

	// A blob "aadfa" holding the DFA of these strings (an empty blob for
	// none), placed where the reader looks for it.
	void dfa(const dfa_test_entry *entries, size_t n)
	{
		size_t len = n ? dfa_ktest_builder::blob_size(entries, n) : 0;
		if (n && !len)
			ok_ = false;
		name("aadfa");
		code(AA_BLOB);
		size_t first = len_ + 4;
		size_t pad = len ? (8 - first % 8) % 8 : 0;
		le(len + pad, 4);
		if (!ok_ || len + pad > cap_ - len_) {
			ok_ = false;
			return;
		}
		len_ += pad; // the buffer is zeroed
		if (len && dfa_ktest_builder::build_blob(entries, n, buf_ + len_, cap_ - len_) != len)
			ok_ = false;
		len_ += len;
	}

	// A header: the version (none when version < 0) and the namespace.
	void header(long version = 5, const char *ns = nullptr)
	{
		if (version >= 0)
			u32_("version", static_cast<u32>(version));
		if (ns)
			str("namespace", ns);
	}

	void profile_body(const profile_desc &p)
	{
		struct_("profile");
		str(nullptr, p.name);
		if (p.rename)
			str("rename", p.rename);
		if (p.attach)
			str("attach", p.attach);
		struct_("flags");
		u32_(nullptr, p.hat);
		u32_(nullptr, p.mode);
		u32_(nullptr, p.audit);
		structend();
		if (p.has_path_flags)
			u32_("path_flags", p.path_flags);
		u32_(nullptr, static_cast<u32>(p.caps_allow));
		u32_(nullptr, static_cast<u32>(p.caps_audit));
		u32_(nullptr, static_cast<u32>(p.caps_quiet));
		u32_(nullptr, 0);
		struct_("caps64");
		u32_(nullptr, static_cast<u32>(p.caps_allow >> 32));
		u32_(nullptr, static_cast<u32>(p.caps_audit >> 32));
		u32_(nullptr, static_cast<u32>(p.caps_quiet >> 32));
		u32_(nullptr, 0);
		structend();
		if (p.has_rlimits) {
			struct_("rlimits");
			u32_(nullptr, p.rlimit_mask);
			array(nullptr, p.rlimit_count);
			for (unsigned i = 0; i < p.rlimit_count; i++)
				u64_(nullptr, p.rlimit_max[i]);
			arrayend();
			structend();
		}
		if (p.file_rules)
			dfa(p.file_rules, p.file_rule_count);
		if (p.xtable_count) {
			struct_("xtable");
			array(nullptr, p.xtable_count);
			for (unsigned i = 0; i < p.xtable_count; i++)
				str(nullptr, p.xtable[i], p.xtable_len ? p.xtable_len[i] : strlen(p.xtable[i]) + 1);
			arrayend();
			structend();
		}
		structend();
	}

	// A version 5 header (naming ns unless null) and the profile.
	void profile(const profile_desc &p, const char *ns = nullptr)
	{
		header(5, ns);
		profile_body(p);
	}

private:
	u8 *buf_;
	size_t cap_;
	size_t len_ = 0;
	bool ok_;
};

} // namespace policy_ktest_builder
