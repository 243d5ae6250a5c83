# cmake -DSRC=web -DOUT=build/web/site -DNPM=npm -P build_site.cmake
# Installs the locked dependencies when they are missing or older than the
# lockfile, then builds the site into OUT.
set(stamp ${SRC}/node_modules/.package-lock.json)
if(NOT EXISTS ${stamp} OR ${SRC}/package-lock.json IS_NEWER_THAN ${stamp})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${SRC} RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "npm ci failed in ${SRC}")
  endif()
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env RAVIK_WEB_OUT=${OUT} ${NPM} run --silent build
  WORKING_DIRECTORY ${SRC}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the web interface failed")
endif()
