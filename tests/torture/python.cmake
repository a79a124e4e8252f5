# Included from python/CMakeLists.txt: a build of the module for the allocation-failure
# torture (build/python/torture/quor_zembra_client.so), whose own and the library's
# allocations go through tests/torture/fault_injection.cpp, and its test.
add_library(quor_zembra_client_torture MODULE
  module.cpp connection.cpp cursor.cpp fetch.cpp convert.cpp executemany.cpp
  ${CMAKE_SOURCE_DIR}/tests/torture/fault_injection.cpp)
zembra_python_module(quor_zembra_client_torture)
target_include_directories(quor_zembra_client_torture PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(quor_zembra_client_torture PROPERTIES
  OUTPUT_NAME quor_zembra_client LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/python/torture)
target_link_libraries(quor_zembra_client_torture PRIVATE zembra_client_static zembra_convert)
target_link_options(quor_zembra_client_torture PRIVATE
  -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=strdup,--wrap=strndup
  -Wl,--wrap=_Znwm,--wrap=_Znam,--wrap=_ZnwmRKSt9nothrow_t,--wrap=_ZnamRKSt9nothrow_t)

set(ZC_TORTURE_ENV ${ZC_PYTHON_TEST_ENV})
list(FILTER ZC_TORTURE_ENV EXCLUDE REGEX "^PYTHONPATH=")
if(ZEMBRA_SANITIZE)
  # The injected failures throw std::bad_alloc inside the module. The sanitizer hooks
  # __cxa_throw when it starts, which only works when the C++ runtime is already loaded then
  # (the interpreter itself is C): it is preloaded behind the sanitizer runtime.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                  OUTPUT_VARIABLE ZC_CXX_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(FILTER ZC_TORTURE_ENV EXCLUDE REGEX "^LD_PRELOAD=")
  list(APPEND ZC_TORTURE_ENV "LD_PRELOAD=${ZC_ASAN_RUNTIME}:${ZC_CXX_RUNTIME}")
endif()
add_test(NAME python_torture_alloc_failure
         COMMAND ${PYTHON2} -m unittest -v test_alloc_failure
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/torture)
set_tests_properties(python_torture_alloc_failure PROPERTIES
  ENVIRONMENT "${ZC_TORTURE_ENV}" TIMEOUT 1800)
