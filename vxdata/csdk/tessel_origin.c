/*
 * tessel_origin.c - where an exception that the event callable raised came
 * from, read from its traceback without running Python code (tessel_origin.h).
 */
#include "tessel_origin.h"

#include <frameobject.h>
#include <signal.h>

/* The type of functools.partial and signal's getsignal, taken at load. */
static PyTypeObject* g_partial_type = NULL;
static PyObject* g_getsignal = NULL;

/* The __call__ function that the class of obj defines, found in the classes'
 * own namespaces without running any code; NULL (borrowed) when none. */
static PyObject* class_call_function(PyObject* obj) {
    PyObject* mro = Py_TYPE(obj)->tp_mro;
    Py_ssize_t i;
    if (PyType_Check(obj) || mro == NULL || !PyTuple_Check(mro)) return NULL;
    for (i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject* dict = ((PyTypeObject*)PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject* call = dict != NULL ? PyDict_GetItemString(dict, "__call__") : NULL;
        if (call != NULL) return PyFunction_Check(call) ? call : NULL;
    }
    return NULL;
}

/* The code that runs first when obj is called: that of a Python function, of
 * a method's function, of a class's __call__, or of what a functools.partial
 * wraps. New reference; NULL for code that is not Python's. */
static PyCodeObject* entry_code(PyObject* obj, int depth) {
    if (obj == NULL || depth > 4) return NULL;
    if (PyFunction_Check(obj)) {
        PyObject* code = PyFunction_GET_CODE(obj);
        Py_INCREF(code);
        return (PyCodeObject*)code;
    }
    if (PyMethod_Check(obj)) return entry_code(PyMethod_GET_FUNCTION(obj), depth + 1);
    if (g_partial_type != NULL && PyObject_TypeCheck(obj, g_partial_type)) {
        PyObject* inner = PyObject_GetAttrString(obj, "func");
        PyCodeObject* code = entry_code(inner, depth + 1);
        Py_XDECREF(inner);
        PyErr_Clear();
        return code;
    }
    return entry_code(class_call_function(obj), depth + 1);
}

/* The code of the Python signal handler of signum; NULL when it has none. */
static PyCodeObject* handler_code(int signum) {
    PyObject* handler = PyObject_CallFunction(g_getsignal, "i", signum);
    PyCodeObject* code = entry_code(handler, 0);
    PyErr_Clear();
    Py_XDECREF(handler);
    return code;
}

/* Whether code runs in the frame of entry, a traceback entry. */
static int traceback_runs_first(PyObject* entry, PyCodeObject* code) {
    PyCodeObject* frame_code = PyFrame_GetCode(((PyTracebackObject*)entry)->tb_frame);
    int found = frame_code == code;
    Py_DECREF(frame_code);
    return found;
}

/* Whether code runs in one of the frames from entry on. */
static int traceback_runs(PyObject* entry, PyCodeObject* code) {
    for (; entry != NULL && PyTraceBack_Check(entry); entry = (PyObject*)((PyTracebackObject*)entry)->tb_next) {
        if (traceback_runs_first(entry, code)) return 1;
    }
    return 0;
}

int tessel_raised_in_signal_handler(PyObject* callable, PyObject* exc) {
    int found = 0;
    int signum;
    PyObject* traceback;
    PyObject* frames;
    PyCodeObject* own;
    if (g_getsignal == NULL) return 0;
    traceback = PyException_GetTraceback(exc);
    if (traceback == NULL || !PyTraceBack_Check(traceback)) {
        Py_XDECREF(traceback);
        return 0;
    }
    own = entry_code(callable, 0);
    frames = traceback;
    if (own != NULL && traceback_runs_first(traceback, own))
        frames = (PyObject*)((PyTracebackObject*)traceback)->tb_next;
    for (signum = 1; frames != NULL && !found && signum < NSIG; signum++) {
        PyCodeObject* code = handler_code(signum);
        found = code != NULL && traceback_runs(frames, code);
        Py_XDECREF(code);
    }
    Py_XDECREF(own);
    Py_DECREF(traceback);
    return found;
}

/* Whether offset is where the code of a Python function begins: its first
 * instruction, which runs the interpreter's pending work, is located at the
 * start of the def line and covers no text; no instruction of the body that
 * can raise is. */
static int at_function_start(PyCodeObject* code, int offset) {
    int start_line, start_column, end_line, end_column;
    if (!PyCode_Addr2Location(code, offset, &start_line, &start_column, &end_line, &end_column)) return 0;
    return start_line == code->co_firstlineno && end_line == start_line && start_column == 0 && end_column == 0;
}

int tessel_raised_as_the_call_began(PyObject* callable, PyObject* exc) {
    int began = 0;
    PyCodeObject* own = entry_code(callable, 0);
    PyObject* traceback = own != NULL ? PyException_GetTraceback(exc) : NULL;
    if (traceback != NULL && PyTraceBack_Check(traceback)) {
        PyTracebackObject* entry = (PyTracebackObject*)traceback;
        PyCodeObject* code = PyFrame_GetCode(entry->tb_frame);
        began = code == own && at_function_start(code, entry->tb_lasti);
        Py_DECREF(code);
    }
    Py_XDECREF(traceback);
    Py_XDECREF(own);
    return began;
}


void tessel_note_origins(PyObject* partial_type, PyObject* getsignal) {
    if (partial_type != NULL && PyType_Check(partial_type))
        Py_XSETREF(g_partial_type, (PyTypeObject*)Py_NewRef(partial_type));
    Py_XSETREF(g_getsignal, Py_XNewRef(getsignal));
}
