# Read by cpack before it builds the Debian package: sets the Depends field
# from the tool's binary. dpkg-shlibdeps names each runtime library with the
# lowest version that has every symbol the binary uses;
# CPACK_PREBAKE_DEPENDS_FLOORS ("package=version" items) then raises the
# entries whose real need is newer than any symbol shows.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# dpkg-shlibdeps wants to run in a source tree: an empty debian/control.
set(work ${CPACK_PACKAGE_DIRECTORY}/shlibdeps)
file(REMOVE_RECURSE ${work})
file(WRITE ${work}/debian/control "")
set(search_dirs)
foreach(dir IN LISTS CPACK_PREBAKE_PRIVATE_LIB_DIRS)
  list(APPEND search_dirs -l${dir})
endforeach()
execute_process(
  COMMAND dpkg-shlibdeps ${search_dirs} -O ${CPACK_PREBAKE_BINARY}
  WORKING_DIRECTORY ${work}
  OUTPUT_VARIABLE shlibdeps RESULT_VARIABLE status ERROR_VARIABLE errors)
file(REMOVE_RECURSE ${work})
if(NOT status EQUAL 0 OR NOT shlibdeps MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps ${CPACK_PREBAKE_BINARY}: ${errors}")
endif()
string(REPLACE ", " ";" depends "${CMAKE_MATCH_1}")

# prebake_raise(<list var> <package> <version>): the entry of <package> in
# the list asks for at least <version>.
function(prebake_raise var package wanted)
  set(result)
  set(seen FALSE)
  string(LENGTH "${package}" length)
  foreach(entry IN LISTS ${var})
    string(FIND "${entry}" "${package}" at)
    string(SUBSTRING "${entry}" ${length} -1 rest)
    if(at EQUAL 0 AND (rest STREQUAL "" OR rest MATCHES "^ \\(>= ([^)|]+)\\)$"))
      set(found "${CMAKE_MATCH_1}")
      if(rest STREQUAL "")
        set(found "")
      endif()
      execute_process(COMMAND dpkg --compare-versions "${found}" lt "${wanted}"
                      RESULT_VARIABLE older)
      if(older EQUAL 0)
        set(entry "${package} (>= ${wanted})")
      endif()
      set(seen TRUE)
    elseif(at EQUAL 0 AND rest MATCHES "^[ (|]")
      message(FATAL_ERROR "Cannot raise the dependency ${entry}")
    endif()
    list(APPEND result "${entry}")
  endforeach()
  if(NOT seen)
    message(FATAL_ERROR "The binary does not use ${package}: ${${var}}")
  endif()
  set(${var} "${result}" PARENT_SCOPE)
endfunction()

foreach(floor IN LISTS CPACK_PREBAKE_DEPENDS_FLOORS)
  string(REPLACE "=" ";" floor "${floor}")
  list(GET floor 0 package)
  list(GET floor 1 wanted)
  prebake_raise(depends ${package} ${wanted})
endforeach()
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
