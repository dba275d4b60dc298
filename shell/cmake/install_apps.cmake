# Install-time step: copies the built backend and frontend into the resource directory. The folder is read when the
# package is made (ORVESSA_APPS_DIR in the environment, else the configured default) so that one build folder can
# package other builds of the apps. Everything is installed read-only and not executable: node runs the entry files
# as arguments, and nothing in these trees is meant to be run directly.
set(apps "${ORVESSA_APPS_DIR_DEFAULT}")
if(NOT "$ENV{ORVESSA_APPS_DIR}" STREQUAL "")
  set(apps "$ENV{ORVESSA_APPS_DIR}")
endif()
foreach(pair "backend;app.mjs" "frontend;server.js")
  list(GET pair 0 app)
  list(GET pair 1 entry)
  # A folder may be a link (a test's newer backend beside the same frontend): copy what it points at.
  file(REAL_PATH "${apps}/${app}" dir)
  if(NOT EXISTS "${dir}/${entry}")
    message(FATAL_ERROR "${dir}/${entry} is missing: run `npm run build:apps` first (or set ORVESSA_APPS_DIR)")
  endif()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ORVESSA_RESOURCE_DIR}/${app}" TYPE DIRECTORY FILES "${dir}/"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
