/* Partial link of a loadable module: the per-symbol export sections are
 * joined into one table sorted by name, and the CRC table in the same
 * order, so that the loader can search the table by bisection. */
SECTIONS {
	__ksymtab 0 : { *(SORT(___ksymtab+*)) }
	__kcrctab 0 : { *(SORT(___kcrctab+*)) }
}
