/*
 * The package loader stand-in (NewInterp, LoadedInterp, RastpakTableForLoads,
 * PendingMessage, DropPendingMessage) is part of the one set-up of the C++
 * suites in libraries.h; this name is kept for suites written against it.
 */
#ifndef PIXL_ENV_H
#define PIXL_ENV_H

#include "libraries.h"

#endif /* PIXL_ENV_H */
