# Every dependency comes from Debian's packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(GRPCXX REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)
find_package(Boost 1.74 REQUIRED COMPONENTS thread system filesystem date_time locale)

find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_path(PAHO_INCLUDE_DIR MQTTAsync.h REQUIRED)
find_library(PAHO_MQTT3A_LIBRARY paho-mqtt3a REQUIRED)
add_library(paho_mqtt3a SHARED IMPORTED)
set_target_properties(paho_mqtt3a PROPERTIES
  IMPORTED_LOCATION ${PAHO_MQTT3A_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${PAHO_INCLUDE_DIR})

# The published option schemas imported by the project's schemas.
set(VXDATA_GOGO_PROTO /usr/share/gocode/src/github.com/gogo/protobuf/gogoproto/gogo.proto)
set(VXDATA_GOOGLEAPI_DIR /usr/share/gocode/src/github.com/gogo/googleapis/google/api)
foreach(f ${VXDATA_GOGO_PROTO} ${VXDATA_GOOGLEAPI_DIR}/annotations.proto ${VXDATA_GOOGLEAPI_DIR}/http.proto)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "${f} is missing: run scripts/install-deps.sh")
  endif()
endforeach()

find_program(MOSQUITTO_EXECUTABLE mosquitto PATHS /usr/sbin /usr/bin)
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Debian's Python, which has python3-protobuf and pytest")
