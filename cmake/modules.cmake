# One static library per folder of src/, named vendaro_<folder>.
#
# A module compiles every .cpp under its folder (sub-folders included, so new files need no
# listing) and sees only its own headers and those of the modules it links. Each module has an
# include root of its own, <build>/include/<module>/, holding a single link <module> -> src/<module>;
# a target's include path is therefore the roots of the modules it links, and an include that
# runs upward names a header that is not on the path: the build fails at compile time.
#
#   vendaro_module(<name> [DEPS <module>...] [LIBS <target>...] [EXCLUDE <regex>...]
#                  [LAYERS <folder>...] [PUBLIC <header>...])
#
# DEPS are modules below this one; a module whose folder does not exist is skipped, so a layer
# can be declared before it lands. LIBS are outside libraries the module's code calls directly.
#
# Inside a module the same rule holds for its folders, which the include path cannot tell apart:
# LAYERS names every folder of the module from the bottom up, and a file may include headers of
# its own folder and of those listed before it; files at the module's top level sit above every
# folder. PUBLIC names the headers (below the module's folder) that other modules may include;
# without it they may include any. cmake/check_layers.cmake checks both before the module
# compiles, so an include out of order fails the build.

set(VENDARO_MODULES "")
set(VENDARO_CHECK_LAYERS ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)

function(vendaro_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;EXCLUDE;LAYERS;PUBLIC" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  if(NOT EXISTS ${dir})
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(pattern IN LISTS M_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()

  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)

  add_library(vendaro_${name} STATIC ${sources})
  target_include_directories(vendaro_${name} PUBLIC ${root})
  target_compile_options(vendaro_${name} PRIVATE ${VENDARO_WARNINGS})
  foreach(dep IN LISTS M_DEPS)
    if(TARGET vendaro_${dep})
      target_link_libraries(vendaro_${name} PUBLIC vendaro_${dep})
    elseif(EXISTS ${CMAKE_SOURCE_DIR}/src/${dep})
      message(FATAL_ERROR "module ${name} depends on ${dep}, which is declared after it")
    endif()
  endforeach()
  target_link_libraries(vendaro_${name} PUBLIC ${M_LIBS})

  set(public "")
  foreach(header IN LISTS M_PUBLIC)
    list(APPEND public ${name}/${header})
  endforeach()
  set_property(GLOBAL PROPERTY VENDARO_PUBLIC_${name} ${public})
  set(used_public "")
  foreach(dep IN LISTS M_DEPS)
    get_property(dep_public GLOBAL PROPERTY VENDARO_PUBLIC_${dep})
    list(APPEND used_public ${dep_public})
  endforeach()
  if(M_LAYERS OR used_public)
    file(GLOB_RECURSE checked CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp)
    list(JOIN M_LAYERS "," layers)
    list(JOIN used_public "," headers)
    set(stamp ${CMAKE_BINARY_DIR}/include-check/${name}.stamp)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DMODULE=${name} -DDIR=${dir} -DLAYERS=${layers}
              -DPUBLIC=${headers} -DSTAMP=${stamp} -P ${VENDARO_CHECK_LAYERS}
      DEPENDS ${checked} ${VENDARO_CHECK_LAYERS}
      COMMENT "Checking the includes of ${name}"
      VERBATIM)
    add_custom_target(vendaro_${name}_includes DEPENDS ${stamp})
    add_dependencies(vendaro_${name} vendaro_${name}_includes)
  endif()

  set(VENDARO_MODULES ${VENDARO_MODULES} ${name} PARENT_SCOPE)
endfunction()

# The module targets a bench or fuzz source uses, read from its "<module>/..." includes
# ("support/..." is the test-helper library).
function(vendaro_used_modules out)
  set(used "")
  foreach(src IN LISTS ARGN)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    file(STRINGS ${src} lines REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" module "${line}")
      if(module STREQUAL "support")
        set(module test_support)
      endif()
      if(TARGET vendaro_${module})
        list(APPEND used vendaro_${module})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES used)
  set(${out} ${used} PARENT_SCOPE)
endfunction()
