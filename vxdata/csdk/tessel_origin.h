/*
 * tessel_origin.h - where an exception that the event callable raised came
 * from: the callable's own work, a signal handler that the interpreter ran
 * inside it, or the interpreter's own work as the call began. Read from the
 * exception's traceback and the code objects of the callable and of the
 * handlers; nothing here runs Python code, where a handler could run
 * meanwhile and be lost. Interpreter lock held throughout.
 */
#ifndef TESSEL_ORIGIN_H
#define TESSEL_ORIGIN_H

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the analysis needs of the interpreter, taken at load: the type of
 * functools.partial (whose wrapped function is looked into) and the C
 * function behind signal.getsignal. NULL for either leaves that part out. */
void tessel_note_origins(PyObject* partial_type, PyObject* getsignal);

/* Whether exc, raised by callable on the main thread, came from a signal
 * handler that the interpreter ran inside the callable (the signal came while
 * it ran), or was passed on by one: the code of a Python handler now
 * installed is among the frames it went through, the callable's own first
 * frame apart. */
int tessel_raised_in_signal_handler(PyObject* callable, PyObject* exc);

/* Whether exc, raised by the call of callable, came before any code of the
 * callable ran: the interpreter raised it as the call began (a signal
 * handler or a pending call that it ran at the first instruction, which is
 * located at the start of the def line and covers no text). */
int tessel_raised_as_the_call_began(PyObject* callable, PyObject* exc);

#ifdef __cplusplus
}
#endif

#endif /* TESSEL_ORIGIN_H */
