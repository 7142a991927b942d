// The choice of an ACPI companion among the children of an object that
// share one "_ADR": the score of a candidate from its "_STA" and children,
// and the running choice as candidates come in list order. Freestanding,
// so that the host tests run the routines the kernel runs.
#pragma once

namespace acpi_glue_rules {

// Below any valid score: the candidate is disabled (or, when children are
// wanted, has none).
constexpr int score_unusable = -19; // -ENODEV
constexpr int score_no_status = 1;
constexpr int score_enabled = 2; // the best: taken at once

// How a candidate's "_STA" evaluated.
enum class StatusRead {
	missing, // no "_STA": present and enabled by default
	failed,
	value,
};

// Bit 1 of "_STA": the device is enabled.
constexpr unsigned long long sta_enabled = 0x2;

constexpr int child_score(bool check_children, bool has_children, StatusRead read, unsigned long long sta)
{
	if (check_children && !has_children)
		return score_unusable;
	switch (read) {
	case StatusRead::missing:
		return score_no_status;
	case StatusRead::failed:
		return score_unusable;
	case StatusRead::value:
		break;
	}
	return (sta & sta_enabled) ? score_enabled : score_unusable;
}

// The running choice among the matching children, offered in list order.
// The first match is kept unscored; it is scored (once) only when a
// second match appears. A score of score_enabled ends the search; a later
// match replaces the kept one only with a strictly higher score.
template <typename Candidate> class ChildChoice {
public:
	// Offers a matching candidate; score(c) gives a candidate's score.
	// True when the choice is final.
	template <typename Score> bool offer(Candidate c, Score &&score)
	{
		if (!have_) {
			kept_ = c;
			have_ = true;
			return false;
		}
		if (!scored_) {
			kept_score_ = score(kept_);
			scored_ = true;
			if (kept_score_ == score_enabled)
				return true;
		}
		const int s = score(c);
		if (s == score_enabled) {
			kept_ = c;
			kept_score_ = s;
			return true;
		}
		if (s > kept_score_) {
			kept_ = c;
			kept_score_ = s;
		}
		return false;
	}
	bool have() const { return have_; }
	Candidate result() const { return kept_; }

private:
	Candidate kept_{};
	int kept_score_ = 0;
	bool have_ = false;
	bool scored_ = false;
};

} // namespace acpi_glue_rules
