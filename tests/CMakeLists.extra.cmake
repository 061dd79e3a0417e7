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
# (start_stop_return), while the polling thread still delivers a backlog of
# events (exit_with_backlog), while detached threads query
# (exit_while_querying), or in a child of fork() (fork_child_exit).
foreach(_program start_stop_return exit_with_backlog exit_while_querying fork_child_exit)
  add_executable(${_program} ${CMAKE_CURRENT_SOURCE_DIR}/helpers/${_program}.c)
  target_compile_options(${_program} PRIVATE -Wall -Wextra)
  target_link_libraries(${_program} PRIVATE vxdata)
endforeach()
if(TARGET program_exit_test)
  add_dependencies(program_exit_test start_stop_return exit_with_backlog exit_while_querying
                   fork_child_exit first_program)
  target_compile_definitions(program_exit_test PRIVATE
    VXDATA_START_STOP_RETURN="$<TARGET_FILE:start_stop_return>"
    VXDATA_EXIT_WITH_BACKLOG="$<TARGET_FILE:exit_with_backlog>"
    VXDATA_EXIT_WHILE_QUERYING="$<TARGET_FILE:exit_while_querying>"
    VXDATA_FORK_CHILD_EXIT="$<TARGET_FILE:fork_child_exit>")
endif()

# A program that forks before it uses the library, and uses it in the child.
add_executable(fork_before_use ${CMAKE_CURRENT_SOURCE_DIR}/helpers/fork_before_use.c)
target_compile_options(fork_before_use PRIVATE -Wall -Wextra)
target_link_libraries(fork_before_use PRIVATE vxdata)
if(TARGET fork_before_use_test)
  add_dependencies(fork_before_use_test fork_before_use)
  target_compile_definitions(fork_before_use_test PRIVATE
    VXDATA_FORK_BEFORE_USE="$<TARGET_FILE:fork_before_use>")
endif()

# Programs that end the process while the library is busy on other threads:
# threads query through the class interface (facade_exit_while_querying), or
# a thread writes log lines while children are forked (fork_while_logging).
add_executable(facade_exit_while_querying ${CMAKE_CURRENT_SOURCE_DIR}/helpers/facade_exit_while_querying.cpp)
target_link_libraries(facade_exit_while_querying PRIVATE vxdata Threads::Threads)
add_executable(fork_while_logging ${CMAKE_CURRENT_SOURCE_DIR}/helpers/fork_while_logging.c)
target_link_libraries(fork_while_logging PRIVATE vxdata Threads::Threads)
foreach(_program facade_exit_while_querying fork_while_logging)
  target_compile_options(${_program} PRIVATE ${VXDATA_WARNINGS})
endforeach()
if(TARGET program_exit_test)
  add_dependencies(program_exit_test facade_exit_while_querying fork_while_logging)
  target_compile_definitions(program_exit_test PRIVATE
    VXDATA_FACADE_EXIT_WHILE_QUERYING="$<TARGET_FILE:facade_exit_while_querying>"
    VXDATA_FORK_WHILE_LOGGING="$<TARGET_FILE:fork_while_logging>")
endif()

# Calls callbacks of the live feed itself, with messages allocated the way the
# MQTT client library allocates them.
if(TARGET live_callbacks_test)
  target_link_libraries(live_callbacks_test PRIVATE paho_mqtt3a)
endif()

# Forks children that exit while another thread makes the process's first
# vxi_init or query.
add_executable(fork_while_first_used ${CMAKE_CURRENT_SOURCE_DIR}/helpers/fork_while_first_used.c)
target_compile_options(fork_while_first_used PRIVATE -Wall -Wextra)
target_link_libraries(fork_while_first_used PRIVATE vxdata Threads::Threads ${CMAKE_DL_LIBS})
if(TARGET fork_while_first_used_test)
  add_dependencies(fork_while_first_used_test fork_while_first_used)
  target_compile_definitions(fork_while_first_used_test PRIVATE
    VXDATA_FORK_WHILE_FIRST_USED="$<TARGET_FILE:fork_while_first_used>")
endif()
