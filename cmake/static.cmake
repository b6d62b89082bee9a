# PREBAKE_STATIC: the tool as one statically linked file, as
# scripts/package-static builds it. pkg-config (PKG_CONFIG_PATH at that
# script's own builds of curl, libarchive and ISA-L, then Debian's static
# libraries) gives each library with the libraries it needs itself
# (--static), and only archives (.a) are linked: glibc, libstdc++ and libgcc
# too, as a static position-independent executable.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(prebake_static_modules libcurl libarchive libisal nettle libxxhash)
add_library(prebake_deps INTERFACE)
foreach(module IN LISTS prebake_static_modules)
  string(TOUPPER ${module} var)
  pkg_check_modules(STATIC_${var} REQUIRED ${module})
  target_include_directories(prebake_deps INTERFACE
                             ${STATIC_${var}_STATIC_INCLUDE_DIRS})
  target_compile_options(prebake_deps INTERFACE
                         ${STATIC_${var}_STATIC_CFLAGS_OTHER})
  target_link_libraries(prebake_deps INTERFACE ${STATIC_${var}_STATIC_LDFLAGS})
endforeach()
set(ISAL_VERSION ${STATIC_LIBISAL_VERSION})
target_link_libraries(prebake_deps INTERFACE Threads::Threads)
target_link_options(prebake_deps INTERFACE -static-pie)
