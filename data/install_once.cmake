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

# The containers' ids on the NAS: a block of root's subordinate ids that the
# app owns, one 65536-id slice per container, above what useradd hands out
# to users. Registered once; a NAS whose root already has subordinate ids
# keeps its own.
foreach(idfile subuid subgid)
  set(path "$ENV{DESTDIR}/etc/${idfile}")
  set(text "")
  if(EXISTS "${path}")
    file(READ "${path}" text)
  endif()
  if(NOT text MATCHES "(^|\n)(root|0):")
    file(APPEND "${path}" "root:${PELLUCOR_ID_BASE}:${PELLUCOR_ID_COUNT}\n")
    message(STATUS "Registered: root:${PELLUCOR_ID_BASE}:${PELLUCOR_ID_COUNT} in ${path}")
  endif()
endforeach()
