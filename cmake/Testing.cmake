# How tests are declared, so that they can be run by kind:
#
#   unit      the C++ tests in-process and other checks of seconds: the edit
#             loop, `ctest --test-dir build -L unit`
#   e2e       whole programs against private services (every Python test)
#   window    ... that open windows on a virtual display or a headless compositor
#   pipewire  ... on a private PipeWire graph
#   slow      ... that take ten seconds or more on an idle machine
#
# beside the labels the test script picks trees by: tsan (also run under the
# thread sanitizer), nosan (not under a sanitizer), fuzz (the corpus replays).
#
#   orvane_unit_tests(TARGET [TIMEOUT s] [LABELS ...])
#     gtest_discover_tests with the label unit.
#   orvane_python_test(NAME name SCRIPT file [ARGS ...] [AREAS folder...] [UNIT]
#                      [LABELS ...] [TIMEOUT s] [ENVIRONMENT VAR=value...] [RESOURCE_LOCK ...])
#     A Python test labelled e2e (unit with UNIT). Its PYTHONPATH holds tests/
#     (the package `support`) and the tests/ folders named in AREAS, so no
#     script sets its own path.
#   orvane_python_bench(TARGET SCRIPT file [ARGS ...] [AREAS folder...] [DEPENDS ...])
#     A benchmark target (`cmake --build <dir> --target TARGET`) with the same path.
#   orvane_python_path(VAR [AREAS folder...])
#     That path, for commands of one's own.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

function(orvane_python_path var)
  cmake_parse_arguments(arg "" "" "AREAS" ${ARGN})
  set(path ${PROJECT_SOURCE_DIR}/tests)
  foreach(area ${arg_AREAS})
    string(APPEND path ":${PROJECT_SOURCE_DIR}/tests/${area}")
  endforeach()
  set(${var} ${path} PARENT_SCOPE)
endfunction()

function(orvane_unit_tests target)
  cmake_parse_arguments(arg "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 60)
  endif()
  gtest_discover_tests(${target} TEST_LIST ${target}_tests PROPERTIES TIMEOUT ${arg_TIMEOUT})
  # gtest_discover_tests splits a list given in PROPERTIES; the labels are
  # set by a script that CTest reads after the discovered tests.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  set(labels unit ${arg_LABELS})
  file(WRITE ${script} "if(${target}_tests)\n  set_tests_properties(\${${target}_tests} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

function(orvane_python_test)
  cmake_parse_arguments(arg "UNIT" "NAME;SCRIPT;TIMEOUT" "ARGS;AREAS;LABELS;ENVIRONMENT;RESOURCE_LOCK" ${ARGN})
  orvane_python_path(path AREAS ${arg_AREAS})
  add_test(NAME ${arg_NAME} COMMAND Python3::Interpreter ${arg_SCRIPT} ${arg_ARGS})
  if(arg_UNIT)
    set(labels unit ${arg_LABELS})
  else()
    set(labels e2e ${arg_LABELS})
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${labels}"
                       ENVIRONMENT "PYTHONPATH=${path}")
  if(arg_ENVIRONMENT)
    set_tests_properties(${arg_NAME} PROPERTIES ENVIRONMENT "PYTHONPATH=${path};${arg_ENVIRONMENT}")
  endif()
  if(arg_RESOURCE_LOCK)
    set_tests_properties(${arg_NAME} PROPERTIES RESOURCE_LOCK "${arg_RESOURCE_LOCK}")
  endif()
endfunction()

function(orvane_python_bench target)
  cmake_parse_arguments(arg "" "SCRIPT" "ARGS;AREAS;DEPENDS" ${ARGN})
  orvane_python_path(path AREAS ${arg_AREAS})
  add_custom_target(${target}
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${path} ${Python3_EXECUTABLE} ${arg_SCRIPT} ${arg_ARGS}
    DEPENDS ${arg_DEPENDS}
    USES_TERMINAL)
endfunction()
