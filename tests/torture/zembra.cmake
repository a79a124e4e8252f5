# Included from zembra/CMakeLists.txt: a build of the zembra package for the allocation-failure
# torture (<build>/python3/torture/zembra), whose allocations (the library's and the package's
# own, malloc family and operator new) go through tests/torture/fault_injection.cpp, and its
# test.
set(ZEMBRA_TORTURE_PY3_DIR ${CMAKE_BINARY_DIR}/python3/torture/zembra)
add_library(zembra_py3_torture MODULE ${ZEMBRA_PY3_SOURCES}
            ${CMAKE_SOURCE_DIR}/tests/torture/fault_injection.cpp)
set_target_properties(zembra_py3_torture PROPERTIES
  PREFIX "" OUTPUT_NAME "_zembra" SUFFIX "${PYTHON3_EXT_SUFFIX}"
  LIBRARY_OUTPUT_DIRECTORY ${ZEMBRA_TORTURE_PY3_DIR})
target_include_directories(zembra_py3_torture PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/client
                           ${CMAKE_SOURCE_DIR}/tests)
target_include_directories(zembra_py3_torture SYSTEM PRIVATE ${PYTHON3_INCLUDE_DIR})
target_compile_options(zembra_py3_torture PRIVATE -Wno-missing-field-initializers)
target_compile_definitions(zembra_py3_torture PRIVATE ZEMBRA_PACKAGE_VERSION="${PROJECT_VERSION}")
target_link_libraries(zembra_py3_torture PRIVATE zembra_client_static zembra_convert)
target_link_options(zembra_py3_torture PRIVATE
  -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=strdup,--wrap=strndup
  -Wl,--wrap=_Znwm,--wrap=_Znam,--wrap=_ZnwmRKSt9nothrow_t,--wrap=_ZnamRKSt9nothrow_t)
set(ZEMBRA_TORTURE_PY3_COPIES)
foreach(py ${ZEMBRA_PY3_FILES})
  get_filename_component(name ${py} NAME)
  add_custom_command(OUTPUT ${ZEMBRA_TORTURE_PY3_DIR}/${name}
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${py} ${ZEMBRA_TORTURE_PY3_DIR}/${name}
                     DEPENDS ${py})
  list(APPEND ZEMBRA_TORTURE_PY3_COPIES ${ZEMBRA_TORTURE_PY3_DIR}/${name})
endforeach()
add_custom_target(zembra_py3_torture_files ALL DEPENDS ${ZEMBRA_TORTURE_PY3_COPIES})
add_dependencies(zembra_py3_torture zembra_py3_torture_files)

set(ZEMBRA_TORTURE_PY3_ENV ${ZEMBRA_PY3_TEST_ENV})
list(FILTER ZEMBRA_TORTURE_PY3_ENV EXCLUDE REGEX "^PYTHONPATH=")
list(APPEND ZEMBRA_TORTURE_PY3_ENV "PYTHONPATH=${CMAKE_BINARY_DIR}/python3/torture")
add_test(NAME python3_torture_alloc_failure
         COMMAND ${PYTHON3} -m unittest -v test_zembra_alloc_failure
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/torture)
set_tests_properties(python3_torture_alloc_failure PROPERTIES
  ENVIRONMENT "${ZEMBRA_TORTURE_PY3_ENV}" TIMEOUT 1800)
