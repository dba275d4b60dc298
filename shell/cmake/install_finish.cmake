# Install-time step after every file is in place: strips the third-party programs and libraries, which come with their
# symbols, and writes the compressed changelog for the version being packaged and the compressed manual page.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(resource "${root}/${ORVESSA_RESOURCE_DIR}")

if(ORVESSA_STRIP)
  file(GLOB_RECURSE libraries LIST_DIRECTORIES false "${resource}/postgres/lib/*.so*")
  foreach(file IN LISTS libraries)
    if(NOT IS_SYMLINK "${file}")
      execute_process(COMMAND "${ORVESSA_STRIP}" --remove-section=.comment --remove-section=.note --strip-unneeded
        "${file}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
  foreach(file "${resource}/node/node" "${resource}/postgres/bin/initdb" "${resource}/postgres/bin/pg_ctl"
          "${resource}/postgres/bin/postgres")
    execute_process(COMMAND "${ORVESSA_STRIP}" --remove-section=.comment --remove-section=.note "${file}"
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()

set(version "$ENV{ORVESSA_PACKAGE_VERSION}")
file(READ "${ORVESSA_CHANGELOG}" changelog)
if(NOT version STREQUAL "" AND NOT version STREQUAL ORVESSA_PROJECT_VERSION)
  string(TIMESTAMP now "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(changelog "orvessa-desktop (${version}) stable; urgency=medium

  * Build ${version} of the desktop shell and its applications.

 -- ${ORVESSA_PACKAGE_MAINTAINER}  ${now}

${changelog}")
endif()
set(doc "${root}/share/doc/orvessa-desktop")
file(MAKE_DIRECTORY "${doc}")
file(WRITE "${doc}/changelog" "${changelog}")
execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(man "${root}/share/man/man1")
file(MAKE_DIRECTORY "${man}")
file(COPY_FILE "${ORVESSA_MANUAL}" "${man}/orvessa-desktop.1")
execute_process(COMMAND gzip -9nf "${man}/orvessa-desktop.1" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${man}/orvessa-desktop.1.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
