/*
 * tessel_compat.h - what tessel takes from the interpreter beyond its public
 * C API, each with the reason.
 */
#ifndef TESSEL_COMPAT_H
#define TESSEL_COMPAT_H

#include <Python.h>

/* Whether the interpreter is shutting down. Public from 3.13 on; before that
 * only the private form exists, and sys.is_finalizing() runs Python code,
 * which a thread that does not hold the interpreter lock may not. */
static inline int tessel_is_finalizing(void) {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

/* The C module behind signal. Its getsignal reads a handler without running
 * Python code; signal.getsignal turns the result into an enum member in
 * Python code, where a pending signal handler would run. */
#define TESSEL_SIGNAL_MODULE "_signal"

#endif /* TESSEL_COMPAT_H */
