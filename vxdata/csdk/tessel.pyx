# cython: language_level=3, binding=True
#
# tessel: the Python face of libvxdata's flat function interface.
#
# Statuses come back as ints and are never turned into exceptions: a status
# other than CSDK_OPERATE_SUCCESS is logged through the package's logger.
# Text arguments are bytes or bytearray (or ASCII str through
# adapt_to_python3); text results are bytes. Every event of the library
# reaches one Python callable as (type name str, payload bytes).
#
# Calls into the library run without the interpreter lock and with no lock of
# the module's own (tessel_guard.h): the library orders what its callers share
# and keeps each thread's query results apart, so the event callable may call
# back into the module (and poll again), and no call waits for a query or a
# start of another thread. While the main thread polls (py_vxi_run, vxi_poll)
# or waits in py_vxi_start, py_vxi_stop or a query, the program's signal
# handlers run there, also while no event comes; an exception that one raises
# ends the poll or the wait, raised from it, once the event under way was
# handed over. In a child of fork() that the library refuses (one forked after
# it started its threads or made a gRPC call) every call that would use the
# library raises RuntimeError; a child forked before is served in full.

from libc.stdlib cimport malloc, free
from libc.string cimport memcpy, strlen

cdef extern from "vxdata_csdk.h" nogil:
    ctypedef void (*vxi_event_callback_t)(const char* type, void* data, int len)
    int vxi_set_token(const char* token)
    void vxi_set_serv_addr(const char* addr)
    int vxi_get_serv_addr(const char* name, char** addr)
    void vxi_set_version(const char* version, const char* lang, const char* arch, const char* os)
    const char* vxi_get_c_version()
    void vxi_set_timer(int ms)
    int vxi_subscribe(const char* symbols, const char* frequency, bint unsubscribe_previous)
    int vxi_unsubscribe(const char* symbols, const char* frequency)
    int vxi_current_pb(const char* symbols, const char* fields, void** out, int* out_len)

cdef extern from "tessel_guard.h":
    int call_library "tessel_call_library" (int (*call)(void*) noexcept nogil, void* args) except? -1
    int refuse_in_forked_child "tessel_refuse_in_forked_child" () except -1
    bint enter_python "tessel_enter_python" () nogil
    void take_turns "tessel_take_turns" ()
    void hand_over "tessel_hand_over" (object callable_, object name, object payload)
    void event_failed "tessel_event_failed" (object callable_, object exc)
    int start_library "tessel_vxi_start" () except? -1
    int stop_library "tessel_vxi_stop" () except? -1
    void register_event_callback "tessel_register_event_callback" (vxi_event_callback_t callback) nogil
    int run_polling_loop "tessel_vxi_run" () except? -1
    int load_begin "tessel_load_begin" (object module_globals) except -1
    int load_end "tessel_load_end" (object module_globals) except -1
    # The module attributes vxi_init, vxi_poll and vxi_strerror.
    cpdef int vxi_init "tessel_vxi_init" () except? -1
    cpdef int vxi_poll "tessel_vxi_poll" () except? -1
    cpdef const char* vxi_strerror(int errorno)

# Until the body has run, no sys.modules entry but the import system's own
# holds this module (tessel_guard.h).
load_begin(globals())

import functools
import platform
from vxdata.constant import CSDK_OPERATE_SUCCESS
from vxdata.utils import vxdatalogger

IS_PY2 = False
IS_PY3 = True


class QuoteItemLikeDict2(object):
    __slots__ = ['data']

    def __init__(self, data):
        self.data = data

    def __getitem__(self, item):
        return self.data.get(item)

    def __setitem__(self, item, value):
        self.data[item] = value

    def __getattr__(self, item):
        if item == 'data':
            # The slot is empty; reading it again from here would never end.
            raise AttributeError("'QuoteItemLikeDict2' object has no attribute 'data'")
        return self.data.get(item)

    def __setattr__(self, item, value):
        if item != 'data':
            self.data[item] = value
        else:
            super(QuoteItemLikeDict2, self).__setattr__(item, value)

    def __str__(self):
        return self.data.__str__()

    def __repr__(self):
        return self.data.__repr__()

    @property
    def bid_p(self):
        return self.data.get('bid_p')

    @property
    def bid_v(self):
        return self.data.get('bid_v')

    @property
    def ask_p(self):
        return self.data.get('ask_p')

    @property
    def ask_v(self):
        return self.data.get('ask_v')

    # Item reads never fail, so without these a loop or an "in" test over a
    # record would probe 0, 1, 2... for ever; they go over the keys instead.
    def __iter__(self):
        return iter(self.data)

    def __contains__(self, item):
        return item in self.data


class TickLikeDict2(object):
    __slots__ = ['data']

    def __init__(self, data):
        self.data = data

    def __getitem__(self, item):
        return self.data.get(item)

    def __setitem__(self, item, value):
        self.data[item] = value

    def __getattr__(self, item):
        if item == 'data':
            raise AttributeError("'TickLikeDict2' object has no attribute 'data'")
        return self.data.get(item)

    def __setattr__(self, item, value):
        if item != 'data':
            self.data[item] = value
        else:
            super(TickLikeDict2, self).__setattr__(item, value)

    def __str__(self):
        return self.data.__str__()

    def __repr__(self):
        return self.data.__repr__()

    @property
    def quotes(self):
        return self.data.get('quotes')

    @quotes.setter
    def quotes(self, value):
        self.data['quotes'] = value

    @property
    def symbol(self):
        return self.data.get('symbol')

    @symbol.setter
    def symbol(self, value):
        self.data['symbol'] = value

    @property
    def created_at(self):
        return self.data.get('created_at')

    @created_at.setter
    def created_at(self, value):
        self.data['created_at'] = value

    @property
    def price(self):
        return self.data.get('price')

    @price.setter
    def price(self, value):
        self.data['price'] = value

    @property
    def open(self):
        return self.data.get('open')

    @open.setter
    def open(self, value):
        self.data['open'] = value

    @property
    def high(self):
        return self.data.get('high')

    @high.setter
    def high(self, value):
        self.data['high'] = value

    @property
    def low(self):
        return self.data.get('low')

    @low.setter
    def low(self, value):
        self.data['low'] = value

    @property
    def cum_volume(self):
        return self.data.get('cum_volume')

    @cum_volume.setter
    def cum_volume(self, value):
        self.data['cum_volume'] = value

    @property
    def cum_amount(self):
        return self.data.get('cum_amount')

    @cum_amount.setter
    def cum_amount(self, value):
        self.data['cum_amount'] = value

    @property
    def cum_position(self):
        return self.data.get('cum_position')

    @cum_position.setter
    def cum_position(self, value):
        self.data['cum_position'] = value

    @property
    def last_amount(self):
        return self.data.get('last_amount')

    @last_amount.setter
    def last_amount(self, value):
        self.data['last_amount'] = value

    @property
    def last_volume(self):
        return self.data.get('last_volume')

    @last_volume.setter
    def last_volume(self, value):
        self.data['last_volume'] = value

    @property
    def trade_type(self):
        return self.data.get('trade_type')

    @trade_type.setter
    def trade_type(self, value):
        self.data['trade_type'] = value

    @property
    def receive_local_time(self):
        return self.data.get('receive_local_time')

    @receive_local_time.setter
    def receive_local_time(self, value):
        self.data['receive_local_time'] = value

    def __iter__(self):
        return iter(self.data)

    def __contains__(self, item):
        return item in self.data


class BarLikeDict2(object):
    __slots__ = ['data']

    def __init__(self, data):
        self.data = data

    def __getitem__(self, item):
        return self.data.get(item)

    def __setitem__(self, item, value):
        self.data[item] = value

    def __getattr__(self, item):
        if item == 'data':
            raise AttributeError("'BarLikeDict2' object has no attribute 'data'")
        return self.data.get(item)

    def __setattr__(self, item, value):
        if item != 'data':
            self.data[item] = value
        else:
            super(BarLikeDict2, self).__setattr__(item, value)

    def __str__(self):
        return self.data.__str__()

    def __repr__(self):
        return self.data.__repr__()

    @property
    def symbol(self):
        return self.data.get('symbol')

    @symbol.setter
    def symbol(self, value):
        self.data['symbol'] = value

    @property
    def eob(self):
        return self.data.get('eob')

    @eob.setter
    def eob(self, value):
        self.data['eob'] = value

    @property
    def bob(self):
        return self.data.get('bob')

    @bob.setter
    def bob(self, value):
        self.data['bob'] = value

    @property
    def open(self):
        return self.data.get('open')

    @open.setter
    def open(self, value):
        self.data['open'] = value

    @property
    def close(self):
        return self.data.get('close')

    @close.setter
    def close(self, value):
        self.data['close'] = value

    @property
    def high(self):
        return self.data.get('high')

    @high.setter
    def high(self, value):
        self.data['high'] = value

    @property
    def low(self):
        return self.data.get('low')

    @low.setter
    def low(self, value):
        self.data['low'] = value

    @property
    def volume(self):
        return self.data.get('volume')

    @volume.setter
    def volume(self, value):
        self.data['volume'] = value

    @property
    def amount(self):
        return self.data.get('amount')

    @amount.setter
    def amount(self, value):
        self.data['amount'] = value

    @property
    def pre_close(self):
        return self.data.get('pre_close')

    @pre_close.setter
    def pre_close(self, value):
        self.data['pre_close'] = value

    @property
    def position(self):
        return self.data.get('position')

    @position.setter
    def position(self, value):
        self.data['position'] = value

    @property
    def frequency(self):
        return self.data.get('frequency')

    @frequency.setter
    def frequency(self, value):
        self.data['frequency'] = value

    @property
    def receive_local_time(self):
        return self.data.get('receive_local_time')

    @receive_local_time.setter
    def receive_local_time(self, value):
        self.data['receive_local_time'] = value

    def __iter__(self):
        return iter(self.data)

    def __contains__(self, item):
        return item in self.data


def is_windows():
    return platform.uname()[0].lower() == 'windows'


def is_linux():
    return platform.uname()[0].lower() == 'linux'


def adapt_to_python3(func):
    """
     让同一个函数同时服务 Python 3 与 Python 2 的调用者
     """
    def wrapper(*args, **kwargs):
        if IS_PY2:
            return func(*args, **kwargs)
        converted = []
        for arg in args:
            if isinstance(arg, str):
                converted.append(arg.encode('ascii'))
            else:
                converted.append(arg)
        for key, value in kwargs.items():
            if isinstance(value, str):
                kwargs[key] = value.encode('ascii')
        return func(*converted, **kwargs)
    return wrapper


def c_status_ok(status):
    """
    c api 调用返回值status是否ok
    """
    return status == CSDK_OPERATE_SUCCESS


def c_status_fail(status, cfunname=''):
    """
    c api 调用返回值status是否fail
    """
    isfail = status != CSDK_OPERATE_SUCCESS
    if isfail:
        errinfo = py_vxi_strerror(status).decode('utf8')
        if cfunname:
            vxdatalogger.debug('invoke c fun={} error code={}, error info={}'.format(cfunname, status, errinfo))
        else:
            vxdatalogger.debug('invoke c fun error code={}, error info={}'.format(status, errinfo))
    return isfail


def abnormal_check(status):
    if status == CSDK_OPERATE_SUCCESS:
        return None
    errinfo = py_vxi_strerror(status).decode('utf8')
    vxdatalogger.warning('error code={}, error info={}'.format(status, errinfo))
    return None


def abnormal_check_decorator(func):
    @functools.wraps(func)
    def decorator(*args, **kwargs):
        status = func(*args, **kwargs)
        abnormal_check(status)
        return status
    return decorator


cdef bytes pinned_text(obj):
    # Checks a text argument the way the library takes it (bytes, bytearray or
    # a subclass; TypeError otherwise) and returns an immutable copy that stays
    # valid while the interpreter lock is released.
    cdef const char* text = obj
    if type(obj) is bytes:
        return obj
    return <bytes>text


cdef char* copy_out(const void* source, size_t length) noexcept nogil:
    # A private copy of a result the library left in this thread's result
    # memory, taken before the thread's next query can overwrite it.
    cdef char* copy = <char*>malloc(length if length > 0 else 1)
    if copy != NULL and length > 0:
        memcpy(copy, source, length)
    return copy


cdef struct Query:
    # What a query that waits on the network takes and gives: its texts, its
    # status and a private copy of its result.
    const char* first
    const char* second
    int status
    char* copy
    size_t length


cdef bytes take_result(Query* query):
    # The query's result as bytes; the copy is freed either way.
    cdef char* copy = query.copy
    query.copy = NULL
    if copy == NULL:
        raise MemoryError()
    try:
        return copy[:query.length]
    finally:
        free(copy)


cdef int query_current(void* args) noexcept nogil:
    cdef Query* query = <Query*>args
    cdef void* reply = NULL
    cdef int reply_len = 0
    query.status = vxi_current_pb(query.first, query.second, &reply, &reply_len)
    if query.status == 0 and reply != NULL and reply_len > 0:
        query.length = <size_t>reply_len
        query.copy = copy_out(reply, query.length)
    return query.status


cdef int query_serv_addr(void* args) noexcept nogil:
    cdef Query* query = <Query*>args
    cdef char* address = NULL
    query.status = vxi_get_serv_addr(query.first, &address)
    if query.status == 0:
        query.length = strlen(address) if address != NULL else 0
        query.copy = copy_out(address, query.length)
    return query.status


cdef int run_query(int (*call)(void*) noexcept nogil, Query* query) except? -1:
    # Runs the query while the signal handlers run (Ctrl-C cuts it short and
    # raises); a copy that an exception leaves behind is freed.
    try:
        return call_library(call, query)
    except BaseException:
        free(query.copy)
        query.copy = NULL
        raise


@adapt_to_python3
def py_vxi_current(symbols, fields):
    cdef bytes symbols_text = pinned_text(symbols)
    cdef bytes fields_text = pinned_text(fields)
    cdef Query query = Query(symbols_text, fields_text, 0, NULL, 0)
    run_query(query_current, &query)
    payload = take_result(&query) if query.status == 0 and query.length > 0 else b''
    abnormal_check(query.status)
    return (query.status, payload)


@adapt_to_python3
def py_vxi_get_serv_addr(serv_id):
    cdef bytes id_text = pinned_text(serv_id)
    cdef Query query = Query(id_text, NULL, 0, NULL, 0)
    run_query(query_serv_addr, &query)
    try:
        if c_status_fail(query.status):
            abnormal_check(query.status)
            return None
        return take_result(&query)
    finally:
        free(query.copy)


cdef void callback_wrapper(const char* msg_type, void* data, int data_len) with gil:
    # Signal handlers that are due run first, and other threads get their
    # turn; what a handler raises there ends the polling after this event.
    take_turns()
    try:
        if IS_PY2:
            name = msg_type if msg_type != NULL else b''
        else:
            name = msg_type.decode('UTF-8') if msg_type != NULL else u''
        callable_ = f
        payload = (<char*>data)[:data_len] if data != NULL and data_len > 0 else b''
    except BaseException as exc:
        event_failed(None, exc)
    else:
        hand_over(callable_, name, payload)


cdef void on_library_event(const char* msg_type, void* data, int data_len) nogil:
    # The interpreter lock taken here is kept for the events that follow
    # back to back, and let go of when the library pauses (tessel_guard.h).
    if enter_python():
        callback_wrapper(msg_type, data, data_len)


def py_vxi_set_data_callback(pythonf):
    global f
    refuse_in_forked_child()
    f = pythonf
    with nogil:
        register_event_callback(on_library_event)


@abnormal_check_decorator
@adapt_to_python3
def py_vxi_subscribe(symbols, frequency, unsubscribe_previous):
    cdef bytes symbols_text = pinned_text(symbols)
    cdef bytes frequency_text = pinned_text(frequency)
    cdef bint drop_previous = unsubscribe_previous
    cdef const char* c_symbols = symbols_text
    cdef const char* c_frequency = frequency_text
    cdef int status
    refuse_in_forked_child()
    with nogil:
        status = vxi_subscribe(c_symbols, c_frequency, drop_previous)
    return status


@abnormal_check_decorator
@adapt_to_python3
def py_vxi_set_token(token):
    cdef bytes token_text = pinned_text(token)
    cdef const char* c_token = token_text
    cdef int status
    refuse_in_forked_child()
    with nogil:
        status = vxi_set_token(c_token)
    return status


@abnormal_check_decorator
@adapt_to_python3
def py_vxi_unsubscribe(symbols, frequency):
    cdef bytes symbols_text = pinned_text(symbols)
    cdef bytes frequency_text = pinned_text(frequency)
    cdef const char* c_symbols = symbols_text
    cdef const char* c_frequency = frequency_text
    cdef int status
    refuse_in_forked_child()
    with nogil:
        status = vxi_unsubscribe(c_symbols, c_frequency)
    return status


@adapt_to_python3
def py_vxi_set_serv_addr(addr):
    cdef bytes addr_text = pinned_text(addr)
    cdef const char* c_addr = addr_text
    refuse_in_forked_child()
    with nogil:
        vxi_set_serv_addr(c_addr)


def py_vxi_strerror(int errorno):
    return vxi_strerror(errorno)


@abnormal_check_decorator
def py_vxi_run():
    return run_polling_loop()


@abnormal_check_decorator
def py_vxi_start():
    return start_library()


@abnormal_check_decorator
def py_vxi_stop():
    return stop_library()


@adapt_to_python3
def py_vxi_set_version(sdk_version, sdk_lang):
    cdef bytes version_text = pinned_text(sdk_version)
    cdef bytes lang_text = pinned_text(sdk_lang)
    cdef const char* c_version = version_text
    cdef const char* c_lang = lang_text
    refuse_in_forked_child()
    with nogil:
        vxi_set_version(c_version, c_lang, NULL, NULL)


def py_vxi_set_timer(int interval):
    refuse_in_forked_child()
    with nogil:
        vxi_set_timer(interval)


def py_vxi_get_c_version():
    return vxi_get_c_version()


load_end(globals())
