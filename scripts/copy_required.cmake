# Copies SRC to DST; stops the build when SRC is missing. The Socket.IO browser bundle exists only after
# `npm ci`, and without it the bridge page cannot connect.
if(NOT EXISTS "${SRC}")
  message(FATAL_ERROR "${SRC} is missing: run `npm ci` in ${ROOT} to install the Socket.IO browser client that the bridge page loads")
endif()
file(COPY_FILE "${SRC}" "${DST}" ONLY_IF_DIFFERENT)
