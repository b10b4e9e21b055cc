# Lays out each shipped container's folder, file by file, only where the file
# is absent: a reinstall keeps the settings and LXC configuration the NAS
# owner (or the app) has changed since.
foreach(name IN LISTS PELLUCOR_CONTAINER_NAMES)
  set(target "$ENV{DESTDIR}${PELLUCOR_TARGET_CONTAINERS}/${name}")
  foreach(f config container.conf net share)
    if(EXISTS "${target}/${f}")
      message(STATUS "Kept: ${target}/${f}")
    else()
      file(INSTALL DESTINATION "${target}" TYPE FILE FILES "${PELLUCOR_SOURCE_CONTAINERS}/${name}/${f}")
    endif()
  endforeach()
endforeach()
