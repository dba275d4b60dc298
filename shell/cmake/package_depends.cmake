# Run by cpack once the package's files are staged, before it builds the package: the Depends field from the shared
# libraries that the staged programs and libraries need, as dpkg-shlibdeps finds them. CPack's own way asks `file`
# about every staged file in two processes each, which took minutes over the apps' thousands of files; here the
# programs are told by their first bytes, without a process per file.
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE "${stage}" "${stage}/*")
set(linked)
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${stage}/${file}")
    continue()
  endif()
  # The ELF magic, then e_type at byte 16 (little-endian): 2 an executable, 3 a shared object or a PIE program.
  file(READ "${stage}/${file}" head LIMIT 18 HEX)
  string(LENGTH "${head}" length)
  if(length EQUAL 36 AND head MATCHES "^7f454c46" AND (head MATCHES "0200$" OR head MATCHES "0300$"))
    list(APPEND linked "./${file}")
  endif()
endforeach()
if(NOT linked)
  message(FATAL_ERROR "package_depends: the staged package holds no program")
endif()

set(private_dirs)
foreach(dir IN LISTS CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
  list(APPEND private_dirs "-l${dir}")
endforeach()
# dpkg-shlibdeps wants a source package's control file, and a DEBIAN folder to resolve $ORIGIN against.
file(WRITE "${stage}/debian/control" "")
file(MAKE_DIRECTORY "${stage}/DEBIAN")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C dpkg-shlibdeps ${private_dirs} --ignore-missing-info -O ${linked}
  WORKING_DIRECTORY "${stage}" OUTPUT_VARIABLE found ERROR_VARIABLE errors RESULT_VARIABLE result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${stage}/debian" "${stage}/DEBIAN")
if(NOT result EQUAL 0 OR NOT found MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "package_depends: dpkg-shlibdeps failed (${result}): ${errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${found}")
message(STATUS "package_depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
