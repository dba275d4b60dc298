# Read by cpack when it makes the package: a version given in the environment replaces the project's.
set(orvessa_version "$ENV{ORVESSA_PACKAGE_VERSION}")
if(NOT orvessa_version STREQUAL "")
  if(NOT orvessa_version MATCHES "^[0-9][0-9A-Za-z.+~]*$")
    message(FATAL_ERROR "ORVESSA_PACKAGE_VERSION \"${orvessa_version}\" is not a Debian version")
  endif()
  set(CPACK_PACKAGE_VERSION "${orvessa_version}")
endif()
