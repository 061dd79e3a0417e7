# Helper programs that tests start as child processes. They do not link the
# library: they load it at run time, as a plug-in host would.
set(_reload_helper_source ${CMAKE_CURRENT_SOURCE_DIR}/helpers/library_reload_helper.cpp)
add_executable(library_reload_helper ${_reload_helper_source})
target_link_libraries(library_reload_helper PRIVATE ${CMAKE_DL_LIBS})
add_executable(library_reload_pool_helper ${_reload_helper_source})
target_compile_definitions(library_reload_pool_helper PRIVATE VXDATA_RELOAD_CHECK_POOL)
target_link_libraries(library_reload_pool_helper PRIVATE protobuf::libprotobuf ${CMAKE_DL_LIBS})
foreach(_helper library_reload_helper library_reload_pool_helper)
  target_compile_options(${_helper} PRIVATE ${VXDATA_WARNINGS})
endforeach()

if(TARGET library_reload_test)
  add_dependencies(library_reload_test library_reload_helper library_reload_pool_helper vxdata)
  target_compile_definitions(library_reload_test PRIVATE
    VXDATA_RELOAD_HELPER="$<TARGET_FILE:library_reload_helper>"
    VXDATA_RELOAD_POOL_HELPER="$<TARGET_FILE:library_reload_pool_helper>")
endif()

# The stand-in platform process of the Python tests.
add_subdirectory(python)

# C programs that start the library and end the process: after a stop
# (start_stop_return), or while the polling thread still delivers a backlog of
# events (exit_with_backlog), or in a child of fork() (fork_child_exit).
foreach(_program start_stop_return exit_with_backlog fork_child_exit)
  add_executable(${_program} ${CMAKE_CURRENT_SOURCE_DIR}/helpers/${_program}.c)
  target_compile_options(${_program} PRIVATE -Wall -Wextra)
  target_link_libraries(${_program} PRIVATE vxdata)
endforeach()
if(TARGET program_exit_test)
  add_dependencies(program_exit_test start_stop_return exit_with_backlog fork_child_exit first_program)
  target_compile_definitions(program_exit_test PRIVATE
    VXDATA_START_STOP_RETURN="$<TARGET_FILE:start_stop_return>"
    VXDATA_FORK_CHILD_EXIT="$<TARGET_FILE:fork_child_exit>"
    VXDATA_EXIT_WITH_BACKLOG="$<TARGET_FILE:exit_with_backlog>")
endif()

# Calls callbacks of the live feed itself, with messages allocated the way the
# MQTT client library allocates them.
if(TARGET live_callbacks_test)
  target_link_libraries(live_callbacks_test PRIVATE paho_mqtt3a)
endif()
