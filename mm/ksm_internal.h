// What the control files of same-page merging do, as calls for the
// in-kernel tests: the same paths the "run" and "merge_across_nodes"
// files take after parsing; and one batch of ksmd's scan, run by the
// caller, for the benchmark.
#pragma once

extern "C" {
// 0, 1 or 2 as written to "run"; 0 or a negative errno.
int ksm_set_run(unsigned long flags);
// 0 or 1 as written to "merge_across_nodes"; 0 or a negative errno.
int ksm_set_merge_across_nodes(unsigned long knob);
// Scans up to pages pages as ksmd does (under its mutex).
void ksm_scan_pages(unsigned int pages);
}
