# Copies SRC to DST when SRC exists; the Socket.IO browser bundle is there only after `npm ci`.
if(EXISTS "${SRC}")
  file(COPY_FILE "${SRC}" "${DST}" ONLY_IF_DIFFERENT)
else()
  message(WARNING "${SRC} is missing: run `npm ci` so that the bridge page can load its Socket.IO client")
endif()
