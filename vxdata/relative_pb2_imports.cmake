# Turns the top-level imports between generated *_pb2.py modules of folder DIR
# ("import gogo_pb2 as gogo__pb2") into imports inside their package.
file(GLOB _modules ${DIR}/*_pb2.py)
foreach(_module ${_modules})
  file(READ ${_module} _text)
  string(REGEX REPLACE "\nimport ([A-Za-z0-9_]+_pb2) as " "\nfrom . import \\1 as " _text "${_text}")
  file(WRITE ${_module} "${_text}")
endforeach()
