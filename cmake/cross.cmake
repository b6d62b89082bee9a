# What a cross build (CMAKE_CROSSCOMPILING, e.g. with
# cmake/aarch64-linux-gnu.cmake) changes for packaging and tests.
#
# PREBAKE_PRIVATE_LIB_DIRS: directories of the libraries found through
# pkg-config that the compiler does not search by itself, such as unpacked
# -dev packages of PREBAKE_CROSS_ROOT. dpkg-shlibdeps looks there, and the
# packaged tool is run with them under the emulator.
set(PREBAKE_PRIVATE_LIB_DIRS)
foreach(dir IN LISTS ISAL_LIBRARY_DIRS LIBARCHIVE_LIBRARY_DIRS XXHASH_LIBRARY_DIRS)
  if(NOT dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES AND
     NOT dir IN_LIST PREBAKE_PRIVATE_LIB_DIRS)
    list(APPEND PREBAKE_PRIVATE_LIB_DIRS ${dir})
  endif()
endforeach()

# Tests whose expectations differ under emulation see its program in
# PREBAKE_EMULATOR.
set(PREBAKE_EMULATOR_ENV)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
  set(PREBAKE_EMULATOR_ENV "PREBAKE_EMULATOR=${emulator}")
endif()

# prebake_tool_command(<var> <target>): the program the end-to-end tests run
# as the tool. Natively that is the target's file. Under an emulator it is a
# wrapper script that execs the emulator (qemu-user) with argv[0] set to the
# wrapper's own path (-0), so that the usage line and every other message
# read exactly as from a native run.
function(prebake_tool_command var target)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/emulated/${target})
  get_property(done GLOBAL PROPERTY prebake_wrapper_${target})
  if(NOT done)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    file(GENERATE OUTPUT ${wrapper}
         CONTENT "#!/bin/sh\nexec ${emulator} -0 \"$0\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                          GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set_property(GLOBAL PROPERTY prebake_wrapper_${target} TRUE)
  endif()
  set(${var} ${wrapper} PARENT_SCOPE)
endfunction()

# prebake_cross_test_env(<var>): the environment the end-to-end tests get in
# a cross build: the emulator, and for the package test how to configure the
# same cross build, the architecture the package must name and how to run
# what it carries.
function(prebake_cross_test_env var)
  set(env)
  if(CMAKE_CROSSCOMPILING)
    set(options -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
    if(PREBAKE_CROSS_ROOT)
      list(APPEND options -DPREBAKE_CROSS_ROOT=${PREBAKE_CROSS_ROOT})
    endif()
    list(JOIN options " " options)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    if(PREBAKE_PRIVATE_LIB_DIRS)
      list(JOIN PREBAKE_PRIVATE_LIB_DIRS ":" dirs)
      string(APPEND emulator " -E LD_LIBRARY_PATH=${dirs}")
    endif()
    set(env ${PREBAKE_EMULATOR_ENV}
            "PREBAKE_PACKAGE_OPTIONS=${options}"
            "PREBAKE_PACKAGE_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}"
            "PREBAKE_PACKAGE_EMULATOR=${emulator}")
  endif()
  set(${var} ${env} PARENT_SCOPE)
endfunction()
