/*
 * The length type of Tcl's object interface, for code that builds against
 * Tcl 8.6 and Tcl 9.0 from the same source: Tcl 9's lengths are Tcl_Size
 * (ptrdiff_t), and its headers take no int * where they want one.
 */
#ifndef PIXLTCL_H
#define PIXLTCL_H

#include <limits.h>
#include <tcl.h>

/* Tcl 8.6.13's headers predate Tcl_Size; its lengths are int. */
#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#define TCL_SIZE_MAX INT_MAX
#endif

#endif /* PIXLTCL_H */
