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

# The image servers setting is the owner's once it is there (a mirror added,
# the default removed).
if(EXISTS "$ENV{DESTDIR}${PELLUCOR_TARGET_ETC}/image-servers.conf")
  message(STATUS "Kept: $ENV{DESTDIR}${PELLUCOR_TARGET_ETC}/image-servers.conf")
else()
  # file(INSTALL) puts DESTDIR in front itself.
  file(INSTALL DESTINATION "${PELLUCOR_TARGET_ETC}" TYPE FILE FILES "${PELLUCOR_SOURCE_IMAGE_SERVERS}")
endif()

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

# The account that what containers write into the shared folder belongs to
# on the NAS (a system account with a group of its own, no login). NAS users
# that may change those files join its group. Made once; a staged install
# (DESTDIR) leaves it to the package's own scripts.
if("$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND getent passwd pellucor-share OUTPUT_QUIET RESULT_VARIABLE missing)
  if(missing)
    execute_process(COMMAND useradd --system --user-group --no-create-home --home-dir /nonexistent
                            --shell /usr/sbin/nologin --comment "pellucor shared folder" pellucor-share
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "Could not make the account pellucor-share (useradd)")
    endif()
    message(STATUS "Registered: account pellucor-share")
  endif()
endif()
