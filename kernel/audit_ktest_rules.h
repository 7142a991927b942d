// The audit tests' rule messages, built as a daemon sends them.
#pragma once

#include "audit.h"

#include <varno/slab.h>
#include <varno/string.h>

// A rule on the exit list for every call, with one path field (a watch
// or a directory tree) and a key, as a daemon sends a -w or a dir rule.
class AuditPathRule {
public:
	AuditPathRule(u32 type, const char *path, const char *key)
		: size_(sizeof(struct audit_rule_data) + strlen(path) + strlen(key)),
		  data_(static_cast<struct audit_rule_data *>(kzalloc(size_, GFP_KERNEL)))
	{
		if (!data_)
			return;
		data_->flags = AUDIT_FILTER_EXIT;
		data_->action = AUDIT_ALWAYS;
		for (u32 &word : data_->mask)
			word = ~0U;
		string(type, path);
		string(AUDIT_FILTERKEY, key);
	}
	~AuditPathRule() { kfree(data_); }
	AuditPathRule(const AuditPathRule &) = delete;
	AuditPathRule &operator=(const AuditPathRule &) = delete;

	bool ok() const { return data_; }
	int add() { return audit_rule_change(AUDIT_ADD_RULE, 0, 0, data_, size_); }
	int del() { return audit_rule_change(AUDIT_DEL_RULE, 0, 0, data_, size_); }

private:
	void string(u32 type, const char *str)
	{
		const auto len = static_cast<u32>(strlen(str));
		memcpy(data_->buf + data_->buflen, str, len);
		data_->buflen += len;
		const u32 i = data_->field_count++;
		data_->fields[i] = type;
		data_->fieldflags[i] = AUDIT_EQUAL;
		data_->values[i] = len;
	}

	size_t size_;
	struct audit_rule_data *data_;
};
