"""The extension module tessel and the libvxdata it loads from this folder."""
import importlib


def __getattr__(name):
    # Reached only when the module is not in the package: a tree where it was
    # not built says what to build instead of a bare ImportError.
    if name != "tessel":
        raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
    try:
        return importlib.import_module("." + name, __name__)
    except ModuleNotFoundError as exc:
        if exc.name != __name__ + "." + name:
            raise
        raise ImportError("vxdata.csdk.tessel is not built here: build it with "
                          "'cmake --build build --target vxdata_python'", name=exc.name) from None
