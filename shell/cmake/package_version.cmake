# Read by cpack when it makes the package: a version given in the environment replaces the project's.
set(orvessa_version "$ENV{ORVESSA_PACKAGE_VERSION}")
if(NOT orvessa_version STREQUAL "")
  if(NOT orvessa_version MATCHES "^[0-9][0-9A-Za-z.+~]*$")
    message(FATAL_ERROR "ORVESSA_PACKAGE_VERSION \"${orvessa_version}\" is not a Debian version")
  endif()
  set(CPACK_PACKAGE_VERSION "${orvessa_version}")
endif()

# A package made only to be tested is not shipped: it may skip the slow xz, which takes minutes over Node.js and
# PostgreSQL. The shipped package keeps the compression set in package.cmake.
set(orvessa_compression "$ENV{ORVESSA_PACKAGE_COMPRESSION}")
if(NOT orvessa_compression STREQUAL "")
  if(NOT orvessa_compression MATCHES "^(none|gzip|xz|zstd)$")
    message(FATAL_ERROR "ORVESSA_PACKAGE_COMPRESSION \"${orvessa_compression}\" is not one of none, gzip, xz, zstd")
  endif()
  set(CPACK_DEBIAN_COMPRESSION_TYPE "${orvessa_compression}")
endif()
